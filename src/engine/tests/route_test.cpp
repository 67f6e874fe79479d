// A download's whole route through the engine's front door, against the fake online service, a media host,
// the signed update server with a fake yt-dlp, the real fetcher, real ffmpeg and a real store: every branch
// of the route, with the requests each server saw, the events and the stored row.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "route_world.hpp"
#include "zuv/base/ascii.hpp"

namespace zuv_engine_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zuv_test::FakeService;
using Endpoint = zuv_test::FakeService::Endpoint;

// The page every item points at: check_requests expects it as the url of every resolve body, and
// EveryLinkFails expects it as the tool's last argument.
constexpr const char* kPage = "https://site.test/watch?v=1";
// The user agent expected on fetch requests by default, joined with ZUV_VERSION at compile time by
// literal concatenation; only OwnAgentAndAudioTrack expects another.
constexpr const char* kDefaultAgent = "zuv-desktop/" ZUV_VERSION;
// The separate audio link of an answer always has this path: its requests carry only the audio headers.
constexpr const char* kAudioPath = "/audio.m4a";

// A fake yt-dlp that fails with these lines on its error output.
std::string tool_fails(const std::vector<std::string>& lines) {
    // Each line becomes an echo to standard error inside single quotes, so a line must hold no
    // single quote. The rows expect the engine's text to come from the last line, without its
    // "ERROR: " prefix: {"ERROR: first", "ERROR: the page is private"} yields "yt-dlp failed: the
    // page is private".
    std::string plan;
    for (const auto& line : lines) plan += "echo '" + line + "' >&2\n";
    return plan + "exit 1";
}
// One that reports progress, then runs until it is killed.
const std::string kToolHangs =
    "echo 'ZUVP avc1 {\"downloaded_bytes\":100,\"total_bytes\":1000,\"speed\":50}'\n"
    "exec sleep 30";
// One that saves a file in its download folder and announces it.
std::string tool_saves(const std::string& name) {
    // The script writes "tool bytes" to $home/name and prints a ZUVF line with the quoted path.
    // ToolSavesAudio expects --paths=home:<download folder> among the arguments, and the rows read
    // those bytes back from the download folder.
    return "f=\"$home/" + name + "\"\nprintf 'tool bytes' > \"$f\"\nprintf 'ZUVF \"%s\"\\n' \"$f\"";
}

// An answer marked direct whose link is the media host's address for path. Each backup path is
// turned into a full host address under backupUrls, in the given order; with no backups the key is
// left out.
json direct(const World& w, const std::string& path, const std::vector<std::string>& backups = {}) {
    json data = FakeService::resolved(w.media_url(path), true);
    if (!backups.empty()) {
        data["backupUrls"] = json::array();
        for (const auto& backup : backups) data["backupUrls"].push_back(w.media_url(backup));
    }
    return data;
}

// An answer not marked direct. The url is used as given, not through media_url, so callers pass
// either a full media address or a service path such as "/fallback/abc".
json indirect(std::string url) {
    return FakeService::resolved(std::move(url), false);
}

// Stores a download folder below a plain file: every attempt to create it fails with "Not a directory".
void break_download_folder(World& w) {
    // The plain file sits in the tools folder, which is the {dir} that check_stored substitutes
    // into the expected error. A failed ASSERT here returns only from this function.
    zuv_test::write_file(w.tools.dir / "not-a-folder", "x");
    ASSERT_TRUE(w.engine->env().store.set_setting(zuv_store::kOutputDirKey,
                                                  (w.tools.dir / "not-a-folder" / "sub").native()));
}

// The events of one item, in order.
std::vector<json> events_of(const World& w, const std::string& id) {
    // Events of every item are scanned. Each match is dumped to text and parsed again, so the
    // caller gets a plain json value built from the recorded event.
    std::vector<json> out;
    for (const auto& event : w.events.all()) {
        if (event["item"]["id"] == id) out.push_back(json::parse(event.dump()));
    }
    return out;
}

// Waits for the item's first progress report of this phase.
std::optional<json> wait_progress(const World& w, const std::string& id, std::string_view phase) {
    // Each poll rescans all of the item's events and keeps the last matching report. If wait_for
    // gives up, found stays empty and the caller's ASSERT fails.
    std::optional<json> found;
    zuv_test::wait_for([&] {
        for (const auto& event : events_of(w, id)) {
            if (!event["progress"].is_null() && event["progress"]["phase"] == phase)
                found = event["progress"];
        }
        return found.has_value();
    });
    return found;
}

