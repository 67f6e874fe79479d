// Building the engine from what the shell provides: folders, the service address, the updater section,
// the store and the lock on the data folder.

#include "zuv/desktop/engine/setup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "env.hpp"
#include "zuv/base/process.hpp"
#include "zuv/test/support.hpp"

namespace {

using namespace zuv_desktop::engine;
using namespace std::chrono_literals;
using Folder = std::expected<std::filesystem::path, std::string>;

// A shell with folders in a temporary directory and an updater section; tests change what they need.
struct Shell {
    // Each Shell has its own temporary folder; none of its folders exist until setup creates what
    // it needs.
    zuv_test::TempDir dir{"zuv-setup"};
    // Tests replace this section or empty it to take away the updater configuration.
    std::optional<nlohmann::json> updater =
        nlohmann::json{{"endpoints", {"https://updates.test/zuv/latest.json"}}, {"pubkey", "PUBKEY"}};
    // Each folder is an expected value, so a test can make the host report a failure for any of
    // them.
    Folder data = dir / "data", downloads = dir / "Dl", home = dir / "home", resources = dir / "res";
    // The only environment variable setup is given, through set_up's getenv.
    std::optional<std::string> api_url = "http://127.0.0.1:9/api/v1";

    // Held by emit and by the test before it reads emitted.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;  // event name, payload text

    // The callbacks capture this, so changes a test makes before set_up are seen. The Shell must
    // outlive any engine that keeps them.
    Host host() {
        Host h;
        h.data_dir = [this] { return data; };
        h.download_dir = [this] { return downloads; };
        h.home_dir = [this] { return home; };
        h.resource_dir = [this] { return resources; };
        // Only the "updater" section is answered; any other name gets nothing.
        h.plugin_config = [this](std::string_view section) -> std::optional<nlohmann::json> {
            if (section != "updater") return std::nullopt;
            return updater;
        };
        h.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            emitted.emplace_back(event, payload.dump());
        };
        return h;
    }

    // The getenv given here answers only ZUV_API_URL, from api_url, and nullopt for every other
    // name.
    std::expected<std::shared_ptr<Engine>, std::string> set_up() {
        SetupOptions options;
        options.getenv = [this](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "ZUV_API_URL" ? api_url : std::nullopt;
        };
        return setup(host(), std::move(options));
    }
};

TEST(SetUp, BuildsTheEnvironmentFromTheShell) {
    Shell shell;
    // Blanks and a trailing slash around the variable are trimmed, as the base checked below
    // shows.
    shell.api_url = "  http://127.0.0.1:9/api/v1/ \n";
    auto engine = shell.set_up();
    ASSERT_TRUE(engine) << engine.error();
    const Env& env = (*engine)->env();
    EXPECT_EQ(env.api.base(), "http://127.0.0.1:9/api/v1");
    EXPECT_EQ(env.data_dir, shell.dir / "data");
    EXPECT_EQ(env.default_dir, shell.dir / "Dl" / "ZUV_Downloads");
    EXPECT_EQ(env.ffmpeg, shell.dir / "res" / "runtime/bin/ffmpeg");
    // The endpoint's "latest.json" is replaced by "ytdlp-manifest.json".
    EXPECT_EQ(env.manifest_url, "https://updates.test/zuv/ytdlp-manifest.json");
    EXPECT_EQ(env.pubkey, "PUBKEY");
    EXPECT_TRUE(std::filesystem::is_regular_file(shell.dir / "data" / "zuv.lock"));
    EXPECT_TRUE(std::filesystem::is_regular_file(shell.dir / "data" / "zuv.db"));
    EXPECT_FALSE(std::filesystem::exists(env.default_dir)) << "nothing is created for the download folder";

    zuv_store::Item item;
    item.id = "1";
    (*engine)->emit(item, std::nullopt);
    std::lock_guard lock(shell.mutex);
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].first, "download-progress");
    EXPECT_EQ(nlohmann::json::parse(shell.emitted[0].second)["progress"], nullptr);
}

// Without a download folder, the default goes under home/Downloads, still ending in ZUV_Downloads.
TEST(SetUp, DefaultFolderFallsBackToHome) {
    Shell shell;
    shell.downloads = std::unexpected("no download folder");
    auto engine = shell.set_up();
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->env().default_dir, shell.dir / "home" / "Downloads" / "ZUV_Downloads");
}

