/*
 * Builds the route world's test setup from real parts. Media runs ffmpeg on generated test sources
 * to make three small files, and World wires a store in the update world's data folder, an API
 * client aimed at the fake service, and an event emitter into an engine with short timeouts. Tests
 * publish a scripted tool, point the media host or the service's proxy at files, start an item and
 * wait for a final status. They then read the recorded request paths, the tool's arguments and the
 * download folder. The destructor holds back until the World is the engine's only owner.
 */
#include "route_world.hpp"

#include <stdexcept>

#include "zuv/test/support.hpp"

namespace zuv_engine_test {
namespace {

using namespace std::chrono_literals;

// The ffmpeg path is fixed at build time; it both makes the test media and is handed to the
// engine.
const fs::path kFfmpeg = ZUV_TEST_FFMPEG;
// Stripped from recorded service paths by service_paths.
constexpr std::string_view kServicePrefix = "/api/v1";

// The argv is ffmpeg, quiet flags and -y (overwrite), then the caller's arguments, with the output
// file last. A failed run throws with the program's error text, so a broken ffmpeg fails
// construction rather than a later test.
void make_media(const fs::path& out, std::vector<std::string> args) {
    std::vector<std::string> argv = {kFfmpeg.native(), "-nostdin", "-hide_banner",
                                     "-loglevel",      "error",    "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.native());
    if (auto made = zuv_test::run_program(argv); !made)
        throw std::runtime_error("ffmpeg could not make " + out.native() + ": " + made.error());
}

// Short connect and stall limits and a 5 ms retry backoff keep a stalled or failing route down to
// seconds. The tool-run settings allow 20 delete attempts 1 ms apart.
engine::Options shrunk_options(const zuv_ytdlp::install::Options& tool_install) {
    engine::Options options;
    options.fetch = {.connect_timeout = 2000ms, .stall_timeout = 2000ms, .backoff_base = 5ms};
    options.tool_install = tool_install;
    options.tool_run = {.exit_wait = 2000ms, .delete_attempts = 20, .delete_pause = 1ms};
    options.shutdown_limit = 10s;
    return options;
}

std::vector<std::string> paths_of(const std::vector<zuv_test::RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.path);
    return out;
}

// Serves the file as media, honouring ranges; after `stall_after` bytes nothing more comes.
zuv_test::Handler file_handler(const fs::path& file, std::optional<std::uint64_t> stall_after) {
    // The file is read once, and every copy of the handler shares the same bytes.
    auto body = std::make_shared<const std::string>(zuv_test::read_file(file));
    return [body, stall_after](const zuv_test::RecordedRequest& request) {
        // range_reply answers the request's Range; stall_after is then set on each reply, so a
        // resumed request stalls too.
        zuv_test::Reply reply = zuv_test::range_reply(request, *body, {{"Content-Type", "video/mp4"}});
        reply.stall_after = stall_after;
        return reply;
    };
}

}  // namespace

// Each lavfi source lasts one second (160x120 at 10 fps, or a 440 Hz tone). -shortest ends the
// muxed clip with its shorter stream.
Media::Media() {
    const std::string video = "testsrc=duration=1:size=160x120:rate=10";
    const std::string tone = "sine=frequency=440:duration=1";
    make_media(dir_ / "clip.mp4", {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    make_media(dir_ / "video.mp4", {"-f", "lavfi", "-i", video, "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    make_media(dir_ / "audio.m4a", {"-f", "lavfi", "-i", tone, "-c:a", "aac"});
}

World::World(const zuv_ytdlp::test::SigningKey& key)
    : tools(key), downloads(tools.dir / "downloads"), tool_args_file_(tools.dir / "tool-args") {
    // The data folder must exist before the store opens zuv.db inside it.
    fs::create_directories(tools.data_dir());
    auto store = zuv_store::Store::open(tools.data_dir() / "zuv.db");
    if (!store) throw std::runtime_error(zuv_store::text(store.error()));
    // The client's base is the fake service, so every service request the engine makes is recorded
    // there.
    auto api = zuv_desktop::api::Api::create(service.base());
    if (!api) throw std::runtime_error(api.error());
    engine::Env env{
        std::move(*api),    kFfmpeg,          tools.data_dir(),  downloads, zuv_ytdlp::test::kManifestUrl,
        tools.public_key(), events.emitter(), std::move(*store), {}};
    engine = engine::Engine::create(std::move(env), shrunk_options(tools.options));
}

World::~World() {
    // Job threads hold the engine (and use the servers and events) until they have ended.
    zuv_test::wait_for([&] { return engine.use_count() == 1; });
    engine.reset();
}

// The script answers the `--ignore-config --version` probe with the release's version and exits
// before writing anything, so only a page run fills the arguments file. It writes one argument per
// line, takes $home from the last --paths=home: argument, then runs the plan.
void World::tool(const std::string& plan) {
    zuv_ytdlp::test::Release release;
    release.body =
        "#!/bin/sh\n"
        "if [ \"$1\" = --ignore-config ] && [ \"$2\" = --version ]; then echo " +
        release.version +
        "; exit 0; fi\n"
        "printf '%s\\n' \"$@\" > '" +
        tool_args_file_.native() +
        "'\n"
        "for a in \"$@\"; do\n"
        "  case \"$a\" in --paths=home:*) home=\"${a#--paths=home:}\" ;; esac\n"
        "done\n" +
        plan + "\n";
    tools.publish(release);
}

std::vector<std::string> World::tool_args() const {
    return zuv_test::lines_of(zuv_test::read_file(tool_args_file_));  // none when it never ran
}

void World::serve(const std::string& path, const fs::path& file, std::optional<std::uint64_t> stall_after) {
    media_host.route(path, file_handler(file, stall_after));
}

void World::proxy_serves(const fs::path& file) {
    service.route(zuv_test::FakeService::Endpoint::Stream, file_handler(file, std::nullopt));
}

void World::refuse(const std::string& path, int status) {
    media_host.route(path, zuv_test::Reply::text(status, "no"));
}

std::vector<std::string> World::media_paths() const {
    return paths_of(media_host.requests());
}

// Only a leading prefix is removed: "/api/v1/x" becomes "/x", and a path without it stays as it
// is.
std::vector<std::string> World::service_paths() const {
    auto paths = paths_of(service.server().requests());
    for (auto& path : paths) {
        if (path.starts_with(kServicePrefix)) path.erase(0, kServicePrefix.size());
    }
    return paths;
}

// Every start uses the same page address; only kind, quality and title vary.
Item World::start(Kind kind, const std::string& quality, const std::string& title) {
    return start_item(*engine, "https://site.test/watch?v=1", kind, quality, title);
}

// Any of the three final statuses ends the wait, checked over all events recorded for the id so
// far; the result is wait_for's.
bool World::wait_end(const std::string& id) const {
    return zuv_test::wait_for([&] {
        for (const std::string& status : events.statuses(id)) {
            if (status == "done" || status == "failed" || status == "canceled") return true;
        }
        return false;
    });
}

std::vector<std::string> World::download_names() const {
    // The exists check keeps a route that never made the folder from failing the listing.
    return fs::exists(downloads) ? zuv_test::names_in(downloads) : std::vector<std::string>{};
}

}  // namespace zuv_engine_test
