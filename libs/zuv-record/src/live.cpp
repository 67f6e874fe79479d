// Readers of the service's live answer.
#include <algorithm>
#include <array>

#include "zuv/base/try.hpp"
#include "zuv/record/lib.hpp"

namespace zuv_record {
namespace json = zuv_base::json;

namespace {

constexpr std::array<std::string_view, 3> kStreamFields{"url", "type", "headers"};
// Stream records may come either as an object keyed by these names or as an array whose positions
// 0 to 2 follow this order, so slots[0..2] mean url, type and headers in both forms.
constexpr json::RecordShape kStreamShape{"struct Stream", kStreamFields, json::Shapes::ObjectOrArray};

// The object form also takes "isLive", the service's other spelling of "is_live", after the five fields.
constexpr std::array<std::string_view, 6> kLiveObjectFields{"is_live", "title",   "nickname",
                                                            "quality", "streams", "isLive"};
constexpr json::RecordShape kLiveObjectShape{"struct Live", kLiveObjectFields, json::Shapes::Object};
// The array form takes only the first five names, so the alias can appear only as an object key,
// and the array form has no slot at position five.
constexpr json::RecordShape kLiveArrayShape{"struct Live", std::span(kLiveObjectFields).first(5),
                                            json::Shapes::ObjectOrArray};
constexpr std::size_t kIsLiveAlias = 5;

// Without a document no repeated keys are known, and an empty span tells members to report no
// duplicates.
std::span<const std::string> repeated_at(const json::Document* doc, const std::string& pointer) {
    return doc != nullptr ? doc->repeated_at(pointer) : std::span<const std::string>{};
}

}  // namespace

// Matching is exact and case sensitive: "hls" gives Hls, while "HLS" gives the unknown-variant
// error and a number gives a type error.
std::expected<StreamKind, std::string> read_stream_kind(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    const auto& word = value.get_ref<const std::string&>();
    if (word == "flv") return StreamKind::Flv;
    if (word == "hls") return StreamKind::Hls;
    return std::unexpected("unknown variant `" + word + "`, expected `flv` or `hls`");
}

std::expected<Stream, std::string> read_stream(const json::Value& value, const json::Document* doc,
                                               const std::string& pointer) {
    const auto slots = ZUV_TRY(json::members(value, kStreamShape, repeated_at(doc, pointer)));
    Stream stream;
    std::string error;
    // The && chain stops at the first failing field, so error holds only that field's message;
    // absent headers become an empty map.
    const bool ok =
        json::take(json::required(slots[0], "url", json::read_string), stream.url, error) &&
        json::take(json::required(slots[1], "type", read_stream_kind), stream.type, error) &&
        json::take(json::or_default(slots[2], json::read_string_map, std::map<std::string, std::string>{}),
                   stream.headers, error);
    if (!ok) return std::unexpected(std::move(error));
    return stream;
}

std::expected<Live, std::string> read_live(const json::Value& value, const json::Document* doc,
                                           const std::string& pointer) {
    // Repeated keys under either spelling of is_live are kept out of the list handed to members
    // and reported below as one duplicate of "is_live".
    const auto repeated = repeated_at(doc, pointer);
    std::vector<std::string> others;  // repeated keys other than the two spellings of `is_live`
    bool is_live_twice = false;
    for (const auto& key : repeated) {
        if (key == "is_live" || key == "isLive") {
            is_live_twice = true;
        } else {
            others.push_back(key);
        }
    }
    const bool array = value.is_array();
    const auto slots = ZUV_TRY(json::members(value, array ? kLiveArrayShape : kLiveObjectShape, others));
    const json::Value* is_live = slots[0];
    if (!array) {
        const json::Value* alias = slots[kIsLiveAlias];
        // For example, {"is_live":true,"isLive":true} fills both slots and fails as a duplicate,
        // while {"isLive":false} alone supplies is_live from slot five.
        if (is_live_twice || (is_live != nullptr && alias != nullptr))
            return std::unexpected(json::duplicate_field("is_live"));
        if (is_live == nullptr) is_live = alias;
    }

    Live live;
    std::string error;
    const json::Value* streams = slots[4];
    const bool ok = json::take(json::required(is_live, "is_live", json::read_bool), live.is_live, error) &&
                    json::take(json::maybe(slots[1], json::read_string), live.title, error) &&
                    json::take(json::maybe(slots[2], json::read_string), live.nickname, error) &&
                    json::take(json::maybe(slots[3], json::read_string), live.quality, error);
    if (!ok) return std::unexpected(std::move(error));
    // A missing streams member is no error and leaves live.streams empty.
    if (streams == nullptr) return live;
    if (!streams->is_array()) return std::unexpected(json::invalid_type(*streams, "a sequence"));
    // Each stream's pointer follows the form that was read, so read_stream can look up its own
    // repeated keys: for a pointer "/x", the first stream is "/x/4/0" in an array and
    // "/x/streams/0" in an object.
    const std::string streams_pointer = pointer + (array ? "/4" : "/streams");
    // The first stream that fails to read ends the whole read with its error.
    for (std::size_t i = 0; i < streams->size(); ++i) {
        live.streams.push_back(
            ZUV_TRY(read_stream((*streams)[i], doc, streams_pointer + "/" + std::to_string(i))));
    }
    return live;
}

}  // namespace zuv_record
