// The program as `cmake --install` lays it out in a prefix of its own: the program, its launcher entry and
// icons where the desktop looks for them, and its resource folder, which the installed program finds from
// its own place and whose ffmpeg it runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gui.hpp"
#include "zuv/desktop/config.hpp"

namespace {

using namespace zuv_gui_test;
namespace config = zuv_desktop::config;

// A program run to its end: its exit status and everything it wrote.
struct Ran {
    zuv_base::ExitStatus status;
    std::string output;
};

Ran run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
    zuv_base::SpawnOpts opts;
    opts.argv = std::move(argv);
    opts.env = std::move(env);
    auto ran = zuv_base::run_to_end(opts, zuv_base::CancelToken());
    if (!ran || !ran->status) throw std::runtime_error("cannot run " + opts.argv.front());
    return Ran{*ran->status, ran->out + ran->err};
}

// The build tree installed into a fresh prefix.
struct Installed {
    zuv_test::TempDir dir{"zuv-install"};
    fs::path prefix = dir / "prefix";

    Installed() {
        const Ran install = run({ZUV_CMAKE_COMMAND, "--install", ZUV_BUILD_DIR, "--prefix", prefix.string()});
        if (!install.status.success()) throw std::runtime_error("cmake --install failed: " + install.output);
    }

    [[nodiscard]] fs::path program() const { return prefix / "bin" / "zuvora"; }
    [[nodiscard]] fs::path entry() const {
        return prefix / "share/applications" / (std::string(config::kAppId) + ".desktop");
    }
};

// The keys of a desktop entry's main group.
std::map<std::string, std::string> entry_keys(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool main_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) main_group = line == "[Desktop Entry]";
        const auto equals = line.find('=');
        if (main_group && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// A PNG file's width and height, from its header chunk.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = zuv_test::read_file(file);
    if (bytes.size() < 24 || !bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.substr(12, 4) != "IHDR")
        return {0, 0};
    const auto number = [&](std::size_t at) {
        int value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value * 256 + static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return {number(16), number(20)};
}

bool executable(const fs::path& file) {
    return ::access(file.c_str(), X_OK) == 0 && fs::is_regular_file(file);
}

TEST(Install, LaysOutTheProgramItsEntryIconsAndResources) {
    const Installed installed;
    EXPECT_TRUE(executable(installed.program()));

    // The resource folder's ffmpeg is a link to the system's, as in the build tree.
    const fs::path ffmpeg = installed.prefix / "share/zuvora/runtime/bin/ffmpeg";
    EXPECT_TRUE(fs::is_symlink(ffmpeg));
    EXPECT_TRUE(executable(fs::canonical(ffmpeg)));
    EXPECT_EQ(fs::read_symlink(ffmpeg), fs::read_symlink(fs::path(ZUV_BUILD_DIR) / "runtime/bin/ffmpeg"));

    // The entry, named by the application identifier, starts the installed program by its full path and
    // names the icon and the windows' class by the identifier too.
    ASSERT_TRUE(fs::is_regular_file(installed.entry()));
    const auto keys = entry_keys(installed.entry());
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), config::kProductName);
    EXPECT_EQ(keys.at("Exec"), "\"" + installed.program().string() + "\"");
    EXPECT_EQ(keys.at("Icon"), config::kAppId);
    EXPECT_EQ(keys.at("StartupWMClass"), config::kAppId);
    const Ran validated = run({"desktop-file-validate", installed.entry().string()});
    EXPECT_TRUE(validated.status.success()) << validated.output;
    EXPECT_EQ(validated.output, "") << "no hint either";

    // The icon in each size of the hicolor theme, each file of its folder's size, and the drawing they came
    // from.
    const fs::path hicolor = installed.prefix / "share/icons/hicolor";
    const std::string icon = std::string(config::kAppId);
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const fs::path file =
            hicolor / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (icon + ".png");
        EXPECT_EQ(png_size(file), std::pair(size, size)) << file;
    }
    EXPECT_TRUE(zuv_test::read_file(hicolor / "scalable/apps" / (icon + ".svg")).starts_with("<svg"));
}

// Started from its installed place, the program finds its resource folder there: an audio download is
// converted by the ffmpeg of share/zuvora. Its windows carry the class the entry names.
TEST(Install, TheInstalledProgramRunsFromItsPrefix) {
    const Installed installed;
    Home home;
    X11 x11;
    zuv_test::TempDir media_dir("zuv-install-media");
    const fs::path tone = media_dir / "tone.m4a";
    const Ran made = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=1", "-c:a", "aac", tone.string()});
    ASSERT_TRUE(made.status.success()) << made.output;

    zuv_test::FakeService service;
    const std::string media = zuv_test::read_file(tone);
    service.server().route("/media/tone.m4a", [media](const zuv_test::RecordedRequest& request) {
        return zuv_test::range_reply(request, media, {{"Content-Type", "audio/mp4"}});
    });
    service.resolve({zuv_test::FakeService::ok(
        zuv_test::FakeService::resolved(service.server().url("/media/tone.m4a"), true))});
    store_items(home, {zuv_store::Item{.id = "b1",
                                       .source_url = "https://site.test/watch",
                                       .title = "Installed",
                                       .kind = zuv_store::Kind::Audio,
                                       .quality = "mp3",
                                       .status = zuv_store::Status::Queued,
                                       .created_at = 1}});

    Program program(
        home, {.binary = installed.program(), .env = {{"ZUV_API_URL", service.base()}}, .webdriver = false});
    const XWindow window = program.main_window(x11);
    EXPECT_EQ(x11.wm_class(window).first, entry_keys(installed.entry()).at("StartupWMClass"));

    const fs::path saved = home.download_dir() / "Installed.mp3";
    EXPECT_TRUE(eventually([&] { return fs::exists(saved); })) << program.output();
    x11.request_close(window);
    const auto ended = program.wait_exit();
    ASSERT_TRUE(ended) << program.output();
    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_EQ(stored_state(home, "b1"), (std::pair<std::string, std::string>("done", "")))
        << program.output();
    EXPECT_TRUE(zuv_test::read_file(saved).starts_with("ID3")) << "an MP3 made by ffmpeg";
}

}  // namespace
