/*
 * Tests zuv_base::json. parse yields a Document that holds the nlohmann value and, for each object
 * by JSON Pointer, the keys repeated in it. The typed readers and the member and slot helpers
 * report errors in fixed words, and deep nesting is refused. Global new and delete are replaced to
 * count allocated bytes. Counting happens only on a thread whose `usage` points at a Usage, which
 * peak_memory sets around one call. That lets a test bound how much the record of repeated keys
 * adds to a plain nlohmann parse.
 */
#include "zuv/base/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Every allocation of this test program goes through these, so that a test can follow how much memory
// one call holds at most on its own thread.
namespace {

// Both values are in malloc_usable_size bytes. They are signed because freeing a block allocated
// before counting began still subtracts, so `live` can go below zero.
struct Usage {
    std::ptrdiff_t live = 0;
    std::ptrdiff_t peak = 0;
};
// Each thread has its own pointer, so other threads' allocations are never counted. Null means
// this thread is not counted.
thread_local Usage* usage = nullptr;

void* allocate(std::size_t size) noexcept {
    // A request of 0 bytes still gets a non-null pointer, as operator new must return one for a
    // zero size.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && usage != nullptr) {
        // The usable size can exceed the requested size. release subtracts the same measure, so a
        // freed block cancels out exactly.
        usage->live += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
        usage->peak = std::max(usage->peak, usage->live);
    }
    return p;
}

