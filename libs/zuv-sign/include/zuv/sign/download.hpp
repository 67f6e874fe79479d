#pragma once
// Signed downloads over https: the small answers that describe a release (a manifest and its signature),
// and the release itself, streamed into an unnamed file (O_TMPFILE) while it is hashed, so that it is
// checked before it gets a name, and nothing of a download that fails or is dropped remains, not even
// after a crash.
//
// Every request is https only and follows at most five redirects, none to another scheme; it runs under
// the options' time-outs, measured on the options' clock, and stops at once when its token fires.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/files.hpp"
#include "zuv/net/http.hpp"
#include "zuv/sign/minisign.hpp"

namespace zuv_sign {

inline constexpr long kMaxRedirects = 5;

// Which answers carry the body asked for.
enum class Accept {
    Ok,        // status 200 only
    NoErrors,  // any status outside 400 to 599
};

struct Options {
    std::chrono::milliseconds connect_timeout{15'000};
    // The longest wait for the answer or for the next bytes of its body; none: no limit.
    std::optional<std::chrono::milliseconds> stall_timeout;
    Accept accept = Accept::Ok;
    std::string user_agent;  // empty sends none
    zuv_base::Clock clock = zuv_base::Clock::system();
    // The longest body `download` takes: a larger announced length is refused before any byte of the
    // body, a body that grows past it as soon as it does; none: no limit.
    std::optional<std::uint64_t> max_size{};
    // The lowest average rate of a `download` over the whole transfer, judged once its grace period has
    // passed, on `clock`; none: no floor.
    std::optional<zuv_net::MinRate> min_rate{};
};

// The file operations of a download, for the texts of their errors.
enum class Step {
    Create,   // making the unnamed file
    Write,    // writing the body into it
    Inspect,  // reading the permission bits and group of the file it replaces
    Mode,     // setting its permission bits
    Group,    // setting its group
    Sync,     // syncing it to the disk
    Link,     // giving it a name
    Rename,   // putting it over the file it replaces
};

namespace error {
// The request failed: the HTTP client's own kind and text.
struct Client {
    zuv_net::Failure failure;
};
// An answer whose status is not accepted.
struct Status {
    int status;
};
// A small answer longer than its limit.
struct TooLarge {
    std::size_t limit;
};
// A download longer than the options' max_size, announced or received.
struct Oversized {
    std::uint64_t limit;
};
// A download slower on average than the options' min_rate.
struct TooSlow {
    std::uint64_t bytes_per_second;
};
// A file operation failed.
struct Io {
    Step step;
    std::error_code code;
};
// The file's SHA-256 is not the one expected: as given, and as computed (lower-case).
struct Checksum {
    std::string expected;
    std::string got;
};
// The file's signature does not verify; the verifier's text.
struct Signature {
    std::string text;
};
}  // namespace error

using Error = std::variant<error::Client, error::Status, error::TooLarge, error::Oversized, error::TooSlow,
                           error::Io, error::Checksum, error::Signature>;

// The text of an error, for logs and tests; the libraries that download word their own.
[[nodiscard]] std::string text(const Error& error);

// A downloaded body: an unnamed file in the folder it was fetched into, with its SHA-256 and the digest
// that minisign signs. The file goes with this object unless it was kept or put in place.
class Download {
  public:
    Download(Download&&) noexcept = default;
    Download& operator=(Download&&) noexcept = default;

    [[nodiscard]] const std::string& sha256() const noexcept { return sha256_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // Checksum unless `expected` names the file's SHA-256 (hexadecimal, either case).
    [[nodiscard]] std::expected<void, Error> check_sha256(std::string_view expected) const;
    // Signature unless the wrapped minisign signature verifies the file with the key.
    [[nodiscard]] std::expected<void, Error> check_signature(std::string_view signature_file,
                                                             std::string_view public_key) const;

    // A path that opens the file while this object lives, for readers that take a path.
    [[nodiscard]] std::filesystem::path path() const;
    // Syncs the file and names it `path`, in the folder it was made in; fails when the name is taken.
    // Once named, the file is closed (a program cannot start from a file that is open for writing) and
    // this object holds nothing more.
    [[nodiscard]] std::expected<void, Error> keep(const std::filesystem::path& path);
    // Gives the file the permission bits and the group of `target` (a file in the folder it was made
    // in), syncs it, renames it over `target` in one step and syncs the folder; then closes it as `keep`
    // does. On a failure `target` is untouched.
    [[nodiscard]] std::expected<void, Error> replace(const std::filesystem::path& target);

  private:
    friend class Fetcher;
    Download(zuv_base::UniqueFd fd, std::string sha256, const Prehash& prehash, std::uint64_t size)
        : fd_(std::move(fd)), sha256_(std::move(sha256)), prehash_(prehash), size_(size) {}

    zuv_base::UniqueFd fd_;
    std::string sha256_;
    Prehash prehash_{};
    std::uint64_t size_ = 0;
};

class Fetcher {
  public:
    // Fails when the HTTP client cannot be made; the text says why.
    [[nodiscard]] static std::expected<Fetcher, std::string> create(Options options);

    // The whole body of a small answer: at most `limit` bytes (TooLarge beyond), within `timeout` when
    // one is given.
    [[nodiscard]] std::expected<std::string, Error> fetch_small(
        const std::string& url, std::size_t limit, std::optional<std::chrono::milliseconds> timeout,
        const zuv_base::CancelToken& token);
    // The body, streamed into an unnamed file in `folder` and hashed on its way, within the options'
    // max_size and min_rate. A body that ends early is the client's Partial failure.
    [[nodiscard]] std::expected<Download, Error> download(const std::string& url,
                                                          const std::filesystem::path& folder,
                                                          const zuv_base::CancelToken& token);

  private:
    // Takes the next bytes of a body; an error stops the request with it.
    using BodyPart = std::function<std::optional<Error>(std::span<const char>)>;

    Fetcher(zuv_net::Client client, Options options)
        : client_(std::move(client)), options_(std::move(options)) {}

    // Limits of one request beyond the options' time-outs.
    struct Limits {
        std::optional<std::chrono::milliseconds> timeout;  // the whole request
        std::optional<std::uint64_t> max_size;             // an announced length beyond it is refused
        std::optional<zuv_net::MinRate> min_rate;
    };

    // One GET whose answer has an accepted status and whose body goes to `on_data`.
    [[nodiscard]] std::expected<void, Error> get(const std::string& url, const BodyPart& on_data,
                                                 const Limits& limits, const zuv_base::CancelToken& token);

    zuv_net::Client client_;
    Options options_;
};

}  // namespace zuv_sign
