#pragma once
// Pieces of the HTTP client that turn libcurl's results into ours; kept apart so that they are tested alone.

#include <curl/curl.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/net/http.hpp"

namespace zuv_net::detail {

// Whether a response had already arrived when the transfer failed (a refused protocol then means a
// redirect's target was refused).
enum class AfterResponse { No, Yes };

// The one mapping of libcurl's result codes to failure kinds.
[[nodiscard]] FailKind fail_kind(CURLcode code, AfterResponse after_response);

// `text` with every occurrence of the given addresses removed: each address as written and in normalised
// form, and its host name (with a port that follows it as ":PORT" or " port PORT"), ignoring case.
[[nodiscard]] std::string remove_addresses(std::string text, std::span<const std::string> addresses);

// The header block of one response, read line by line as libcurl hands the lines over (line ends
// removed). libcurl passes on the blocks of 1xx answers and of the redirects it follows too: a status
// line starts a new block. Values are trimmed of blanks (a bare carriage return is one), folded
// continuation lines included.
class HeaderBlock {
  public:
    enum class Line {
        Status,  // a status line: a new response begins
        Field,   // a header field or a continuation of one (or a line that is neither, ignored)
        End,     // the empty line that ends the block
    };
    Line read(std::string_view raw);

    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] const std::vector<Header>& headers() const noexcept { return headers_; }

  private:
    int status_ = 0;
    std::vector<Header> headers_;
};

// Whether libcurl goes on past this header block to follow a redirect: it does so for any 3xx answer
// whose first Location header is not empty, whenever redirects are followed at all (a redirect past the
// limit is an error of its own). Every other complete block of status 200 and up is the final answer.
[[nodiscard]] bool follows_redirect(int status, const std::vector<Header>& headers, long max_redirects);

}  // namespace zuv_net::detail
