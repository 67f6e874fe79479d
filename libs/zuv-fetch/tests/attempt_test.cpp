// One attempt against the scripted server: resume, refusals before a byte is written, lying lengths,
// stalls, cancellation, redirects and progress reports.
#include <algorithm>
#include <future>
#include <thread>

#include "fetch_fixture.hpp"
#include "file_size_cap.hpp"

namespace zuv_fetch::testing {
namespace {

using http::FailKind;
using zuv_test::Reply;

// Checks that the result failed with this kind and exactly this text. The name is added to every
// message so that a failing row of a case table can be told apart, and a kind mismatch also prints
// the full failure message.
void expect_fail(const std::expected<void, http::Fail>& result, FailKind kind, const std::string& text,
                 const std::string& name = "") {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, kind) << name << ": " << result.error().message();
    EXPECT_EQ(result.error().text, text) << name;
}

Reply media(std::string content, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return media_reply(std::move(content), std::move(headers));
}

// A 206 answer whose Content-Range follows the caller's headers, so a case can pair it with an
// ETag or leave the validator out.
Reply partial(std::string content_range, std::string content,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply reply = media(std::move(content), std::move(headers));
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", std::move(content_range));
    return reply;
}

class Attempt : public FetchTest {
  protected:
    // One attempt that has to end while the clock stands still; a stop ends it when it does not.
    std::expected<void, http::Fail> attempt_unmoved(const std::string& path) {
        // Runs on another thread so a hang shows up as a failure after 10 s of wall time instead
        // of blocking the test. Cancelling the fixture's token then ends the attempt, so get() can
        // return.
        auto result = std::async(std::launch::async, [&] { return attempt(path); });
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << path << ": the attempt waits for the clock";
            token.cancel();
        }
        return result.get();
    }
};

