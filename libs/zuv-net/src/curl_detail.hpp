#pragma once
// Pieces of the HTTP client that turn libcurl's results into ours; kept apart so that they are tested alone.

#include <curl/curl.h>

#include <span>
#include <string>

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

}  // namespace zuv_net::detail
