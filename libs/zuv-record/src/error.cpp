/*
 * Turns a recorder Error into its message text and the folder of segments it kept, by visiting the
 * variant held in case_ with zuv_base::Overload. Only the Ffmpeg, Write and Mp4 cases carry a kept
 * folder, which their text appends as a note; every other case has none. write_error wraps an I/O
 * error code as a Write error with no folder.
 */
#include "zuv/base/overload.hpp"
#include "zuv/record/lib.hpp"

namespace zuv_record {
namespace {

// The note is added only when kept holds a path; otherwise the text comes back unchanged.
std::string with_kept(std::string text, const std::optional<std::filesystem::path>& kept) {
    if (kept) text += " (recorded segments kept in " + kept->string() + ")";
    return text;
}

}  // namespace

std::optional<std::filesystem::path> Error::kept() const {
    return std::visit(zuv_base::Overload{
                          [](const Ffmpeg& e) { return e.kept; },
                          [](const Write& e) { return e.kept; },
                          [](const Mp4& e) { return std::optional(e.kept); },
                          [](const auto&) -> std::optional<std::filesystem::path> { return std::nullopt; },
                      },
                      case_);
}

std::string Error::text() const {
    return std::visit(
        zuv_base::Overload{
            [](const NotLive&) -> std::string { return "the channel is not live"; },
            [](const Link& e) { return "cannot get the stream link: " + e.text; },
            [](const Stopped&) -> std::string { return "stopped before anything was recorded"; },
            [](const Record& e) { return "cannot record the stream: " + e.text; },
            [](const Ffmpeg& e) { return with_kept("cannot run ffmpeg: " + e.text, e.kept); },
            [](const Write& e) { return with_kept("cannot write the recording: " + e.text, e.kept); },
            [](const Mp4& e) { return with_kept("cannot create the MP4: " + e.text, e.kept); },
        },
        case_);
}

Error write_error(const std::error_code& error) {
    return Error::Write{error.message(), std::nullopt};
}

}  // namespace zuv_record