TEST_F(Attempt, WritesTheBodyAndItsSideFile) {
    const std::string content = body(300'000);
    server.route("/v.mp4", media(content, {{"ETag", "\"e1\""}}));
    bool fresh = true;
    // The caller's headers carry an encoding and a Range that the attempt must override. fresh
    // starts true, so the download begins at byte 0.
    auto result = fetcher().attempt(
        part, link("/v.mp4"), headers({{"Accept-Encoding", "gzip"}, {"Range", "bytes=5-"}, {"X-Token", "t"}}),
        fresh, best_, Phase::Audio);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(zuv_test::read_file(part), content);
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side_for("/v.mp4", "\"e1\"", 300'000));
    // After a successful attempt, fresh is false and best_ equals the 300 000 bytes now on disk.
    EXPECT_FALSE(fresh);
    EXPECT_EQ(best_, 300'000u);

    const auto request = server.requests("/v.mp4").at(0);
    // The body is asked for unencoded. The caller's Range is dropped and no If-Range or User-Agent
    // of the attempt's own is added, while other headers such as X-Token pass through.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.raw_head;
    EXPECT_EQ(request.header("Range"), std::nullopt) << request.raw_head;
    EXPECT_EQ(request.header("If-Range"), std::nullopt) << request.raw_head;
    EXPECT_EQ(request.header("User-Agent"), std::nullopt) << request.raw_head;
    EXPECT_EQ(request.header("X-Token"), "t");

    const auto sent = reports();
    ASSERT_GE(sent.size(), 2u);
    // The first report follows the head buffer, with no speed yet. The last reports the whole file
    // at speed 0, and every report carries the announced total.
    EXPECT_EQ(sent.front().speed_bps, 0u);
    EXPECT_GE(sent.front().downloaded, 64u);
    EXPECT_EQ(sent.back(), (Progress{300'000, 300'000, 0, Phase::Audio}));
    for (const Progress& p : sent) EXPECT_EQ(p.total, 300'000u);
}

TEST_F(Attempt, ResumesWhenTheSideFileProvesTheBytes) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t on_disk;
        std::optional<std::string> validator;  // in the side file and on the server
        std::optional<std::uint64_t> stored_size;
        std::string range;
    };
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    // With the whole file on disk (10 000 of 10 000) or more than it, the request starts at 9999,
    // the last byte, rather than at 10000 past the end, and the longer part is cut back to 10 000
    // bytes. The large rest starts at (1 << 20) + 7 = 1048583.
    const Case cases[] = {
        {.name = "strong tag",
         .size = 100'000,
         .on_disk = 40'000,
         .validator = "\"e1\"",
         .stored_size = 100'000,
         .range = "bytes=40000-"},
        {.name = "date, size unknown",
         .size = 5'000,
         .on_disk = 1'000,
         .validator = date,
         .stored_size = std::nullopt,
         .range = "bytes=1000-"},
        {.name = "complete part asks for its last byte",
         .size = 10'000,
         .on_disk = 10'000,
         .validator = std::nullopt,
         .stored_size = 10'000,
         .range = "bytes=9999-"},
        {.name = "part longer than the file",
         .size = 10'000,
         .on_disk = 12'000,
         .validator = std::nullopt,
         .stored_size = 10'000,
         .range = "bytes=9999-"},
        // Several write buffers' worth, continuing from an offset inside one.
        {.name = "large rest",
         .size = (3 << 20) + 333,
         .on_disk = (1 << 20) + 7,
         .validator = "\"e1\"",
         .stored_size = (3 << 20) + 333,
         .range = "bytes=1048583-"},
    };
    for (const Case& c : cases) {
        const std::string content = body(c.size);
        std::vector<std::pair<std::string, std::string>> tags;
        // The date is sent as Last-Modified and any other validator as ETag. The same value goes
        // into the side file, so If-Range must echo it either way.
        if (c.validator) tags.emplace_back(c.validator == date ? "Last-Modified" : "ETag", *c.validator);
        serve_ranges("/v.mp4", content, tags);
        // Real bytes up to the file's size, then 'x' padding beyond it. With 12 000 on disk, that
        // is 10 000 real bytes and 2 000 'x', which the final comparison proves were cut off.
        std::string on_disk = content.substr(0, std::min(c.on_disk, c.size));
        on_disk.resize(c.on_disk, 'x');
        leave_part(on_disk, side_for("/v.mp4", c.validator, c.stored_size));
        // The server keeps requests from earlier cases, so this case's request is the one at index
        // before.
        const std::size_t before = server.count("/v.mp4");

        auto result = attempt("/v.mp4");
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        const auto request = server.requests("/v.mp4").at(before);
        EXPECT_EQ(request.header("Range"), c.range) << c.name;
        EXPECT_EQ(request.header("If-Range"), c.validator) << c.name;
        EXPECT_EQ(zuv_test::read_file(part), content) << c.name;
        // When the side file held no size, it afterwards records the size the reply revealed, for
        // example 5 000 in the date case.
        EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"),
                  side_for("/v.mp4", c.validator, c.stored_size ? c.stored_size : c.size))
            << c.name;
    }
}

TEST_F(Attempt, ResumeOfUnknownLengthKeepsTheStoredSize) {
    // The side file knows the full size, 1000 bytes, while the reply's total is '*'.
    leave_part(std::string(100, 'p'), side_for("/v.mp4", "\"e1\"", 1000));
    Reply rest = partial("bytes 100-999/*", std::string(900, 'r'), {{"ETag", "\"e1\""}});
    rest.chunked = true;
    rest.cut_after = 400;
    server.route("/v.mp4", rest);
    // 100 bytes on disk plus 400 sent before the cut gives 500 of the stored 1000, and the side
    // file keeps that 1000.
    expect_fail(attempt("/v.mp4"), FailKind::Retry, "truncated: 500 of 1000 bytes");
    EXPECT_EQ(zuv_test::read_file(part), std::string(100, 'p') + std::string(400, 'r'));
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side_for("/v.mp4", "\"e1\"", 1000));
}