// store_opened records whether zuv.db exists after the failure. It shows the updater, the folders
// and the lock are checked before the store opens, and the resource folder only after. In the
// schema and FIFO cases the test made the file itself, so it exists either way.
TEST(SetUp, Failures) {
    struct Case {
        const char* name;
        std::function<void(Shell&)> change;
        std::string error;
        bool store_opened;
    };
    const Case cases[] = {
        {.name = "no updater section",
         .change = [](Shell& s) { s.updater = std::nullopt; },
         .error = "no updater configuration",
         .store_opened = false},
        {.name = "no data folder",
         .change = [](Shell& s) { s.data = std::unexpected("no data folder"); },
         .error = "no data folder",
         .store_opened = false},
        {.name = "no download nor home folder",
         .change =
             [](Shell& s) {
                 // The comma operator runs both assignments; the error names the home folder, the
                 // one consulted last.
                 s.downloads = std::unexpected("no downloads"), s.home = std::unexpected("no home");
             },
         .error = "no home",
         .store_opened = false},
        {.name = "no resource folder",
         .change = [](Shell& s) { s.resources = std::unexpected("no resources"); },
         .error = "no resources",
         .store_opened = true},
        {.name = "data folder under a file",
         .change =
             [](Shell& s) {
                 zuv_test::write_file(s.dir / "file", "x");
                 // Creating a folder under a regular file fails with ENOTDIR, and setup reports
                 // its system message.
                 s.data = s.dir / "file" / "data";
             },
         .error = std::make_error_code(std::errc::not_a_directory).message(),
         .store_opened = false},
        {.name = "store schema newer",
         .change =
             [](Shell& s) {
                 // A database that already claims schema 5 makes the store refuse to open it.
                 std::filesystem::create_directories(s.dir / "data");
                 sqlite3* db = nullptr;
                 sqlite3_open((s.dir / "data" / "zuv.db").c_str(), &db);
                 sqlite3_exec(db, "PRAGMA user_version = 5", nullptr, nullptr, nullptr);
                 sqlite3_close(db);
             },
         .error = "database schema 5 is newer than this app",
         .store_opened = true},
        // The program's own files: nothing at their names may hold the start, nor a link move the lock.
        {.name = "zuv.lock a FIFO",
         .change =
             [](Shell& s) {
                 std::filesystem::create_directories(s.dir / "data");
                 // A FIFO at the lock's name must be reported as not a regular file instead of
                 // stalling setup. ASSERT_EQ here leaves only the lambda.
                 ASSERT_EQ(::mkfifo((s.dir / "data" / "zuv.lock").c_str(), 0600), 0);
             },
         .error = "/data/zuv.lock: not a regular file",
         .store_opened = false},
        {.name = "zuv.lock a link",
         .change =
             [](Shell& s) {
                 std::filesystem::create_directories(s.dir / "data");
                 zuv_test::write_file(s.dir / "elsewhere", "");
                 // The expected text is the too-many-links message, so a link at the lock's name
                 // is refused rather than followed to its target.
                 std::filesystem::create_symlink(s.dir / "elsewhere", s.dir / "data" / "zuv.lock");
             },
         .error =
             "/data/zuv.lock: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message(),
         .store_opened = false},
        {.name = "zuv.db a FIFO",
         .change =
             [](Shell& s) {
                 std::filesystem::create_directories(s.dir / "data");
                 ASSERT_EQ(::mkfifo((s.dir / "data" / "zuv.db").c_str(), 0600), 0);
             },
         .error = "/data/zuv.db: not a regular file",
         .store_opened = true},
    };
    for (const Case& c : cases) {
        Shell shell;
        c.change(shell);
        auto engine = shell.set_up();
        ASSERT_FALSE(engine) << c.name;
        // A path in the text is told from the test's own folder on.
        std::string error = engine.error();
        // Only the temporary-folder prefix is removed, so expected texts start at "/data/…".
        if (error.starts_with(shell.dir.path().string())) error.erase(0, shell.dir.path().string().size());
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(std::filesystem::exists(shell.dir / "data" / "zuv.db"), c.store_opened) << c.name;
    }
}

