// ffmpeg command lines of the recorder: the shared start, the capture arguments, the probe, the
// concatenation and the error-output tail.
#include "ffmpeg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "zuv/base/ascii.hpp"
#include "zuv/base/ffmpeg.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_record::ffmpeg {
namespace ascii = zuv_base::ascii;
namespace utf8 = zuv_base::utf8;
using zuv_base::Child;
using zuv_base::Stdio;

namespace {

// Passed as -protocol_whitelist by capture_args, so the input and every entry of an HLS playlist
// may only be opened through these protocols; "file" is not among them.
constexpr std::string_view kProtocols = "http,https,httpproxy,tls,tcp,crypto,data";
// The header prefixes of the framecrc listing that add_listing_line keeps; any other line starting
// with '#' is dropped and not counted as a packet.
constexpr std::array<std::string_view, 6> kKeptHeaders{"#media_type", "#codec_id",    "#extradata",
                                                       "#dimensions", "#sample_rate", "#channel_layout"};

// By code point: the C0 controls, DEL and the C1 controls 128 to 159.
bool is_control(char32_t c) {
    return c < 32 || c == 127 || (c >= 128 && c <= 159);
}

// Walks the text one code point at a time; with or_white_space, white space also counts, which
// refuses URLs but lets header values hold spaces.
bool has_control(std::string_view text, bool or_white_space) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next_code_point(text, pos);
        if (is_control(c) || (or_white_space && utf8::is_white_space(c))) return true;
    }
    return false;
}

