#include "part_writer.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io.hpp"
#include "zuv/base/try.hpp"

namespace zuv_fetch::http {

// Measured with bench/fetch-vs-curl on paravirtualised 8-core guests. Into a disk file system, with the
// final sync counted, the caller's thread was at least as fast as a thread of its own and cost less CPU:
// the disk and the sync set the pace, and the hand-off only adds wake-ups. Into tmpfs, where a write is a
// plain copy that overlaps with receiving, the own thread was about 40 % faster on one guest and within a
// few per cent of the caller's thread on the others. The README's Performance section has the figures.
WriteThread write_thread_for(int fd) noexcept {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return WriteThread::caller;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC ? WriteThread::own : WriteThread::caller;
}

// ---- Writes ---------------------------------------------------------------------------------------

std::expected<void, std::error_code> Writes::start(int fd, std::span<const char> data, std::uint64_t offset) {
    ZUV_TRY(wait());
    const Job job{fd, data, offset};
    if (thread_ == WriteThread::caller) {
        write(job);
        return wait();
    }
    if (!worker_.joinable()) {
        try {
            worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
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

std::expected<void, std::error_code> Writes::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
    if (failed_) return std::unexpected(*failed_);
    return {};
}

namespace {

// The most that one write system call takes. Measured into ext4 on a paravirtualised guest, buffers
// written in 1 MiB calls cost up to three times the CPU per GiB of the same buffers written in 256 KiB
// calls, on either thread (most likely because ext4 caches a larger write in a larger folio, whose first
// touch costs a guest more); into tmpfs both sizes cost the same.
constexpr std::size_t kWriteBytes = 256 << 10;

}  // namespace

void Writes::write(const Job& job) {
    std::expected<void, std::error_code> written;
    for (std::size_t done = 0; written && done < job.data.size(); done += kWriteBytes) {
        const std::size_t take = std::min(kWriteBytes, job.data.size() - done);
        written = io::write_all_at(job.fd, job.data.subspan(done, take), job.offset + done);
    }
    const std::lock_guard lock(mutex_);
    if (!written && !failed_) failed_ = written.error();
}

void Writes::run(const std::stop_token& stop) {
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

std::expected<void, std::error_code> PartWriter::open(const std::filesystem::path& path,
                                                      std::uint64_t start) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected(zuv_base::last_error());
    if (::ftruncate(fd_.get(), static_cast<off_t>(start)) != 0)
        return std::unexpected(zuv_base::last_error());
    if (!filling_) filling_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    writes_.emplace(chosen_.value_or(write_thread_for(fd_.get())));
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
        if (used_ == kBufferBytes) ZUV_TRY(hand_off());
    }
    return {};
}

std::expected<void, std::error_code> PartWriter::hand_off() {
    if (writes_->behind() && !spare_) spare_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    // Waits for the spare buffer's write before the buffers change roles.
    ZUV_TRY(writes_->start(fd_.get(), {filling_.get(), used_}, offset_));
    if (writes_->behind()) std::swap(filling_, spare_);
    offset_ += used_;
    used_ = 0;
    return {};
}

std::expected<void, std::error_code> PartWriter::flush() {
    if (used_ > 0) ZUV_TRY(hand_off());
    return writes_->wait();
}

std::expected<void, std::error_code> PartWriter::truncate_empty() {
    // The write in flight must not lengthen the file again after it was emptied.
    const auto waited = writes_->wait();
    used_ = 0;
    offset_ = 0;
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(zuv_base::last_error());
    return waited;
}

std::expected<void, std::error_code> PartWriter::sync() {
    ZUV_TRY(writes_->wait());
    if (::fsync(fd_.get()) != 0) return std::unexpected(zuv_base::last_error());
    return {};
}

}  // namespace zuv_fetch::http
