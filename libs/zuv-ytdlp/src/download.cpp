#include "download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zuv/base/ascii.hpp"
#include "zuv/base/files.hpp"

namespace zuv_ytdlp::detail {
namespace {

constexpr long kMaxRedirects = 5;

Error http(std::string text) {
    return error::Http{std::move(text)};
}

// The client's failure as the installer words it.
Error from_failure(const zuv_net::Failure& failure) {
    switch (failure.kind) {
        case zuv_net::FailKind::Cancelled:
            return error::Cancelled{};
        case zuv_net::FailKind::TooManyRedirects:
            return http("error following redirect: too many redirects");
        case zuv_net::FailKind::RedirectProtocol:
            return http("error following redirect: redirect to a non-https URL");
        default:
            return http(failure.text);
    }
}

bool error_status(int status) {
    return status >= 400 && status <= 599;
}

Error status_error(int status) {
    const char* side = status < 500 ? "client" : "server";
    return http("HTTP status " + std::string(side) + " error (" + std::to_string(status) + " " +
                std::string(zuv_net::reason_phrase(status)) + ")");
}

std::expected<zuv_net::Client, Error> make_client(zuv_net::Options options) {
    auto client = zuv_net::Client::create(std::move(options));
    if (!client) return std::unexpected(http(client.error()));
    return std::move(*client);
}

// Why a sink stopped a request; the request's own failure is used when none is set.
struct Stop {
    std::optional<Error> error;
};

// Streams the body into the open file and the digest.
class AssetSink {
  public:
    explicit AssetSink(const std::filesystem::path& file) : file_(file) { crypto_hash_sha256_init(&state_); }

    zuv_net::Sink sink() {
        return {.on_response = [this](const zuv_net::Response& r) { return start(r); },
                .on_data = [this](std::span<const char> bytes) { return write(bytes); }};
    }
    std::optional<Error>& stop() { return stop_.error; }
    [[nodiscard]] std::expected<std::string, Error> finish();

  private:
    bool start(const zuv_net::Response& response) {
        if (error_status(response.status)) return fail(status_error(response.status));
        auto fd = zuv_base::open_cloexec(file_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd) return fail(io_error(fd.error()));
        fd_ = std::move(*fd);
        return true;
    }
    bool write(std::span<const char> bytes) {
        crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
        if (auto ok = zuv_base::write_all(fd_.get(), {bytes.data(), bytes.size()}); !ok)
            return fail(io_error(ok.error()));
        return true;
    }
    bool fail(Error error) {
        stop_.error = std::move(error);
        return false;
    }

    std::filesystem::path file_;
    zuv_base::UniqueFd fd_;
    crypto_hash_sha256_state state_{};
    Stop stop_;
};

std::expected<std::string, Error> AssetSink::finish() {
    if (!fd_) {  // an empty body never opened the file
        auto fd = zuv_base::open_cloexec(file_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd) return std::unexpected(io_error(fd.error()));
        fd_ = std::move(*fd);
    }
    if (::fsync(fd_.get()) != 0) return std::unexpected(io_error(errno));
    fd_.reset();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    return zuv_base::ascii::hex(digest);
}

}  // namespace

std::expected<UpdateClient, Error> UpdateClient::create(const install::Options& options) {
    zuv_net::Options base;
    base.connect_timeout = options.connect_timeout;
    base.stall_timeout = options.read_timeout;
    base.max_redirects = kMaxRedirects;
    base.protocols = "https";
    base.clock = options.clock;
    auto small_options = base;
    small_options.total_timeout = options.small_timeout;
    auto small = make_client(std::move(small_options));
    if (!small) return std::unexpected(small.error());
    auto asset = make_client(std::move(base));
    if (!asset) return std::unexpected(asset.error());
    return UpdateClient{std::move(*small), std::move(*asset)};
}

std::expected<std::string, Error> fetch_small(UpdateClient& client, const std::string& url,
                                              const zuv_base::CancelToken& token) {
    std::string body;
    Stop stop;
    const zuv_net::Sink sink{
        .on_response =
            [&](const zuv_net::Response& r) {
                if (!error_status(r.status)) return true;
                stop.error = status_error(r.status);
                return false;
            },
        .on_data =
            [&](std::span<const char> bytes) {
                body.append(bytes.data(), bytes.size());
                if (body.size() <= kSmallLimit) return true;
                stop.error = error::BadManifest{"manifest too large"};
                return false;
            },
    };
    auto response = client.small.perform(
        zuv_net::Request{.method = "GET", .url = url, .headers = {}, .body = {}, .timeout = {}}, sink, token);
    if (stop.error) return std::unexpected(std::move(*stop.error));
    if (!response) return std::unexpected(from_failure(response.error()));
    return body;
}

std::expected<void, Error> fetch_asset(UpdateClient& client, const std::string& url,
                                       const std::filesystem::path& file, std::string_view sha256,
                                       const zuv_base::CancelToken& token) {
    AssetSink sink(file);
    auto response = client.asset.perform(
        zuv_net::Request{.method = "GET", .url = url, .headers = {}, .body = {}, .timeout = {}}, sink.sink(),
        token);
    if (sink.stop()) return std::unexpected(std::move(*sink.stop()));
    if (!response) return std::unexpected(from_failure(response.error()));
    auto digest = sink.finish();
    if (!digest) return std::unexpected(digest.error());
    // The manifest may spell the digest in either case.
    if (!zuv_base::ascii::iequals(sha256, *digest))
        return std::unexpected(error::Checksum{std::string(sha256), *digest});
    return {};
}

}  // namespace zuv_ytdlp::detail
