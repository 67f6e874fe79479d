// zuv-headless run as a program: the real set-up against the fake service and a media host, its event
// lines, its exit codes, the file it saves and the history row it leaves, its shutdown on SIGINT, and a
// kill -9 while it records, while its ffmpeg runs and while its yt-dlp runs. The video tool is reached
// only with the update server of the test (the test build's environment override), never the real one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"
#include "zuv/store/store.hpp"
#include "zuv/test/fake_service.hpp"
#include "zuv/test/live_source.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"
#include "zuv/test/ytdlp/update_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zuv_test::FakeService;

const std::string kMedia = std::string(
                               "\0\0\0\x18"
                               "ftypmp42",
                               12) +
                           std::string(4000, 'm');
const std::string kItem =
    R"({"url":"https://site.test/watch?v=1","kind":"video","quality":"720","title":"Clip"})";

struct Finished {
    std::optional<zuv_base::ExitStatus> status;
    std::vector<json> lines;  // standard output, one event a line
    std::string err;
};

class Headless : public ::testing::Test {
  public:
    zuv_base::SpawnOpts command(const std::string& item) const {
        zuv_base::SpawnOpts opts;
        opts.argv = {ZUV_HEADLESS, "--data", data_dir().native(), "--downloads", (dir / "dl").native()};
        if (resources) opts.argv.insert(opts.argv.end(), {"--resources", resources->native()});
        opts.argv.push_back(item);
        opts.env = {{"ZUV_API_URL", service.base()}, {"HOME", dir.path().native()}};
        // Started as this test's own child, so that what the program leaves behind stays to be seen.
        opts.die_with_parent = false;
        return opts;
    }
    virtual fs::path data_dir() const { return dir / "data"; }

    static std::vector<json> lines_of(const std::string& out) {
        std::vector<json> lines;
        for (const std::string& line : zuv_test::lines_of(out))
            lines.push_back(json::parse(line, nullptr, false));
        return lines;
    }

    Finished run(const std::string& item) const {
        auto ran = zuv_base::run_to_end(command(item), zuv_base::CancelToken());
        EXPECT_TRUE(ran) << ran.error().message();
        if (!ran) return {};
        return {ran->status, lines_of(ran->out), ran->err};
    }

    void serve_media(std::optional<std::uint64_t> stall_after = std::nullopt) {
        media.route("/clip.mp4", [stall_after](const zuv_test::RecordedRequest& request) {
            auto reply = zuv_test::range_reply(request, kMedia, {{"Content-Type", "video/mp4"}});
            reply.stall_after = stall_after;
            return reply;
        });
        service.resolve({FakeService::ok(FakeService::resolved(media.url("/clip.mp4"), true))});
    }

    std::optional<zuv_store::Item> stored(const std::string& id) const {
        auto store = zuv_store::Store::open(data_dir() / "zuv.db");
        EXPECT_TRUE(store);
        if (!store) return std::nullopt;
        auto items = store->list(100, 0, std::nullopt);
        if (!items) return std::nullopt;
        for (auto& item : *items) {
            if (item.id == id) return item;
        }
        return std::nullopt;
    }

    zuv_test::TempDir dir{"zuv-headless"};
    FakeService service;
    zuv_test::HttpServer media;
    std::optional<fs::path> resources;  // the program's resource folder when not the build tree
};

