#pragma once
// The query of a request target or an address, read as a form: what the fake servers and programs of the
// tests are asked for.

#include <map>
#include <string>
#include <string_view>

namespace zuv_test {

// The application/x-www-form-urlencoded pairs of the query after the first '?' of `target`, names and
// values decoded ("a=1&b=x+y%21" → {a: "1", b: "x y!"}); a name without '=' has an empty value, and a name
// given twice keeps its last value. None without a '?'.
[[nodiscard]] std::map<std::string, std::string> query_of(std::string_view target);

}  // namespace zuv_test