// One request expected at the service's stream endpoint. check_requests compares its query with
// url = media_url(media_path) and filename.
struct Proxied {
    std::string media_path;  // the media address the proxy was asked for
    std::string filename;
};

// One row of the table: the item to start, how to script the world, and what the row expects at
// the end. The defaults expect a done item after a single resolve. Rows use designated
// initializers, so fields must be given in declaration order.
struct Scenario {
    // Becomes the gtest name suffix in INSTANTIATE_TEST_SUITE_P, so it holds only letters.
    const char* id = "";  // the ctest name of the row
    // Printed in every failure message and by PrintTo.
    const char* name = "";
    Kind kind = Kind::Video;
    // Sent in the resolve body only for video items; audio items always send "max".
    std::string quality = "720";
    std::string title = "Clip";
    // Scripts the service, the media host and the tool before the item is admitted.
    std::function<void(World&)> arrange = {};
    // Acts on the running job (a stop, the shutdown) when the scenario needs it.
    std::function<void(World&, const Item&)> during = {};

    // Expected both as the stored status and as the last of the three status events.
    std::string status = "done";
    std::optional<std::string> error = {};    // exact; "{dir}" stands for the world's folder
    std::optional<std::string> file = {};     // the saved file's name in the download folder
    std::optional<std::string> copy_of = {};  // the media whose bytes the saved file holds unchanged
    std::vector<std::string> service = {"/desktop/resolve"};  // what the service was asked for, in order
    std::vector<std::string> media = {};                      // what the media host was asked for, in order
    // In the order the stream requests arrived; the count must match exactly.
    std::vector<Proxied> proxied = {};
    bool tool = false;                       // the route reached the video tool
    std::string user_agent = kDefaultAgent;  // of every fetch request but the audio link's
    // Extra checks, run after the common ones, with the row's name for messages.
    std::function<void(World&, const Item&, const char* name)> also = {};
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of dumping its
// bytes, which include std::function members.
void PrintTo(const Scenario& row, std::ostream* out) {
    *out << row.name;
}

// The parameterized fixture. The signing key and the media files are costly, so they are made once
// per suite and shared by every row's World.
class Route : public ::testing::TestWithParam<Scenario> {
  protected:
    // The key is created inside the keys folder, so the folder must exist first. Teardown deletes
    // in the reverse order.
    static void SetUpTestSuite() {
        keys_ = new zuv_test::TempDir("zuv-route-keys");
        key_ = new zuv_ytdlp::test::SigningKey(keys_->path());
        media_ = new Media();
    }
    static void TearDownTestSuite() {
        delete media_;
        delete key_;
        delete keys_;
    }

    static void check_stored(const World& w, const Item& item, const Scenario& c);
    static void check_requests(const World& w, const Scenario& c);
    static void check_events(const World& w, const Item& item, const Scenario& c);

  public:
    // The media files, made once for the whole suite.
    static const Media& media() { return *media_; }

