/*
 * Builds zip archives for tests with libzip and inspects live processes through /proc. write_zip
 * adds each entry from its in-memory bytes and can record a Unix mode per entry. group_alive scans
 * every process's stat file for a living member of a process group. open_count counts one
 * process's descriptors whose link target is a given file.
 */
#include "zuv/test/ytdlp/fixtures.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>

#include "zuv/test/support.hpp"

namespace zuv_ytdlp::test {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    if (entries.empty()) {
        // libzip writes no file for an empty archive: the end-of-directory record alone is one.
        zuv_test::write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failed gtest fatal assertion returns from write_zip only, so the caller goes on after the
    // failure is recorded.
    ASSERT_NE(zip, nullptr) << error;
    for (const auto& entry : entries) {
        // With a zero free flag libzip borrows entry.data without copying and reads it at
        // zip_close, which happens while `entries` is still alive.
        zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
        ASSERT_NE(source, nullptr);
        // ZIP_FL_ENC_RAW stores the name's bytes with no encoding conversion.
        const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(zip);
        if (entry.unix_mode) {
            // The Unix mode sits in the high 16 bits of the external attributes, so S_IFREG | 0755
            // (0100755) is stored as 0100755 << 16.
            ASSERT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                                       ZIP_OPSYS_UNIX, *entry.unix_mode << 16),
                      0);
        }
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

bool group_alive(int group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        const auto stat = entry.path() / "stat";
        if (!std::filesystem::exists(stat, ec)) continue;
        const std::string text = zuv_test::read_file(stat);
        // The command name in parentheses may hold spaces or ')' itself, so the fields are read
        // after the last ')': state, parent pid, then process group.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        // 'Z' (zombie) and 'X' (dead) states are skipped.
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

int open_count(int pid, const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == target) ++count;
    }
    return count;
}

}  // namespace zuv_ytdlp::test
