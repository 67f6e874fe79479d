#pragma once
// The part file while a body is written into it. Chunks are gathered into one large buffer and written
// with one system call per buffer on the caller's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "zuv/base/files.hpp"

namespace zuv_fetch::http {

class PartWriter {
public:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // Opens (creating, never truncating on open) and sets the length to exactly `start`; writing goes on
    // from there.
    [[nodiscard]] std::expected<void, std::error_code> open(const std::filesystem::path& path, std::uint64_t start);
    [[nodiscard]] bool is_open() const noexcept { return static_cast<bool>(fd_); }

    [[nodiscard]] std::expected<void, std::error_code> append(std::span<const char> data);
    // Writes what is gathered.
    [[nodiscard]] std::expected<void, std::error_code> flush();
    // Drops what is gathered and empties the file.
    [[nodiscard]] std::expected<void, std::error_code> truncate_empty();
    [[nodiscard]] std::expected<void, std::error_code> sync();

private:
    zuv_base::UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;  // file offset of the buffer's first byte
};

}  // namespace zuv_fetch::http
