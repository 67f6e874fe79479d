#pragma once
// Reading records from JSON values, with refusal texts in one fixed wording: "missing field `url`",
// "duplicate field `url`", "invalid type: null, expected a string", "invalid value: integer `-2`, expected
// u64", "invalid type: string \"x\", expected struct NewItem". Keys that a record does not declare are
// skipped whatever their value.
//
// A parsed value no longer shows keys that stood twice in its text (the last one wins), so records that
// must refuse repeated keys are read from a `Document`, which remembers them for the values that count.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/base/try.hpp"

namespace zuv_base::json {

using Value = nlohmann::json;

namespace detail {
class Builder;
}

// A parsed JSON text and, for the objects of its value, the keys that stood more than once. Where a key
// stood twice in an object, only its last value counts: the repeats inside the earlier values are
// forgotten with them.
class Document {
  public:
    Value value;

    // The repeated keys of the object at a JSON pointer ("" for the top level, "/item" for the member
    // `item`, "/list/0" for the first element of `list`), each once, in the order of their first repeat;
    // empty when it has none or the pointer names no object.
    [[nodiscard]] std::span<const std::string> repeated_at(std::string_view pointer) const;

  private:
    friend class detail::Builder;

    // The record holds only the containers on the way to an object with a repeated key, each with its
    // own step of the path and a link to its parent (which comes before it), and each repeated key once
    // per object, so that it stays within a small multiple of the text whatever its shape. When a key
    // stands again in an object whose members' values have nodes, a barrier with that key follows them:
    // of the nodes under one parent with the same step, the last one is the value that counts, and a
    // barrier there means that the value has no node.
    struct Node {
        std::uint32_t parent;     // kTop for the top level
        std::uint32_t step;       // its index in the parent array, or where its key starts in `steps_`
        std::uint32_t step_size;  // the length of that key; kIndex for an element of an array
        std::uint32_t count;      // how many repeated keys it has; kBarrier for a barrier
        std::unique_ptr<std::string[]> repeated;
    };
    static constexpr std::uint32_t kTop = UINT32_MAX;
    static constexpr std::uint32_t kIndex = UINT32_MAX;
    static constexpr std::uint32_t kBarrier = UINT32_MAX;
    std::deque<Node> nodes_;  // a deque: growing never copies what is there
    std::string steps_;       // the keys of the steps, one after the other
};

// How deep objects and arrays may nest in a text that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a whole JSON text; fails with the parser's description, or "nesting deeper than 128 levels".
// Never throws.
[[nodiscard]] std::expected<Document, std::string> parse(std::string_view text);
// Parses a whole JSON text in which no object may repeat a key: the first repeated key, in the order of
// the text, is refused with "duplicate field `{}`". For outside input read whole, such as manifests.
[[nodiscard]] std::expected<Value, std::string> parse_unique(std::string_view text);

// How a value is named in a refusal: `null`, `boolean `true``, `integer `5``, `floating point `2.5``,
// `string "abc"`, `sequence`, `map`.
[[nodiscard]] std::string describe(const Value& value);
[[nodiscard]] std::string invalid_type(const Value& got, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Value& got, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

// Typed reads of one value.
[[nodiscard]] std::expected<std::string, std::string> read_string(const Value& value);
[[nodiscard]] std::expected<bool, std::string> read_bool(const Value& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Value& value);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_strings(const Value& value);
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> read_string_map(
    const Value& value);

// Which shapes a record accepts: an object only, or also an array of its values in declared order.
enum class Shapes { Object, ObjectOrArray };

struct RecordShape {
    std::string_view name;                     // "struct NewItem"
    std::span<const std::string_view> fields;  // in declared order
    Shapes shapes = Shapes::Object;
};

// The record's members found in `value`: one slot per declared field, null when the field is absent.
// Refuses a value of another shape, a declared field among the `repeated` keys and an array longer than
// the record; an array shorter than the record leaves the missing tail absent. Other keys are skipped.
[[nodiscard]] std::expected<std::vector<const Value*>, std::string> members(
    const Value& value, const RecordShape& shape, std::span<const std::string> repeated = {});

// Wraps a typed read for one member slot.
//   required: absent → "missing field `name`"; null is read (and refused by the typed read).
//   maybe: absent or null → none.
//   or_default: absent → the fallback; null is read (and refused).
template <class Read>
[[nodiscard]] auto required(const Value* slot, std::string_view name, Read read) -> decltype(read(*slot)) {
    if (slot == nullptr) return std::unexpected(missing_field(name));
    return read(*slot);
}

template <class Read>
[[nodiscard]] auto maybe(const Value* slot, Read read)
    -> std::expected<std::optional<typename decltype(read(*slot))::value_type>, std::string> {
    if (slot == nullptr || slot->is_null()) return std::nullopt;
    return std::optional(ZUV_TRY(read(*slot)));
}

template <class Read, class T>
[[nodiscard]] auto or_default(const Value* slot, Read read, T fallback) -> decltype(read(*slot)) {
    if (slot == nullptr) return fallback;
    return read(*slot);
}

// Moves a successful read into `out`, or keeps its error in `error` and gives false; for reading a
// record's fields one after the other, joined with &&.
template <class T, class U>
[[nodiscard]] bool take(std::expected<T, std::string>&& got, U& out, std::string& error) {
    if (!got) {
        error = std::move(got.error());
        return false;
    }
    out = std::move(*got);
    return true;
}

}  // namespace zuv_base::json
