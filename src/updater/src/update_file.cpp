/*
 * Keeps a downloaded update in an unnamed O_TMPFILE file beside the target, hashing every byte
 * written. The file is then checked against a minisign signature through a read-only mapping, and
 * sealed. replace links the unnamed file to a fresh hidden name and renames that over the target,
 * so the target is either swapped in one step or left as it was.
 */
#include "update_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zuv/base/ascii.hpp"
#include "zuv/base/files.hpp"
#include "zuv/sign/minisign.hpp"

namespace zuv_desktop::updater::detail {
namespace {

namespace fs = std::filesystem;

Error io(std::string_view what, int errno_value) {
    return error::Io{std::string(what) + ": " + std::strerror(errno_value)};
}

// A read-only mapping of a whole file, unmapped at the end of its scope.
class Mapping {
  public:
    explicit Mapping(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a zero length, so an empty file counts as mapped with no data, and bytes()
        // yields an empty view.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) return;
        data_ = data;
        ok_ = true;
    }
    ~Mapping() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] std::string_view bytes() const noexcept {
        return data_ == nullptr ? std::string_view()
                                : std::string_view(static_cast<const char*>(data_), size_);
    }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

std::expected<UpdateFile, Error> UpdateFile::create(const fs::path& target) {
    const fs::path folder = target.parent_path();
    // O_TMPFILE creates the file with no directory entry, so until replace links it the fd is its
    // only handle. Mode 0600 keeps it private until seal.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io("cannot create the update file in " + folder.string(), errno));
    return UpdateFile(zuv_base::UniqueFd(fd));
}

std::expected<void, Error> UpdateFile::write(std::span<const char> bytes) {
    // Hashed before the write loop, so the digest covers every byte passed in.
    crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    while (!bytes.empty()) {
        // write may store fewer bytes than asked; the loop advances the span by n, and EINTR
        // retries the same chunk.
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io("cannot write the update file", errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::string UpdateFile::digest() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Finalising consumes the hash state, which is why digest is not const and is called only
    // once.
    crypto_hash_sha256_final(&hash_, digest);
    return zuv_base::ascii::hex(digest);
}

std::expected<void, std::string> UpdateFile::verify(std::string_view signature,
                                                    std::string_view pubkey) const {
    // Maps through the fd from offset zero, so the whole contents are checked regardless of where
    // the writes left the file position.
    const Mapping mapping(fd_.get());
    if (!mapping.ok())
        return std::unexpected("cannot read the update file: " + std::string(std::strerror(errno)));
    return zuv_sign::verify(mapping.bytes(), signature, pubkey);
}

std::expected<void, Error> UpdateFile::seal() {
    if (::fchmod(fd_.get(), 0755) != 0)
        return std::unexpected(io("cannot make the update executable", errno));
    if (::fsync(fd_.get()) != 0) return std::unexpected(io("cannot sync the update file", errno));
    return {};
}

std::expected<void, Error> UpdateFile::replace(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = target.parent_path();
    // Linking this path with AT_SYMLINK_FOLLOW is how an O_TMPFILE file gets a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    fs::path temp;
    for (;;) {
        // For example, target /opt/app.AppImage, pid 4242 and counter 0 give
        // /opt/.app.AppImage.update-4242-0; on EEXIST the next counter value is tried.
        temp = folder / ("." + target.filename().string() + ".update-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST) return std::unexpected(io("cannot name the update file", errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno, so the error reports why the rename
        // failed.
        const int saved = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io("cannot put the update in place", saved));
    }
    // The rename is the point of no return: the new program is in place and the install has happened.
    // Syncing the folder makes the rename itself durable; should that fail, reporting a failure would only
    // hide that the next start runs the new version.
    if (auto dir = zuv_base::open_cloexec(folder, O_RDONLY | O_DIRECTORY))
        static_cast<void>(::fsync(dir->get()));
    return {};
}

}  // namespace zuv_desktop::updater::detail