void release(void* p) noexcept {
    if (p != nullptr && usage != nullptr) usage->live -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

// The throwing forms turn a null from allocate into std::bad_alloc. The nothrow forms below pass
// the null on.
void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The sized forms ignore the size, because release measures the block itself.
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace {

namespace json = zuv_base::json;

// Copies the span into a vector so EXPECT_EQ can compare it with vector literals.
std::vector<std::string> keys(std::span<const std::string> repeated) {
    return {repeated.begin(), repeated.end()};
}

TEST(JsonDocument, RemembersRepeatedKeysPerObject) {
    auto doc = json::parse(R"({"a":1,"a":2,"item":{"url":"x","url":"y","k":[{"z":1,"z":2}]},"b":{"c":1}})");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->value["a"], 2) << "the last of repeated keys wins, as in a plain parse";
    EXPECT_EQ(doc->value["item"]["url"], "y");
    // The pointer "" is the top-level object, and "/item/k/0" is the first element of the array
    // under "k".
    EXPECT_EQ(keys(doc->repeated_at("")), (std::vector<std::string>{"a"}));
    EXPECT_EQ(keys(doc->repeated_at("/item")), (std::vector<std::string>{"url"}));
    EXPECT_EQ(keys(doc->repeated_at("/item/k/0")), (std::vector<std::string>{"z"}));
    EXPECT_TRUE(doc->repeated_at("/b").empty());
    // The value equals a plain parse of the text with only the last of each repeated key.
    EXPECT_EQ(doc->value, nlohmann::json::parse(R"({"a":2,"item":{"url":"y","k":[{"z":2}]},"b":{"c":1}})"));
}

TEST(JsonDocument, PointersEscapeTheirKeys) {
    auto doc = json::parse(R"({"a/b":{"~":{"k":1,"k":2}},"l":[0,{"m":1,"m":1}]})");
    ASSERT_TRUE(doc) << doc.error();
    // Pointer segments escape "/" as "~1" and "~" as "~0", so key "a/b" then key "~" becomes
    // "/a~1b/~0".
    EXPECT_EQ(keys(doc->repeated_at("/a~1b/~0")), (std::vector<std::string>{"k"}));
    EXPECT_EQ(keys(doc->repeated_at("/l/1")), (std::vector<std::string>{"m"}));
}

// Only the value that finally stands under a key keeps its record. Replaced values, and everything
// nested in them, leave no repeated keys behind. The parent still lists the key that was repeated.
TEST(JsonDocument, OnlyTheValueThatCountsKeepsItsRepeatedKeys) {
    struct Case {
        const char* name;
        const char* text;
        const char* pointer;
        std::vector<std::string> repeated;
    };
    const Case cases[] = {
        {.name = "an earlier object under the same key",
         .text = R"({"data":{"title":"a","title":"b"},"data":{"is_live":true}})",
         .pointer = "/data",
         .repeated = {}},
        {.name = "the top level still shows the key itself",
         .text = R"({"data":{"title":"a","title":"b"},"data":{"is_live":true}})",
         .pointer = "",
         .repeated = {"data"}},
        {.name = "replaced by a value that is no object",
         .text = R"({"a":{"x":1,"x":2},"a":5})",
         .pointer = "/a",
         .repeated = {}},
        {.name = "the last object's own repeats, each once",
         .text = R"({"a":{"x":1,"x":2},"b":0,"a":{"y":1,"y":2,"z":0,"y":3,"z":0}})",
         .pointer = "/a",
         .repeated = {"y", "z"}},
        {.name = "replaced by an object without repeats, beside one with them",
         .text = R"({"a":{"x":1,"x":2},"b":{"z":1,"z":1},"a":{"q":1}})",
         .pointer = "/a",
         .repeated = {}},
        {.name = "the sibling keeps its own",
         .text = R"({"a":{"x":1,"x":2},"b":{"z":1,"z":1},"a":{"q":1}})",
         .pointer = "/b",
         .repeated = {"z"}},
        {.name = "replaced twice, the last one counts",
         .text = R"({"a":{"x":1,"x":1},"a":5,"a":{"y":1,"y":1}})",
         .pointer = "/a",
         .repeated = {"y"}},
        {.name = "replaced twice, the last one has none",
         .text = R"({"a":{"x":1,"x":1},"a":{"y":1,"y":1},"a":[]})",
         .pointer = "/a",
         .repeated = {}},
        {.name = "deeper inside a replaced value",
         .text = R"({"a":{"b":{"x":1,"x":1}},"a":{"b":{}}})",
         .pointer = "/a/b",
         .repeated = {}},
        {.name = "inside an array of a replaced value",
         .text = R"({"a":[{"x":1,"x":1}],"a":[{}]})",
         .pointer = "/a/0",
         .repeated = {}},
        {.name = "array elements never replace each other",
         .text = R"({"l":[{"m":1,"m":2},{"m":1}]})",
         .pointer = "/l/0",
         .repeated = {"m"}},
        {.name = "a pointer to nothing", .text = R"({"a":{"x":1,"x":1}})", .pointer = "/b", .repeated = {}},
    };
    for (const Case& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.name << ": " << doc.error();
        EXPECT_EQ(keys(doc->repeated_at(c.pointer)), c.repeated) << c.name;
    }
}

// The most memory that `parse` holds at once, on the calling thread.
template <class Parse>
std::ptrdiff_t peak_memory(Parse parse) {
    // `peak` starts at 0 when counting starts, so memory held before the call does not count.
    Usage measured;
    usage = &measured;
    parse();
    // Cleared before `measured` goes out of scope, so later allocations neither count nor reach a
    // dead object.
    usage = nullptr;
    return measured.peak;
}

// The most memory that the record of repeated keys adds to a parse of `text`: the document's peak beyond
// that of nlohmann's own parse into a plain value.
std::size_t record_memory(const std::string& text, std::optional<json::Document>& doc) {
    // A plain nlohmann parse of the same text is the baseline.
    const std::ptrdiff_t plain =
        peak_memory([&] { [[maybe_unused]] const auto value = nlohmann::json::parse(text); });
    const std::ptrdiff_t whole = peak_memory([&] {
        auto parsed = json::parse(text);
        EXPECT_TRUE(parsed) << parsed.error();
        // The Document is kept so the caller can check its repeated keys. It is still allocated
        // while the peak is measured.
        if (parsed) doc = std::move(*parsed);
    });
    // Clamped at 0, since the document could peak below the baseline.
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(whole - plain, 0));
}

