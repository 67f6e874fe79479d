#pragma once
// What the HTTP tests of the fetcher share: the scripted server, a sandbox folder, a progress channel, a
// token, and the standard timings on a manual clock that moves only when a test moves it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/fetch/paths.hpp"
#include "zuv/test/clock.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/support.hpp"

namespace zuv_fetch {

// Reports as failing expectations show them: {total, downloaded, speed, phase}.
inline void PrintTo(const Progress& p, std::ostream* out) {
    *out << '{' << (p.total ? std::to_string(*p.total) : "none") << ", " << p.downloaded << ", "
         << p.speed_bps << ", " << static_cast<int>(p.phase) << '}';
}

}  // namespace zuv_fetch

namespace zuv_fetch::testing {

using namespace std::chrono_literals;

// Deterministic bytes that no check mistakes for a page: byte i of a generated body.
inline char body_byte(std::uint64_t i) {
    return static_cast<char>((i * 131 + i / 251) & 0xFF);
}
inline std::string body(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = body_byte(i);
    return out;
}
inline zuv_test::BodySource body_source() {
    return [](std::uint64_t offset, std::span<char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = body_byte(offset + i);
    };
}

// A 200 answer of media type video/mp4 with `content` and the given headers.
inline zuv_test::Reply media_reply(std::string content,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    zuv_test::Reply reply;
    reply.body = std::move(content);
    reply.headers = std::move(headers);
    reply.headers.emplace_back("Content-Type", "video/mp4");
    return reply;
}

using zuv_test::pending_is;
using zuv_test::Waits;

// Moves a manual clock through every back-off wait of a fetch as soon as the fetch blocks in one: a lone
// wait shorter than the stall guard (while a request runs, its stall deadline is the one waiter, and no
// time passes). Each wait is noted with the number of requests the server had seen.
class BackOffRunner {
  public:
    struct Wait {
        std::size_t after_requests = 0;
        std::chrono::milliseconds wait{0};
        friend bool operator==(const Wait&, const Wait&) = default;
    };

    BackOffRunner(zuv_base::ManualClock& clock, std::chrono::milliseconds stall,
                  const zuv_test::HttpServer& server)
        : thread_([this, &clock, stall, &server](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const auto pending = clock.pending();
                  if (pending.size() != 1 || pending.front() >= stall) {
                      std::this_thread::sleep_for(1ms);
                      continue;
                  }
                  {
                      std::lock_guard lock(mutex_);
                      waits_.push_back({server.requests().size(), pending.front()});
                  }
                  clock.advance(pending.front());
              }
          }) {}

    [[nodiscard]] std::vector<Wait> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    [[nodiscard]] Waits durations() const {
        Waits out;
        for (const Wait& w : waits()) out.push_back(w.wait);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Wait> waits_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

class FetchTest : public ::testing::Test {
  protected:
    zuv_test::HttpServer server;
    zuv_test::TempDir dir{"zuv-fetch"};
    std::shared_ptr<zuv_base::Channel<Progress>> channel =
        std::make_shared<zuv_base::Channel<Progress>>(4096);
    ProgressSender sender{channel};
    zuv_base::CancelToken token;
    zuv_base::ManualClock clock;
    Timings timings{.clock = clock.clock()};
    std::filesystem::path part = dir / "v.mp4.part";

    // Lets every back-off wait of the test pass at once (recording it).
    BackOffRunner& run_backoffs() {
        if (!runner_) runner_.emplace(clock, timings.stall_timeout, server);
        return *runner_;
    }

    http::Fetcher& fetcher() {
        if (!fetcher_) {
            auto made = http::Fetcher::create(timings, sender, token);
            EXPECT_TRUE(made) << made.error().text();
            fetcher_.emplace(std::move(*made));
        }
        return *fetcher_;
    }

    http::Headers headers(std::map<std::string, std::string> given = {}) {
        auto converted = http::header_map(given);
        EXPECT_TRUE(converted);
        return *converted;
    }

    std::vector<Progress> reports() {
        std::vector<Progress> out;
        while (auto p = channel->try_recv()) out.push_back(*p);
        return out;
    }

    // Serves `content` honouring "Range: bytes=N-"; the handler keeps its own copy.
    void serve_ranges(const std::string& path, const std::string& content,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        server.route(path, [content = std::make_shared<const std::string>(content),
                            headers = std::move(headers)](const zuv_test::RecordedRequest& r) {
            return zuv_test::range_reply(r, *content, headers);
        });
    }

    // A part and its side file as an earlier attempt would have left them.
    void leave_part(std::string_view content, const std::string& side) {
        zuv_test::write_file(part, content);
        zuv_test::write_file(paths::meta_path(part), side);
    }

    // The side file of a part of `path` on the server.
    std::string side_for(const std::string& path, std::optional<std::string> validator,
                         std::optional<std::uint64_t> size) {
        return http::Meta{.size = size, .url = link(path).text, .validator = std::move(validator)}
            .serialize();
    }

    zuv_net::Url link(const std::string& path) { return *http::parse_url(server.url(path)); }

    // One attempt on `path` of the server.
    std::expected<void, http::Fail> attempt(const std::string& path, bool fresh = false) {
        fresh_ = fresh;
        return fetcher().attempt(part, link(path), headers(), fresh_, best_, Phase::Main);
    }
    bool fresh_ = false;
    std::uint64_t best_ = 0;

  private:
    std::optional<http::Fetcher> fetcher_;
    std::optional<BackOffRunner> runner_;  // after everything it reads
};

}  // namespace zuv_fetch::testing
