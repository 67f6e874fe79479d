/*
 * Parses JSON through nlohmann's callback parser, rejecting any key repeated within one object,
 * and turns the parser's exceptions into plain error text. A duplicate is reported as the field
 * name; other faults keep the library's message without its bracketed prefix.
 */
#include "json_read.hpp"

#include <set>
#include <vector>

namespace zuv_ytdlp::detail {
namespace {

struct DuplicateKey {
    std::string key;
};

// Drops nlohmann's "[json.exception.parse_error.101] " prefix.
std::string without_prefix(std::string text) {
    // e.g. "[json.exception.parse_error.101] parse error at …" becomes "parse error at …".
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view bytes) {
    // Stack of key sets: object_start pushes one and object_end pops it, so {"a":1,"b":{"a":2}}
    // passes while {"a":1,"a":2} throws.
    std::vector<std::set<std::string>> keys;  // one set per object being read
    auto watch = [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            keys.emplace_back();
        } else if (event == Event::object_end && !keys.empty()) {
            keys.pop_back();
        } else if (event == Event::key && !keys.empty()) {
            auto key = parsed.get<std::string>();
            // Throwing aborts the parse from inside the callback; the catch below turns it into
            // the duplicate-field text.
            if (!keys.back().insert(key).second) throw DuplicateKey{std::move(key)};
        }
        // Returning true keeps every parsed value in the result.
        return true;
    };
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const DuplicateKey& dup) {
        return std::unexpected("duplicate field `" + dup.key + "`");
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(without_prefix(e.what()));
    }
}

std::string type_word(const nlohmann::json& value) {
    if (value.is_number()) return "number";
    return value.type_name();
}

}  // namespace zuv_ytdlp::detail
