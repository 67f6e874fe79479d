/*
 * Builds small media inputs by running the ffmpeg program whose path is fixed at build time, and
 * reads any file back through ffprobe. A Media object generates five one-second files in its own
 * temporary folder when it is constructed, and operator[] turns a file name into a path inside
 * that folder. The probe function runs ffprobe in compact key=value form and reduces its output to
 * the container's format names and one codec per stream type. Tests copy files out of Media into
 * their own sandbox, so the generated originals are never changed.
 */
#pragma once
// Small media for the ffmpeg tests, made with ffmpeg itself, and a look at a file through ffprobe.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mux.hpp"
#include "zuv/test/run_tool.hpp"
#include "zuv/test/support.hpp"

namespace zuv_fetch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build supplies both program paths as macros, so these tests always run the same binaries.
inline const fs::path kFfmpeg = ZUV_TEST_FFMPEG;
inline const fs::path kFfprobe = ZUV_TEST_FFPROBE;

using zuv_test::run_tool;

// What ffprobe sees: "format=<names>" and one "<type>=<codec>" per stream.
struct Probe {
    // The format names as ffprobe reports them, such as "mov,mp4,m4a,3gp,3g2,mj2" for an MP4 file.
    std::string format;
    // Maps a stream type to its codec name. Because probe keeps only the first stream of each
    // type, this holds at most one entry per type, and a test can compare it exactly with a
    // literal.
    std::multimap<std::string, std::string> streams;
};
inline Probe probe(const fs::path& file) {
    // "-of compact=nk=0" prints one line per section, made of the section name followed by
    // key=value pairs separated by '|'. For example: "stream|codec_name=h264|codec_type=video".
    const std::string out = run_tool({kFfprobe.native(), "-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name:format=format_name", "-of",
                                      "compact=nk=0", mux::file_arg(file)});
    Probe p;
    for (const std::string& line : zuv_test::lines_of(out)) {
        // Takes the text from after "key=" up to the next '|'. On the last field find returns
        // npos, so the substr count is very large and the value runs to the end of the line.
        // Example: in "format|format_name=flv", field("format_name") gives "flv". A missing key
        // gives an empty string.
        auto field = [&](std::string_view key) {
            const std::size_t at = line.find(std::string(key) + "=");
            if (at == std::string::npos) return std::string();
            const std::size_t from = at + key.size() + 1;
            return line.substr(from, line.find('|', from) - from);
        };
        // Any later stream of a type already seen is skipped, so a file with two audio tracks
        // would still show one audio codec.
        if (line.starts_with("stream|") && !p.streams.contains(field("codec_type")))
            p.streams.emplace(field("codec_type"), field("codec_name"));
        if (line.starts_with("format|")) p.format = field("format_name");
    }
    return p;
}

// Small media made once with ffmpeg itself: a second of video, of audio, and of both.
class Media {
  public:
    // lavfi produces a 160x120 test pattern at 10 frames per second and a 440 Hz tone, each one
    // second long. These feed the H.264/AAC MP4 inputs, the VP8/Opus WebM inputs, and a file with
    // both streams; -shortest ends that last file with its shorter stream.
    Media() {
        const std::string video = "testsrc=duration=1:size=160x120:rate=10";
        const std::string tone = "sine=frequency=440:duration=1";
        make({"-f", "lavfi", "-i", video, "-c:v", "libx264", "-pix_fmt", "yuv420p"}, "video.mp4");
        make({"-f", "lavfi", "-i", tone, "-c:a", "aac"}, "audio.m4a");
        make({"-f", "lavfi", "-i", video, "-c:v", "libvpx", "-b:v", "200k"}, "video.webm");
        make({"-f", "lavfi", "-i", tone, "-c:a", "libopus"}, "audio.webm");
        make({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest"},
             "both.mp4");
    }
    // Only joins the name onto the folder; a name that was never generated still gives a path, and
    // nothing checks it.
    fs::path operator[](std::string_view name) const { return dir_ / name; }

  private:
    void make(std::vector<std::string> args, const std::string& name) {
        // "-y" overwrites any existing output without asking, and "-nostdin" keeps ffmpeg from
        // reading the terminal. The output goes through mux::file_arg, the same "file:" form the
        // code under test uses, so a name starting with '-' or containing ':' is read as a file
        // name.
        std::vector<std::string> argv = {kFfmpeg.native(), "-nostdin", "-hide_banner",
                                         "-loglevel",      "error",    "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(mux::file_arg(dir_ / name));
        run_tool(argv);
    }
    // The generated files last exactly as long as this object.
    zuv_test::TempDir dir_{"zuv-media"};
};

}  // namespace zuv_fetch::testing
