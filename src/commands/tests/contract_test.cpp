// The page ⇄ shell contract against the shell's code: the command table's names, the arguments each handler
// reads and the progress event's name against contract/bridge.json; the words of the records' enumerations
// and the item's keys against contract/records.json (through the header CMake writes from it). The page's
// tests check its types against the same files, so a rename on either side fails one of them.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "zuv/contract/records.hpp"
#include "zuv/desktop/commands/commands.hpp"
#include "zuv/desktop/engine/records.hpp"
#include "zuv/store/item.hpp"

namespace {

using namespace zuv_desktop;
using namespace zuv_desktop::commands;
using nlohmann::json;

const json& contract() {
    static const json parsed = [] {
        std::ifstream in(ZUV_CONTRACT_DIR "/bridge.json");
        return json::parse(in);
    }();
    return parsed;
}

std::set<std::string> names(const Table& table) {
    std::set<std::string> out;
    for (const auto& [name, handler] : table) out.insert(name);
    return out;
}

std::set<std::string> names(const json& commands) {
    std::set<std::string> out;
    for (const auto& [name, args] : commands.items()) out.insert(name);
    return out;
}

// One argument of the contract: its key, its JSON type and whether the page may leave it out.
struct Argument {
    std::string key;
    std::string type;
    bool optional;
};

std::vector<Argument> arguments(const json& args) {
    std::vector<Argument> out;
    for (const auto& [key, spec] : args.items()) {
        std::string type = spec.get<std::string>();
        const bool optional = type.ends_with('?');
        if (optional) type.pop_back();
        out.push_back({key, type, optional});
    }
    return out;
}

json sample_of(const std::string& type) {
    if (type == "string") return "x";
    if (type == "number") return 1;
    if (type == "object") return json::object();
    return nullptr;
}

// A value no reader of that type accepts.
json wrong_for(const std::string& type) {
    return type == "string" ? json(true) : json("x");
}

// The required arguments with sample values, but for `left_out`.
json required_but(const std::vector<Argument>& args, std::string_view left_out = {}) {
    json out = json::object();
    for (const Argument& a : args)
        if (!a.optional && a.key != left_out) out[a.key] = sample_of(a.type);
    return out;
}

// The reply's refusal; empty when the call was taken.
std::string refusal(const Reply& reply) {
    return reply ? std::string() : reply.error();
}

std::string message(std::string_view name, const json& args) {
    return json{{"cmd", name}, {"args", args}}.dump();
}

TEST(Contract, TheCommandTablesHoldTheContractsNames) {
    EXPECT_EQ(names(page_commands()), names(contract().at("page_commands")));
    EXPECT_EQ(names(plugin_commands()), names(contract().at("plugin_commands")));
}

TEST(Contract, EachCommandReadsTheContractsArguments) {
    const Dispatcher dispatcher(all_commands(), Services{});
    for (const char* table : {"page_commands", "plugin_commands"}) {
        for (const auto& [name, spec] : contract().at(table).items()) {
            const auto args = arguments(spec);
            for (const Argument& a : args) {
                const std::string needs = "command `" + name + "` needs the argument `" + a.key + "`";
                const std::string without =
                    refusal(dispatcher.handle(message(name, required_but(args, a.key)), true));
                if (a.optional) {
                    EXPECT_NE(without, needs) << name << " may go without " << a.key;
                } else {
                    EXPECT_EQ(without, needs) << name << " without " << a.key;
                }
                if (a.type == "any") continue;
                json wrong = required_but(args);
                wrong[a.key] = wrong_for(a.type);
                const std::string invalid = "invalid argument `" + a.key + "` of command `" + name + "`: ";
                EXPECT_TRUE(refusal(dispatcher.handle(message(name, wrong), true)).starts_with(invalid))
                    << name << " with a wrong " << a.key;
            }
        }
    }
}

TEST(Contract, TheEventIsTheContracts) {
    EXPECT_EQ(contract().at("events"), json::array({std::string(engine::kProgressEvent)}));
}

// The words of the values, in the enumeration's order.
template <class Enum, class Word>
std::vector<std::string_view> words(std::initializer_list<Enum> values, Word word) {
    std::vector<std::string_view> out;
    for (Enum value : values) out.push_back(word(value));
    return out;
}

template <std::size_t N>
std::vector<std::string_view> listed(const std::array<std::string_view, N>& words) {
    return {words.begin(), words.end()};
}

TEST(Contract, TheRecordsWordsAndKeysAreTheContracts) {
    using zuv_store::Kind;
    using zuv_store::Status;
    using Phase = engine::Phase;
    const auto store_word = [](auto value) { return zuv_store::to_string(value); };
    EXPECT_EQ(words({Kind::Video, Kind::Audio, Kind::Live}, store_word), listed(zuv_contract::kKinds));
    EXPECT_EQ(
        words({Status::Queued, Status::Running, Status::Done, Status::Failed, Status::Canceled}, store_word),
        listed(zuv_contract::kStatuses));
    EXPECT_EQ(words({Phase::Preparing, Phase::Connecting, Phase::Recording, Phase::Reconnecting,
                     Phase::Downloading, Phase::Audio, Phase::Processing},
                    engine::word),
              listed(zuv_contract::kPhases));

    std::vector<std::string_view> keys;
    const auto item = zuv_store::item_json(zuv_store::Item{});
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, listed(zuv_contract::kItemKeys));
}

}  // namespace
