#include "zuv/test/ytdlp/fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>

#include "zuv/base/process.hpp"
#include "zuv/test/support.hpp"

namespace zuv_ytdlp::test {

std::string run_tool(const std::vector<std::string>& argv) {
    zuv_base::SpawnOpts opts;
    opts.argv = argv;
    auto result = zuv_base::run_to_end(opts, zuv_base::CancelToken{});
    EXPECT_TRUE(result.has_value()) << argv.front();
    if (!result) return {};
    EXPECT_TRUE(result->status && result->status->success()) << argv.front() << ": " << result->err;
    return result->out;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

SigningKey::SigningKey(std::filesystem::path dir) : dir_(std::move(dir)) {
    run_tool({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string SigningKey::public_key() const {
    return base64(zuv_test::read_file(dir_ / "key.pub"));
}

std::string SigningKey::sign_raw(std::string_view data, SigForm form,
                                 std::string_view trusted_comment) const {
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    zuv_test::write_file(message, data);
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / "key.sec").string(),
                                  "-m",       message.string(),
                                  "-x",       signature.string(),
                                  "-t",       std::string(trusted_comment)};
    if (form == SigForm::Legacy) argv.emplace_back("-l");
    run_tool(argv);
    return zuv_test::read_file(signature);
}

std::string SigningKey::sign(std::string_view data, SigForm form, std::string_view trusted_comment) const {
    return base64(sign_raw(data, form, trusted_comment));
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    if (entries.empty()) {
        // libzip writes no file for an empty archive: the end-of-directory record alone is one.
        zuv_test::write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr) << error;
    for (const auto& entry : entries) {
        zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(zip);
        if (entry.unix_mode) {
            ASSERT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                                       ZIP_OPSYS_UNIX, *entry.unix_mode << 16),
                      0);
        }
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool group_alive(int group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        const auto stat = entry.path() / "stat";
        if (!std::filesystem::exists(stat, ec)) continue;
        const std::string text = zuv_test::read_file(stat);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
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