// An unset, all-blank or non-UTF-8 variable gives the built-in base; any other value is trimmed
// and used.
TEST(SetUp, ServiceBase) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::string base;
    };
    const std::string builtin(zuv_desktop::api::kBuiltinBase);
    const Case cases[] = {
        {.name = "unset", .variable = std::nullopt, .base = builtin},
        {.name = "blanks only", .variable = " \t\n", .base = builtin},
        {.name = "not UTF-8", .variable = "http://a\xff", .base = builtin},
        {.name = "trimmed", .variable = "  http://127.0.0.1:8/api/v1 ", .base = "http://127.0.0.1:8/api/v1"},
    };
    for (const Case& c : cases) EXPECT_EQ(service_base(c.variable), c.base) << c.name;
    EXPECT_TRUE(builtin.starts_with("https://") && builtin.ends_with("/api/v1"));
}

// Only the first endpoint is read, and every "latest.json" in it is replaced, as the "twice" case
// shows. An endpoint without one is kept as it is. No endpoints, an empty list or a non-string
// first entry give an empty address.
TEST(SetUp, ManifestAddress) {
    struct Case {
        const char* name;
        nlohmann::json updater;
        std::string url;
    };
    const Case cases[] = {
        {.name = "first endpoint",
         .updater = {{"endpoints", {"https://u/latest.json", "https://v/latest.json"}}},
         .url = "https://u/ytdlp-manifest.json"},
        {.name = "twice",
         .updater = {{"endpoints", {"https://u/latest.json/latest.json"}}},
         .url = "https://u/ytdlp-manifest.json/ytdlp-manifest.json"},
        {.name = "no latest.json",
         .updater = {{"endpoints", {"https://u/m.json"}}},
         .url = "https://u/m.json"},
        {.name = "empty endpoints", .updater = {{"endpoints", nlohmann::json::array()}}, .url = ""},
        {.name = "first not a string", .updater = {{"endpoints", {1, "https://u/latest.json"}}}, .url = ""},
        {.name = "no endpoints", .updater = nlohmann::json::object(), .url = ""},
    };
    for (const Case& c : cases) EXPECT_EQ(manifest_url(c.updater), c.url) << c.name;
}

TEST(SetUp, MissingPubkeyIsNoFailure) {
    Shell shell;
    // An endpoints value that is not an array and a numeric pubkey give empty values, and setup
    // still succeeds.
    shell.updater = nlohmann::json{{"endpoints", "not an array"}, {"pubkey", 5}};
    auto engine = shell.set_up();
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->env().manifest_url, "");
    EXPECT_EQ((*engine)->env().pubkey, "");
}

// True when /proc/locks shows the process waiting for a flock.
bool waits_for_flock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    // Spaces on both sides keep pid 12 from matching a line for pid 123. Lines of a process
    // blocked on a lock carry "-> FLOCK".
    const std::string needle = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The first engine holds the data folder's lock. The helper, given the same folder, must block
// until that engine is destroyed, then print "locked" and exit successfully.
TEST(SetUp, ASecondProcessWaitsUntilTheFirstLetsGo) {
    Shell shell;
    auto first = shell.set_up();
    ASSERT_TRUE(first) << first.error();

    zuv_base::SpawnOpts opts;
    opts.argv = {(zuv_test::exe_dir() / "zuv-engine-lock-helper").string(), (shell.dir / "data").string()};
    auto child = zuv_base::Child::spawn(opts);
    ASSERT_TRUE(child) << child.error().message();
    // Waiting until the kernel lists the child as blocked proves it reached the lock, rather than
    // only that it is still running.
    ASSERT_TRUE(zuv_test::wait_for([&] { return waits_for_flock(child->pid()); }));
    EXPECT_EQ(child->try_wait(), std::nullopt) << "still waiting";

    // The lock goes with the engine (in the program: with the process).
    std::weak_ptr<Engine> weak = *first;
    // The expired weak pointer shows nothing else kept the engine alive, so the release comes from
    // its destruction.
    first->reset();
    ASSERT_TRUE(weak.expired());

    std::string out, err;
    // Both streams are read until end of file; the error text is shown when the output does not
    // match.
    const auto end = child->read_output([&](std::span<const char> b) { out.append(b.data(), b.size()); },
                                        [&](std::span<const char> b) { err.append(b.data(), b.size()); },
                                        zuv_base::CancelToken());
    EXPECT_EQ(end, zuv_base::ReadEnd::Eof);
    EXPECT_EQ(out, "locked\n") << err;
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
