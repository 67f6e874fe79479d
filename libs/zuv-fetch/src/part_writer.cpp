#include "part_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io.hpp"

namespace zuv_fetch::http {

// ---- WriteBehind ----------------------------------------------------------------------------------

std::expected<void, std::error_code> WriteBehind::start(int fd, std::span<const char> data, std::uint64_t offset) {
    if (auto done = wait(); !done) return done;
    const Job job{fd, data, offset};
    if (!thread_.joinable()) {
        try {
            thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
        } catch (const std::system_error&) {
            write(job);
            return wait();
        }
    }
    {
        const std::lock_guard lock(mutex_);
        job_ = job;
    }
    changed_.notify_all();
    return {};
}

std::expected<void, std::error_code> WriteBehind::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
    if (failed_) return std::unexpected(*failed_);
    return {};
}

void WriteBehind::write(const Job& job) {
    auto written = io::write_all_at(job.fd, job.data, job.offset);
    const std::lock_guard lock(mutex_);
    if (!written && !failed_) failed_ = written.error();
}

void WriteBehind::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // A stop request is honoured only between writes: a write handed over is always finished.
    while (changed_.wait(lock, stop, [this] { return job_.has_value(); })) {
        const Job job = *job_;
        lock.unlock();
        write(job);
        lock.lock();
        job_.reset();
        changed_.notify_all();
    }
}

// ---- PartWriter -----------------------------------------------------------------------------------

std::expected<void, std::error_code> PartWriter::open(const std::filesystem::path& path, std::uint64_t start) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected(zuv_base::last_error());
    if (::ftruncate(fd_.get(), static_cast<off_t>(start)) != 0) return std::unexpected(zuv_base::last_error());
    if (!filling_) filling_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    used_ = 0;
    offset_ = start;
    return {};
}

std::expected<void, std::error_code> PartWriter::append(std::span<const char> data) {
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), kBufferBytes - used_);
        std::memcpy(filling_.get() + used_, data.data(), take);
        used_ += take;
        data = data.subspan(take);
        if (used_ == kBufferBytes) {
            if (auto handed = hand_off(); !handed) return handed;
        }
    }
    return {};
}

std::expected<void, std::error_code> PartWriter::hand_off() {
    if (!spare_) spare_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    // Waits for the spare buffer's write before the buffers change roles.
    if (auto started = writer_.start(fd_.get(), {filling_.get(), used_}, offset_); !started) return started;
    std::swap(filling_, spare_);
    offset_ += used_;
    used_ = 0;
    return {};
}

std::expected<void, std::error_code> PartWriter::flush() {
    if (used_ > 0) {
        if (auto handed = hand_off(); !handed) return handed;
    }
    return writer_.wait();
}

std::expected<void, std::error_code> PartWriter::truncate_empty() {
    // The write in flight must not lengthen the file again after it was emptied.
    const auto waited = writer_.wait();
    used_ = 0;
    offset_ = 0;
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(zuv_base::last_error());
    return waited;
}

std::expected<void, std::error_code> PartWriter::sync() {
    if (auto waited = writer_.wait(); !waited) return waited;
    if (::fsync(fd_.get()) != 0) return std::unexpected(zuv_base::last_error());
    return {};
}

}  // namespace zuv_fetch::http