// The characters allowed in an HTTP header name; a name with any other character refuses the
// stream.
bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// O_TRUNC replaces an existing file; the descriptor is released to a plain close so that close's
// result can be checked.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view data) {
    auto fd = ZUV_TRY(zuv_base::open_cloexec(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ZUV_TRY(zuv_base::write_all(fd.get(), data));
    // A delayed write error (a full disk on a network folder, say) shows only here.
    if (::close(fd.release()) != 0) return std::unexpected(zuv_base::last_error());
    return {};
}

// is_regular_file with an error_code never throws: a candidate it cannot examine just fails the
// test and the next one is tried.
std::optional<std::string> cert_override(std::span<const std::string_view> candidates) {
    if (std::getenv("SSL_CERT_FILE") != nullptr) return std::nullopt;
    for (std::string_view candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return std::string(candidate);
    }
    return std::nullopt;
}

zuv_base::SpawnOpts command(const std::filesystem::path& ffmpeg) {
    zuv_base::SpawnOpts opts;
    // -hide_banner keeps the version banner out of the error output that Tail keeps for messages.
    opts.argv = {ffmpeg.string(), "-hide_banner"};
    opts.in = Stdio::Null;
    opts.out = Stdio::Null;
    opts.err = Stdio::Pipe;
    opts.die_with_parent = true;
    opts.own_group = true;  // the kill reaches what it started from here too, whatever becomes of its keeper
    if (auto bundle = cert_override()) opts.env["SSL_CERT_FILE"] = std::move(*bundle);
    return opts;
}

std::expected<std::vector<std::string>, std::string> capture_args(const Stream& stream,
                                                                  const std::filesystem::path& segment,
                                                                  Duration rw_timeout) {
    std::string header_text;
    for (const auto& [name, value] : stream.headers) {
        // Skipped before any check, so a Range header with invalid characters never refuses the
        // stream.
        if (ascii::iequals(name, "range")) continue;
        // Values may not hold control characters, so no CR or LF can end a header line early and
        // start another one in header_text.
        if (name.empty() || !std::ranges::all_of(name, token_char) || has_control(value, false))
            return std::unexpected(std::string("stream header contains invalid characters"));
        // Each header becomes one CRLF-terminated line: {"Referer", "x"} adds "Referer: x\r\n".
        header_text += name + ": " + value + "\r\n";
    }
    if (!ascii::istarts_with(stream.url, "http://") && !ascii::istarts_with(stream.url, "https://"))
        return std::unexpected(std::string("stream URL is not http(s)"));
    if (has_control(stream.url, true))
        return std::unexpected(std::string("stream URL contains invalid characters"));

    // A negative time-out becomes zero; ffmpeg takes -rw_timeout in microseconds, so 30 s is
    // passed as "30000000".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::max(rw_timeout, Duration::zero()));
    std::vector<std::string> args{"-loglevel",
                                  "error",
                                  "-nostats",
                                  "-protocol_whitelist",
                                  std::string(kProtocols),
                                  "-rw_timeout",
                                  std::to_string(micros.count())};
    // -headers is passed only when a header survived; a Range header alone leaves it out.
    if (!header_text.empty()) {
        args.emplace_back("-headers");
        args.push_back(std::move(header_text));
    }
    // FLV is read as a non-seekable input that drops corrupt packets; anything else is read as HLS
    // with the extension checks relaxed so playlists and segments with any extension are accepted.
    if (stream.type == StreamKind::Flv) {
        args.insert(args.end(), {"-seekable", "0", "-fflags", "+discardcorrupt", "-f", "flv"});
    } else {
        args.insert(args.end(), {"-extension_picky", "0", "-allowed_extensions", "ALL",
                                 "-allowed_segment_extensions", "ALL", "-f", "hls"});
    }
    args.insert(args.end(), {"-i", stream.url});
    // Subtitles and data are dropped, the rest copied into MPEG-TS flushed packet by packet so the
    // segment grows as data arrives, which the capture's growth check relies on; -n refuses to
    // overwrite an existing segment.
    args.insert(args.end(), {"-sn", "-dn", "-c", "copy", "-f", "mpegts", "-flush_packets", "1", "-n"});
    args.push_back(segment.string());
    return args;
}

// Takes the text after the last space: "#media_type 0: video" gives "video"; a line with no space
// is taken whole.
std::vector<std::string> Media::types() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (!line.starts_with("#media_type")) continue;
        const auto space = line.rfind(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

// A line that is not valid UTF-8 returns false before media is touched.
bool add_listing_line(Media& media, std::string_view line) {
    if (!utf8::valid(line)) return false;
    if (!line.starts_with('#')) {
        ++media.packets;
    } else if (std::ranges::any_of(kKeptHeaders, [&](std::string_view p) { return line.starts_with(p); })) {
        media.lines.emplace_back(line);
    }
    return true;
}

std::expected<Media, std::error_code> inspect(const std::filesystem::path& ffmpeg,
                                              const std::filesystem::path& file, const Bound& bound) {
    // The framecrc listing goes to standard output ("-"); -progress pipe:2 puts the progress
    // report on the error output every kStatsPeriod, and "-loglevel quiet" keeps any other message
    // off it.
    auto opts = command(ffmpeg);
    opts.argv.insert(opts.argv.end(), {"-loglevel", "quiet", "-nostdin", "-progress", "pipe:2",
                                       "-stats_period", std::string(kStatsPeriod), "-i", file.string(),
                                       "-map", "0", "-c", "copy", "-f", "framecrc", "-"});
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;  // only the progress report: the sign of life
    auto child = ZUV_TRY(Child::spawn(opts));

    Media media;
    std::string pending;  // the line read so far
    bool readable = true;
    auto take_line = [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // After the first unreadable line the rest are ignored, but reading still goes on to the
        // end of the output.
        if (readable) readable = add_listing_line(media, line);
    };
    ZUV_TRY(read_bounded(
        child,
        [&](std::span<const char> chunk) {
            // Lines are cut at '\n' across chunk boundaries: chunks "ab\ncd" then "\n" give "ab",
            // keep "cd", then give "cd"; the consumed prefix is erased after each chunk.
            pending.append(chunk.data(), chunk.size());
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                take_line(std::string_view(pending).substr(start, end - start));
            pending.erase(0, start);
        },
        nullptr, bound));
    // A read error on standard output is checked before the last line is taken.
    if (auto error = child.out_error()) return std::unexpected(error);
    // A last line without a line end still counts.
    if (!pending.empty()) take_line(pending);
    if (!readable) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    // The exit is awaited only once both outputs have been read.
    media.status = ZUV_TRY(await_exit(child, bound));
    return media;
}

// Keeps only the last kTailBytes; feeding 4000 bytes then 200 gives 4200, so the first 104 are
// erased and cut_ is set for good.
void Tail::feed(std::span<const char> chunk) {
    kept_.append(chunk.data(), chunk.size());
    if (kept_.size() > kTailBytes) {
        kept_.erase(0, kept_.size() - kTailBytes);
        cut_ = true;
    }
}

std::string Tail::text() const {
    const std::string decoded = utf8::lossy(kept_);
    auto words = utf8::split_white_space(decoded);
    std::string out;
    // When the front was cut, the first word is skipped because it may be a fragment.
    for (std::size_t i = cut_ ? 1 : 0; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        // Every word holding "://" is replaced, so no stream link reaches a message.
        out += words[i].find("://") != std::string_view::npos ? std::string_view("<url>") : words[i];
    }
    return out;
}

// When cut, everything up to and including the first newline is dropped; with no newline at all,
// nothing kept counts.
bool Tail::reports_failed_write(std::string_view output) const {
    std::string_view kept = kept_;
    if (cut_) {
        const auto line_end = kept.find('\n');
        kept = line_end == std::string_view::npos ? std::string_view() : kept.substr(line_end + 1);
    }
    return zuv_base::ffmpeg::output_write_failed(kept, output);
}

std::vector<std::string> merge_args(const std::filesystem::path& list, const std::string& part_name,
                                    bool hevc) {
    // -y overwrites an intermediate left by an earlier run, +faststart moves the MP4 index to the
    // front, and make_zero shifts timestamps to start at zero.
    std::vector<std::string> args{"-loglevel",
                                  "error",
                                  "-nostdin",
                                  "-y",
                                  "-progress",
                                  "pipe:1",
                                  "-stats_period",
                                  std::string(kStatsPeriod),
                                  "-f",
                                  "concat",
                                  "-i",
                                  list.string(),
                                  "-map",
                                  "0",
                                  "-c",
                                  "copy",
                                  "-movflags",
                                  "+faststart",
                                  "-avoid_negative_ts",
                                  "make_zero"};
    if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
    args.insert(args.end(), {"-f", "mp4", part_name});
    return args;
}

std::expected<std::filesystem::path, JoinError> merge(const std::filesystem::path& ffmpeg,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<std::string>& segments,
                                                      const std::string& part_name, bool hevc,
                                                      const Bound& bound) {
    std::string listing;
    // Each segment becomes a line like "file 'seg.ts'"; ffmpeg's concat demuxer resolves these
    // relative names against the list file's folder, which is dir.
    for (const auto& name : segments) listing += "file '" + name + "'\n";
    const auto list = dir / (part_name + ".txt");
    auto remove_list = [&] {
        std::error_code ignored;
        std::filesystem::remove(list, ignored);
    };
    // A failed write may leave a partial list, so it is removed before returning.
    if (auto written = write_file(list, listing); !written) {
        remove_list();
        return std::unexpected(JoinError{written.error().message()});
    }

    auto opts = command(ffmpeg);
    const auto args = merge_args(list, part_name, hevc);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // The working folder is dir, so the relative part_name is created there.
    opts.cwd = dir.string();
    opts.out = Stdio::Pipe;  // the progress report: the sign of life
    auto child = Child::spawn(opts);
    if (!child) return std::unexpected(JoinError{"cannot run ffmpeg: " + child.error().message()});
    Tail tail;
    // The lambda lets ZUV_TRY return its error into status instead of out of merge, so the list
    // cleanup below always runs.
    auto status = [&]() -> std::expected<zuv_base::ExitStatus, std::error_code> {
        ZUV_TRY(read_bounded(
            *child, nullptr, [&](std::span<const char> chunk) { tail.feed(chunk); }, bound));
        return await_exit(*child, bound);
    }();
    // A halted run was killed: its list file goes; a failed wait leaves it.
    if (!status) {
        // Only a halt, whose ffmpeg was killed, removes the list; a failed wait leaves it.
        const auto halt = halt_of(status.error());
        if (halt) remove_list();
        return std::unexpected(JoinError{error_text(status.error(), bound), halt});
    }
    remove_list();
    // A successful exit still fails the join when the error output reports a failed write of
    // part_name.
    if (!status->success() || tail.reports_failed_write(part_name))
        return std::unexpected(JoinError{"ffmpeg failed (" + status->describe() + "): " + tail.text()});
    return dir / part_name;
}

}  // namespace zuv_record::ffmpeg
