#include "part_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "io.hpp"

namespace zuv_fetch::http {

std::expected<void, std::error_code> PartWriter::open(const std::filesystem::path& path, std::uint64_t start) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected(io::errno_code());
    if (::ftruncate(fd_.get(), static_cast<off_t>(start)) != 0) return std::unexpected(io::errno_code());
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    used_ = 0;
    offset_ = start;
    return {};
}

std::expected<void, std::error_code> PartWriter::append(std::span<const char> data) {
    if (used_ + data.size() > kBufferBytes) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kBufferBytes) {
        auto written = io::write_all_at(fd_.get(), data, offset_);
        if (written) offset_ += data.size();
        return written;
    }
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
}

std::expected<void, std::error_code> PartWriter::flush() {
    if (used_ == 0) return {};
    auto written = io::write_all_at(fd_.get(), {buffer_.get(), used_}, offset_);
    if (!written) return written;
    offset_ += used_;
    used_ = 0;
    return {};
}

std::expected<void, std::error_code> PartWriter::truncate_empty() {
    used_ = 0;
    offset_ = 0;
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(io::errno_code());
    return {};
}

std::expected<void, std::error_code> PartWriter::sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(io::errno_code());
    return {};
}

}  // namespace zuv_fetch::http
