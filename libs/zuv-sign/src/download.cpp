/*
 * Fetches HTTPS answers into memory or into an unnamed temporary file, hashing every byte with
 * SHA-256 and BLAKE2b-512 as it arrives. Fetcher::get is the one path to the network: its sink can
 * refuse the status, or an announced length over the ceiling, before any body byte, then hands
 * each block to a caller's writer, whose error is reported ahead of the client's result.
 * fetch_small collects into a string under a byte limit, and download writes to an O_TMPFILE
 * descriptor, so a failed or dropped download leaves no name behind. A Download is checked
 * (checksum, signature) while still unnamed, then named with keep or swapped over an existing file
 * with replace; both release the descriptor on success.
 */
#include "zuv/sign/download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "zuv/base/ascii.hpp"

namespace zuv_sign {
namespace fs = std::filesystem;

namespace {

Error io(Step step, int errno_value) {
    return error::Io{step, zuv_base::errno_code(errno_value)};
}

// The return after the switch is reached only for a value outside the listed steps.
std::string_view step_text(Step step) {
    switch (step) {
        case Step::Create:
            return "cannot create the download";
        case Step::Write:
            return "cannot write the download";
        case Step::Inspect:
            return "cannot read the file to replace";
        case Step::Mode:
            return "cannot set the download's permissions";
        case Step::Group:
            return "cannot set the download's group";
        case Step::Sync:
            return "cannot sync the download";
        case Step::Link:
            return "cannot name the download";
        case Step::Rename:
            return "cannot put the download in place";
    }
    return "cannot handle the download";
}

// Accept::Ok takes only 200, and any other mode takes every status outside 400 to 599: 204 is
// refused under Ok and taken otherwise, while 503 is refused under both.
std::optional<Error> refused(Accept accept, int status) {
    const bool accepted = accept == Accept::Ok ? status == 200 : status < 400 || status > 599;
    if (accepted) return std::nullopt;
    return error::Status{status};
}

// The length an answer announces, when it gives one that reads.
std::optional<std::uint64_t> announced_length(const zuv_net::Response& response) {
    // Without the header, or with a value from_chars cannot read whole ("12x", " 600", a value
    // past 2^64 - 1), no length is announced and only the streamed count can stop the body.
    const zuv_net::Header* length = response.header("Content-Length");
    if (length == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const std::string& text = length->value;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A number of bytes in the largest binary unit that writes it whole: "128 MiB", "32 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes) {
    constexpr std::string_view units[] = {"bytes", "KiB", "MiB", "GiB"};
    std::size_t unit = 0;
    // Divides while the value stays a multiple of 1024: 134217728 becomes "128 MiB", 1536 and 600
    // stay in bytes. The bytes != 0 test keeps zero as "0 bytes" instead of climbing to "0 GiB".
    while (unit + 1 < std::size(units) && bytes != 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + " " + std::string(units[unit]);
}

// Both digests of a body, taken as it streams by.
class Hashes {
  public:
    // The BLAKE2b state is unkeyed with a 64-byte output, the digest size verify_prehash checks.
    Hashes() {
        crypto_hash_sha256_init(&sha256_);
        crypto_generichash_init(&blake2b_, nullptr, 0, Prehash().size());
    }
    // Both digests and the byte count see exactly the same bytes, so size() is the length of what
    // was hashed.
    void update(std::span<const char> bytes) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        crypto_hash_sha256_update(&sha256_, data, bytes.size());
        crypto_generichash_update(&blake2b_, data, bytes.size());
        size_ += bytes.size();
    }
    // sha256() and prehash() each finalize their state, so each is called once, after the last
    // update.
    [[nodiscard]] std::string sha256() {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&sha256_, digest);
        return zuv_base::ascii::hex(digest);
    }
    [[nodiscard]] Prehash prehash() {
        Prehash digest{};
        crypto_generichash_final(&blake2b_, digest.data(), digest.size());
        return digest;
    }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  private:
    crypto_hash_sha256_state sha256_{};
    crypto_generichash_state blake2b_{};
    std::uint64_t size_ = 0;
};

// The descriptor's file under a new name; the kernel links an unnamed file through its /proc entry.
int link_descriptor(int fd, const fs::path& name) {
    // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW gives the O_TMPFILE file a name; linkat
    // does not overwrite, so a taken name fails with EEXIST.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

std::string case_text(const error::Client& e) {
    return e.failure.text;
}
std::string case_text(const error::Status& e) {
    return "the answer's status is " + std::to_string(e.status) + " " +
           std::string(zuv_net::reason_phrase(e.status));
}
std::string case_text(const error::TooLarge& e) {
    return "the answer is larger than " + std::to_string(e.limit) + " bytes";
}
std::string case_text(const error::Oversized& e) {
    // Oversized and TooSlow print through size_text, while TooLarge gives its limit in plain
    // bytes.
    return "the download is larger than " + size_text(e.limit);
}
std::string case_text(const error::TooSlow& e) {
    return "the download came slower than " + size_text(e.bytes_per_second) + " per second";
}
std::string case_text(const error::Io& e) {
    return std::string(step_text(e.step)) + ": " + e.code.message();
}
std::string case_text(const error::Checksum& e) {
    return "the SHA-256 is " + e.got + " where " + e.expected + " was expected";
}
std::string case_text(const error::Signature& e) {
    return "the signature does not verify: " + e.text;
}

}  // namespace

std::string text(const Error& error) {
    // Each alternative of the Error variant picks its own case_text overload.
    return std::visit([](const auto& e) { return case_text(e); }, error);
}

std::expected<void, Error> Download::check_sha256(std::string_view expected) const {
    // Compared ignoring case, so an upper-case expected digest matches the lower-case hex kept
    // here; a mismatch reports both strings as given.
    if (!zuv_base::ascii::iequals(expected, sha256_))
        return std::unexpected(error::Checksum{std::string(expected), sha256_});
    return {};
}

std::expected<void, Error> Download::check_signature(std::string_view signature_file,
                                                     std::string_view public_key) const {
    // The signature is checked against the BLAKE2b digest taken while downloading, so the file is
    // not read again.
    if (auto ok = verify_prehash(prehash_, signature_file, public_key); !ok)
        return std::unexpected(error::Signature{std::move(ok.error())});
    return {};
}

fs::path Download::path() const {
    // A path into this process's descriptor table: it reaches the file only while fd_ is open, and
    // only from inside this process.
    return "/proc/self/fd/" + std::to_string(fd_.get());
}

std::expected<void, Error> Download::keep(const fs::path& path) {
    // The data is synced before the name appears; on any failure here the file stays unnamed and
    // the descriptor stays open, so keep can be tried again.
    if (::fsync(fd_.get()) != 0) return std::unexpected(io(Step::Sync, errno));
    if (link_descriptor(fd_.get(), path) != 0) return std::unexpected(io(Step::Link, errno));
    // From here the file exists only under its new name.
    fd_.reset();
    return {};
}

std::expected<void, Error> Download::replace(const fs::path& target) {
    struct stat old {};
    struct stat own {};
    // The target is looked at first: a missing one fails at Inspect before the descriptor is used
    // or anything is linked.
    if (::stat(target.c_str(), &old) != 0) return std::unexpected(io(Step::Inspect, errno));
    if (::fstat(fd_.get(), &own) != 0) return std::unexpected(io(Step::Inspect, errno));
    // The same permission bits, for the same group: a group that cannot be kept would give them to
    // another one.
    if (::fchmod(fd_.get(), old.st_mode & 0777) != 0) return std::unexpected(io(Step::Mode, errno));
    // fchown with uid -1 changes only the group, and it is called only when the groups differ.
    if (own.st_gid != old.st_gid && ::fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0)
        return std::unexpected(io(Step::Group, errno));
    if (::fsync(fd_.get()) != 0) return std::unexpected(io(Step::Sync, errno));

    // The pid and a process-wide counter keep temporary names apart between processes and between
    // calls; a name already taken is skipped by trying the next count.
    static std::atomic<unsigned> counter{0};
    const fs::path folder = target.parent_path();
    fs::path temp;
    for (;;) {
        // A hidden name in the target's own folder, so rename moves it within one folder and
        // replaces the target in one step.
        temp = folder / ("." + target.filename().string() + ".new-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)));
        if (link_descriptor(fd_.get(), temp) == 0) break;
        if (errno != EEXIST) return std::unexpected(io(Step::Link, errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // errno is saved before unlink can change it, and the temporary name is removed so no
        // second link to the new file remains.
        const int saved = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io(Step::Rename, saved));
    }
    fd_.reset();
    // The rename is the point of no return: the new file is in place. Syncing the folder makes the rename
    // itself durable; should that fail, reporting a failure would only hide that the file was replaced.
    if (auto dir = zuv_base::open_cloexec(folder, O_RDONLY | O_DIRECTORY))
        static_cast<void>(::fsync(dir->get()));
    return {};
}

std::expected<Fetcher, std::string> Fetcher::create(Options options) {
    // sodium_init runs before any Hashes is built, since download() depends on the hash functions.
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    zuv_net::Options net;
    net.connect_timeout = options.connect_timeout;
    net.stall_timeout = options.stall_timeout;
    net.clock = options.clock;
    net.max_redirects = kMaxRedirects;
    // Only https is allowed, for the first request and each redirect; a redirect to http fails
    // inside the client.
    net.protocols = "https";
    net.user_agent = options.user_agent;
    auto client = zuv_net::Client::create(std::move(net));
    if (!client) return std::unexpected(std::move(client.error()));
    return Fetcher(std::move(*client), std::move(options));
}

std::expected<void, Error> Fetcher::get(const std::string& url, const BodyPart& on_data, const Limits& limits,
                                        const zuv_base::CancelToken& token) {
    std::optional<Error> stop;  // why the sink stopped the request
    const zuv_net::Sink sink{
        .on_response =
            [&](const zuv_net::Response& response) {
                // Decided on the headers, before any body byte: a refused status, then an
                // announced length over max_size, stops the request.
                stop = refused(options_.accept, response.status);
                if (!stop && limits.max_size)
                    if (const auto length = announced_length(response); length && *length > *limits.max_size)
                        stop = error::Oversized{*limits.max_size};
                return !stop;
            },
        .on_data =
            [&](std::span<const char> bytes) {
                // Whatever the writer returns becomes the stop reason; returning false makes the
                // client abort.
                stop = on_data(bytes);
                return !stop;
            },
    };
    const zuv_net::Request request{.method = "GET", .url = url, .headers = {}, .body = {}};
    auto response = client_.perform(request, sink, token, limits.timeout, limits.min_rate);
    // A reason set by the sink is reported ahead of whatever the client returned for the aborted
    // transfer.
    if (stop) return std::unexpected(std::move(*stop));
    if (!response) {
        // The client's TooSlow becomes this layer's TooSlow, carrying the configured floor rate
        // for its message.
        if (response.error().kind == zuv_net::FailKind::TooSlow)
            return std::unexpected(error::TooSlow{limits.min_rate->bytes_per_second});
        return std::unexpected(error::Client{std::move(response.error())});
    }
    return {};
}

std::expected<std::string, Error> Fetcher::fetch_small(const std::string& url, std::size_t limit,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       const zuv_base::CancelToken& token) {
    std::string body;
    const auto collect = [&](std::span<const char> bytes) -> std::optional<Error> {
        // body.size() never exceeds limit, so the subtraction cannot wrap: with limit 100 and 60
        // bytes held, a 41-byte block fails and a 40-byte one fills it exactly.
        if (bytes.size() > limit - body.size()) return error::TooLarge{limit};
        body.append(bytes.data(), bytes.size());
        return std::nullopt;
    };
    // No max_size or min_rate here: the size is bounded by limit alone and the duration by the
    // optional timeout.
    if (auto got = get(url, collect, {.timeout = timeout, .max_size = {}, .min_rate = {}}, token); !got)
        return std::unexpected(std::move(got.error()));
    return body;
}

std::expected<Download, Error> Fetcher::download(const std::string& url, const fs::path& folder,
                                                 const zuv_base::CancelToken& token) {
    // Opened in the target folder before any request, unnamed and readable only by the owner; a
    // folder that cannot hold it fails at Create without touching the network.
    auto fd = zuv_base::open_cloexec(folder, O_TMPFILE | O_RDWR, 0600);
    if (!fd) return std::unexpected(error::Io{Step::Create, fd.error()});
    Hashes hashes;
    const std::optional<std::uint64_t> max_size = options_.max_size;
    // hashes.size() counts only accepted bytes and never exceeds max_size, so the subtraction
    // cannot wrap: with a ceiling of 600 and 500 taken, a 101-byte block is refused and a 100-byte
    // one accepted.
    const auto write = [&](std::span<const char> bytes) -> std::optional<Error> {
        // A body without an announced length, or longer than announced, stops at the limit.
        if (max_size && bytes.size() > *max_size - hashes.size()) return error::Oversized{*max_size};
        hashes.update(bytes);
        if (auto written = zuv_base::write_all(fd->get(), {bytes.data(), bytes.size()}); !written)
            return error::Io{Step::Write, written.error()};
        return std::nullopt;
    };
    // No overall timeout: a download is bounded by the ceiling, the stall limit and the floor rate
    // instead.
    const Limits limits{.timeout = std::nullopt, .max_size = max_size, .min_rate = options_.min_rate};
    if (auto got = get(url, write, limits, token); !got) return std::unexpected(std::move(got.error()));
    const std::uint64_t size = hashes.size();
    // Both digests are finalized only after the transfer succeeded, each once.
    std::string sha256 = hashes.sha256();
    return Download(std::move(*fd), std::move(sha256), hashes.prehash(), size);
}

}  // namespace zuv_sign