TEST(JsonDocument, TheRecordOfRepeatedKeysStaysWithinASmallMultipleOfTheInput) {
    // A record that kept a whole path per object would take hundreds of times the text; one that copied
    // every repeat, or kept a node and a list per small object, still ten times and more. (The parsed
    // value of such texts alone takes up to fifteen times their size.)
    constexpr std::size_t kLimit = 6;
    const std::string name(200, 'k');
    const std::string key = "\"" + name + "\"";
    // Two levels are left below the limit, so the extra small objects of the wide shape still fit.
    const std::size_t depth = json::kMaxDepth - 2;
    std::string deepest;  // the pointer of the innermost object
    // depth-1 segments of the long name reach the innermost object of a depth-object chain.
    for (std::size_t i = 1; i < depth; ++i) deepest += "/" + name;

    struct Shape {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::vector<std::string>>> repeated;  // by pointer
    };
    std::vector<Shape> shapes;
    // Every object repeats its long key, the second time holding the next object.
    std::string chain;
    // Each level writes `{"k…":0,"k…":` and the next level follows. The innermost value is 0, and
    // depth braces then close them all.
    for (std::size_t i = 0; i < depth; ++i) chain += "{" + key + ":0," + key + ":";
    chain += "0" + std::string(depth, '}');
    shapes.push_back({"a chain of repeats", chain, {{deepest, {name}}, {"", {name}}}});
    // A long path down, then many small objects that each repeat a key.
    std::string wide;
    for (std::size_t i = 1; i < depth; ++i) wide += "{" + key + ":";
    wide += "{";
    // The innermost of the long path holds 400 keys, "0" to "399", each an object that repeats
    // "r".
    for (int i = 0; i < 400; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"r\":1,\"r\":1}";
    // Closes the 400-key object, then the depth-1 objects above it.
    wide += "}" + std::string(depth - 1, '}');
    shapes.push_back({"small objects under a long path", wide, {{deepest + "/399", {"r"}}, {deepest, {}}}});
    // Arrays of small objects that repeat a key, as a service's list could hold them.
    std::string list = "[";
    // 20,000 objects, each repeating one key. The last one is checked at "/19999".
    for (int i = 0; i < 20'000; ++i) list += i ? R"(,{"":0,"":0})" : R"({"":0,"":0})";
    shapes.push_back({"an array of small objects", list + "]", {{"/19999", {""}}}});
    std::string nested = "[";
    // Each element is a one-object array, so the pointer "/7/0" is the object inside the eighth
    // element.
    for (int i = 0; i < 20'000; ++i) nested += i ? R"(,[{"r":1,"r":1}])" : R"([{"r":1,"r":1}])";
    shapes.push_back({"an array of arrays of small objects", nested + "]", {{"/7/0", {"r"}}}});
    // One object that repeats its key again and again.
    std::string again = R"({"r":0)";
    // The key appears 20,001 times in one object, and the record must still list it once.
    for (int i = 0; i < 20'000; ++i) again += R"(,"r":0)";
    shapes.push_back({"one key again and again", again + "}", {{"", {"r"}}}});

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::optional<json::Document> doc;
        // The added memory must stay within 6 times the text's length.
        EXPECT_LE(record_memory(shape.text, doc), kLimit * shape.text.size())
            << shape.text.size() << " bytes of text";
        ASSERT_TRUE(doc);
        for (const auto& [pointer, repeated] : shape.repeated)
            EXPECT_EQ(keys(doc->repeated_at(pointer)), repeated);
    }
}

TEST(JsonDocument, RefusesDeepNestingWithoutThrowing) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // Exactly kMaxDepth levels are accepted, while kMaxDepth+1 and 100,000 levels are both
    // refused.
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, '[', ']')));
    for (std::size_t depth : {json::kMaxDepth + 1, std::size_t{100'000}}) {
        auto doc = json::parse(nested(depth, '[', ']'));
        ASSERT_FALSE(doc) << depth;
        EXPECT_EQ(doc.error(), "nesting deeper than 128 levels");
    }
    std::string objects;
    // The objects are never closed. Getting the depth error and not a syntax error shows that
    // depth is checked while reading, before the end of the text.
    for (int i = 0; i < 100'000; ++i) objects += R"({"k":)";
    auto doc = json::parse(objects);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "nesting deeper than 128 levels");
}

TEST(JsonDocument, RefusesTextThatIsNotJson) {
    // An empty text, an unclosed object, a trailing comma and trailing data are all refused.
    for (const char* text : {"", "{", "{\"a\":1,}", "[1] 2"}) EXPECT_FALSE(json::parse(text)) << text;
}

TEST(JsonRead, TypedReadsRefuseOtherTypesInTheReadersWords) {
    struct Case {
        const char* name;
        std::string got;
        std::string error;
    };
    const Case cases[] = {
        {.name = "string from null",
         .got = json::read_string(nullptr).error(),
         .error = "invalid type: null, expected a string"},
        {.name = "bool from string",
         .got = json::read_bool("true").error(),
         .error = "invalid type: string \"true\", expected a boolean"},
        {.name = "u64 from negative",
         .got = json::read_u64(-2).error(),
         .error = "invalid value: integer `-2`, expected u64"},
        {.name = "u64 from fraction",
         .got = json::read_u64(2.5).error(),
         .error = "invalid type: floating point `2.5`, expected u64"},
        {.name = "u64 from string",
         .got = json::read_u64("3").error(),
         .error = "invalid type: string \"3\", expected u64"},
        {.name = "strings with a number",
         .got = json::read_strings(nlohmann::json{"a", 1}).error(),
         .error = "invalid type: integer `1`, expected a string"},
        {.name = "map with a bool",
         .got = json::read_string_map(nlohmann::json{{"a", true}}).error(),
         .error = "invalid type: boolean `true`, expected a string"},
        {.name = "map from sequence",
         .got = json::read_string_map(nlohmann::json::array()).error(),
         .error = "invalid type: sequence, expected a map"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.error) << c.name;
    // The largest u64 reads back exactly.
    EXPECT_EQ(json::read_u64(18446744073709551615u).value(), 18446744073709551615u);
}

// Slot i of members' result belongs to kFields[i].
constexpr std::array<std::string_view, 3> kFields{"a", "b", "c"};

// members gives one pointer per declared field: a null pointer when the field is absent, otherwise
// one to the value. An array fills the slots by position. An array with more elements than fields
// is refused, and Shapes::Object refuses any array. A list of repeated keys is refused only if it
// names a declared field.
TEST(JsonRead, MembersOfObjectsAndArrays) {
    const json::RecordShape either{"struct R", kFields, json::Shapes::ObjectOrArray};
    const json::RecordShape object_only{"struct R", kFields, json::Shapes::Object};

    const nlohmann::json object = {{"a", 1}, {"c", nullptr}, {"other", "skipped"}};
    auto slots = json::members(object, either);
    ASSERT_TRUE(slots);
    EXPECT_EQ(*(*slots)[0], 1);
    EXPECT_EQ((*slots)[1], nullptr) << "absent";
    EXPECT_TRUE((*slots)[2]->is_null()) << "present as null";

    const nlohmann::json array = {1, 2};
    auto from_array = json::members(array, either);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*(*from_array)[1], 2);
    EXPECT_EQ((*from_array)[2], nullptr);

    EXPECT_EQ(json::members(nlohmann::json{1, 2, 3, 4}, either).error(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(json::members(nlohmann::json{1}, object_only).error(),
              "invalid type: sequence, expected struct R");
    EXPECT_EQ(json::members("x", either).error(), "invalid type: string \"x\", expected struct R");
    const std::vector<std::string> repeated{"other", "b"};
    EXPECT_EQ(json::members(object, either, repeated).error(), "duplicate field `b`")
        << "only declared fields are refused when repeated";
}

// required reports an absent slot as a missing field and hands a null to the reader. maybe turns
// absent or null into nullopt. or_default uses the default only for an absent slot, and a null
// still goes to the reader.
TEST(JsonRead, SlotWrappers) {
    const nlohmann::json null = nullptr;
    const nlohmann::json text = "x";
    EXPECT_EQ(json::required(nullptr, "url", json::read_string).error(), "missing field `url`");
    EXPECT_EQ(json::required(&null, "url", json::read_string).error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(json::maybe(&null, json::read_string).value(), std::nullopt);
    EXPECT_EQ(json::maybe(nullptr, json::read_string).value(), std::nullopt);
    EXPECT_EQ(json::maybe(&text, json::read_string).value(), "x");
    EXPECT_EQ(json::or_default(nullptr, json::read_string, "").value(), "");
    EXPECT_FALSE(json::or_default(&null, json::read_string, ""));
}

}  // namespace
