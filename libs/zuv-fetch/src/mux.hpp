#pragma once
// ffmpeg on finished partial files: joining a video part and an audio part by copying their streams, and
// extracting the audio of a media part as MP3, M4A or Opus. ffmpeg writes an intermediate file next to
// the part ("<part>.muxing.<format>"), which is checked and then published under the first free name of
// the output.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/fetch/lib.hpp"

namespace zuv_fetch::mux {

// Joins the first video stream of `video` and the first audio stream of `audio` into the container that
// the output's extension names (MP4 when it names none we know).
[[nodiscard]] std::expected<std::filesystem::path, Error> mux(const std::filesystem::path& ffmpeg,
                                                              const std::filesystem::path& video,
                                                              const std::filesystem::path& audio,
                                                              const std::filesystem::path& out,
                                                              const zuv_base::CancelToken& token,
                                                              const Timings& timings = {});

// Converts the first audio stream of `media` into the format of the output's extension: mp3, m4a or opus.
[[nodiscard]] std::expected<std::filesystem::path, Error> extract_audio(const std::filesystem::path& ffmpeg,
                                                                        const std::filesystem::path& media,
                                                                        const std::filesystem::path& out,
                                                                        const zuv_base::CancelToken& token,
                                                                        const Timings& timings = {});

// Removes a leftover intermediate, converts, checks and publishes the intermediate to `out`.
[[nodiscard]] std::expected<std::filesystem::path, Error> run(
    const std::filesystem::path& ffmpeg, const std::vector<std::filesystem::path>& inputs,
    const std::vector<std::string>& args, const std::filesystem::path& intermediate,
    const std::filesystem::path& out, const zuv_base::CancelToken& token, const Timings& timings = {});

// Runs ffmpeg on the inputs into the intermediate and checks that it wrote a non-empty file (synced). A
// successful exit whose error output tells of a failed write of the intermediate (ffmpeg 5.1 exits 0 on a
// full disk) is a failure like any other exit. A token that fires stops ffmpeg unless ffmpeg has ended
// by the time the stop is seen; an ffmpeg that shows no sign of life for the timings' stall limit is
// killed, and the run fails with "ffmpeg made no progress for …".
[[nodiscard]] std::expected<void, Error> convert(const std::filesystem::path& ffmpeg,
                                                 const std::vector<std::filesystem::path>& inputs,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& intermediate,
                                                 const zuv_base::CancelToken& token,
                                                 const Timings& timings = {});

// The command line of `convert`, program first.
[[nodiscard]] std::vector<std::string> command(const std::filesystem::path& ffmpeg,
                                               const std::vector<std::filesystem::path>& inputs,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& intermediate);

// "file:" and the path's bytes, so that ffmpeg takes any name as a local file.
[[nodiscard]] std::string file_arg(const std::filesystem::path& path);

// The intermediate ffmpeg writes for `part` in `format`, which is also its extension.
[[nodiscard]] std::filesystem::path intermediate_of(const std::filesystem::path& part,
                                                    std::string_view format);
// Every format an intermediate can have: the join containers, then the audio formats.
[[nodiscard]] std::vector<std::string_view> intermediate_formats();

// What a join into `out` needs: the container (also the intermediate's extension) and its extra options.
struct JoinPlan {
    std::string container;
    std::vector<std::string> args;
};
[[nodiscard]] JoinPlan join_plan(const std::filesystem::path& out);

// The extraction arguments for the output's extension, or `InvalidRequest` "no audio format "…"".
struct AudioPlan {
    std::string extension;
    std::vector<std::string> args;
};
[[nodiscard]] std::expected<AudioPlan, Error> audio_plan(const std::filesystem::path& out);

// The last three lines of ffmpeg's error output joined with " | ".
[[nodiscard]] std::string error_tail(std::string_view err_output);

}  // namespace zuv_fetch::mux
