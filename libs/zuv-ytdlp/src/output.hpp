#pragma once
// Reading yt-dlp's output streams: marker lines become progress reports and the announced file, every
// other line goes to a bounded tail kept for failure messages.
//
// Markers: "ZUVP <codec> <json>" (download progress; also after a fragment index such as "1: "),
// "ZUVX <name>" (a post-processing step), "ZUVF <json string>" (the final path). yt-dlp prints "ZUVX" lines
// without a line break, so the next output is glued to them; such a line is split before every later
// "ZUVX ", "ERROR: " or "WARNING: " and each piece is read as a line of its own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zuv/base/channel.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::run {

inline constexpr std::size_t kTailBytes = 4096;
inline constexpr std::size_t kMaxLineBytes = 65536;

// What one stream gave when it ended.
struct Output {
    std::string tail;                            // the last 4096 bytes of non-marker lines, line ends kept
    std::optional<std::filesystem::path> saved;  // the last readable "ZUVF" path

    // The tail as text: invalid UTF-8 replaced by U+FFFD, white space trimmed at both ends.
    [[nodiscard]] std::string log() const;
};

// The text after "ZUVP ": the codec word, a space and a JSON object (or array) of downloaded_bytes,
// total_bytes, total_bytes_estimate and speed. Nothing when it does not read.
[[nodiscard]] std::optional<Progress> parse_progress(std::string_view text);

// Reads one stream as it arrives. Reports are offered to the channel without waiting: when it is full
// or closed they are dropped and reading goes on.
class LineReader {
  public:
    explicit LineReader(zuv_base::Sender<Progress> progress) : progress_(std::move(progress)) {}

    // The next bytes of the stream. Lines longer than 65536 bytes are read in pieces of that size.
    void feed(std::span<const char> bytes);
    // The end of the stream: a last line without line feed is read too.
    [[nodiscard]] Output finish();

  private:
    void handle_line(std::string_view raw);
    void handle_piece(std::string_view raw, bool last);
    void add_to_tail(std::string_view raw);

    zuv_base::Sender<Progress> progress_;
    std::string line_;
    Output output_;
};

}  // namespace zuv_ytdlp::run
