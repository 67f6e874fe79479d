#pragma once
// The recorder's knowledge of ffmpeg's command line: the start every ffmpeg child of the recorder shares,
// the validated capture of one live stream into one MPEG-TS segment, the probe that describes a recorded
// file by its frame listing, the concatenation of segments into one MP4 file, and the reader that keeps
// the cleaned end of ffmpeg's error output for messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "zuv/base/ffmpeg.hpp"
#include "zuv/base/process.hpp"
#include "zuv/record/lib.hpp"

namespace zuv_record::ffmpeg {

// The certificate bundles handed to ffmpeg as SSL_CERT_FILE, in order of preference, when this program
// has no SSL_CERT_FILE of its own.
inline constexpr std::array<std::string_view, 3> kCertBundles{
    "/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

// The SSL_CERT_FILE to set in the child: none when this program's environment has the variable (an empty
// value counts), else the first candidate that is a regular file, else none.
[[nodiscard]] std::optional<std::string> cert_override(
    std::span<const std::string_view> candidates = kCertBundles);

// The start of every ffmpeg run of the recorder: the program with "-hide_banner", standard input and
// output on the null device, error output on a pipe, SSL_CERT_FILE as `cert_override` gives it, and the
// child bound to die with the program (a crash or kill -9 of the program never leaves ffmpeg recording),
// in a process group of its own. Callers append their arguments and may change the streams.
[[nodiscard]] zuv_base::SpawnOpts command(const std::filesystem::path& ffmpeg);

// The arguments (after the base command's) that record `stream` into the MPEG-TS file `segment`, with
// ffmpeg's read/write time-out; or why the stream is refused: "stream header contains invalid
// characters", "stream URL is not http(s)", "stream URL contains invalid characters". A "Range" header
// (any letter case) is left out unexamined.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> capture_args(
    const Stream& stream, const std::filesystem::path& segment, Duration rw_timeout);

// What the probe learned about one file.
struct Media {
    std::vector<std::string> lines;  // the kept header lines of the frame listing, in order
    std::uint64_t packets = 0;       // every line that is not a header line
    zuv_base::ExitStatus status;     // ffmpeg's exit; a failed one is not an error of the probe

    // The media-type word of every "#media_type" line, in stream order ("video", "audio").
    [[nodiscard]] std::vector<std::string> types() const;
};

// Adds one line of the frame listing (without its line end) to `media`; false when the line is not
// UTF-8, which makes the listing unreadable.
[[nodiscard]] bool add_listing_line(Media& media, std::string_view line);

// The bound on one ffmpeg run: zuv-base's, shared with the fetcher's joins.
using zuv_base::ffmpeg::await_exit;
using zuv_base::ffmpeg::Bound;
using zuv_base::ffmpeg::error_text;
using zuv_base::ffmpeg::Halt;
using zuv_base::ffmpeg::halt_of;
using zuv_base::ffmpeg::kStatsPeriod;
using zuv_base::ffmpeg::read_bounded;

// Probes `file` with ffmpeg's frame listing of all its streams, copied without decoding, its progress
// report on the error output as the sign of life. Fails only when ffmpeg cannot be started, its output
// cannot be read (a read error, or lines that are not UTF-8), it was halted within `bound`, or waiting for
// it fails; an exit that does not follow the end of its output within kReapLimit on the clock counts as a
// failed wait (ETIMEDOUT, the process left to a reaper thread).
[[nodiscard]] std::expected<Media, std::error_code> inspect(const std::filesystem::path& ffmpeg,
                                                            const std::filesystem::path& file,
                                                            const Bound& bound = {});

// Creates or replaces the file with `data` (not synced).
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view data);

// The bytes of error output kept for a message.
inline constexpr std::size_t kTailBytes = 4096;

// The end of a child's error output, fed chunk by chunk: its last 4096 bytes, decoded as UTF-8 with
// replacement, as words joined by single spaces; the first word is dropped when the beginning was cut
// (it may be a piece of a word), and every word that holds "://" reads "<url>".
class Tail {
  public:
    void feed(std::span<const char> chunk);
    [[nodiscard]] std::string text() const;
    // Whether the kept output reports a failed write of `output` (as it was given to ffmpeg), which
    // fails a run that exited with success; a line cut at the front of what is kept does not count.
    [[nodiscard]] bool reports_failed_write(std::string_view output) const;

  private:
    std::string kept_;
    bool cut_ = false;
};

// The arguments of one concatenation, after the base command's: the list file's full path in, the
// intermediate's name (relative to the working folder) out, the progress report on standard output; HEVC
// video gets the "hvc1" tag.
[[nodiscard]] std::vector<std::string> merge_args(const std::filesystem::path& list,
                                                  const std::string& part_name, bool hevc);

// A failed join: its text, and the halt when ffmpeg was ended for making no progress or by the stop
// (which ends the whole merge).
struct JoinError {
    std::string text;
    std::optional<Halt> halt{};
};

// Joins the segments of `dir` (names, in order) without re-encoding into the MP4 file `part_name` there,
// through a list file named after it with ".txt" added. Gives the intermediate's path, or the failure:
// the list file's I/O error, "cannot run ffmpeg: …", a halt within `bound`, the wait's I/O error, "ffmpeg
// failed (<status>): <tail>" (also after a successful exit whose error output reports a failed write of
// the intermediate, as on a full disk). The list file is removed once ffmpeg has been waited for or
// halted. The wait is bounded as the probe's is.
[[nodiscard]] std::expected<std::filesystem::path, JoinError> merge(const std::filesystem::path& ffmpeg,
                                                                    const std::filesystem::path& dir,
                                                                    const std::vector<std::string>& segments,
                                                                    const std::string& part_name, bool hevc,
                                                                    const Bound& bound = {});

}  // namespace zuv_record::ffmpeg
