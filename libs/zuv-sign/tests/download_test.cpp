// Signed downloads over loopback HTTPS (a test authority and the loopback TLS proxy, so no host name is
// ever resolved).

#include "zuv/sign/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include "zuv/test/clock.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/run_tool.hpp"
#include "zuv/test/sign/keys.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_sign;
using zuv_sign::test::sha256_hex;
using zuv_sign::test::SigningKey;
using zuv_test::Reply;

constexpr const char* kHost = "https://files.zuvora.test";

// Each test gets a fresh temporary folder, HTTP server and HTTPS proxy; the signing key is made
// once for the whole suite.
class SignedDownload : public ::testing::Test {
  protected:
    // Pointers because the key must outlive every test of the suite; TearDownTestSuite deletes the
    // key before the folder that holds it.
    static void SetUpTestSuite() {
        keys_ = new zuv_test::TempDir("zuv-sign-keys");
        key_ = new SigningKey(keys_->path());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete keys_;
    }

    // 5 s connect and stall limits on the system clock; tests change single fields of the result.
    static Options options(Accept accept = Accept::Ok) {
        return {.connect_timeout = std::chrono::milliseconds(5'000),
                .stall_timeout = std::chrono::milliseconds(5'000),
                .accept = accept,
                .user_agent = {},
                .clock = zuv_base::Clock::system()};
    }
    // A Fetcher that cannot be made throws, failing the test at once.
    static Fetcher fetcher(Options options) {
        auto made = Fetcher::create(std::move(options));
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
    }
    static Fetcher fetcher(Accept accept = Accept::Ok) { return fetcher(options(accept)); }

    // The names in the download folder.
    [[nodiscard]] std::vector<std::string> names() const { return zuv_test::names_in(folder_); }

    static inline zuv_test::TempDir* keys_ = nullptr;
    static inline SigningKey* key_ = nullptr;
    zuv_test::TempDir dir_{"zuv-sign"};
    zuv_test::HttpServer server_;
    // Declared after dir_ and server_, since members are built in declaration order and the proxy
    // needs the folder path and the server's port.
    zuv_test::LoopbackHttps https_{dir_.path(), server_.port()};
    // Runs once dir_ exists, making the folder that downloads go into and that names() lists.
    fs::path folder_ = [this] {
        fs::create_directory(dir_ / "files");
        return dir_ / "files";
    }();
};

TEST_F(SignedDownload, SmallAnswersWithinTheirLimitAndStatus) {
    struct Case {
        const char* name;
        Reply reply;
        Accept accept = Accept::Ok;
        std::optional<std::string> body = std::nullopt;  // else the error's text
        std::string error = {};
    };
    // 100 bytes, the same limit every case passes to fetch_small.
    const std::string limit_body(100, 'm');
    // Two cases send 204: refused under Accept::Ok, an empty answer under NoErrors.
    const Case cases[] = {
        {.name = "exactly the limit", .reply = Reply::text(200, limit_body), .body = limit_body},
        {.name = "one byte more",
         .reply = Reply::text(200, limit_body + "m"),
         .error = "the answer is larger than 100 bytes"},
        {.name = "a refused status",
         .reply = Reply::text(404, ""),
         .error = "the answer's status is 404 Not Found"},
        {.name = "only 200 is an answer",
         .reply = Reply::text(204, ""),
         .error = "the answer's status is 204 No Content"},
        {.name = "any status but an error",
         .reply = Reply::text(204, ""),
         .accept = Accept::NoErrors,
         .body = ""},
        {.name = "an error status",
         .reply = Reply::text(503, "x"),
         .accept = Accept::NoErrors,
         .error = "the answer's status is 503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The route is replaced for each case, and a new Fetcher is made since the accepted
        // statuses belong to its options.
        server_.route("/small", c.reply);
        auto got = fetcher(c.accept).fetch_small(std::string(kHost) + "/small", 100, std::nullopt, {});
        if (c.body) {
            ASSERT_TRUE(got) << text(got.error());
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(text(got.error()), c.error);
        }
    }

    // https all the way: a redirect to http is the client's failure.
    server_.route("/moved", Reply::redirect("http://files.zuvora.test/small"));
    auto moved = fetcher().fetch_small(std::string(kHost) + "/moved", 100, std::nullopt, {});
    ASSERT_FALSE(moved);
    // The redirect failure keeps the client's own kind rather than becoming a status error.
    ASSERT_TRUE(std::holds_alternative<error::Client>(moved.error()));
    EXPECT_EQ(std::get<error::Client>(moved.error()).failure.kind, zuv_net::FailKind::RedirectProtocol);
}

TEST_F(SignedDownload, ADownloadIsCheckedBeforeItHasAName) {
    // A shell script, so the kept file can be run; the 300000-byte comment line makes it large.
    const std::string body = "#!/bin/sh\necho ran\n#" + std::string(300'000, 'r') + "\n";
    server_.route("/release", Reply::text(200, body, "application/octet-stream"));
    auto download = fetcher().download(std::string(kHost) + "/release", folder_, {});
    ASSERT_TRUE(download) << text(download.error());
    // Downloading alone gives no name: the folder stays empty until keep or replace.
    EXPECT_TRUE(names().empty()) << "an unnamed file";
    EXPECT_EQ(download->size(), body.size());
    EXPECT_EQ(download->sha256(), sha256_hex(body));
    // path() reads the unnamed file through this process's descriptor.
    EXPECT_EQ(zuv_test::read_file(download->path()), body);

    // An upper-case copy of the digest still matches, since the comparison ignores case.
    std::string upper = sha256_hex(body);
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(download->check_sha256(upper));
    const std::string other = sha256_hex("other");
    auto mismatch = download->check_sha256(other);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(text(mismatch.error()),
              "the SHA-256 is " + sha256_hex(body) + " where " + other + " was expected");

    // A signature of the exact body verifies against the prehash kept from the download.
    EXPECT_TRUE(download->check_signature(key_->sign(body), key_->public_key()));
    // A signature of other data and a legacy-form signature of the same body are both refused as
    // Signature errors.
    for (const auto& signature :
         {key_->sign(body + "x"), key_->sign(body, zuv_sign::test::SigForm::Legacy)}) {
        auto refused = download->check_signature(signature, key_->public_key());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<error::Signature>(refused.error())) << text(refused.error());
    }

    // A name that is taken is never replaced.
    zuv_test::write_file(folder_ / "taken", "mine");
    auto taken = download->keep(folder_ / "taken");
    ASSERT_FALSE(taken);
    // linkat does not overwrite, so the taken name fails with file_exists and its file keeps its
    // content.
    EXPECT_EQ(std::get<error::Io>(taken.error()).code, std::errc::file_exists);
    EXPECT_EQ(zuv_test::read_file(folder_ / "taken"), "mine");

    // The failed keep left the download open, so it can still be kept under a free name.
    ASSERT_TRUE(download->keep(folder_ / "release"));
    EXPECT_EQ(zuv_test::read_file(folder_ / "release"), body);
    // Nothing holds it open for writing any more, so it can run.
    ASSERT_EQ(::chmod((folder_ / "release").c_str(), 0755), 0);
    EXPECT_EQ(zuv_test::run_tool({(folder_ / "release").string()}), "ran\n");
}

TEST_F(SignedDownload, NothingOfAFailedOrDroppedDownloadRemains) {
    // The server stops after 1000 of 50000 bytes, which the client reports as Partial.
    Reply cut = Reply::text(200, std::string(50'000, 'c'));
    cut.cut_after = 1000;
    server_.route("/cut", cut);
    auto failed = fetcher().download(std::string(kHost) + "/cut", folder_, {});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<error::Client>(failed.error()));
    EXPECT_EQ(std::get<error::Client>(failed.error()).failure.kind, zuv_net::FailKind::Partial);

    server_.route("/whole", Reply::text(200, "whole"));
    {
        // Dropping a successful download closes its descriptor, and the unnamed file is gone with
        // it.
        auto dropped = fetcher().download(std::string(kHost) + "/whole", folder_, {});
        ASSERT_TRUE(dropped);
    }
    EXPECT_TRUE(names().empty());

    // A folder that does not exist fails at Create.
    auto nowhere = fetcher().download(std::string(kHost) + "/whole", dir_ / "missing", {});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(std::get<error::Io>(nowhere.error()).step, Step::Create);
    // Only the dropped download's request reached the server; the failed Create made none.
    EXPECT_EQ(server_.count("/whole"), 1u) << "nothing is asked for that could not be kept";
}

TEST_F(SignedDownload, ABodyOverItsCeilingIsRefusedAsItComes) {
    // 600 is not a multiple of 1024, so the message reads "600 bytes".
    constexpr std::uint64_t kCeiling = 600;
    struct Case {
        const char* name;
        Reply reply;
        bool taken = false;  // else refused as too large
    };
    // Builds a 200 reply of size bytes and lets frame change how it is sent.
    const auto reply = [](std::size_t size, auto&& frame) {
        Reply r = Reply::text(200, std::string(size, 'b'), "application/octet-stream");
        frame(r);
        return r;
    };
    const auto as_is = [](Reply&) {};
    const auto chunked = [](Reply& r) { r.chunked = true; };
    const auto unframed = [](Reply& r) { r.no_content_length = true; };
    // Chunked and unframed bodies announce no length and are stopped by the streamed count; a
    // plain body one byte over is refused on its announced length.
    const Case cases[] = {
        {.name = "exactly the ceiling", .reply = reply(kCeiling, as_is), .taken = true},
        {.name = "exactly the ceiling, chunked", .reply = reply(kCeiling, chunked), .taken = true},
        {.name = "one byte more", .reply = reply(kCeiling + 1, as_is)},
        {.name = "chunked, past the ceiling", .reply = reply(3 * kCeiling, chunked)},
        {.name = "no length, past the ceiling", .reply = reply(3 * kCeiling, unframed)},
        // Refused on the announced length alone: taken whole, the body would end early (Partial).
        {.name = "a length that announces more than comes",
         .reply = reply(kCeiling / 2, [](Reply& r) { r.content_length = 10 * kCeiling; })},
    };
    Options limited = options();
    // Only the download ceiling is set here.
    limited.max_size = kCeiling;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route("/release", c.reply);
        auto download = fetcher(limited).download(std::string(kHost) + "/release", folder_, {});
        if (c.taken) {
            ASSERT_TRUE(download) << text(download.error());
            EXPECT_EQ(download->size(), kCeiling);
        } else {
            ASSERT_FALSE(download);
            EXPECT_EQ(text(download.error()), "the download is larger than 600 bytes");
        }
        // A taken download is dropped at the end of its case and a refused one was never named, so
        // the folder stays empty.
        EXPECT_TRUE(names().empty());
    }
}

TEST_F(SignedDownload, ABodyBelowItsFloorRateIsRefusedWithinTheStallLimit) {
    // 100 bytes per second on average, judged after a second; each byte stands for 10 ms at that rate.
    zuv_base::ManualClock manual;
    Options limited = options();
    limited.clock = manual.clock();
    limited.stall_timeout = std::chrono::milliseconds(5'000);
    limited.min_rate = zuv_net::MinRate{.bytes_per_second = 100, .grace = std::chrono::milliseconds(1'000)};
    // One Fetcher serves both parts, so both run on the manual clock.
    Fetcher dripping = fetcher(limited);

    // 300 bytes, then nothing until the server stops: the floor's moment is 3 s after the request, well
    // before the stall limit's 5 s after the last byte.
    Reply drip = Reply::text(200, std::string(1000, 'd'), "application/octet-stream");
    // 300 bytes at 100 bytes per second are 3 s of credit, so the floor falls due 3 s after the
    // request.
    drip.stall_after = 300;
    server_.route("/drip", drip);
    auto download = std::async(std::launch::async,
                               [&] { return dripping.download(std::string(kHost) + "/drip", folder_, {}); });
    // The one pending deadline is the floor's, at 3 s.
    EXPECT_TRUE(zuv_test::pending_is(manual, {std::chrono::milliseconds(3'000)}))
        << "counted from every byte";
    // One millisecond short of the deadline the download is still running.
    manual.advance(std::chrono::milliseconds(2'999));
    EXPECT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    manual.advance(std::chrono::milliseconds(1));
    const bool ended = zuv_test::wait_for(
        [&] { return download.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    if (!ended) manual.advance(std::chrono::hours(1));  // past the stall limit, so the test goes on
    EXPECT_TRUE(ended) << "ended at the floor's moment";
    auto slow = download.get();
    ASSERT_FALSE(slow);
    // size_text(100) is "100 bytes", as 100 is not a multiple of 1024.
    EXPECT_EQ(text(slow.error()), "the download came slower than 100 bytes per second");
    EXPECT_TRUE(names().empty());

    // The grace period: a body that has not started is judged only once it is over.
    Reply late = Reply::text(200, "late", "application/octet-stream");
    late.hold = std::make_shared<zuv_test::Gate>();
    server_.route("/late", late);
    auto waiting = std::async(std::launch::async,
                              [&] { return dripping.download(std::string(kHost) + "/late", folder_, {}); });
    // Before any body byte the only deadline is the grace period, 1 s after the request.
    EXPECT_TRUE(zuv_test::pending_is(manual, {std::chrono::milliseconds(1'000)}));
    // The gate opens at 999 ms, inside the grace period, so the four bytes are taken though they
    // came late.
    manual.advance(std::chrono::milliseconds(999));
    late.hold->open();
    auto taken = waiting.get();
    ASSERT_TRUE(taken) << text(taken.error());
    EXPECT_EQ(taken->size(), 4u);
}

TEST_F(SignedDownload, AReplacedFileKeepsItsPermissionBitsAndGroup) {
    const fs::path target = folder_ / "Program.AppImage";
    zuv_test::write_file(target, "old");
    // 0710 differs from the 0600 a fresh download gets, so a copied mode shows.
    ASSERT_EQ(::chmod(target.c_str(), 0710), 0);
    // A group other than the one a new file gets: any other group for root, else one the user is in.
    std::optional<gid_t> group;
    // Root can give the file any group number; another user can only pick one of its groups that
    // differs from its effective group.
    if (::geteuid() == 0) {
        group = 4242;
    } else {
        // Up to 64 groups are read and the last one unlike the effective group is used; with none,
        // the group is not checked.
        std::vector<gid_t> groups(64);
        const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
        for (int i = 0; i < n; ++i)
            if (groups[static_cast<std::size_t>(i)] != ::getegid())
                group = groups[static_cast<std::size_t>(i)];
    }
    if (group) {
        ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), *group), 0);
    }

    server_.route("/new", Reply::text(200, "new program"));
    auto download = fetcher().download(std::string(kHost) + "/new", folder_, {});
    ASSERT_TRUE(download) << text(download.error());
    ASSERT_TRUE(download->replace(target));
    EXPECT_EQ(zuv_test::read_file(target), "new program");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // 07777 includes the set-id and sticky bits, so the result must be exactly 0710.
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    if (group) {
        EXPECT_EQ(st.st_gid, *group);
    }
    // The temporary name used for the rename is gone.
    EXPECT_EQ(names(), std::vector<std::string>{"Program.AppImage"}) << "no temporary name is left";

    // Nothing is put in place of a file that is not there.
    auto missing = download->replace(folder_ / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<error::Io>(missing.error()).step, Step::Inspect);
    EXPECT_EQ(names(), std::vector<std::string>{"Program.AppImage"});
}

}  // namespace
