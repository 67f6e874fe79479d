#include "zuv/base/json.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

namespace zuv_base::json {
namespace {

// A JSON pointer's reference token as the key it names ("~1" is "/", "~0" is "~").
std::string unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[++i] == '0' ? '~' : '/';
        } else {
            out += token[i];
        }
    }
    return out;
}

// nlohmann's texts without their "[json.exception.parse_error.101] " prefix.
std::string without_prefix(std::string text) {
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace

namespace detail {

// Builds the value like nlohmann's own parser (the last of repeated keys wins) while noting, per object,
// the keys that stood more than once, each once. Open containers keep no path: when a key repeats, the
// record gets a node for the object and for each of its ancestors that has none yet, each holding only its
// own step, so memory stays linear in the text. A repeated key puts a barrier after the nodes of the values
// it replaces (see Document::Node). Nesting deeper than `kMaxDepth` ends the parse.
class Builder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // `unique`: the first repeated key ends the parse with "duplicate field `{}`".
    Builder(Document& doc, bool unique) : doc_(doc), unique_(unique) {}

    bool null() { return add(Value(nullptr)); }
    bool boolean(bool v) { return add(Value(v)); }
    bool number_integer(number_integer_t v) { return add(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
    bool number_float(number_float_t v, const string_t& /*raw*/) { return add(Value(v)); }
    bool string(string_t& v) { return add(Value(std::move(v))); }
    bool binary(binary_t& v) { return add(Value::binary(std::move(v))); }

    bool start_object(std::size_t /*size*/) { return open(Value::object()); }
    bool key(string_t& k) {
        Frame& top = stack_.back();
        // The object so far holds every key that stood in it, each in one place for good.
        if (const auto earlier = top.value->find(k); earlier != top.value->end()) {
            if (unique_) {
                error_ = duplicate_field(k);
                return false;
            }
            const std::uint32_t node = node_of(stack_.size() - 1);
            // The earlier value no longer counts, nor anything recorded inside it.
            if (top.member_nodes) doc_.nodes_.push_back(new_node(node, k, Document::kBarrier));
            const std::string* name = &earlier.key();
            if (top.repeated.insert(name).second) top.repeats.push_back(name);
        }
        top.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*size*/) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const Value::exception& ex) {
        error_ = without_prefix(ex.what());
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    static constexpr std::uint32_t kNoNode = UINT32_MAX;

    struct Frame {
        Value* value;
        std::uint32_t node = kNoNode;  // its node in the record, once it needed one
        bool member_nodes = false;     // the value of one of its members has a node
        std::string key;               // the member being read
        // Its repeated keys, each once, in the order of their first repeat; pointers to the object's own
        // keys, which stay where they are.
        std::vector<const std::string*> repeats;
        std::unordered_set<const std::string*> repeated;
    };

    // A node under `parent` whose step is the member `key`.
    Document::Node new_node(std::uint32_t parent, std::string_view key, std::uint32_t count) {
        Document::Node node{.parent = parent,
                            .step = static_cast<std::uint32_t>(doc_.steps_.size()),
                            .step_size = static_cast<std::uint32_t>(key.size()),
                            .count = count,
                            .repeated = nullptr};
        doc_.steps_ += key;
        return node;
    }

    // The record's node of the open container at `depth`, made (with its ancestors') when missing.
    std::uint32_t node_of(std::size_t depth) {
        Frame& frame = stack_[depth];
        if (frame.node != kNoNode) return frame.node;
        Document::Node node{.parent = Document::kTop,
                            .step = 0,
                            .step_size = Document::kIndex,
                            .count = 0,
                            .repeated = nullptr};
        if (depth > 0) {
            const std::uint32_t parent_node = node_of(depth - 1);
            Frame& parent = stack_[depth - 1];
            if (parent.value->is_array()) {
                node.parent = parent_node;
                node.step = static_cast<std::uint32_t>(parent.value->size() - 1);
            } else {
                node = new_node(parent_node, parent.key, 0);
                parent.member_nodes = true;
            }
        }
        doc_.nodes_.push_back(std::move(node));
        frame.node = static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
        return frame.node;
    }

    // Places `v` where the parser stands; gives where it went.
    Value* place(Value v) {
        if (stack_.empty()) {
            doc_.value = std::move(v);
            return &doc_.value;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        Value& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }

    bool add(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(Frame{.value = place(std::move(container)),
                               .node = kNoNode,
                               .member_nodes = false,
                               .key = {},
                               .repeats = {},
                               .repeated = {}});
        return true;
    }
    bool close() {
        Frame& top = stack_.back();
        if (!top.repeats.empty()) {
            Document::Node& node = doc_.nodes_[top.node];
            node.count = static_cast<std::uint32_t>(top.repeats.size());
            node.repeated = std::make_unique<std::string[]>(top.repeats.size());
            for (std::size_t i = 0; i < top.repeats.size(); ++i) node.repeated[i] = *top.repeats[i];
        }
        stack_.pop_back();
        return true;
    }

    Document& doc_;
    const bool unique_;
    std::vector<Frame> stack_;
    std::string error_;
};

}  // namespace detail

namespace {

std::expected<std::vector<const Value*>, std::string> members_of_array(const Value& value,
                                                                       const RecordShape& shape) {
    if (value.size() > shape.fields.size())
        return std::unexpected("invalid length " + std::to_string(value.size()) +
                               ", expected fewer elements in array");
    std::vector<const Value*> slots(shape.fields.size(), nullptr);
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
    return slots;
}

std::expected<std::vector<const Value*>, std::string> members_of_object(
    const Value& value, const RecordShape& shape, std::span<const std::string> repeated) {
    std::vector<const Value*> slots(shape.fields.size(), nullptr);
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const std::string_view name = shape.fields[i];
        if (std::ranges::find(repeated, name) != repeated.end())
            return std::unexpected(duplicate_field(name));
        if (auto it = value.find(name); it != value.end()) slots[i] = &*it;
    }
    return slots;
}

}  // namespace

std::span<const std::string> Document::repeated_at(std::string_view pointer) const {
    if (nodes_.empty() || (!pointer.empty() && pointer.front() != '/')) return {};
    // Node 0 is the top level; every node comes after its parent.
    const std::string_view steps = steps_;
    const auto is_step = [&](const Node& node, const std::string& step) {
        if (node.step_size == kIndex) return std::to_string(node.step) == step;
        return steps.substr(node.step, node.step_size) == step;
    };
    std::uint32_t at = 0;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const std::string_view token = pointer.substr(0, pointer.find('/'));
        pointer.remove_prefix(token.size());
        const std::string step = unescape_token(token);
        // The last node of the step is the value that counts.
        std::optional<std::uint32_t> found;
        for (auto next = static_cast<std::uint32_t>(at + 1); next < nodes_.size(); ++next)
            if (nodes_[next].parent == at && is_step(nodes_[next], step)) found = next;
        if (!found || nodes_[*found].count == kBarrier) return {};
        at = *found;
    }
    const Node& node = nodes_[at];
    return {node.repeated.get(), node.count};
}

namespace {

std::expected<Document, std::string> parse_document(std::string_view text, bool unique) {
    try {
        Document doc;
        detail::Builder builder(doc, unique);
        if (!Value::sax_parse(text, &builder)) return std::unexpected(builder.error());
        return doc;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading JSON"));
    } catch (const std::exception& e) {
        // The parser reports syntax errors through the builder; anything else still ends here, as text.
        return std::unexpected(without_prefix(e.what()));
    }
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
    return parse_document(text, false);
}

std::expected<Value, std::string> parse_unique(std::string_view text) {
    return ZUV_TRY(parse_document(text, true)).value;
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Value::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Value::value_t::string:
            return "string " + value.dump();
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    return "byte array";
}

std::string invalid_type(const Value& got, std::string_view expected) {
    return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& got, std::string_view expected) {
    return "invalid value: " + describe(got) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

std::expected<std::string, std::string> read_string(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Value& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_u64(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // A non-negative integer is stored as unsigned by the parser; what remains here is negative.
        if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::unexpected(invalid_value(value, "u64"));
    }
    return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::vector<std::string>, std::string> read_strings(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Value& element : value) {
        out.push_back(ZUV_TRY(read_string(element)));
    }
    return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_string_map(const Value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [name, element] : value.items()) {
        out.emplace(name, ZUV_TRY(read_string(element)));
    }
    return out;
}

std::expected<std::vector<const Value*>, std::string> members(const Value& value, const RecordShape& shape,
                                                              std::span<const std::string> repeated) {
    if (value.is_object()) return members_of_object(value, shape, repeated);
    if (value.is_array() && shape.shapes == Shapes::ObjectOrArray) return members_of_array(value, shape);
    return std::unexpected(invalid_type(value, shape.name));
}

}  // namespace zuv_base::json
