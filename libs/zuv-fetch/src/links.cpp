// The retry loop of one link and the loop over the links of a download.
#include "http.hpp"
#include "zuv/base/try.hpp"

namespace zuv_fetch::http {
namespace {

// A failure that moves the highest written offset this far past the mark starts a new series of tries.
constexpr std::uint64_t kProgressMark = 1'048'576;
// Failed attempts that end a link: fewer while nothing at all has been written on it.
constexpr unsigned kTriesWhenNothingWritten = 3;
constexpr unsigned kTriesAfterProgress = 6;

}  // namespace

std::expected<void, Fail> Fetcher::fetch_url(const zuv_net::Url& url, const Headers& headers,
                                             const std::filesystem::path& part, Phase phase) {
    bool fresh = false;
    unsigned tries = 0;
    std::uint64_t best = 0;
    std::uint64_t mark = 0;
    std::chrono::milliseconds backoff = timings_.backoff_base;
    for (;;) {
        auto attempted = attempt(part, url, headers, fresh, best, phase);
        if (attempted) return attempted;
        Fail& fail = attempted.error();
        if (fail.kind == FailKind::Stop || fail.kind == FailKind::GiveUp) return attempted;
        if (best >= mark + kProgressMark) {
            mark = best;
            backoff = timings_.backoff_base;
            tries = 1;
        } else if (++tries >= (best > 0 ? kTriesAfterProgress : kTriesWhenNothingWritten)) {
            return attempted;
        }
        if (fail.kind == FailKind::Restart) {
            fresh = true;
            continue;
        }
        ZUV_TRY(or_cancel(backoff));
        backoff *= 2;
    }
}

std::expected<void, Error> Fetcher::fetch(const std::vector<std::string>& links, const Headers& headers,
                                          const std::filesystem::path& part, Phase phase) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        const std::optional<zuv_net::Url> url = parse_url(links[i]);
        if (!url) {
            texts.push_back("link " + number + ": not an http(s) link");
            continue;
        }
        auto fetched = fetch_url(*url, headers, part, phase);
        if (fetched) return {};
        if (fetched.error().kind == FailKind::Stop) return std::unexpected(*fetched.error().error);
        texts.push_back("link " + number + " (" + url->host + "): " + fetched.error().text);
    }
    return std::unexpected(Error(Error::AllLinksFailed{std::move(texts)}));
}

}  // namespace zuv_fetch::http
