#pragma once
// Strict JSON reading for outside input: one value, white space around it, nothing after it, and no key
// given twice in any object. Errors are the reader's own description without its exception prefix.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zuv_ytdlp::detail {

[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view bytes);

// The reader's name for a value's type, for "invalid type" texts.
[[nodiscard]] std::string type_word(const nlohmann::json& value);

}  // namespace zuv_ytdlp::detail