TEST_F(Attempt, IgnoresSideFilesThatProveNothing) {
    struct Case {
        const char* name;
        std::string side;
    };
    const std::string url = link("/v.mp4").text;
    // A valid side file is the marker "zuv-fetch 1", the link, the validator and the size, each
    // ending in a line feed. Each case here breaks that: another marker, a CRLF line end, no size
    // line, a link differing in its query or in the letter case of its path, or neither validator
    // nor size.
    const Case cases[] = {
        {.name = "another version", .side = "zuv-fetch 2\n" + url + "\n\"e1\"\n20000\n"},
        {.name = "carriage return in the marker", .side = "zuv-fetch 1\r\n" + url + "\n\"e1\"\n20000\n"},
        {.name = "two lines after the marker", .side = "zuv-fetch 1\n" + url + "\n\"e1\"\n"},
        {.name = "another address", .side = side_for("/v.mp4?x=1", "\"e1\"", 20'000)},
        {.name = "address differing in letter case of the path",
         .side = side_for("/V.mp4", "\"e1\"", 20'000)},
        {.name = "neither validator nor size", .side = side_for("/v.mp4", std::nullopt, std::nullopt)},
    };
    const std::string content = body(20'000);
    serve_ranges("/v.mp4", content, {{"ETag", "\"e1\""}});
    for (const Case& c : cases) {
        // Each round overwrites the part with 5 000 'j'. The download starts over from byte 0, so
        // the finished file equals the content.
        leave_part(std::string(5'000, 'j'), c.side);
        const std::size_t before = server.count("/v.mp4");
        auto result = attempt("/v.mp4");
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        EXPECT_EQ(server.requests("/v.mp4").at(before).header("Range"), std::nullopt) << c.name;
        EXPECT_EQ(zuv_test::read_file(part), content) << c.name;
    }

    // A fresh attempt disregards even a good side file.
    leave_part(content.substr(0, 100), side_for("/v.mp4", "\"e1\"", 20'000));
    // With fresh set, a side file that would otherwise allow a resume is ignored, and fresh_ is
    // false afterwards.
    ASSERT_TRUE(attempt("/v.mp4", /*fresh=*/true));
    EXPECT_EQ(server.requests("/v.mp4").back().header("Range"), std::nullopt);
    EXPECT_FALSE(fresh_);
}

TEST_F(Attempt, FullAnswerToAResumeStartsOverInTheSameAttempt) {
    const std::string fresh_content = body(50'000);
    // The server ignores If-Range and sends a full 200 with a new tag. The 40 000 old bytes are
    // replaced rather than extended, and the side file takes "e2" and 50 000.
    server.route("/v.mp4", media(fresh_content, {{"ETag", "\"e2\""}}));
    leave_part(std::string(40'000, 'o'), side_for("/v.mp4", "\"e1\"", 100'000));
    ASSERT_TRUE(attempt("/v.mp4"));
    EXPECT_EQ(server.requests("/v.mp4").at(0).header("If-Range"), "\"e1\"");
    EXPECT_EQ(zuv_test::read_file(part), fresh_content);
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side_for("/v.mp4", "\"e2\"", 50'000));
}

TEST_F(Attempt, PartialAnswersThatDoNotContinueThePart) {
    struct Case {
        const char* name;
        bool resuming;  // a part of 100 bytes with a side file
        std::optional<std::string> stored_validator;
        std::optional<std::uint64_t> stored_size;
        Reply reply;
        FailKind kind;
        std::string text;
    };
    const std::string rest(900, 'r');
    // While resuming, a 206 that contradicts the side file is Restart. That covers another tag,
    // another total (1001 against 1000), no tag with neither side knowing the length, or a start
    // at another byte. A range on a fresh request, or a 206 without Content-Range, is GiveUp.
    const Case cases[] = {
        {.name = "another strong tag",
         .resuming = true,
         .stored_validator = "\"e1\"",
         .stored_size = 1000,
         .reply = partial("bytes 100-999/1000", rest, {{"ETag", "\"e2\""}}),
         .kind = FailKind::Restart,
         .text = "the file changed on the server"},
        {.name = "same tag, other size",
         .resuming = true,
         .stored_validator = "\"e1\"",
         .stored_size = 1000,
         .reply = partial("bytes 100-1000/1001", rest + "r", {{"ETag", "\"e1\""}}),
         .kind = FailKind::Restart,
         .text = "the file changed on the server"},
        {.name = "no tag and an unknown length",
         .resuming = true,
         .stored_validator = "\"e1\"",
         .stored_size = std::nullopt,
         .reply = partial("bytes 100-999/*", rest),
         .kind = FailKind::Restart,
         .text = "the file changed on the server"},
        {.name = "another offset while resuming",
         .resuming = true,
         .stored_validator = "\"e1\"",
         .stored_size = 1000,
         .reply = partial("bytes 50-999/1000", std::string(950, 'r'), {{"ETag", "\"e1\""}}),
         .kind = FailKind::Restart,
         .text = "asked for byte 100, got 50"},
        {.name = "a range nobody asked for",
         .resuming = false,
         .stored_validator = std::nullopt,
         .stored_size = std::nullopt,
         .reply = partial("bytes 10-19/20", "0123456789"),
         .kind = FailKind::GiveUp,
         .text = "asked for byte 0, got 10"},
        {.name = "no Content-Range",
         .resuming = true,
         .stored_validator = "\"e1\"",
         .stored_size = 1000,
         .reply =
             [&] {
                 Reply r = media(rest);
                 r.status = 206;
                 return r;
             }(),
         .kind = FailKind::GiveUp,
         .text = "bad Content-Range"},
    };
    for (const Case& c : cases) {
        // Each case starts with neither part nor side file, so a case that writes nothing cannot
        // be mistaken for one that left the last case's files.
        std::filesystem::remove(part);
        std::filesystem::remove(dir / "v.mp4.part.meta");
        const std::string side = side_for("/v.mp4", c.stored_validator, c.stored_size);
        if (c.resuming) leave_part(std::string(100, 'p'), side);
        server.route("/v.mp4", c.reply);
        expect_fail(attempt("/v.mp4"), c.kind, c.text, c.name);
        // A refused resume leaves the part and side file byte for byte as they were. An
        // unrequested range on a fresh request creates no part at all.
        if (c.resuming) {
            EXPECT_EQ(zuv_test::read_file(part), std::string(100, 'p')) << c.name;
            EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(part)) << c.name;
        }
    }
}

TEST_F(Attempt, StatusDecidesTheClass) {
    struct Case {
        int status;
        bool resuming;
        FailKind kind;
        std::string text;
    };
    // 416 is GiveUp on a fresh request but Restart when resuming. 304 and the unknown 2xx status
    // 299 are GiveUp, while 408, 429, 500 and 503 are Retry.
    const Case cases[] = {
        {404, false, FailKind::GiveUp, "HTTP 404 Not Found"},
        {403, true, FailKind::GiveUp, "HTTP 403 Forbidden"},
        {503, false, FailKind::Retry, "HTTP 503 Service Unavailable"},
        {500, false, FailKind::Retry, "HTTP 500 Internal Server Error"},
        {408, false, FailKind::Retry, "HTTP 408 Request Timeout"},
        {429, false, FailKind::Retry, "HTTP 429 Too Many Requests"},
        {416, false, FailKind::GiveUp, "HTTP 416 Range Not Satisfiable"},
        {416, true, FailKind::Restart, "HTTP 416 Range Not Satisfiable"},
        {304, false, FailKind::GiveUp, "HTTP 304 Not Modified"},
        {299, false, FailKind::GiveUp, "HTTP 299 <unknown status code>"},
    };
    // The status decides before any byte of the body: whole, cut before its first byte, or held back
    // while the clock stands still.
    enum class Body { Whole, Cut, Held };
    for (const Case& c : cases) {
        for (const Body variant : {Body::Whole, Body::Cut, Body::Held}) {
            if (c.status == 304 && variant != Body::Whole) continue;  // an answer without a body
            const std::string name = std::to_string(c.status) + (c.resuming ? " resuming" : "") +
                                     (variant == Body::Cut    ? ", cut"
                                      : variant == Body::Held ? ", held"
                                                              : "");
            std::filesystem::remove(part);
            if (c.resuming) leave_part(std::string(100, 'p'), side_for("/v.mp4", "\"e1\"", 1000));
            Reply reply =
                Reply::text(c.status, c.status == 304 ? "" : "nope, not here: " + std::string(100, 'x'));
            // The server's own reason phrase never reaches the text. Each expected text carries
            // the standard phrase, or "<unknown status code>" for 299.
            reply.reason = "Server's Own Words";
            // Cut closes the connection before the first body byte. Held stalls from the start,
            // which with the clock standing still only the stop in attempt_unmoved could end.
            if (variant == Body::Cut) reply.cut_after = 0;
            if (variant == Body::Held) reply.stall_after = 0;
            server.route("/v.mp4", reply);
            expect_fail(attempt_unmoved("/v.mp4"), c.kind, c.text, name);
            if (c.resuming) {
                // An error status never touches the 100 bytes already on disk.
                EXPECT_EQ(zuv_test::read_file(part), std::string(100, 'p')) << name;
            }
        }
    }
}

TEST_F(Attempt, RefusesPagesAndEncodedBodiesBeforeWriting) {
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    };
    // An answer whose only header is the given Content-Type.
    auto typed = [](std::string type, std::string content) {
        Reply r;
        r.body = std::move(content);
        r.headers = {{"Content-Type", std::move(type)}};
        return r;
    };
    const std::string page_text = "not media: page or playlist body";
    Reply gzip = media(body(1000), {{"Content-Encoding", "gzip"}});
    Reply slow_page = typed("application/octet-stream", "<html>" + std::string(200, ' '));
    slow_page.piece_size = 5;
    slow_page.piece_delay = 1ms;
    Reply empty = media("");
    // The type match ignores letter case, and the text keeps the server's spelling without its
    // charset parameter. The body check skips a byte-order mark and line feeds before the doctype
    // and finds a playlist even under video/mp4. The same verdict holds when the start arrives in
    // 5-byte pieces 1 ms apart.
    const Case cases[] = {
        {.name = "html type",
         .reply = typed("Text/HTML; charset=utf-8", body(1000)),
         .text = "not media: Text/HTML"},
        {.name = "json type",
         .reply = typed("application/json", "{}"),
         .text = "not media: application/json"},
        {.name = "gzip", .reply = gzip, .text = "unexpected encoding gzip"},
        {.name = "doctype after BOM and line feeds",
         .reply = typed("application/octet-stream",
                        "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html><body>" + std::string(100, 'x')),
         .text = page_text},
        {.name = "playlist",
         .reply = typed("video/mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n" + std::string(80, '#')),
         .text = page_text},
        {.name = "page in small pieces", .reply = slow_page, .text = page_text},
        {.name = "empty body", .reply = empty, .text = "empty body"},
    };
    for (const Case& c : cases) {
        server.route("/v.mp4", c.reply);
        expect_fail(attempt("/v.mp4"), FailKind::GiveUp, c.text, c.name);
        // A refusal before writing leaves neither a part nor a side file behind.
        EXPECT_FALSE(std::filesystem::exists(part)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "v.mp4.part.meta")) << c.name;
    }
}

TEST_F(Attempt, ShortBodiesAreCheckedWhole) {
    // Bodies shorter than the checked start are judged whole once they end. An unfinished doctype
    // prefix, "<!doctype ht", is not taken for a page.
    for (const std::string content : {"0123456789", "<!doctype ht"}) {
        server.route("/v.mp4", media(content));
        ASSERT_TRUE(attempt("/v.mp4")) << content;
        EXPECT_EQ(zuv_test::read_file(part), content);
    }
}

TEST_F(Attempt, TruncatedBodyIsRetriedAndResumed) {
    const std::string content = body(1000);
    Reply short_reply = media(content.substr(0, 999), {{"ETag", "\"e1\""}});
    // 1000 bytes are announced but only 999 are sent, so the attempt ends truncated with the 999
    // bytes kept.
    short_reply.content_length = 1000;
    server.route("/v.mp4", short_reply);
    expect_fail(attempt("/v.mp4"), FailKind::Retry, "truncated: 999 of 1000 bytes");
    EXPECT_EQ(zuv_test::read_file(part), content.substr(0, 999));
    EXPECT_EQ(best_, 999u);

    serve_ranges("/v.mp4", content, {{"ETag", "\"e1\""}});
    ASSERT_TRUE(attempt("/v.mp4"));
    // The second request, index 1, resumes at the first missing byte, 999.
    EXPECT_EQ(server.requests("/v.mp4").at(1).header("Range"), "bytes=999-");
    EXPECT_EQ(zuv_test::read_file(part), content);
}

TEST_F(Attempt, MoreBytesThanAnnouncedEmptiesThePart) {
    // Chunked framing lets the body run past its Content-Length.
    Reply longer = media(body(2001));
    longer.chunked = true;
    // 2001 bytes in chunks of 500 against 1000 announced: the overrun shows in the third chunk,
    // and the part is emptied to 0 bytes rather than removed.
    longer.content_length = 1000;
    longer.piece_size = 500;
    server.route("/v.mp4", longer);
    expect_fail(attempt("/v.mp4"), FailKind::GiveUp, "more bytes than announced");
    EXPECT_EQ(std::filesystem::file_size(part), 0u);

    // Past several write buffers, found a chunk or two after a full buffer went to be written (chunks are
    // at most 16 KiB): that write must not lengthen the emptied part again.
    Reply much_longer = media(body(4 << 20));
    much_longer.chunked = true;
    // (3 << 20) + (16 << 10) = 3 162 112 bytes are announced against 4 MiB sent.
    much_longer.content_length = (3 << 20) + (16 << 10);
    server.route("/v.mp4", much_longer);
    expect_fail(attempt("/v.mp4"), FailKind::GiveUp, "more bytes than announced");
    EXPECT_EQ(std::filesystem::file_size(part), 0u);

    // Already the head buffer is longer than announced: nothing is written.
    std::filesystem::remove(part);
    std::filesystem::remove(dir / "v.mp4.part.meta");
    Reply head_longer = media(body(200));
    head_longer.chunked = true;
    head_longer.content_length = 10;
    server.route("/v.mp4", head_longer);
    expect_fail(attempt("/v.mp4"), FailKind::GiveUp, "more bytes than announced");
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(Attempt, FoldedHeaderLinesKeepTheirValues) {
    // "Content-Length: 100" followed by a line of blanks: the size stays known, so a longer body is refused.
    Reply longer = media(body(200));
    longer.chunked = true;
    // An obsolete folded line: the value is followed by CRLF and a line of blanks.
    longer.headers.emplace_back("Content-Length", "100\r\n ");
    server.route("/v.mp4", longer);
    expect_fail(attempt("/v.mp4"), FailKind::GiveUp, "more bytes than announced");
    EXPECT_FALSE(std::filesystem::exists(part));

    // Range and version tag on continuation lines of empty values: the part is resumed.
    const std::string content = body(1000);
    leave_part(content.substr(0, 100), side_for("/v.mp4", "\"e1\"", 1000));
    Reply rest;
    rest.status = 206;
    rest.body = content.substr(100);
    // Both values begin on a continuation line, and the ETag also has a trailing blank. Neither
    // keeps the range or the tag from matching the part and its side file.
    rest.headers = {{"Content-Type", "video/mp4"},
                    {"Content-Range", "\r\n  bytes 100-999/1000"},
                    {"ETag", "\r\n\t\"e1\" "}};
    server.route("/v.mp4", rest);
    auto resumed = attempt("/v.mp4");
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(zuv_test::read_file(part), content);
}

TEST_F(Attempt, WriteFailureStopsAndLeavesOnlyTheBytesWritten) {
    server.route("/v.mp4", media(body(4 << 20)));
    // cap = 1 572 864 bytes.
    constexpr std::size_t cap = (1 << 20) + (1 << 19);  // inside the second write buffer
    std::expected<void, http::Fail> result;
    {
        // While capped is in scope, writes past the cap fail with EFBIG, as the expected message
        // shows. The scope ends before the part is read back.
        const FileSizeCap capped(cap);
        result = attempt("/v.mp4");
    }
    ASSERT_FALSE(result);
    // A write failure is Stop rather than Retry, and its message is the I/O error for the part's
    // path.
    EXPECT_EQ(result.error().kind, FailKind::Stop) << result.error().message();
    EXPECT_EQ(result.error().message(),
              Error::io(part, std::error_code(EFBIG, std::system_category())).text());
    // A part that a resume can trust: the bytes before the failure and nothing after them.
    EXPECT_EQ(zuv_test::read_file(part), body(cap));
}

TEST_F(Attempt, BodyOfUnknownSize) {
    const std::string content = body(50'000);
    Reply until_close = media(content);
    // With no Content-Length, the body runs until the connection closes.
    until_close.no_content_length = true;
    server.route("/v.mp4", until_close);
    ASSERT_TRUE(attempt("/v.mp4"));
    EXPECT_EQ(zuv_test::read_file(part), content);
    // Neither a validator nor a size is known, so the side file records neither and every report's
    // total is empty.
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side_for("/v.mp4", std::nullopt, std::nullopt));
    for (const Progress& p : reports()) EXPECT_EQ(p.total, std::nullopt);

    // Cut short, a body of unknown size is a failed attempt, never a complete file.
    Reply cut = media(content);
    cut.chunked = true;
    cut.cut_after = 20'000;
    server.route("/v.mp4", cut);
    auto result = attempt("/v.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Retry) << result.error().text;
    // The failure text does not contain the server's address.
    EXPECT_EQ(result.error().text.find("127.0.0.1"), std::string::npos) << result.error().text;
}

TEST_F(Attempt, StallIsRetriedAfterTheStallTimeout) {
    struct Case {
        const char* name;
        Reply reply;
        bool body_started;
    };
    // The head buffer is exactly the bytes sent before the stall, so the side file shows that they arrived.
    Reply stall_in_body = media(body(10'000));
    // The stall comes after 64 bytes, which are exactly the head buffer.
    stall_in_body.stall_after = 64;
    Reply stall_in_head = media(body(10'000));
    stall_in_head.stall_before_head = true;
    const Case cases[] = {
        {.name = "in the body", .reply = stall_in_body, .body_started = true},
        {.name = "before the head", .reply = stall_in_head, .body_started = false},
    };
    for (const Case& c : cases) {
        // The side file is removed so that waiting for it below sees this case's write.
        std::filesystem::remove(dir / "v.mp4.part.meta");
        server.route("/v.mp4", c.reply);
        const std::size_t before = server.count("/v.mp4");
        auto result = std::async(std::launch::async, [&] { return attempt("/v.mp4"); });
        ASSERT_TRUE(server.wait_for_requests("/v.mp4", before + 1)) << c.name;
        if (c.body_started) {
            // Once the side file exists, the body has begun and the stall timer being checked is
            // the body's.
            ASSERT_TRUE(zuv_test::wait_for([&] { return std::filesystem::exists(dir / "v.mp4.part.meta"); }))
                << c.name;
        }
        // The stall deadline is the only pending timer, 30 s out. 1 ms short of it the attempt
        // still waits, and the last millisecond ends it.
        ASSERT_TRUE(pending_is(clock, {30s})) << c.name;
        clock.advance(30s - 1ms);
        EXPECT_TRUE(pending_is(clock, {1ms})) << c.name;
        clock.advance(1ms);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
        expect_fail(result.get(), FailKind::Retry, "no data received (stalled)", c.name);
    }
}

TEST_F(Attempt, CancellationEndsTheWaitAtOnce) {
    auto held = std::make_shared<zuv_test::Gate>();
    Reply waiting_for_head = media(body(10'000));
    waiting_for_head.hold = held;
    Reply waiting_for_body = media(body(10'000));
    waiting_for_body.stall_after = 5'000;
    struct Case {
        const char* name;
        Reply reply;
        bool body_started;
    };
    const Case cases[] = {
        {.name = "waiting for the answer", .reply = waiting_for_head, .body_started = false},
        {.name = "waiting for the body", .reply = waiting_for_body, .body_started = true},
    };
    // The clock stands still: only the stop can end these attempts.
    for (const Case& c : cases) {
        server.route("/v.mp4", c.reply);
        const std::size_t before = server.count("/v.mp4");
        // This stop and this Fetcher belong to the case, so cancelling here leaves the fixture's
        // token unfired for the check at the end.
        zuv_base::CancelToken stop;
        auto result = std::async(std::launch::async, [&] {
            auto made = http::Fetcher::create(timings, sender, stop);
            bool fresh = false;
            std::uint64_t best = 0;
            // A failed create becomes GiveUp, so the kind check below fails rather than the test
            // crashing.
            return made ? made->attempt(part, link("/v.mp4"), headers(), fresh, best, Phase::Main)
                        : std::unexpected(http::Fail::give_up(made.error().text()));
        });
        ASSERT_TRUE(server.wait_for_requests("/v.mp4", before + 1)) << c.name;
        if (c.body_started) {
            // The part exists once the first body bytes are written, so the attempt is now waiting
            // in the body.
            ASSERT_TRUE(zuv_test::wait_for([&] { return std::filesystem::exists(part); })) << c.name;
        }
        stop.cancel();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
        const auto ended = result.get();
        ASSERT_FALSE(ended) << c.name;
        EXPECT_EQ(ended.error().kind, FailKind::Stop) << c.name;
        // The Stop carries a Cancelled error, even though the clock never moved.
        EXPECT_TRUE(ended.error().error->is<Error::Cancelled>()) << c.name;
    }
    // Opening the gate releases the reply the server is still holding.
    held->open();

    // A token that has fired before: nothing is sent.
    const std::size_t before = server.count("/v.mp4");
    // With a token cancelled beforehand, the attempt fails as Stop without sending a request.
    token.cancel();
    auto result = attempt("/v.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Stop);
    EXPECT_EQ(server.count("/v.mp4"), before);
}

TEST_F(Attempt, FollowsRedirectsWithoutReferer) {
    const std::string content = body(5'000);
    server.route("/old", Reply::redirect(server.url("/v.mp4")));
    server.route("/v.mp4", media(content));
    ASSERT_TRUE(attempt("/old"));
    EXPECT_EQ(zuv_test::read_file(part), content);
    // No Referer is sent after a redirect.
    EXPECT_EQ(server.requests("/v.mp4").at(0).header("Referer"), std::nullopt);
    // The side file names the link, not where it led.
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), side_for("/old", std::nullopt, 5'000));

    // Eleven redirects, from /r0 through to /r11. Following all of them is refused as GiveUp, so
    // /r11 is never asked for.
    for (int i = 0; i < 11; ++i)
        server.route("/r" + std::to_string(i), Reply::redirect(server.url("/r" + std::to_string(i + 1))));
    server.route("/r11", media(content));
    auto too_many = attempt("/r0");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, FailKind::GiveUp) << too_many.error().text;
    EXPECT_EQ(server.count("/r11"), 0u);

    // A redirect to a non-HTTP scheme is GiveUp.
    server.route("/to-ftp", Reply::redirect("ftp://127.0.0.1/v.mp4"));
    auto to_ftp = attempt("/to-ftp");
    ASSERT_FALSE(to_ftp);
    EXPECT_EQ(to_ftp.error().kind, FailKind::GiveUp) << to_ftp.error().text;
}

TEST_F(Attempt, ReportsAreThrottled) {
    // Twenty pieces of 1000 bytes, 100 ms of the clock apart. Before each later piece the server waits
    // until the attempt has taken the one before, then moves the clock: the first piece is the head buffer
    // (taken once its report is out), each later one is taken when the stall deadline is 30 s ahead again.
    std::vector<Progress> sent;
    Reply paced;
    paced.headers = {{"Content-Type", "video/mp4"}};
    paced.source_size = 20'000;
    paced.piece_size = 1'000;
    paced.source = [&, bytes = body_source()](std::uint64_t offset, std::span<char> out) {
        // At the second piece, the first report is taken off the channel (waiting up to 10 s of
        // wall time). This ensures it was sent before more data flows.
        if (offset == 1'000) {
            if (auto first = channel->recv(nullptr, std::chrono::steady_clock::now() + 10s))
                sent.push_back(*first);
        } else if (offset > 1'000) {
            // Each later piece is served only once the stall deadline is again a full 30 s ahead.
            EXPECT_TRUE(pending_is(clock, {30s})) << offset;
        }
        // Every piece after the head buffer moves the clock 100 ms.
        if (offset > 0) clock.advance(100ms);
        bytes(offset, out);
    };
    server.route("/v.mp4", paced);
    ASSERT_TRUE(attempt("/v.mp4"));
    // The remaining reports are added after the one taken in the callback.
    for (const Progress& p : reports()) sent.push_back(p);
    // The first report after the head buffer, then one each time 250 ms have passed: 300 ms and 3000 bytes
    // later each time (the first interval counts the head buffer too), and the last at the end of the body.
    std::vector<Progress> expected = {{20'000, 1'000, 0, Phase::Main}, {20'000, 4'000, 13'333, Phase::Main}};
    for (std::uint64_t at = 7'000; at < 20'000; at += 3'000)
        expected.push_back({20'000, at, 10'000, Phase::Main});
    expected.push_back({20'000, 20'000, 0, Phase::Main});
    EXPECT_EQ(sent, expected);
}

TEST_F(Attempt, FullChannelDropsReports) {
    channel = std::make_shared<zuv_base::Channel<Progress>>(zuv_base::kProgressCapacity);
    sender = ProgressSender(channel);
    // The channel is filled to capacity with default reports before the attempt starts.
    for (std::size_t i = 0; i < zuv_base::kProgressCapacity; ++i) ASSERT_TRUE(sender.try_send(Progress{}));
    Reply big;
    big.source = body_source();
    big.source_size = 8 << 20;
    server.route("/v.mp4", big);
    ASSERT_TRUE(attempt("/v.mp4"));
    EXPECT_EQ(std::filesystem::file_size(part), 8u << 20);
    const auto sent = reports();
    // The attempt completes, and the channel holds only the fillers: every report of the 8 MiB
    // download was dropped without stopping it.
    EXPECT_EQ(sent, std::vector<Progress>(zuv_base::kProgressCapacity, Progress{}));
}

}  // namespace
}  // namespace zuv_fetch::testing