  protected:
    // These are null outside SetUpTestSuite..TearDownTestSuite. Route::media() dereferences
    // media_, so it may be called only while a test runs, not while the rows are built.
    static inline zuv_test::TempDir* keys_ = nullptr;
    static inline zuv_ytdlp::test::SigningKey* key_ = nullptr;
    static inline Media* media_ = nullptr;
};

// Compares the stored row with the scenario. With no file expected, the download folder must be
// empty. Otherwise the folder must hold exactly that file, non-empty, its size must match the
// stored size, and for copy_of its bytes must match the media file.
void Route::check_stored(const World& w, const Item& item, const Scenario& c) {
    const auto stored = w.engine->item(item.id);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(zuv_store::to_string(stored->status), c.status) << c.name;
    std::optional<std::string> error = c.error;
    // For example, "{dir}/not-a-folder/sub: Not a directory" becomes the tools folder's path
    // followed by "/not-a-folder/sub: Not a directory".
    if (error) error = replaced(*error, "{dir}", w.tools.dir.path().native());
    EXPECT_EQ(stored->error, error) << c.name;
    if (!c.file) {
        EXPECT_EQ(stored->file_path, std::nullopt) << c.name;
        // A failed or canceled job must leave no partial or temporary file in the folder.
        EXPECT_EQ(w.download_names(), std::vector<std::string>{}) << c.name << ": nothing left behind";
        return;
    }
    const fs::path saved = w.downloads / *c.file;
    EXPECT_EQ(stored->file_path, saved.native()) << c.name;
    EXPECT_EQ(w.download_names(), std::vector<std::string>{*c.file}) << c.name << ": only the file is left";
    ASSERT_TRUE(fs::exists(saved)) << c.name;
    EXPECT_GT(fs::file_size(saved), 0u) << c.name;
    // file_size is unsigned; the stored size is a signed 64-bit value, hence the cast.
    EXPECT_EQ(stored->size_bytes, static_cast<std::int64_t>(fs::file_size(saved))) << c.name;
    if (c.copy_of) {
        // Only rows saved unchanged set copy_of; rows whose file ffmpeg rewrites, such as the
        // audio-track and MP3 rows, leave it unset.
        EXPECT_EQ(zuv_test::read_file(saved), zuv_test::read_file((*media_)[*c.copy_of])) << c.name;
    }
}

// Checks the service and media paths in order, the body of every resolve, the query of every proxy
// request, and the user-agent header on each fetch.
void Route::check_requests(const World& w, const Scenario& c) {
    EXPECT_EQ(w.service_paths(), c.service) << c.name;
    EXPECT_EQ(w.media_paths(), c.media) << c.name;

    const bool audio = c.kind == Kind::Audio;
    // Audio items ask for mode "audio" and quality "max" whatever the row's quality, so
    // ToolSavesAudio with "opus" still expects "max". Video sends "auto" and the row's quality.
    const json resolve_body = {{"url", kPage},
                               {"mode", audio ? "audio" : "auto"},
                               {"quality", audio ? "max" : c.quality},
                               {"audioFormat", "best"}};
    // Every resolve carries the same body, so the second resolve of the 403 rows repeats the first
    // one.
    for (const json& body : w.service.bodies(Endpoint::Resolve)) EXPECT_EQ(body, resolve_body) << c.name;

    // For Forbidden403Twice the one proxy request must carry url = media_url("/b.mp4") and
    // filename "Clip.mp4".
    const auto proxy_requests = w.service.requests(Endpoint::Stream);
    ASSERT_EQ(proxy_requests.size(), c.proxied.size()) << c.name;
    for (std::size_t i = 0; i < c.proxied.size(); ++i) {
        const std::map<std::string, std::string> query{{"url", w.media_url(c.proxied[i].media_path)},
                                                       {"filename", c.proxied[i].filename}};
        EXPECT_EQ(query_of(proxy_requests[i].target), query) << c.name;
    }

    // Every fetch carries one user agent; the audio link only the audio headers of the answer.
    auto fetches = w.media_host.requests();
    // Service requests other than the resolve (stream, fallback) are fetches too. ends_with allows
    // for any prefix before the path, such as the "/api/v1" that LastResortFails routes.
    for (const auto& request : w.service.server().requests()) {
        if (!request.path.ends_with("/desktop/resolve")) fetches.push_back(request);
    }
    for (const auto& request : fetches) {
        // Counted case-insensitively, so an answer header spelled "USER-AGENT" must replace the
        // default rather than be sent beside it.
        const auto agents = std::ranges::count_if(request.headers, [](const auto& header) {
            return zuv_base::ascii::iequals(header.first, "user-agent");
        });
        // The separate audio link gets only the answer's audio headers, so it carries no user
        // agent at all.
        if (request.path == kAudioPath) {
            EXPECT_EQ(agents, 0) << c.name;
            continue;
        }
        EXPECT_EQ(agents, 1) << c.name << ": " << request.path;
        EXPECT_EQ(request.header("user-agent"), c.user_agent) << c.name << ": " << request.path;
    }
}

// Splits the item's events into status events (no progress) and progress reports. running is the
// index of the running event; last is the index of the latest status event seen so far.
void Route::check_events(const World& w, const Item& item, const Scenario& c) {
    const auto events = events_of(w, item.id);
    std::vector<std::string> statuses;
    std::optional<std::size_t> running;
    std::optional<std::size_t> last;  // the final state's event
    bool prepared = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& progress = events[i]["progress"];
        if (progress.is_null()) {
            statuses.push_back(events[i]["item"]["status"]);
            if (statuses.back() == "running") running = i;
            last = i;
            continue;
        }
        // A report is valid only if the running event came first and no status event has come
        // since then. If running is unset, the check short-circuits before dereferencing it.
        EXPECT_TRUE(running && i > *running && *last == *running)
            << c.name << ": a report comes only between the running and the final event";
        EXPECT_EQ(events[i]["item"]["status"], "running") << c.name;
        EXPECT_TRUE(progress["elapsed_secs"].is_null()) << c.name;
        const std::string phase = progress["phase"];
        // Reports are limited to these four phases.
        EXPECT_TRUE(phase == "preparing" || phase == "downloading" || phase == "audio" ||
                    phase == "processing")
            << c.name << ": " << phase;
        prepared = prepared || phase == "preparing";
    }
    // There must be exactly three status events: queued, running and the final status.
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", c.status})) << c.name;
    // A "preparing" report appears exactly on the rows whose route reaches the tool.
    EXPECT_EQ(prepared, c.tool) << c.name << ": the tool route announces \"preparing\"";
}

