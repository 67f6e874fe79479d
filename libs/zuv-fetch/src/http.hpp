#pragma once
// The HTTP side of a download: request preparation, the response checks and header readers, the side
// file that proves a part can be resumed, and the Fetcher that runs attempts and the link loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/fetch/lib.hpp"
#include "zuv/net/http.hpp"
#include "zuv/net/url.hpp"

namespace zuv_fetch::http {

using Headers = std::vector<zuv_net::Header>;

// What the link loop does after a failed attempt.
enum class FailKind {
    Stop,     // the whole fetch ends with `error`: cancellation and every file error
    Retry,    // the same link again after the back-off wait
    Restart,  // the same link again at once, from byte 0, disregarding the side file
    GiveUp,   // the link is abandoned with `text`; the next link is tried
};

struct Fail {
    FailKind kind = FailKind::GiveUp;
    std::string text;            // Retry, Restart, GiveUp
    std::optional<Error> error;  // Stop

    [[nodiscard]] static Fail stop(Error e) { return {FailKind::Stop, {}, std::move(e)}; }
    [[nodiscard]] static Fail retry(std::string t) { return {FailKind::Retry, std::move(t), {}}; }
    [[nodiscard]] static Fail restart(std::string t) { return {FailKind::Restart, std::move(t), {}}; }
    [[nodiscard]] static Fail give_up(std::string t) { return {FailKind::GiveUp, std::move(t), {}}; }
    // The text for the link's record: `text`, or the error's display text for Stop.
    [[nodiscard]] std::string message() const { return error ? error->text() : text; }
};

// The request headers of a download: names checked and lower-cased, values checked, Range and If-Range
// removed (the attempt sets them when it resumes) and Accept-Encoding forced to "identity". Fails with
// `InvalidRequest` "bad header {name}" on the first name or value that may not be sent.
[[nodiscard]] std::expected<Headers, Error> header_map(const std::map<std::string, std::string>& headers);

// An absolute http or https address, normalised; nothing for any other scheme or text.
[[nodiscard]] std::optional<zuv_net::Url> parse_url(std::string_view text);

// A client error as a message: the client's text without any request address, with its causes.
[[nodiscard]] std::string describe(const zuv_net::Failure& failure);

// "HTTP 404 Not Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_text(int status);

// Refuses encoded bodies and page or JSON media types (GiveUp).
[[nodiscard]] std::expected<void, Fail> check_type(const Headers& headers);
// Refuses an empty body and one that starts like a web page or a playlist (GiveUp).
[[nodiscard]] std::expected<void, Fail> check_head(std::span<const char> head);

struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> complete;  // absent for "*"
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
[[nodiscard]] std::optional<ContentRange> content_range(const Headers& headers);
[[nodiscard]] std::optional<std::uint64_t> content_length(const Headers& headers);
// The version tag of the file: a strong ETag, else Last-Modified.
[[nodiscard]] std::optional<std::string> validator(const Headers& headers);

// A decimal unsigned 64-bit number with an optional leading '+' and nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// What a part's side file says about the bytes in the part.
struct Meta {
    std::optional<std::uint64_t> size;  // the file's full size, when the server told it
    std::string url;                    // the link's normalised address
    std::optional<std::string> validator;

    friend bool operator==(const Meta&, const Meta&) = default;

    // Whether the bytes on disk belong to the file the server now sends.
    [[nodiscard]] bool same_file(const std::optional<std::string>& answer_validator,
                                 std::optional<std::uint64_t> total) const;

    // Writes the side file of `part` in place (not synced). Fails with `Io` naming the side file.
    [[nodiscard]] std::expected<void, Error> store(const std::filesystem::path& part) const;
    // Reads the side file of `part`; nothing when it is missing, unreadable or not well formed.
    [[nodiscard]] static std::optional<Meta> load(const std::filesystem::path& part);
    // The same for side-file content already in memory.
    [[nodiscard]] static std::optional<Meta> parse(std::string_view content);
    [[nodiscard]] std::string serialize() const;
};

// Turns a client failure into the class of a failed attempt (stall and ordinary errors are Retry,
// request-building and redirect errors GiveUp, cancellation Stop).
[[nodiscard]] Fail classify(const zuv_net::Failure& failure);

// Runs every request of one download: one client (one connection cache) for all its links.
class Fetcher {
  public:
    // `progress` and `cancel` are borrowed for the Fetcher's life. Fails with `InvalidRequest` when the
    // client cannot be built.
    [[nodiscard]] static std::expected<Fetcher, Error> create(Timings timings, const ProgressSender& progress,
                                                              const zuv_base::CancelToken& cancel);

    // Sends a report when the channel has room right now; never waits.
    void emit(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::uint64_t speed_bps,
              Phase phase) const;

    // One network step: the request to its end through `sink`, under the stall guard and the token. Not
    // started when the token has already fired.
    [[nodiscard]] std::expected<zuv_net::Response, zuv_net::Failure> net(const zuv_net::Request& request,
                                                                         const zuv_net::Sink& sink);

    // Waits `duration` on the clock unless the token fires first (Stop with `Cancelled`); when both come
    // at the same moment the wait wins.
    [[nodiscard]] std::expected<void, Fail> or_cancel(std::chrono::milliseconds duration) const;

    // The clock of every duration of the download.
    [[nodiscard]] const zuv_base::Clock& clock() const noexcept { return timings_.clock; }

    // One HTTP request for one link, written into `part`; resumes when the side file allows it. `fresh`
    // (the side file is disregarded) is cleared once a new side file is written; `best` is raised to the
    // highest offset written.
    [[nodiscard]] std::expected<void, Fail> attempt(const std::filesystem::path& part,
                                                    const zuv_net::Url& url, const Headers& headers,
                                                    bool& fresh, std::uint64_t& best, Phase phase);

    // One link with its retries and back-off.
    [[nodiscard]] std::expected<void, Fail> fetch_url(const zuv_net::Url& url, const Headers& headers,
                                                      const std::filesystem::path& part, Phase phase);

    // The links in order until one succeeds; `AllLinksFailed` with one text per link otherwise.
    [[nodiscard]] std::expected<void, Error> fetch(const std::vector<std::string>& links,
                                                   const Headers& headers, const std::filesystem::path& part,
                                                   Phase phase);

  private:
    Fetcher(zuv_net::Client client, const ProgressSender& progress, const zuv_base::CancelToken& cancel,
            Timings timings);

    zuv_net::Client client_;
    const ProgressSender* progress_;
    const zuv_base::CancelToken* cancel_;
    Timings timings_;
};

}  // namespace zuv_fetch::http
