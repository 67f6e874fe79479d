"""What the two GUI benchmarks (start-vs-webview, gui-cpu) share: the build folder, an X server and a
session bus of their own, and a fresh home for every start of a program."""

import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUI_RUN = os.path.join(ROOT, "tests", "support", "gui-run")
# Nothing a benchmark starts may reach the compiled-in service or update host: port 9 of the loopback
# refuses at once.
NOWHERE = {"ZUV_API_URL": "http://127.0.0.1:9/api/v1", "ZUV_UPDATER_ENDPOINT": "http://127.0.0.1:9/latest.json"}


def default_build():
    """An optimised build folder when there is one."""
    for folder in ("build-bench", "build-release", "build"):
        if os.path.exists(os.path.join(ROOT, folder, "bench", "zuv-bench-start")):
            return os.path.join(ROOT, folder)
    return os.path.join(ROOT, "build")


def under_gui_run():
    """Runs this script again under tests/support/gui-run (Xvfb and a session bus) unless it already has a
    display."""
    if os.environ.get("ZUV_BENCH_GUI_RUN") == "1":
        return
    os.environ["ZUV_BENCH_GUI_RUN"] = "1"
    os.execv(GUI_RUN, [GUI_RUN, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])


def tools(build, names):
    paths = {}
    for name in names:
        path = os.path.join(build, *name.split("/"))
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build first")
        paths[os.path.basename(name)] = path
    return paths


class Home:
    """HOME and the XDG folders of one start, in a temporary folder, with a download folder; removed by
    close()."""

    def __init__(self, parent=None):
        self.dir = tempfile.mkdtemp(prefix="zuv-bench-home-", dir=parent)
        for name in ("home", "home/Downloads", "config", "data", "cache", "state", "runtime"):
            os.makedirs(os.path.join(self.dir, name), exist_ok=True)
        os.chmod(os.path.join(self.dir, "runtime"), 0o700)
        with open(os.path.join(self.dir, "config", "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')

    @property
    def downloads(self):
        return os.path.join(self.dir, "home", "Downloads")

    @property
    def data_dir(self):
        return os.path.join(self.dir, "data", "app.zuvora.desktop")

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({"HOME": os.path.join(self.dir, "home"), "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
                    "XDG_DATA_HOME": os.path.join(self.dir, "data"), "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
                    "XDG_STATE_HOME": os.path.join(self.dir, "state"),
                    "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime")})
        env.update(NOWHERE)
        env.update(extra or {})
        return env

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def load():
    """The load average over the last minute, for the report."""
    return os.getloadavg()[0]
