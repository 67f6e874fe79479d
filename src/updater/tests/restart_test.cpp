// The environment a restarted program gets: nothing of the old AppImage's mount.

#include "zuv/desktop/updater/restart.hpp"

#include <gtest/gtest.h>

namespace {

using zuv_desktop::updater::ExecEnvironment;
using zuv_desktop::updater::restart_environment;
using Env = std::vector<std::string>;

// These are the four variables the runtime sets. The expected outputs contain none of them, so all
// four are always removed, and the mount they name is what every other value is checked against.
TEST(RestartEnvironment, DropsTheOldMountAndWhatPointsIntoIt) {
    const std::string mount = "/tmp/.mount_ZuvoraAbC123";
    const Env runtime = {"APPDIR=" + mount, "APPIMAGE=/home/u/Zuvora.AppImage", "ARGV0=./Zuvora.AppImage",
                         "OWD=/home/u"};
    struct Case {
        const char* name;
        Env in;
        Env out;
    };
    // Puts the runtime's variables in front of a case's own, so each case starts from the
    // environment an AppImage runtime would hand over.
    const auto with_runtime = [&](Env env) {
        env.insert(env.begin(), runtime.begin(), runtime.end());
        return env;
    };
    // List entries inside the mount are removed and the rest keep their order. A variable is
    // dropped only when no entry is left: LD_LIBRARY_PATH and PYTHONPATH vanish, while PATH and
    // XDG_DATA_DIRS stay shortened. In the later cases, a single value inside the mount removes
    // the variable whatever its name, but a file the hook put outside the mount stays.
    const Case cases[] = {
        {.name = "AppRun's search paths",
         .in = with_runtime({"HOME=/home/u",
                             "PATH=" + mount + "/usr/bin/:" + mount + "/usr/sbin/:/usr/local/bin:/usr/bin",
                             "LD_LIBRARY_PATH=" + mount + "/usr/lib/:" + mount + "/usr/lib/x86_64-linux-gnu/",
                             "XDG_DATA_DIRS=" + mount + "/usr/share/:/usr/local/share:/usr/share",
                             "PYTHONPATH=" + mount + "/usr/share/pyshared/", "DISPLAY=:0"}),
         .out = {"HOME=/home/u", "PATH=/usr/local/bin:/usr/bin", "XDG_DATA_DIRS=/usr/local/share:/usr/share",
                 "DISPLAY=:0"}},
        {.name = "the GTK hook's single folders, and files it put elsewhere",
         .in = with_runtime({"GTK_EXE_PREFIX=" + mount + "/usr", "GTK_PATH=" + mount + "/usr/lib/gtk-3.0",
                             "GIO_EXTRA_MODULES=" + mount + "/usr/lib/gio/modules",
                             "GDK_PIXBUF_MODULE_FILE=/tmp/.AppRun.x1/loaders.cache",
                             "GTK_THEME=Adwaita:light"}),
         .out = {"GDK_PIXBUF_MODULE_FILE=/tmp/.AppRun.x1/loaders.cache", "GTK_THEME=Adwaita:light"}},
        {.name = "single files and folders in the mount, whatever the variable's name",
         .in = with_runtime({"GDK_PIXBUF_MODULE_FILE=" + mount + "/usr/lib/gdk-pixbuf-2.0/loaders.cache",
                             "GTK_IM_MODULE_FILE=" + mount + "/usr/lib/gtk-3.0/immodules.cache",
                             "GIO_MODULE_DIR=" + mount + "/usr/lib/gio/modules",
                             "GST_PLUGIN_SCANNER=" + mount + "/usr/libexec/gst-plugin-scanner",
                             "GST_PLUGIN_PATH_1_0=" + mount + "/usr/lib/gstreamer-1.0",
                             "PYTHONHOME=" + mount + "/usr",
                             "FONTCONFIG_FILE=" + mount + "/etc/fonts/fonts.conf",
                             "SSL_CERT_FILE=" + mount + "/etc/ssl/cert.pem", "MY_TOOL=" + mount + "/bin/tool",
                             "FONTCONFIG_PATH=/etc/fonts", "LANG=C.UTF-8"}),
         .out = {"FONTCONFIG_PATH=/etc/fonts", "LANG=C.UTF-8"}},
        {.name = "the mount written another way: doubled slashes, '.', '..', a trailing slash, or a path "
                 "through it",
         .in = with_runtime({"A=/tmp//.mount_ZuvoraAbC123/usr/lib", "B=/tmp/./.mount_ZuvoraAbC123",
                             "C=/tmp/x/../.mount_ZuvoraAbC123/etc/", "D=" + mount + "/../elsewhere",
                             "PATH=/tmp//.mount_ZuvoraAbC123/bin:/bin"}),
         .out = {"PATH=/bin"}},
        {.name = "the mount inside a longer value: a URL, options, quotes, another root",
         .in = with_runtime(
             {"X=file://" + mount + "/usr/share", "JAVA_OPTS=-Xmx1g -Dlib=" + mount + "/usr/lib",
              "ARGS=--x=" + mount + "/y", "QUOTED=\"" + mount + "/usr/lib\"",
              "ROOTED=/proc/self/root" + mount + "/usr/lib", "URL=https://a.test/x", "OPTS=-Dlib=/usr/lib"}),
         .out = {"URL=https://a.test/x", "OPTS=-Dlib=/usr/lib"}},
        {.name = "lists keep their other entries and their empty ones",
         .in =
             with_runtime({"PATH=" + mount + "/usr/bin:", "LD_LIBRARY_PATH=:" + mount + "/usr/lib::/opt/lib",
                           "XDG_DATA_DIRS=/usr/share:" + mount + "/usr/share",
                           "LD_PRELOAD=/usr/lib/libok.so " + mount + "/usr/lib/libhook.so:/usr/lib/libtwo.so",
                           "XDG_CONFIG_DIRS=" + mount + "/etc/xdg"}),
         .out = {"PATH=", "LD_LIBRARY_PATH=::/opt/lib", "XDG_DATA_DIRS=/usr/share",
                 "LD_PRELOAD=/usr/lib/libok.so:/usr/lib/libtwo.so"}},
        {.name = "every value of an $APPDIR given twice is the old mount",
         .in = {"APPDIR=/tmp/.mount_first", "APPDIR=/tmp/.mount_second", "PATH=/tmp/.mount_first/bin:/bin",
                "A=/tmp/.mount_second/lib", "B=/tmp/.mount_first/lib"},
         .out = {"PATH=/bin"}},
        {.name = "a folder whose name only begins like the mount, the mount itself, empty entries",
         .in = with_runtime({"PATH=" + mount + "9/bin:" + mount + "::/bin", "MY_TOOL=" + mount + "9/bin/tool",
                             "OTHER=" + mount + "d", "EMPTY=", "RELATIVE=usr/lib"}),
         .out = {"PATH=" + mount + "9/bin::/bin", "MY_TOOL=" + mount + "9/bin/tool", "OTHER=" + mount + "d",
                 "EMPTY=", "RELATIVE=usr/lib"}},
        {.name = "$APPDIR written with a trailing slash",
         .in = {"APPDIR=" + mount + "/", "PATH=" + mount + "/usr/bin:/bin"},
         .out = {"PATH=/bin"}},
        {.name = "no AppImage: only its variables go",
         .in = {"PATH=/usr/bin:/bin", "OWD=/home/u", "LANG=C.UTF-8"},
         .out = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}},
        {.name = "an $APPDIR of the root folder takes nothing with it",
         .in = {"APPDIR=/", "PATH=/usr/bin:/bin"},
         .out = {"PATH=/usr/bin:/bin"}},
    };
    for (const Case& c : cases) EXPECT_EQ(restart_environment(c.in), c.out) << c.name;
}

// ExecEnvironment takes an environ-style array ending in nullptr, and get() yields another such
// array holding the cleaned entries, which is walked here up to its terminator.
TEST(RestartEnvironment, ReadyForExec) {
    const char* const environ[] = {"APPDIR=/tmp/.mount_x", "PATH=/tmp/.mount_x/usr/bin:/bin", "LANG=C",
                                   nullptr};
    const ExecEnvironment env(environ);
    Env got;
    for (char* const* entry = env.get(); *entry != nullptr; ++entry) got.emplace_back(*entry);
    EXPECT_EQ(got, (Env{"PATH=/bin", "LANG=C"}));
}

}  // namespace
