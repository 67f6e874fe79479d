// The rule that a successful exit of ffmpeg can still be a failed write of its output.
#include "zuv/base/ffmpeg.hpp"

#include <gtest/gtest.h>

namespace {

// Each case pairs ffmpeg's stderr with the output's name. The true cases show a whole line that
// starts with "Error writing trailer of" or "Error closing file", then the exact name, then ':'. A
// final line needs no line end.
TEST(FfmpegExit, AFailedWriteOfTheOutputIsToldByItsOwnLine) {
    struct Case {
        const char* name;
        const char* err;
        const char* output;
        bool failed;
    };
    // Each false case differs from a true one in one thing: another part's name, a name with more
    // after it, text before "Error", an input's error, or no text at all.
    const Case cases[] = {
        {"trailer", "Error writing trailer of part_0.mp4: No space left on device\n", "part_0.mp4", true},
        {"close after other lines",
         "[mp4 @ 0x5] moov\nError closing file file:/d/a.mp4: Input/output error\n", "file:/d/a.mp4", true},
        {"no line end", "Error writing trailer of part_0.mp4: No space left on device", "part_0.mp4", true},
        {"another output", "Error writing trailer of part_1.mp4: No space left on device\n", "part_0.mp4",
         false},
        {"a longer name", "Error writing trailer of part_0.mp4.x: No space left on device\n", "part_0.mp4",
         false},
        {"inside a line", "[concat] Error writing trailer of part_0.mp4: x\n", "part_0.mp4", false},
        {"an input's error", "seg_0001.ts: Invalid data found when processing input\n", "part_0.mp4", false},
        {"nothing", "", "part_0.mp4", false},
    };
    // The case's name follows a failed expectation, so the report shows which case broke.
    for (const Case& c : cases)
        EXPECT_EQ(zuv_base::ffmpeg::output_write_failed(c.err, c.output), c.failed) << c.name;
}

}  // namespace
