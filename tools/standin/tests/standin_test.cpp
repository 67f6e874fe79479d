// zuv-standin run as a program: every endpoint asked by the program's own service client and updater, the
// samples checked as media by ffprobe, the live source's first FLV bytes, and its stop on SIGTERM with a
// live client attached: exit 0, no ffmpeg left, its folder gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "zuv/base/process.hpp"
#include "zuv/desktop/api.hpp"
#include "zuv/desktop/updater/updater.hpp"
#include "zuv/net/http.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_desktop;

constexpr std::string_view kReady = "# zuv-standin ready\n";

// NAME → value of the "export NAME='value'" lines.
std::map<std::string, std::string> exports(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : zuv_test::lines_of(text)) {
        if (!line.starts_with("export ")) continue;
        const std::size_t eq = line.find('=');
        const std::string value = line.substr(eq + 1);
        out[line.substr(7, eq - 7)] = value.substr(1, value.size() - 2);  // the values hold no quote
    }
    return out;
}

zuv_net::Client client() {
    auto c = zuv_net::Client::create({});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// The whole body of a GET, with the status.
std::pair<int, std::string> get(const std::string& url, std::vector<zuv_net::Header> headers = {}) {
    auto c = client();
    std::string body;
    auto response =
        c.fetch({.method = "GET", .url = url, .headers = std::move(headers), .body = {}}, body, {});
    EXPECT_TRUE(response) << url << ": " << response.error().text;
    return {response ? response->status : 0, body};
}

// The kinds of the streams in a media file, as ffprobe lists them ("video,audio").
std::string streams(const fs::path& dir, const std::string& bytes) {
    const fs::path file = dir / "probe.media";
    zuv_test::write_file(file, bytes);
    zuv_base::SpawnOpts opts;
    opts.argv = {"ffprobe",           "-v",  "error",   "-show_entries",
                 "stream=codec_type", "-of", "csv=p=0", file.string()};
    auto probe = zuv_base::run_to_end(opts, {});
    EXPECT_TRUE(probe && probe->status && probe->status->success()) << (probe ? probe->err : "");
    std::string kinds = probe ? probe->out : "";
    while (!kinds.empty() && kinds.back() == '\n') kinds.pop_back();
    std::ranges::replace(kinds, '\n', ',');
    return kinds;
}

TEST(Standin, ServesEveryEndpointAndStopsCleanly) {
    const zuv_test::TempDir dir("zuv-standin-test");
    const zuv_test::ScopedEnv no_proxy[] = {{"http_proxy", std::nullopt},
                                            {"HTTP_PROXY", std::nullopt},
                                            {"https_proxy", std::nullopt},
                                            {"HTTPS_PROXY", std::nullopt}};
    zuv_base::SpawnOpts opts;
    opts.argv = {ZUV_STANDIN, "--env-file", (dir / "standin.env").string()};
    opts.out = zuv_base::Stdio::Pipe;
    opts.err = zuv_base::Stdio::Inherit;
    opts.own_group = true;  // its ffmpeg runs share the group
    auto standin = zuv_base::Child::spawn(opts);
    ASSERT_TRUE(standin) << standin.error().message();

    std::string out;
    const zuv_base::CancelToken ready;
    standin->read_output(
        [&](std::span<const char> bytes) {
            out.append(bytes.data(), bytes.size());
            if (out.ends_with(kReady)) ready.cancel();
        },
        nullptr, ready);
    ASSERT_TRUE(out.ends_with(kReady)) << out;
    EXPECT_EQ(zuv_test::read_file(dir / "standin.env"), out);
    auto env = exports(out);
    for (const char* name :
         {"ZUV_STANDIN_URL", "ZUV_API_URL", "ZUV_UPDATER_ENDPOINT", "ZUV_UPDATER_PUBKEY", "SSL_CERT_FILE"})
        ASSERT_TRUE(env.contains(name)) << name << " in " << out;
    EXPECT_EQ(env["ZUV_API_URL"], env["ZUV_STANDIN_URL"] + "/api/v1");
    EXPECT_TRUE(env["ZUV_UPDATER_ENDPOINT"].starts_with("https://127.0.0.1:")) << env["ZUV_UPDATER_ENDPOINT"];
    const zuv_test::ScopedEnv authorities("SSL_CERT_FILE", env["SSL_CERT_FILE"]);

    auto api = api::Api::create(env["ZUV_API_URL"]);
    ASSERT_TRUE(api) << api.error();

    // The preview.
    auto info = api->info("https://www.youtube.com/watch?v=demo", {});
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->platform, "youtube");
    EXPECT_FALSE(info->is_live);
    ASSERT_TRUE(info->thumbnail);
    EXPECT_TRUE(info->thumbnail->starts_with("data:image/jpeg;base64,/9j/"))
        << info->thumbnail->substr(0, 40);
    auto live_info = api->info("https://www.twitch.tv/standin-live", {});
    ASSERT_TRUE(live_info) << live_info.error().message;
    EXPECT_TRUE(live_info->is_live);

    // A direct answer with both streams in one MP4, served with byte ranges and through the proxy address.
    auto clip = api->resolve({.url = "https://www.youtube.com/watch?v=demo",
                              .mode = "auto",
                              .quality = "720",
                              .audio_format = "best"},
                             {});
    ASSERT_TRUE(clip) << clip.error().message;
    EXPECT_TRUE(clip->direct);
    EXPECT_EQ(clip->audio_url, std::nullopt);
    const auto [status, clip_bytes] = get(clip->url);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(streams(dir.path(), clip_bytes), "video,audio");
    const auto [range_status, range] = get(clip->url, {{"Range", "bytes=100-199"}});
    EXPECT_EQ(range_status, 206);
    EXPECT_EQ(range, clip_bytes.substr(100, 100));
    const auto [proxy_status, proxied] = get(api->proxied(clip->url, "Stand-in clip.mp4"));
    EXPECT_EQ(proxy_status, 200);
    EXPECT_EQ(proxied, clip_bytes);

    // A join: video and audio apart.
    auto join = api->resolve(
        {.url = "https://site.test/join", .mode = "auto", .quality = "max", .audio_format = "best"}, {});
    ASSERT_TRUE(join && join->audio_url) << (join ? "no audio" : join.error().message);
    EXPECT_EQ(streams(dir.path(), get(join->url).second), "video");
    EXPECT_EQ(streams(dir.path(), get(*join->audio_url).second), "audio");

    // The live answer and its source, kept open while the stand-in is asked to stop.
    auto live = api->exchange("/desktop/live", R"({"url":"https://www.twitch.tv/standin-live"})", {});
    ASSERT_TRUE(live) << live.error().message;
    ASSERT_EQ((*live)["is_live"], true);
    ASSERT_EQ((*live)["streams"][0]["type"], "flv");
    const std::string live_url = (*live)["streams"][0]["url"];
    std::mutex mutex;
    std::string flv;
    const zuv_base::CancelToken first_bytes;
    std::jthread viewer([&] {
        auto c = client();
        const zuv_net::Sink sink{.on_response = {}, .on_data = [&](std::span<const char> bytes) {
                                     std::lock_guard lock(mutex);
                                     flv.append(bytes.data(), bytes.size());
                                     if (flv.size() >= 13) first_bytes.cancel();
                                     return true;
                                 }};
        static_cast<void>(c.perform({.method = "GET", .url = live_url, .headers = {}, .body = {}}, sink, {}));
    });
    first_bytes.wait();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(flv.substr(0, 4), "FLV\x01");
    }

    // The update server, as the updater reads it: signed, and nothing newer than the running version; an
    // older program would be offered 1.1.0, whose file verifies.
    const fs::path appdir = dir / "squashfs-root";
    fs::create_directories(appdir);
    zuv_test::write_file(appdir / "zuvora", "");
    zuv_test::write_file(dir / "Zuvora.AppImage", "old");
    updater::Host host;
    host.getenv = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "APPIMAGE") return (dir / "Zuvora.AppImage").string();
        if (name == "APPDIR") return appdir.string();
        return std::nullopt;
    };
    host.executable = [&] { return std::optional(appdir / "zuvora"); };
    // $APPDIR as the AppImage's FUSE mount, whose source is the AppImage's file name.
    host.mount_table = [&] {
        return std::optional("1247 22 0:85 / " + fs::canonical(appdir).string() +
                             " ro - fuse.Zuvora.AppImage Zuvora.AppImage ro\n");
    };
    host.busy = [] { return false; };
    const updater::Options options{.endpoint = env["ZUV_UPDATER_ENDPOINT"],
                                   .pubkey = env["ZUV_UPDATER_PUBKEY"],
                                   .current_version = "1.1.0"};
    auto none = updater::Updater(options, host).check(std::nullopt);
    ASSERT_TRUE(none) << updater::text(none.error());
    EXPECT_EQ(*none, std::nullopt);
    updater::Options older = options;
    older.current_version = "1.0.0";
    updater::Updater old_program(older, host);
    auto offer = old_program.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value()) << (offer ? "nothing offered" : updater::text(offer.error()));
    EXPECT_EQ((*offer)->version, "1.1.0");
    auto downloaded = old_program.download((*offer)->rid);
    EXPECT_TRUE(downloaded) << updater::text(downloaded.error());

    // Stop.
    const fs::path folder = fs::path(env["SSL_CERT_FILE"]).parent_path();
    ASSERT_TRUE(fs::exists(folder));
    ASSERT_EQ(::kill(standin->pid(), SIGTERM), 0);
    auto status_at_end = standin->wait();
    ASSERT_TRUE(status_at_end);
    EXPECT_TRUE(status_at_end->success()) << status_at_end->describe();
    viewer.join();  // the stop closed the live connection
    EXPECT_FALSE(zuv_ytdlp::test::group_alive(standin->pid()));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
