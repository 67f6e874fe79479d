#pragma once
// What ffmpeg's exit status does not tell: the rule every caller of ffmpeg applies to a run that exited
// with success.

#include <string_view>

namespace zuv_base::ffmpeg {

// Whether ffmpeg's error output reports a failed write of the output named `output` (exactly as it was
// given on the command line: "file:/x/a.mp4", "part_0.mp4"). ffmpeg 5.1 exits with success when writing
// the end of its output fails (a full disk, say) and tells only in a line that begins "Error writing
// trailer of <output>: " or "Error closing file <output>: ". Such a run has failed whatever its exit
// status.
[[nodiscard]] bool output_write_failed(std::string_view err_output, std::string_view output);

}  // namespace zuv_base::ffmpeg
