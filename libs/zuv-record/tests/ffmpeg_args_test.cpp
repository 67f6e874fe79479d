// ffmpeg's command lines, the certificate bundle rule, the frame listing's lines and the error tail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ffmpeg.hpp"
#include "zuv/test/env.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace ffmpeg = zuv_record::ffmpeg;
using zuv_record::Stream;
using zuv_record::StreamKind;
using Args = std::vector<std::string>;

namespace {

// Builds a Stream from designated initializers; the kind defaults to Flv and the headers to none,
// so most cases below only name a URL.
Stream stream(std::string url, StreamKind kind = StreamKind::Flv,
              std::map<std::string, std::string> headers = {}) {
    return Stream{.url = std::move(url), .type = kind, .headers = std::move(headers)};
}

// Joins the pieces end to end in the order given, so an expected command line can be written as
// the common head, the kind's options, the input and the tail; an empty list gives an empty
// vector.
Args cat(std::initializer_list<Args> pieces) {
    Args out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Options every capture starts with. Index 6 holds the read/write time-out in microseconds, which
// is why tests overwrite head[6] or read at(6): 30s gives "30000000".
const Args kHead{
    "-loglevel",   "error",   "-nostats", "-protocol_whitelist", "http,https,httpproxy,tls,tcp,crypto,data",
    "-rw_timeout", "30000000"};
// Demuxer options that come just before "-i" for an Flv stream.
const Args kFlv{"-seekable", "0", "-fflags", "+discardcorrupt", "-f", "flv"};
// Output options that follow the input; they end with the segment path that capture_args was
// given.
const Args kTailArgs{"-sn", "-dn",           "-c", "copy", "-f", "mpegts", "-flush_packets", "1",
                     "-n",  "/w/seg_0001.ts"};

}  // namespace

// Checks the whole argv for both kinds: Hls gets its own demuxer options in place of kFlv, and its
// URL keeps its upper case.
TEST(CaptureArgs, FlvAndHlsCommandLines) {
    const auto flv = ffmpeg::capture_args(stream("http://h/live.flv"), "/w/seg_0001.ts", 30s);
    ASSERT_TRUE(flv.has_value()) << flv.error();
    EXPECT_EQ(*flv, cat({kHead, kFlv, {"-i", "http://h/live.flv"}, kTailArgs}));

    const auto hls =
        ffmpeg::capture_args(stream("HTTPS://H/a.m3u8", StreamKind::Hls), "/w/seg_0001.ts", 2500ms);
    ASSERT_TRUE(hls.has_value()) << hls.error();
    Args head = kHead;
    // 2500ms is 2'500'000 microseconds, so only the time-out value differs from kHead.
    head[6] = "2500000";
    EXPECT_EQ(*hls, cat({head,
                         {"-extension_picky", "0", "-allowed_extensions", "ALL",
                          "-allowed_segment_extensions", "ALL", "-f", "hls"},
                         {"-i", "HTTPS://H/a.m3u8"},  // the address exactly as given
                         kTailArgs}));

    // Microseconds with the remainder dropped.
    const auto odd = ffmpeg::capture_args(stream("http://h/"), "/w/seg_0001.ts", 1s + 1999ns);
    // 1s + 1999ns is 1'000'001'999 ns; dividing by 1000 and dropping the remainder gives 1'000'001
    // µs.
    EXPECT_EQ(odd->at(6), "1000001");
}

// All headers go in one "-headers" value, each written as "name: value\r\n" and placed before the
// Flv options. They come in std::map byte order, so "A-b" sorts before "referer" because upper
// case sorts first. A Range header, in any letter case, is left out.
TEST(CaptureArgs, HeadersSentInNameOrderWithoutRange) {
    const auto args =
        ffmpeg::capture_args(stream("http://h/x.flv", StreamKind::Flv,
                                    {{"Range", "bytes=\t0-"}, {"referer", "http://p/"}, {"A-b", "v é"}}),
                             "/w/seg_0001.ts", 30s);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(*args, cat({kHead,
                          {"-headers", "A-b: v é\r\nreferer: http://p/\r\n"},
                          kFlv,
                          {"-i", "http://h/x.flv"},
                          kTailArgs}));

    // With no headers, or with only a Range header, there is nothing to send, so no "-headers"
    // option appears at all.
    for (const auto& headers : {std::map<std::string, std::string>{}, {{"RANGE", "x"}}}) {
        const auto plain =
            ffmpeg::capture_args(stream("http://h/x.flv", StreamKind::Flv, headers), "/w/s.ts", 30s);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(std::ranges::count(*plain, "-headers"), 0);
    }
}

// Each case must be refused with exactly the given message. The header checks run before the URL
// checks, so the ftp case with a bad header name reports the header error. Header cases cover a
// tab, a space and '(' in a name, an empty name, CR/LF, DEL and a non-ASCII control sequence. URL
// cases cover other schemes, a scheme without "//", an empty URL, spaces, some multi-byte
// sequences, a newline and a control byte.
TEST(CaptureArgs, RefusalsInOrder) {
    struct Case {
        Stream stream;
        const char* error;
    };
    const char* bad_header = "stream header contains invalid characters";
    const char* not_http = "stream URL is not http(s)";
    const char* bad_url = "stream URL contains invalid characters";
    const Case cases[] = {
        {stream("http://h/", StreamKind::Flv, {{"x", "a\tb"}}), bad_header},
        {stream("ftp://h/", StreamKind::Flv, {{"x y", "v"}}), bad_header},  // headers are checked first
        {stream("http://h/", StreamKind::Flv, {{"", "v"}}), bad_header},
        {stream("http://h/", StreamKind::Flv, {{"x", "a\r\nInjected: 1"}}), bad_header},
        {stream("http://h/", StreamKind::Flv, {{"x", "a\x7f"}}), bad_header},
        {stream("http://h/", StreamKind::Flv, {{"x", "a\xc2\x9b"}}), bad_header},
        {stream("http://h/", StreamKind::Flv, {{"x(", "v"}}), bad_header},
        {stream("ftp://h/x"), not_http},
        {stream("file:///etc/passwd"), not_http},
        {stream("http:/h"), not_http},
        {stream(""), not_http},
        {stream("http://h/a b"), bad_url},
        {stream("http://h/a\xc2\xa0"
                "b"),
         bad_url},
        {stream("http://h/a\xe2\x80\xa8"), bad_url},
        {stream("http://h/a\xe3\x80\x80"), bad_url},
        {stream("http://h/a\n"), bad_url},
        {stream("https://h/a\x01"), bad_url},
    };
    // The URL is streamed with each failure so the failing case can be told apart.
    for (const auto& c : cases) {
        const auto got = ffmpeg::capture_args(c.stream, "/w/s.ts", 30s);
        ASSERT_FALSE(got.has_value()) << c.stream.url;
        EXPECT_EQ(got.error(), c.error) << c.stream.url;
    }
    // Anything else outside ASCII is allowed in a header value.
    EXPECT_TRUE(
        ffmpeg::capture_args(stream("http://h/", StreamKind::Flv, {{"x", "\xe6\x97\xa5 \xf0\x9f\x98\x80"}}),
                             "/w/s.ts", 30s)
            .has_value());
}

// cert_override walks the candidates in order and takes the first one that is an existing regular
// file. Here "missing.pem" does not exist and "folder.pem" is a directory, so "second.pem" wins.
// It does this only while SSL_CERT_FILE is unset; a set value, even an empty one, turns the
// override off.
TEST(BaseCommand, StreamsAndCertificateBundle) {
    zuv_test::TempDir dir("zuv-record-certs");
    zuv_test::write_file(dir / "second.pem", "x");
    std::filesystem::create_directory(dir / "folder.pem");
    const std::string first = (dir / "missing.pem").string();
    const std::string folder = (dir / "folder.pem").string();
    const std::string second = (dir / "second.pem").string();
    // Order matters: the file that qualifies comes last, so both earlier kinds of miss are
    // exercised.
    const std::string_view candidates[] = {first, folder, second};
    {
        // ScopedEnv with nullopt unsets the variable for this block and puts it back afterwards.
        const zuv_test::ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
        EXPECT_EQ(ffmpeg::cert_override(candidates), second);
        // The first two candidates alone hold no regular file, so there is no override.
        EXPECT_EQ(ffmpeg::cert_override(std::span(candidates).first(2)), std::nullopt);
    }
    {
        // Unset here: the child gets the first bundle of the system that exists, if any.
        const zuv_test::ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
        // With no arguments the system's own candidates are searched; which of them exist depends
        // on the machine, so the test only checks that command() agrees with cert_override().
        const auto opts = ffmpeg::command("/opt/ff");
        const auto bundle = ffmpeg::cert_override();
        EXPECT_EQ(opts.env.contains("SSL_CERT_FILE"), bundle.has_value());
        if (bundle) {
            EXPECT_EQ(opts.env.at("SSL_CERT_FILE"), bundle);
        }
    }
    {
        // An empty value counts as set, so no override is made and the child sees the same empty
        // value.
        const zuv_test::ScopedEnv empty("SSL_CERT_FILE", "");
        EXPECT_EQ(ffmpeg::cert_override(candidates), std::nullopt);
        const auto opts = ffmpeg::command("/opt/ff");
        // The base command is just the binary and "-hide_banner".
        EXPECT_EQ(opts.argv, (Args{"/opt/ff", "-hide_banner"}));
        EXPECT_FALSE(opts.env.contains("SSL_CERT_FILE"));  // the child inherits the empty value
        // Stdin and stdout go to null and only stderr is piped back; the child is set to die with
        // its parent.
        EXPECT_EQ(opts.in, zuv_base::Stdio::Null);
        EXPECT_EQ(opts.out, zuv_base::Stdio::Null);
        EXPECT_EQ(opts.err, zuv_base::Stdio::Pipe);
        EXPECT_TRUE(opts.die_with_parent);
    }
}

// add_listing_line keeps only certain '#' header lines: extradata, media_type, codec_id,
// dimensions, sample_rate and channel_layout_name. It drops others such as software, tb and sar.
// Every line without '#', including an empty one, counts as one packet. It returns false for a
// line holding a byte that is not valid UTF-8.
TEST(FrameListing, KeepsHeaderLinesAndCountsPackets) {
    ffmpeg::Media media;
    for (std::string_view line :
         {"#extradata 0:       37, 0x9a40079c", "#software: Lavf59.27.100", "#tb 0: 1/90000",
          "#media_type 0: video", "#codec_id 0: h264", "#dimensions 0: 160x120", "#sar 0: 1/1",
          "#media_type 1: audio", "#codec_id 1: aac", "#sample_rate 1: 44100", "#channel_layout_name 1: mono",
          "1,          0,          0,     2089,      265", "",
          "0,       2090,       2090,     9000,     5411", "#media_type 2: ", "#media_type"})
        ASSERT_TRUE(ffmpeg::add_listing_line(media, line)) << line;
    EXPECT_EQ(media.lines, (Args{"#extradata 0:       37, 0x9a40079c", "#media_type 0: video",
                                 "#codec_id 0: h264", "#dimensions 0: 160x120", "#media_type 1: audio",
                                 "#codec_id 1: aac", "#sample_rate 1: 44100", "#channel_layout_name 1: mono",
                                 "#media_type 2: ", "#media_type"}));
    EXPECT_EQ(media.packets, 3U);  // the empty line counts
    // types() takes the text after "#media_type N: ". It gives an empty string when nothing
    // follows, and the whole line when there is no ": " at all.
    EXPECT_EQ(media.types(), (Args{"video", "audio", "", "#media_type"}));
    EXPECT_FALSE(ffmpeg::add_listing_line(media, "0, \xff"));
}

// Tail gathers stderr chunks. text() collapses runs of whitespace and line breaks to one space,
// trims both ends, replaces a URL together with its trailing colon by "<url>", and turns each
// invalid byte into the UTF-8 replacement character.
TEST(ErrorTail, KeepsTheCleanedEnd) {
    auto tail_of = [](const std::vector<std::string>& chunks) {
        ffmpeg::Tail tail;
        for (const auto& c : chunks) tail.feed(c);
        return tail.text();
    };
    EXPECT_EQ(tail_of({}), "");
    // A CRLF, a lone newline and double spaces all fold away: "  Connection  refused\r\n" + "\n"
    // becomes "Connection refused".
    EXPECT_EQ(tail_of({"  Connection  refused\r\n", "\n"}), "Connection refused");
    EXPECT_EQ(
        tail_of({"[http @ 0x1] HTTP error 404 Not Found\nhttp://h/live.flv?t=1: Server returned 404\n"}),
        "[http @ 0x1] HTTP error 404 Not Found <url> Server returned 404");
    EXPECT_EQ(tail_of({"bad \xff\xfe bytes"}), "bad \xef\xbf\xbd\xef\xbf\xbd bytes");

    // Only the last 4096 bytes count, and the first word of them (a piece) goes.
    const std::string words = "abcdefgh ";  // 9 bytes a word
    // 1112 words of 9 bytes give 10'008 bytes, plus "END" makes 10'011. The last 4096 bytes start
    // at offset 5915, which is 2 bytes into a word, so the partial "cdefgh" is dropped and the
    // text starts with a whole "abcdefgh".
    std::string flood;
    while (flood.size() < 10'000) flood += words;
    flood += "END";
    // The split at byte 1000 shows the window holds across separate feed calls.
    const std::string text = tail_of({flood.substr(0, 1000), flood.substr(1000)});
    EXPECT_TRUE(text.ends_with("abcdefgh END"));
    EXPECT_LE(text.size(), ffmpeg::kTailBytes);
    EXPECT_TRUE(text.starts_with("abcdefgh")) << text.substr(0, 20);
    // Exactly 4096 bytes are not cut; 4097 are.
    EXPECT_EQ(tail_of({std::string(4095, 'x') + " y"}), "y");
    EXPECT_EQ(tail_of({std::string(4094, 'x') + " y"}), std::string(4094, 'x') + " y");
}

// merge_args reads the concat list and writes a faststart mp4 with every stream copied; progress
// goes to stdout every half second.
TEST(MergeArgs, ConcatCommandLine) {
    const Args plain{"-loglevel",
                     "error",
                     "-nostdin",
                     "-y",
                     "-progress",
                     "pipe:1",
                     "-stats_period",
                     "0.5",
                     "-f",
                     "concat",
                     "-i",
                     "/w/part_0.mp4.txt",
                     "-map",
                     "0",
                     "-c",
                     "copy",
                     "-movflags",
                     "+faststart",
                     "-avoid_negative_ts",
                     "make_zero",
                     "-f",
                     "mp4",
                     "part_0.mp4"};
    EXPECT_EQ(ffmpeg::merge_args("/w/part_0.mp4.txt", "part_0.mp4", false), plain);
    Args hevc = plain;
    // end() - 3 points at the final "-f", so "-tag:v hvc1" goes just before "-f mp4 part_0.mp4"
    // when the HEVC flag is set.
    hevc.insert(hevc.end() - 3, {"-tag:v", "hvc1"});
    EXPECT_EQ(ffmpeg::merge_args("/w/part_0.mp4.txt", "part_0.mp4", true), hevc);
}
