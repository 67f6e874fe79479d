// The part writer on either writing thread: every byte in order from the start offset, nothing written
// after a failed write, an emptied part that no write in flight lengthens again, and the thread chosen
// for the file system.
#include "part_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include "file_size_cap.hpp"
#include "zuv/test/support.hpp"

namespace zuv_fetch::http {
inline void PrintTo(WriteThread thread, std::ostream* out) {
    *out << (thread == WriteThread::caller ? "caller" : "own");
}
}  // namespace zuv_fetch::http

namespace zuv_fetch::testing {
namespace {

using http::PartWriter;
using http::WriteThread;

constexpr std::size_t MiB = 1 << 20;

// Bytes that differ from one offset to the next, so that a misplaced buffer shows.
std::string bytes(std::size_t size, std::size_t from = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) & 0xFF);
    return out;
}

std::error_code error_of(const std::expected<void, std::error_code>& result) {
    return result ? std::error_code() : result.error();
}

void append_in_chunks(PartWriter& writer, const std::string& data, std::size_t chunk,
                      std::expected<void, std::error_code>& result) {
    for (std::size_t at = 0; result && at < data.size(); at += chunk)
        result = writer.append(std::span(data).subspan(at, std::min(chunk, data.size() - at)));
}

class Writer : public ::testing::TestWithParam<WriteThread> {
  protected:
    zuv_test::TempDir dir{"zuv-part"};
    std::filesystem::path part = dir / "v.mp4.part";
};

TEST_P(Writer, WritesEveryByteInOrderFromTheStart) {
    // Appends of every size: single bytes, chunks as libcurl gives them, one that spans several buffers.
    const std::string content = bytes(5 * MiB + 12345);
    {
        PartWriter writer(GetParam());
        ASSERT_TRUE(writer.open(part, 0));
        std::size_t at = 0;
        for (const std::size_t size : {std::size_t{1}, std::size_t{1}, std::size_t{16384}, MiB - 16386,
                                       std::size_t{7}, 3 * MiB + 5, std::size_t{16384}}) {
            ASSERT_TRUE(writer.append(std::span(content).subspan(at, size)));
            at += size;
        }
        ASSERT_TRUE(writer.append(std::span(content).subspan(at)));
        ASSERT_TRUE(writer.flush());
        ASSERT_TRUE(writer.sync());
    }
    EXPECT_EQ(zuv_test::read_file(part), content);

    // Resumed at a byte inside what is there: the bytes before it stay, the rest is replaced.
    const std::size_t start = 2 * MiB + 99;
    const std::string rest = bytes(MiB + 3, 1'000'000'000);
    {
        PartWriter writer(GetParam());
        ASSERT_TRUE(writer.open(part, start));
        std::expected<void, std::error_code> appended;
        append_in_chunks(writer, rest, 16384, appended);
        ASSERT_TRUE(appended);
        ASSERT_TRUE(writer.flush());
    }
    EXPECT_EQ(zuv_test::read_file(part), content.substr(0, start) + rest);
}

TEST_P(Writer, NothingIsWrittenAfterAFailedWrite) {
    // Inside the second buffer and inside one of its system calls: the part keeps exactly the bytes
    // before the failure.
    constexpr std::size_t cap = MiB + 300 * 1024;
    const std::string content = bytes(4 * MiB);
    PartWriter writer(GetParam());
    ASSERT_TRUE(writer.open(part, 0));
    std::expected<void, std::error_code> result;
    {
        const FileSizeCap capped(cap);
        append_in_chunks(writer, content, 16384, result);
        if (result) result = writer.flush();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::error_code(EFBIG, std::system_category()));
    EXPECT_EQ(zuv_test::read_file(part), content.substr(0, cap));

    // With the cap gone, the writer still refuses and the part stays as it was.
    std::expected<void, std::error_code> more;
    append_in_chunks(writer, content, 16384, more);
    EXPECT_EQ(error_of(more), result.error());
    EXPECT_EQ(error_of(writer.flush()), result.error());
    EXPECT_EQ(error_of(writer.sync()), result.error());
    EXPECT_EQ(std::filesystem::file_size(part), cap);
}

TEST_P(Writer, EmptiedPartStaysEmpty) {
    // Full buffers just went to be written when the part is emptied; none of them may lengthen it again.
    PartWriter writer(GetParam());
    ASSERT_TRUE(writer.open(part, 0));
    const std::string content = bytes(3 * MiB + 16384);
    ASSERT_TRUE(writer.append(content));
    ASSERT_TRUE(writer.truncate_empty());
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(std::filesystem::file_size(part), 0u);

    // Writing starts again at byte 0.
    ASSERT_TRUE(writer.append(std::span(content).first(MiB + 1)));
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(zuv_test::read_file(part), content.substr(0, MiB + 1));
}

INSTANTIATE_TEST_SUITE_P(BothThreads, Writer, ::testing::Values(WriteThread::caller, WriteThread::own),
                         ::testing::PrintToStringParamName());

bool in_memory(const std::filesystem::path& folder) {
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

TEST(WriteThreadFor, OwnThreadOnlyInMemory) {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path build = zuv_test::exe_dir();
    if (!in_memory(shm) || in_memory(build))
        GTEST_SKIP() << "needs /dev/shm in memory and the build folder on a disk";
    for (const auto& [folder, expected] :
         {std::pair{shm, WriteThread::own}, std::pair{build, WriteThread::caller}}) {
        const auto file = folder / ("zuv-part-" + std::to_string(::getpid()));
        const zuv_base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::filesystem::remove(file);
        ASSERT_TRUE(fd) << file;
        EXPECT_EQ(http::write_thread_for(fd.get()), expected) << folder;
    }
}

}  // namespace
}  // namespace zuv_fetch::testing