// Every branch of the route, one row each. The rows are made before the suite's media: they read them
// through Route::media() when they run.
std::vector<Scenario> scenarios() {
    // Each row's arrange runs before its item starts. Rows that don't set service, media or
    // proxied expect a single resolve, no media fetch and no proxy.
    return {
        {.id = "ServiceRefuses",
         .name = "the service refuses the page",
         .arrange =
             [](World& w) {
                 // A 422 answer's message is stored as the error unchanged, and nothing is
                 // fetched.
                 w.service.resolve({FakeService::answer(422, {{"message", "This page cannot be saved."}})});
             },
         .status = "failed",
         .error = "This page cannot be saved."},

        {.id = "StoppedBeforeResolve",
         .name = "stopped before the resolve: no request",
         .arrange =
             [](World& w) {
                 // The hook stops the item as soon as its running status is recorded, before any
                 // resolve is sent; the empty service list proves no request went out.
                 w.events.on_record([&w](const nlohmann::ordered_json& event) {
                     if (event["item"]["status"] == "running" && event["progress"].is_null())
                         w.engine->stop(event["item"]["id"].get<std::string>());
                 });
             },
         .status = "canceled",
         .service = {}},

        {.id = "StoppedDuringResolve",
         .name = "stopped during the resolve",
         .arrange =
             [](World& w) {
                 // The held answer never arrives. during waits until the resolve reaches the
                 // service, then stops the item, which must end canceled with only that one
                 // request.
                 auto held = FakeService::ok(direct(w, "/clip.mp4"));
                 held.hold = std::make_shared<zuv_test::Gate>();  // never opened
                 w.service.resolve({held});
             },
         .during =
             [](World& w, const Item& item) {
                 ASSERT_TRUE(w.service.server().wait_for_requests(FakeService::path(Endpoint::Resolve), 1));
                 w.engine->stop(item.id);
             },
         .status = "canceled"},

        {.id = "BackupLink",
         .name = "direct: saved from a backup link",
         .arrange =
             [](World& w) {
                 // The main link answers 404 and the first backup 410; the second backup serves
                 // the clip. The media list expects all three, in order, with no proxy and no
                 // second resolve.
                 w.refuse("/gone.mp4", 404);
                 w.refuse("/broken.mp4", 410);
                 w.serve("/clip.mp4", Route::media()["clip.mp4"]);
                 w.service.resolve({FakeService::ok(direct(w, "/gone.mp4", {"/broken.mp4", "/clip.mp4"}))});
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .media = {"/gone.mp4", "/broken.mp4", "/clip.mp4"}},

        {.id = "Forbidden403Twice",
         .name = "HTTP 403 twice: one more resolve, then the proxy with the second answer",
         .arrange =
             [](World& w) {
                 // A 403 on the first link brings a second resolve. Its link also answers 403, so
                 // the proxy is asked for the second answer's link, /b.mp4.
                 w.refuse("/a.mp4", 403);
                 w.refuse("/b.mp4", 403);
                 w.service.resolve(
                     {FakeService::ok(direct(w, "/a.mp4")), FakeService::ok(direct(w, "/b.mp4"))});
                 w.proxy_serves(Route::media()["clip.mp4"]);
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .service = {"/desktop/resolve", "/desktop/resolve", "/download-video/stream"},
         .media = {"/a.mp4", "/b.mp4"},
         .proxied = {{"/b.mp4", "Clip.mp4"}}},

        {.id = "ProxyWithout403",
         .name = "direct fails without 403: straight to the proxy",
         .arrange =
             [](World& w) {
                 // A 404 is not a 403, so there is no second resolve: the proxy gets the first
                 // answer's link.
                 w.refuse("/gone.mp4", 404);
                 w.service.resolve({FakeService::ok(direct(w, "/gone.mp4"))});
                 w.proxy_serves(Route::media()["clip.mp4"]);
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .service = {"/desktop/resolve", "/download-video/stream"},
         .media = {"/gone.mp4"},
         .proxied = {{"/gone.mp4", "Clip.mp4"}}},

        {.id = "LauncherExtension",
         .name = "a launcher extension from the service: saved and proxied under the default",
         .arrange =
             [](World& w) {
                 // The answer's "desktop" extension is ignored: both the proxy filename and the
                 // saved file use .mp4.
                 w.refuse("/gone.mp4", 404);
                 auto answer = direct(w, "/gone.mp4");
                 answer["ext"] = "desktop";
                 w.service.resolve({FakeService::ok(answer)});
                 w.proxy_serves(Route::media()["clip.mp4"]);
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .service = {"/desktop/resolve", "/download-video/stream"},
         .media = {"/gone.mp4"},
         .proxied = {{"/gone.mp4", "Clip.mp4"}},
         .also = [](World& w, const Item&,
                    const char* name) { EXPECT_FALSE(fs::exists(w.downloads / "Clip.desktop")) << name; }},

        {.id = "SecondResolveFails",
         .name = "the second resolve fails: the proxy gets the first answer",
         .arrange =
             [](World& w) {
                 // A 503 on the second resolve leaves only the first answer, so the proxy asks for
                 // /a.mp4.
                 w.refuse("/a.mp4", 403);
                 w.service.resolve(
                     {FakeService::ok(direct(w, "/a.mp4")), FakeService::answer(503, json::object())});
                 w.proxy_serves(Route::media()["clip.mp4"]);
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .service = {"/desktop/resolve", "/desktop/resolve", "/download-video/stream"},
         .media = {"/a.mp4"},
         .proxied = {{"/a.mp4", "Clip.mp4"}}},

        {.id = "EveryLinkFails",
         .name = "direct, proxy and tool fail: the direct texts, then the tool's",
         .arrange =
             [](World& w) {
                 // Direct 404, proxy 410, tool failure. The expected error joins the direct text
                 // and the tool's text with "; ". The proxy's "gone" body appears nowhere in it.
                 w.refuse("/gone.mp4", 404);
                 w.service.resolve({FakeService::ok(direct(w, "/gone.mp4"))});
                 w.service.stream({zuv_test::Reply::text(410, "gone")});
                 w.tool(tool_fails(
                     {"WARNING: slow", "ERROR: [generic] Unsupported URL: https://site.test/watch?v=1"}));
             },
         .status = "failed",
         .error = "download failed: link 1 (127.0.0.1): HTTP 404 Not Found; yt-dlp failed: [generic] "
                  "Unsupported URL:",
         .service = {"/desktop/resolve", "/download-video/stream"},
         .media = {"/gone.mp4"},
         .proxied = {{"/gone.mp4", "Clip.mp4"}},
         .tool = true,
         .also =
             [](World& w, const Item&, const char* name) {
                 // Compare LastResortFails, where the answer's sourceUrl takes the place of the
                 // page link as the tool's last argument.
                 ASSERT_FALSE(w.tool_args().empty()) << name;
                 EXPECT_EQ(w.tool_args().back(), kPage) << name << ": the item's own link";
                 EXPECT_EQ(std::ranges::count(w.tool_args(), "--merge-output-format=mp4"), 1) << name;
             }},

        {.id = "LastResortFails",
         .name = "not direct: the tool fails, then the last resort fails",
         .arrange =
             [](World& w) {
                 // An indirect answer sends the route to the tool first. When the tool fails, the
                 // answer's own link is fetched from the service as a last resort. The expected
                 // error puts the tool's text before the fetch's text, the reverse of
                 // EveryLinkFails.
                 auto answer = indirect("/fallback/abc");
                 answer["sourceUrl"] = "https://site.test/original";
                 w.service.resolve({FakeService::ok(answer)});
                 w.service.server().route("/api/v1/fallback/abc", zuv_test::Reply::text(404, "no"));
                 w.tool(tool_fails({"ERROR: first", "ERROR: the page is private"}));
             },
         .status = "failed",
         .error =
             "yt-dlp failed: the page is private; download failed: link 1 (127.0.0.1): HTTP 404 Not Found",
         .service = {"/desktop/resolve", "/fallback/abc"},
         .tool = true,
         .also =
             [](World& w, const Item&, const char* name) {
                 ASSERT_FALSE(w.tool_args().empty()) << name;
                 EXPECT_EQ(w.tool_args().back(), "https://site.test/original")
                     << name << ": the service's page address";
             }},

        {.id = "LastResortSaves",
         .name = "HTTP 403, then an answer that is not direct: the tool fails, the last resort saves",
         .arrange =
             [](World& w) {
                 // The direct link answers 403 and the second resolve is not direct. The tool then
                 // runs and fails, and /last.mp4 is fetched from the media host with no proxy
                 // request.
                 w.refuse("/a.mp4", 403);
                 w.serve("/last.mp4", Route::media()["clip.mp4"]);
                 w.service.resolve({FakeService::ok(direct(w, "/a.mp4")),
                                    FakeService::ok(indirect(w.media_url("/last.mp4")))});
                 w.tool(tool_fails({"ERROR: no formats"}));
             },
         .file = "Clip.mp4",
         .copy_of = "clip.mp4",
         .service = {"/desktop/resolve", "/desktop/resolve"},
         .media = {"/a.mp4", "/last.mp4"},
         .tool = true},

        {.id = "ToolSavesAudio",
         .name = "not direct: the tool saves an audio file",
         .kind = Kind::Audio,
         .quality = "opus",
         .arrange =
             [](World& w) {
                 // The answer's link is never requested, since the media list stays empty; the
                 // tool saves the file.
                 auto answer = indirect(w.media_url("/unused"));
                 answer["sourceUrl"] = "https://site.test/watch?v=9";
                 w.service.resolve({FakeService::ok(answer)});
                 w.tool(tool_saves("Tool clip [9].opus"));
             },
         .file = "Tool clip [9].opus",
         .tool = true,
         .also =
             [](World& w, const Item&, const char* name) {
                 // Each audio option appears exactly once, and --paths points the tool's home at
                 // the download folder.
                 const auto args = w.tool_args();
                 ASSERT_FALSE(args.empty()) << name;
                 EXPECT_EQ(args.back(), "https://site.test/watch?v=9") << name;
                 for (const std::string& arg :
                      {std::string("--extract-audio"), std::string("--audio-format=opus"),
                       "--paths=home:" + w.downloads.native()})
                     EXPECT_EQ(std::ranges::count(args, arg), 1) << name << ": " << arg;
                 EXPECT_EQ(zuv_test::read_file(w.downloads / "Tool clip [9].opus"), "tool bytes") << name;
             }},

        {.id = "ToolStopped",
         .name = "the tool is stopped: no last resort",
         .arrange =
             [](World& w) {
                 // The tool prints one progress line and then sleeps. Stopping it must end the job
                 // canceled without the last resort, which the empty media list proves.
                 w.serve("/last.mp4", Route::media()["clip.mp4"]);
                 w.service.resolve({FakeService::ok(indirect(w.media_url("/last.mp4")))});
                 w.tool(kToolHangs);
             },
         .during =
             [](World& w, const Item& item) {
                 // The ZUVP line's downloaded_bytes 100, total_bytes 1000 and speed 50 must come
                 // out as downloaded 100, total 1000, speed_bps 50, with a null elapsed_secs.
                 const auto report = wait_progress(w, item.id, "downloading");
                 ASSERT_TRUE(report);
                 EXPECT_EQ(*report, (json{{"phase", "downloading"},
                                          {"downloaded", 100},
                                          {"total", 1000},
                                          {"speed_bps", 50},
                                          {"elapsed_secs", nullptr}}));
                 w.engine->stop(item.id);
             },
         .status = "canceled",
         .tool = true},

        {.id = "StoppedPreparingTool",
         .name = "direct and proxy fail, then a stop while the tool is made ready: canceled, no joined text",
         .arrange =
             [](World& w) {
                 // The tool's manifest request is held forever, so the stop lands while the tool
                 // is being made ready. The item must end canceled with no error, not with the
                 // direct and proxy texts joined.
                 w.refuse("/gone.mp4", 404);
                 w.service.resolve({FakeService::ok(direct(w, "/gone.mp4"))});
                 w.service.stream({zuv_test::Reply::text(410, "gone")});
                 w.tool(tool_fails({"ERROR: never runs"}));
                 auto held = zuv_test::Reply::text(200, "{}", "application/json");
                 held.hold = std::make_shared<zuv_test::Gate>();  // never opened
                 w.tools.server.route(zuv_ytdlp::test::kManifestPath, held);
             },
         .during =
             [](World& w, const Item& item) {
                 ASSERT_TRUE(w.tools.server.wait_for_requests(zuv_ytdlp::test::kManifestPath, 1));
                 w.engine->stop(item.id);
             },
         .status = "canceled",
         .service = {"/desktop/resolve", "/download-video/stream"},
         .media = {"/gone.mp4"},
         .proxied = {{"/gone.mp4", "Clip.mp4"}},
         .tool = true},

        {.id = "DiskError",
         .name = "a disk error ends the job: no proxy",
         .arrange =
             [](World& w) {
                 // The folder error ends the job before anything is fetched: the media host and
                 // the proxy see no request.
                 break_download_folder(w);
                 w.serve("/clip.mp4", Route::media()["clip.mp4"]);
                 w.service.resolve({FakeService::ok(direct(w, "/clip.mp4"))});
                 w.proxy_serves(Route::media()["clip.mp4"]);
             },
         .status = "failed",
         .error = "{dir}/not-a-folder/sub: Not a directory"},

        {.id = "LastResortDiskError",
         .name = "not direct, and the last resort meets a disk error: its text alone",
         .arrange =
             [](World& w) {
                 // The tool runs and fails, yet the stored error is only the last resort's disk
                 // text, without the tool's.
                 break_download_folder(w);
                 w.service.resolve({FakeService::ok(indirect(w.media_url("/last.mp4")))});
                 w.tool(tool_fails({"ERROR: never runs"}));
             },
         .status = "failed",
         .error = "{dir}/not-a-folder/sub: Not a directory",
         .tool = true},

        {.id = "OwnAgentAndAudioTrack",
         .name = "the answer's own user agent, and a separate audio track joined by ffmpeg",
         .arrange =
             [](World& w) {
                 // The answer's headers use "USER-AGENT" in capitals and add X-Key; the separate
                 // audio link gets only X-Audio.
                 w.serve("/video.mp4", Route::media()["video.mp4"]);
                 w.serve(kAudioPath, Route::media()["audio.m4a"]);
                 auto answer = direct(w, "/video.mp4");
                 answer["headers"] = {{"USER-AGENT", "Custom/2"}, {"X-Key", "k"}};
                 answer["audioUrl"] = w.media_url(kAudioPath);
                 answer["audioHeaders"] = {{"X-Audio", "a"}};
                 w.service.resolve({FakeService::ok(answer)});
             },
         .file = "Clip.mp4",
         .media = {"/video.mp4", kAudioPath},
         .user_agent = "Custom/2",
         .also =
             [](World& w, const Item&, const char* name) {
                 // Video is fetched first, then audio. Neither request carries the other's extra
                 // header, and the joined file must be larger than the video alone.
                 const auto requests = w.media_host.requests();
                 ASSERT_EQ(requests.size(), 2u) << name;
                 EXPECT_EQ(requests[0].header("x-key"), "k") << name;
                 EXPECT_EQ(requests[0].header("x-audio"), std::nullopt) << name;
                 EXPECT_EQ(requests[1].header("x-audio"), "a") << name;
                 EXPECT_EQ(requests[1].header("x-key"), std::nullopt) << name;
                 EXPECT_GT(fs::file_size(w.downloads / "Clip.mp4"),
                           fs::file_size(Route::media()["video.mp4"]))
                     << name;
             }},

        {.id = "AudioNamedByFormat",
         .name = "an audio item is named by its format, whatever the answer's container",
         .kind = Kind::Audio,
         .quality = "mp3",
         .arrange =
             [](World& w) {
                 // The answer's "webm" extension is ignored: an mp3 audio item is saved as .mp3,
                 // and the file starts with an ID3 tag.
                 w.serve("/clip.mp4", Route::media()["clip.mp4"]);
                 auto answer = direct(w, "/clip.mp4");
                 answer["ext"] = "webm";
                 w.service.resolve({FakeService::ok(answer)});
             },
         .file = "Clip.mp3",
         .media = {"/clip.mp4"},
         .also =
             [](World& w, const Item&, const char* name) {
                 EXPECT_TRUE(zuv_test::read_file(w.downloads / "Clip.mp3").starts_with("ID3"))
                     << name << ": MP3";
             }},

        {.id = "BlankTitle",
         .name = "a blank title saves as download",
         .title = " \t ",
         .arrange =
             [](World& w) {
                 // A title of only blanks and a tab is saved under the name "download".
                 w.serve("/clip.mp4", Route::media()["clip.mp4"]);
                 w.service.resolve({FakeService::ok(direct(w, "/clip.mp4"))});
             },
         .file = "download.mp4",
         .copy_of = "clip.mp4",
         .media = {"/clip.mp4"}},

        {.id = "ShutdownDuringFetch",
         .name = "shut down during a fetch: interrupted",
         .arrange =
             [](World& w) {
                 // during waits for a downloading report whose total equals the clip's size, then
                 // shuts the engine down; the item must end failed with "interrupted", not
                 // canceled.
                 w.serve("/slow.mp4", Route::media()["clip.mp4"], 1024);
                 w.service.resolve({FakeService::ok(direct(w, "/slow.mp4"))});
             },
         .during =
             [](World& w, const Item& item) {
                 const auto report = wait_progress(w, item.id, "downloading");
                 ASSERT_TRUE(report);
                 EXPECT_EQ((*report)["total"], fs::file_size(Route::media()["clip.mp4"]));
                 w.engine->shutdown();
             },
         .status = "failed",
         .error = "interrupted",
         .media = {"/slow.mp4"}},
    };
}

// arrange must run before start, since hooks such as the running-event stop must be in place
// before the job begins. during runs only after the item exists.
TEST_P(Route, EndsAsTheRouteDid) {
    const Scenario& c = GetParam();
    SCOPED_TRACE(c.name);
    World w(*key_);
    c.arrange(w);
    const Item item = w.start(c.kind, c.quality, c.title);
    if (c.during) c.during(w, item);
    // If the item never ends, the checks are skipped, since they would only repeat the failure.
    ASSERT_TRUE(w.wait_end(item.id)) << c.name << ": the item never reached a final state";
    check_stored(w, item, c);
    check_requests(w, c);
    check_events(w, item, c);
    if (c.also) c.also(w, item, c.name);
}

// Each row's id becomes its test name, e.g. Rows/Route.EndsAsTheRouteDid/BackupLink; gtest
// requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Route, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                             return std::string(row.param.id);
                         });

// The route's fixture for a test of its own rather than a row of the table.
class ToolRoute : public Route {};

// Each case gets a fresh World with an indirect answer, so the route goes straight to the tool,
// which saves and announces the case's printed name.
TEST_F(ToolRoute, TheToolsFileAlwaysHasAMediaExtension) {
    struct Case {
        const char* name;
        Kind kind = Kind::Video;
        std::string quality = "720";
        std::string printed;                // the file the tool saves and announces
        std::vector<std::string> before{};  // files already in the download folder
        std::string saved;                  // the stored file's name
    };
    // The tool's extension is kept only when it is a media one, in any letter case. A launcher,
    // page or missing extension is replaced by the item's default: mp4 for video, the requested
    // format for audio. A taken name gets " (1)".
    const Case cases[] = {
        {.name = "a launcher becomes a video", .printed = "Tool clip.desktop", .saved = "Tool clip.mp4"},
        {.name = "a page becomes the audio item's format",
         .kind = Kind::Audio,
         .quality = "m4a",
         .printed = "Tool clip.html",
         .saved = "Tool clip.m4a"},
        {.name = "no extension at all", .printed = "Tool clip", .saved = "Tool clip.mp4"},
        {.name = "a media extension in any case stays", .printed = "Tool clip.MKV", .saved = "Tool clip.MKV"},
        {.name = "an existing file is never replaced",
         .printed = "Tool clip.AppImage",
         .before = {"Tool clip.mp4"},
         .saved = "Tool clip (1).mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(*key_);
        w.service.resolve({FakeService::ok(indirect(w.media_url("/unused")))});
        w.tool(tool_saves(c.printed));
        // Created before the start so the files listed in before can be written into it.
        fs::create_directories(w.downloads);
        for (const auto& name : c.before) zuv_test::write_file(w.downloads / name, "mine");
        const Item item = w.start(c.kind, c.quality, "Clip");
        ASSERT_TRUE(w.wait_end(item.id));
        const auto stored = w.engine->item(item.id);
        ASSERT_TRUE(stored);
        // On failure the stored error is printed next to the status.
        EXPECT_EQ(zuv_store::to_string(stored->status), "done") << stored->error.value_or("");
        EXPECT_EQ(stored->file_path, (w.downloads / c.saved).native());
        EXPECT_EQ(zuv_test::read_file(w.downloads / c.saved), "tool bytes");
        // The expected listing is the files from before plus the saved one, sorted; download_names
        // is compared in sorted order.
        std::vector<std::string> names = c.before;
        names.push_back(c.saved);
        std::ranges::sort(names);
        EXPECT_EQ(w.download_names(), names);
        // Files already in the folder must keep their own bytes.
        for (const auto& name : c.before) EXPECT_EQ(zuv_test::read_file(w.downloads / name), "mine");
    }
}

}  // namespace
}  // namespace zuv_engine_test
