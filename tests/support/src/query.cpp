#include "zuv/test/query.hpp"

#include <algorithm>

#include "zuv/net/url.hpp"

namespace zuv_test {
namespace {

// '+' is a space in a form; then the production decoder, so that "%2B" stays a plus sign.
std::string form_decode(std::string_view text) {
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return zuv_net::percent_decode(spaced);
}

}  // namespace

std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> out;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return out;
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        out[form_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return out;
}

}  // namespace zuv_test