TEST_F(Headless, ExitCodesEventsAndTheSavedFile) {
    const fs::path saved = dir / "dl" / "ZUV_Downloads" / "Clip.mp4";
    struct Case {
        const char* name;
        std::function<void(Headless&)> arrange;
        std::string item = kItem;
        int code = 0;
        std::string err = {};                   // standard error, exactly
        std::optional<std::string> final = {};  // the item's last announced status; none: nothing printed
        std::optional<std::string> error = {};  // and its error text
    };
    const Case cases[] = {
        {.name = "saved", .arrange = [](Headless& h) { h.serve_media(); }, .final = "done"},
        {.name = "the service refuses",
         .arrange =
             [](Headless& h) {
                 h.service.resolve({FakeService::answer(422, {{"message", "No such page."}})});
             },
         .code = 1,
         .final = "failed",
         .error = "No such page."},
        {.name = "an unknown quality is refused",
         .arrange = [](Headless&) {},
         .item = R"({"url":"https://site.test/v","kind":"video","quality":"1080p"})",
         .code = 2,
         .err = "Unknown quality or format: 1080p\n"},
        {.name = "a request without a link is refused",
         .arrange = [](Headless&) {},
         .item = R"({"kind":"video","quality":"max"})",
         .code = 2,
         .err = "missing field `url`\n"},
    };
    for (const Case& c : cases) {
        Headless& h = *this;
        std::error_code ignored;
        fs::remove_all(dir / "dl", ignored);
        c.arrange(h);
        const Finished r = run(c.item);
        ASSERT_TRUE(r.status) << c.name;
        EXPECT_EQ(r.status->code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (!c.final) {
            EXPECT_TRUE(r.lines.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(r.lines.empty()) << c.name;
        for (const json& line : r.lines) {
            ASSERT_TRUE(line.is_object() && line.contains("item") && line.contains("progress"))
                << c.name << ": " << line;
        }
        const json& last = r.lines.back()["item"];
        EXPECT_EQ(last["status"], *c.final) << c.name;
        EXPECT_EQ(r.lines.front()["item"]["status"], "queued") << c.name;
        const auto row = stored(last["id"]);
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(zuv_store::to_string(row->status), *c.final) << c.name;
        EXPECT_EQ(row->error, c.error) << c.name;
        if (*c.final == "done") {
            EXPECT_EQ(zuv_test::read_file(saved), kMedia) << c.name;
            EXPECT_EQ(row->file_path, saved.native()) << c.name;
            EXPECT_EQ(row->size_bytes, static_cast<std::int64_t>(kMedia.size())) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(saved)) << c.name;
        }
    }
}

TEST_F(Headless, InterruptShutsTheEngineDown) {
    serve_media(1024);  // the body stalls until the server stops
    auto child = zuv_base::Child::spawn(command(kItem));
    ASSERT_TRUE(child) << child.error().message();

    std::string out;
    std::string err;
    zuv_base::CancelToken downloading;
    const auto collect = [&](std::span<const char> bytes) {
        out.append(bytes.data(), bytes.size());
        if (out.find(R"("phase":"downloading")") != std::string::npos) downloading.cancel();
    };
    const auto on_err = [&](std::span<const char> bytes) { err.append(bytes.data(), bytes.size()); };
    ASSERT_EQ(child->read_output(collect, on_err, downloading), zuv_base::ReadEnd::Cancelled) << out << err;

    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_EQ(child->read_output(collect, on_err, zuv_base::CancelToken()), zuv_base::ReadEnd::Eof);
    const auto status = child->wait(zuv_base::CancelToken());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << err;
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["item"]["status"], "failed");
    EXPECT_EQ(lines.back()["item"]["error"], "interrupted");
    EXPECT_TRUE(lines.back()["progress"].is_null());
}

// Reads the child's output until `done` holds for what has come so far (or the output ends).
bool read_until(zuv_base::Child& child, std::string& out, std::string& err,
                const std::function<bool(const std::string&)>& done) {
    zuv_base::CancelToken reached;
    const auto collect = [&](std::span<const char> bytes) {
        out.append(bytes.data(), bytes.size());
        if (done(out)) reached.cancel();
    };
    const auto on_err = [&](std::span<const char> bytes) { err.append(bytes.data(), bytes.size()); };
    return child.read_output(collect, on_err, reached) == zuv_base::ReadEnd::Cancelled;
}

// Sends SIGINT, reads the rest of the output and waits for the end; the exit status.
std::optional<zuv_base::ExitStatus> interrupt(zuv_base::Child& child, std::string& out, std::string& err) {
    if (::kill(child.pid(), SIGINT) != 0) return std::nullopt;
    (void)child.read_output([&](std::span<const char> b) { out.append(b.data(), b.size()); },
                            [&](std::span<const char> b) { err.append(b.data(), b.size()); }, {});
    auto status = child.wait(zuv_base::CancelToken());
    if (!status) return std::nullopt;
    return *status;
}

TEST_F(Headless, InterruptWhileItsItemIsQueuedEndsWithTheStoredState) {
    // One download at a time, and a stored queued item that the start resumes first: the tool's own item
    // waits behind it.
    {
        fs::create_directories(dir / "data");
        auto store = zuv_store::Store::open(dir / "data" / "zuv.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_setting("maxConcurrentDownloads", 1));
        ASSERT_TRUE(store->upsert_item({.id = "b10c",
                                        .source_url = "https://site.test/watch?v=0",
                                        .title = "Blocker",
                                        .kind = zuv_store::Kind::Video,
                                        .quality = "720",
                                        .status = zuv_store::Status::Queued}));
    }
    serve_media(1024);  // the blocker's body stalls until the server stops
    auto child = zuv_base::Child::spawn(command(kItem));
    ASSERT_TRUE(child) << child.error().message();
    std::string out, err;
    std::string own;
    ASSERT_TRUE(read_until(*child, out, err,
                           [&](const std::string& so_far) {
                               bool blocker_downloading = false;
                               for (const json& line : lines_of(so_far)) {
                                   if (!line.is_object()) continue;
                                   if (line["item"]["id"] == "b10c" && !line["progress"].is_null())
                                       blocker_downloading = true;
                                   if (line["item"]["title"] == "Clip" && line["item"]["status"] == "queued")
                                       own = line["item"]["id"];
                               }
                               return blocker_downloading && !own.empty();
                           }))
        << out << err;

    const auto status = interrupt(*child, out, err);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << out;
    EXPECT_EQ(err,
              "zuv-headless: shutting down; press Ctrl-C again to quit at once\n"
              "zuv-headless: the item is still queued\n");
    const auto blocker = stored("b10c");
    ASSERT_TRUE(blocker);
    EXPECT_EQ(blocker->status, zuv_store::Status::Failed);
    EXPECT_EQ(blocker->error, "interrupted");
    const auto row = stored(own);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, zuv_store::Status::Queued) << "taken up again at the next start";
}

// What has come through a FIFO by the time it holds a whole line (or its writer has gone).
std::string read_line(int fd) {
    std::string got;
    char buffer[4096];
    while (got.find('\n') == std::string::npos) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, -1) < 0) return got;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return got;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(Headless, ASecondInterruptEndsItAtOnceWhileTheShutdownWaits) {
    // Standard output goes into a FIFO that stops being read after the first line, and every event of the
    // item is larger than the FIFO holds, with room to spare for what the last read took of the next one:
    // the job blocks in its first report after that line, so the shutdown waits for it.
    const fs::path out_fifo = dir / "out", err_fifo = dir / "err";
    ASSERT_EQ(::mkfifo(out_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(err_fifo.c_str(), 0600), 0);
    const zuv_base::UniqueFd out(::open(out_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const zuv_base::UniqueFd err(::open(err_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(out.get() >= 0 && err.get() >= 0);
    (void)::fcntl(out.get(), F_SETPIPE_SZ, 16384);
    const int capacity = ::fcntl(out.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    serve_media();
    const json item = {{"url", "https://site.test/watch?v=1"},
                       {"kind", "video"},
                       {"quality", "720"},
                       {"title", std::string(static_cast<std::size_t>(capacity) + 8192, 'x')}};
    zuv_base::SpawnOpts opts = command(item.dump());
    opts.argv.insert(opts.argv.begin(), {"/bin/sh", "-c", R"(exec "$0" "$@" >"$OUT" 2>"$ERR")"});
    opts.env["OUT"] = out_fifo.native();
    opts.env["ERR"] = err_fifo.native();
    auto child = zuv_base::Child::spawn(opts);
    ASSERT_TRUE(child) << child.error().message();

    const std::string queued = read_line(out.get());
    ASSERT_TRUE(queued.contains(R"("status":"queued")")) << queued.substr(0, 200);
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_EQ(read_line(err.get()), "zuv-headless: shutting down; press Ctrl-C again to quit at once\n");
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    const auto status = child->wait(zuv_base::CancelToken());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 128 + SIGINT);
}

// A live item whose channel streams for a minute from a paced loopback source, until the test ends it.
class HeadlessLive : public Headless {
  public:
    HeadlessLive() {
        service.live({FakeService::ok(
            {{"is_live", true},
             {"nickname", "Night Owl"},
             {"streams",
              json::array({{{"url", source.url()}, {"type", "flv"}, {"headers", json::object()}}})}})});
    }

    // True once a report says more than a few kilobytes were recorded.
    static bool recorded_some(const std::string& out) {
        for (const json& line : lines_of(out)) {
            if (line.is_object() && !line["progress"].is_null() && line["progress"]["phase"] == "recording" &&
                line["progress"]["downloaded"].get<std::uint64_t>() > 8192)
                return true;
        }
        return false;
    }

    const fs::path folder = dir / "dl" / "ZUV_Downloads" / "Night Owl.recording";
    const std::string item =
        R"({"url":"https://live.site.test/c/7","kind":"live","quality":"live","title":"Night"})";
    zuv_test::FlvSource source{{.ffmpeg = ZUV_TEST_FFMPEG, .seconds = 60}};
};

TEST_F(HeadlessLive, RecordsUntilInterruptedAndPrintsTheSavedFile) {
    auto child = zuv_base::Child::spawn(command(item));
    ASSERT_TRUE(child) << child.error().message();
    std::string out, err;
    ASSERT_TRUE(read_until(*child, out, err, recorded_some)) << out << err;

    const auto status = interrupt(*child, out, err);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << err;
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    const json& last = lines.back()["item"];
    EXPECT_EQ(last["status"], "done") << "a recording with data is saved, not interrupted";
    const fs::path saved = dir / "dl" / "ZUV_Downloads" / "Night Owl.mp4";
    EXPECT_EQ(last["file_path"], saved.native());
    EXPECT_FALSE(fs::exists(folder)) << "merged segments and their folder are gone";

    // The saved file plays through.
    zuv_base::SpawnOpts play;
    play.argv = {ZUV_TEST_FFMPEG, "-v", "error", "-i", saved.native(), "-f", "null", "-"};
    const auto played = zuv_base::run_to_end(play, zuv_base::CancelToken());
    ASSERT_TRUE(played);
    EXPECT_TRUE(played->status && played->status->success()) << played->err;
    EXPECT_EQ(played->err, "");
    const auto row = stored(last["id"]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, zuv_store::Status::Done);
}

TEST_F(HeadlessLive, KilledMidRecordingLeavesTheSegmentsAndNoFfmpeg) {
    auto child = zuv_base::Child::spawn(command(item));
    ASSERT_TRUE(child) << child.error().message();
    std::string out, err;
    ASSERT_TRUE(read_until(*child, out, err, recorded_some)) << out << err;
    const std::string id = lines_of(out).front()["item"]["id"];

    child->kill();  // SIGKILL: no shutdown, no merge
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(zuv_test::wait_for([&] { return zuv_test::processes_naming(folder.native()).empty(); }))
        << "an ffmpeg still records into " << folder;
    std::map<std::string, std::uintmax_t> segments;
    for (const auto& entry : fs::directory_iterator(folder))
        segments[entry.path().filename()] = entry.file_size();
    ASSERT_TRUE(segments.contains("seg_0001.ts"));
    EXPECT_GT(segments["seg_0001.ts"], 8192u);

    // The next start marks the item interrupted and leaves the folder as it was.
    const Finished next = run(R"({"kind":"video","quality":"max"})");  // refused after the set-up
    ASSERT_TRUE(next.status);
    EXPECT_EQ(next.status->code, 2) << next.err;
    const auto row = stored(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, zuv_store::Status::Failed);
    EXPECT_EQ(row->error, "interrupted");
    std::map<std::string, std::uintmax_t> after;
    for (const auto& entry : fs::directory_iterator(folder))
        after[entry.path().filename()] = entry.file_size();
    EXPECT_EQ(after, segments);
}

// A program of the run that stands in for ffmpeg or yt-dlp: it starts two children of its own that wait
// for good (the first as yt-dlp starts its ffmpeg, the second in a session of its own), writes its pid and
// theirs to `pid_file` and waits for good, so only the program's end can end them. `when` is shell code
// that lets it end at once instead.
std::string lingering_script(const fs::path& pid_file, const std::string& when = "false") {
    return "#!/bin/sh\nif " + when + "; then exit 0; fi\nsleep 100000 &\nsame=$!\nsetsid sleep 100000 &\n" +
           "echo $$ $same $! > '" + pid_file.native() + ".tmp'\nmv '" + pid_file.native() + ".tmp' '" +
           pid_file.native() + "'\nexec sleep 100000\n";
}

// Kills the program with SIGKILL once its child has written `pid_file`, and checks that the child and the
// children it started die with it and that the next set-up marks the item interrupted. Ends those that
// survived itself.
void kill_mid_run(Headless& h, const std::string& item, const fs::path& pid_file) {
    auto program = zuv_base::Child::spawn(h.command(item));
    ASSERT_TRUE(program) << program.error().message();
    std::string out;
    std::string err;
    const bool ran = zuv_test::wait_for([&] {
        // The program's output is read meanwhile, a moment at a time.
        (void)program->read_output([&](std::span<const char> b) { out.append(b.data(), b.size()); },
                                   [&](std::span<const char> b) { err.append(b.data(), b.size()); },
                                   zuv_base::CancelToken(), std::chrono::steady_clock::now() + 5ms);
        return fs::exists(pid_file);
    });
    ASSERT_TRUE(ran) << "the child never ran: " << out << err;
    std::vector<pid_t> family;
    std::istringstream pids(zuv_test::read_file(pid_file));
    for (pid_t pid = 0; pids >> pid;) family.push_back(pid);
    ASSERT_EQ(family.size(), 3u);
    for (const pid_t pid : family) ASSERT_TRUE(zuv_test::running(pid)) << pid;
    program->kill();
    ASSERT_TRUE(program->wait());
    for (const pid_t pid : family) {
        const bool died = zuv_test::wait_for([&] { return !zuv_test::running(pid); });
        if (!died) ::kill(pid, SIGKILL);
        EXPECT_TRUE(died) << pid << " (of " << family[0] << "'s family) outlived the program";
    }

    const auto lines = Headless::lines_of(out);
    ASSERT_FALSE(lines.empty()) << out;
    const std::string id = lines.front()["item"]["id"];
    const Finished next = h.run(R"({"kind":"video","quality":"max"})");  // refused after the set-up
    ASSERT_TRUE(next.status);
    EXPECT_EQ(next.status->code, 2) << next.err;
    const auto row = h.stored(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, zuv_store::Status::Failed);
    EXPECT_EQ(row->error, "interrupted");
}

// ffmpeg of the fetcher, joining a video part and an audio part or converting the audio, dies with the
// program.
TEST_F(Headless, KilledWhileFfmpegRunsLeavesNoFfmpeg) {
    resources = dir / "resources";
    fs::create_directories(*resources / "runtime" / "bin");
    const fs::path pid_file = dir / "ffmpeg.pid";
    zuv_test::write_file(*resources / "runtime" / "bin" / "ffmpeg", lingering_script(pid_file));
    fs::permissions(*resources / "runtime" / "bin" / "ffmpeg", fs::perms(0755));
    media.route("/video.mp4",
                [](const zuv_test::RecordedRequest& r) { return zuv_test::range_reply(r, kMedia); });
    media.route("/audio.m4a",
                [](const zuv_test::RecordedRequest& r) { return zuv_test::range_reply(r, kMedia); });
    struct Case {
        const char* name;
        std::string item;
        bool separate_audio;
    };
    const Case cases[] = {
        {"join", kItem, true},
        {"audio extraction",
         R"({"url":"https://site.test/watch?v=2","kind":"audio","quality":"mp3","title":"Song"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        auto answer = FakeService::resolved(media.url("/video.mp4"), true);
        if (c.separate_audio) answer["audioUrl"] = media.url("/audio.m4a");
        service.resolve({FakeService::ok(answer)});
        kill_mid_run(*this, c.item, pid_file);
    }
}

// yt-dlp dies with the program, in its run and in the installer's trial run of a new build.
class HeadlessTool : public Headless {
  public:
    static void SetUpTestSuite() { key_ = std::make_unique<zuv_ytdlp::test::SigningKey>(keys_.path()); }
    static void TearDownTestSuite() { key_.reset(); }

    fs::path data_dir() const override { return world.data_dir(); }

  protected:
    static inline zuv_test::TempDir keys_{"zuv-headless-keys"};
    static inline std::unique_ptr<zuv_ytdlp::test::SigningKey> key_;

  public:
    // The update server's manifest, key and loopback HTTPS; the test build takes the first two from the
    // environment, which the program inherits with the rest.
    zuv_ytdlp::test::UpdateWorld world{*key_};
    zuv_test::ScopedEnv endpoint{"ZUV_UPDATER_ENDPOINT", zuv_ytdlp::test::kManifestUrl};
    zuv_test::ScopedEnv pubkey{"ZUV_UPDATER_PUBKEY", world.public_key()};
};

TEST_F(HeadlessTool, KilledWhileYtdlpRunsLeavesNoYtdlp) {
    fs::create_directories(world.data_dir());
    const fs::path pid_file = dir / "yt-dlp.pid";
    struct Case {
        const char* name;
        std::string version;
        std::string when;  // when the stand-in ends at once
    };
    const Case cases[] = {
        {"the run", "2024.10.22", R"([ "$1" = --ignore-config ] && [ "$2" = --version ] && echo 2024.10.22)"},
        {"the trial run of a new build", "2024.11.04", "false"},
    };
    // A page the service does not resolve to a direct link goes straight to the video tool.
    service.resolve({FakeService::ok(FakeService::resolved("https://site.test/watch?v=1", false))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        zuv_ytdlp::test::Release release;
        release.version = c.version;
        release.body = lingering_script(pid_file, c.when);
        world.publish(release);
        kill_mid_run(*this, kItem, pid_file);
        // The run's temporary folder went with the next start's clean-up.
        for (const auto& entry : fs::directory_iterator(dir / "dl" / "ZUV_Downloads"))
            EXPECT_FALSE(entry.path().filename().native().starts_with(".zuv-ytdlp-")) << entry.path();
    }
}

}  // namespace
