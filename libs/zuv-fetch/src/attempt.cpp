// One HTTP attempt for one link: resume when the side file allows it, judge the answer before a byte is
// written, then stream the body into the part.
#include <chrono>
#include <limits>

#include "http.hpp"
#include "io.hpp"
#include "part_writer.hpp"
#include "zuv/base/try.hpp"

namespace zuv_fetch::http {
namespace {

using TimePoint = zuv_base::Clock::TimePoint;

// Bytes held back from the start of a body starting at byte 0, to recognise pages and playlists.
constexpr std::size_t kHeadBytes = 64;
constexpr auto kReportInterval = std::chrono::milliseconds(250);

std::uint64_t bytes_per_second(std::uint64_t bytes, TimePoint::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    // 2^64 as a double: anything at or above it saturates.
    if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

class Attempt {
  public:
    Attempt(Fetcher& fetcher, const std::filesystem::path& part, const zuv_net::Url& url,
            const Headers& headers, bool& fresh, std::uint64_t& best, Phase phase)
        : fetcher_(fetcher),
          part_path_(part),
          url_(url),
          headers_(headers),
          fresh_(fresh),
          best_(best),
          phase_(phase) {}

    std::expected<void, Fail> run() {
        choose_start();
        const zuv_net::Sink sink{
            .on_response =
                [this](const zuv_net::Response& response) { return stop_on_fail(on_response(response)); },
            .on_data = [this](std::span<const char> chunk) { return stop_on_fail(on_data(chunk)); },
        };
        auto response = fetcher_.net(request(), sink);
        return finish(response);
    }

  private:
    // Steps before the request: trust the side file or start over.
    void choose_start() {
        if (fresh_) return;
        std::optional<Meta> side = Meta::load(part_path_);
        if (!side || side->url != url_.text || (!side->size && !side->validator)) return;
        stored_ = std::move(*side);
        from_ = io::file_length(part_path_).value_or(0);
        // A part that is already complete still asks for its last byte rather than an empty range.
        if (stored_.size) from_ = std::min(from_, *stored_.size == 0 ? 0 : *stored_.size - 1);
    }

    zuv_net::Request request() const {
        zuv_net::Request req;
        req.url = url_.text;
        req.headers = headers_;
        if (from_ > 0) {
            req.headers.push_back({"range", "bytes=" + std::to_string(from_) + "-"});
            if (stored_.validator) req.headers.push_back({"if-range", *stored_.validator});
        }
        return req;
    }

    bool stop_on_fail(std::expected<void, Fail> step) {
        if (step) return true;
        fail_ = std::move(step.error());
        return false;
    }

    std::expected<void, Fail> on_response(const zuv_net::Response& response) {
        judged_ = true;
        ZUV_TRY(judge(response));
        if (start_ > 0) return begin_copy();
        return {};
    }

    // Status, media type, version and offsets of the answer.
    std::expected<void, Fail> judge(const zuv_net::Response& response) {
        const int status = response.status;
        if (status != 200 && status != 206) {
            std::string text = status_text(status);
            if (status == 416 && from_ > 0) return std::unexpected(Fail::restart(std::move(text)));
            if (status == 408 || status == 429 || (status >= 500 && status <= 599))
                return std::unexpected(Fail::retry(std::move(text)));
            return std::unexpected(Fail::give_up(std::move(text)));
        }
        ZUV_TRY(check_type(response.headers));
        answer_validator_ = validator(response.headers);
        if (status == 200) {
            start_ = 0;
            total_ = content_length(response.headers);
        } else if (auto placed = place_partial(response.headers); !placed) {
            return placed;
        }
        expected_ = total_ ? total_ : (start_ > 0 ? stored_.size : std::nullopt);
        return {};
    }

    // Where a 206 answer's body lies, and whether it continues the bytes on disk.
    std::expected<void, Fail> place_partial(const Headers& headers) {
        const std::optional<ContentRange> range = content_range(headers);
        if (!range) return std::unexpected(Fail::give_up("bad Content-Range"));
        total_ = range->complete;
        if (range->start != from_) {
            std::string text =
                "asked for byte " + std::to_string(from_) + ", got " + std::to_string(range->start);
            return std::unexpected(from_ == 0 ? Fail::give_up(std::move(text))
                                              : Fail::restart(std::move(text)));
        }
        if (from_ > 0 && !stored_.same_file(answer_validator_, total_))
            return std::unexpected(Fail::restart("the file changed on the server"));
        start_ = range->start;
        return {};
    }

    std::expected<void, Fail> on_data(std::span<const char> chunk) {
        if (copying_) return take_chunk(chunk);
        head_.append(chunk.data(), chunk.size());
        if (head_.size() < kHeadBytes) return {};
        return copy_after_head();
    }

    // The head buffer is complete (or the body ended): check it, then start writing.
    std::expected<void, Fail> copy_after_head() {
        ZUV_TRY(check_head(head_));
        if (total_ && head_.size() > *total_)
            return std::unexpected(Fail::give_up("more bytes than announced"));
        return begin_copy();
    }

    Fail io_fail(const std::filesystem::path& path, std::error_code error) const {
        return Fail::stop(Error::io(path, error));
    }

    // Opens the part at `start_`, writes the new side file, then the head buffer.
    std::expected<void, Fail> begin_copy() {
        if (auto opened = part_.open(part_path_, start_); !opened)
            return std::unexpected(io_fail(part_path_, opened.error()));
        const Meta side{
            .size = expected_,
            .url = url_.text,
            .validator =
                answer_validator_ ? answer_validator_ : (start_ > 0 ? stored_.validator : std::nullopt),
        };
        if (auto stored = side.store(part_path_); !stored) return std::unexpected(Fail::stop(stored.error()));
        fresh_ = false;
        copying_ = true;
        pos_ = start_;
        last_report_ = {fetcher_.clock().monotonic(), pos_};
        if (auto written = part_.append(head_); !written)
            return std::unexpected(io_fail(part_path_, written.error()));
        pos_ += head_.size();
        head_ = {};
        fetcher_.emit(pos_, expected_, 0, phase_);
        return {};
    }

    std::expected<void, Fail> take_chunk(std::span<const char> chunk) {
        if (expected_ && pos_ + chunk.size() > *expected_) {
            // Leaves an empty part, so that the next attempt or link starts over.
            if (auto emptied = part_.truncate_empty(); !emptied)
                return std::unexpected(io_fail(part_path_, emptied.error()));
            return std::unexpected(Fail::give_up("more bytes than announced"));
        }
        if (auto written = part_.append(chunk); !written)
            return std::unexpected(io_fail(part_path_, written.error()));
        pos_ += chunk.size();
        const TimePoint now = fetcher_.clock().monotonic();
        if (now - last_report_.time >= kReportInterval) {
            fetcher_.emit(pos_, expected_, bytes_per_second(pos_ - last_report_.pos, now - last_report_.time),
                          phase_);
            last_report_ = {now, pos_};
        }
        return {};
    }

    // How the request ended decides: the body ended (a body cut short while its size is known counts,
    // so that the truncation rule applies), or the attempt failed.
    std::expected<void, Fail> body_end(const std::expected<zuv_net::Response, zuv_net::Failure>& response) {
        if (fail_) return std::unexpected(*fail_);
        if (!response) {
            const bool cut_with_known_size =
                response.error().kind == zuv_net::FailKind::Partial && judged_ && expected_;
            if (!cut_with_known_size) return std::unexpected(classify(response.error()));
        } else if (!judged_) {
            ZUV_TRY(on_response(*response));
        }
        if (!copying_) ZUV_TRY(copy_after_head());
        fetcher_.emit(pos_, expected_, 0, phase_);
        return {};
    }

    std::expected<void, Fail> finish(const std::expected<zuv_net::Response, zuv_net::Failure>& response) {
        std::expected<void, Fail> outcome = body_end(response);
        if (copying_) {
            if (pos_ > start_) best_ = std::max(best_, pos_);
            if (auto flushed = part_.flush(); !flushed)
                return std::unexpected(io_fail(part_path_, flushed.error()));
        }
        if (!outcome) return outcome;
        if (expected_ && pos_ < *expected_)
            return std::unexpected(Fail::retry("truncated: " + std::to_string(pos_) + " of " +
                                               std::to_string(*expected_) + " bytes"));
        if (auto synced = part_.sync(); !synced) return std::unexpected(io_fail(part_path_, synced.error()));
        return {};
    }

    Fetcher& fetcher_;
    const std::filesystem::path& part_path_;
    const zuv_net::Url& url_;
    const Headers& headers_;
    bool& fresh_;
    std::uint64_t& best_;
    const Phase phase_;

    Meta stored_;              // what the attempt resumes against; empty when it starts over
    std::uint64_t from_ = 0;   // offset asked of the server
    bool judged_ = false;      // the answer's status and headers were accepted or refused
    std::uint64_t start_ = 0;  // offset at which the answer's body lies in the file
    std::optional<std::uint64_t> total_;
    std::optional<std::uint64_t> expected_;  // size written into the new side file
    std::optional<std::string> answer_validator_;
    std::string head_;
    bool copying_ = false;  // the part is open and the body goes into it
    PartWriter part_;
    std::uint64_t pos_ = 0;
    struct Report {
        TimePoint time;
        std::uint64_t pos = 0;
    } last_report_;
    std::optional<Fail> fail_;  // why a callback stopped the request
};

}  // namespace

std::expected<void, Fail> Fetcher::attempt(const std::filesystem::path& part, const zuv_net::Url& url,
                                           const Headers& headers, bool& fresh, std::uint64_t& best,
                                           Phase phase) {
    return Attempt(*this, part, url, headers, fresh, best, phase).run();
}

}  // namespace zuv_fetch::http
