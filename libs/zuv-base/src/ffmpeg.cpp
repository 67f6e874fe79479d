#include "zuv/base/ffmpeg.hpp"

#include <array>
#include <string>

namespace zuv_base::ffmpeg {

bool output_write_failed(std::string_view err_output, std::string_view output) {
    static constexpr std::array<std::string_view, 2> kWriteFailures = {"Error writing trailer of ",
                                                                       "Error closing file "};
    for (const std::string_view failure : kWriteFailures) {
        const std::string line = std::string(failure) + std::string(output) + ": ";
        for (std::size_t at = err_output.find(line); at != std::string_view::npos;
             at = err_output.find(line, at + 1)) {
            if (at == 0 || err_output[at - 1] == '\n') return true;
        }
    }
    return false;
}

}  // namespace zuv_base::ffmpeg
