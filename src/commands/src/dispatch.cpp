/*
 * Turns a command message from the page into a reply, and a reply into its JSON envelope. handle
 * checks the message's shape and finds the command's handler. The handler reads and checks its
 * arguments through Args. The engine is fetched only for a command that needs it, and then the
 * resulting work runs with a Context. Every failure, a thrown exception included, ends as an error
 * text in the reply.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include "zuv/base/try.hpp"
#include "zuv/desktop/commands/commands.hpp"

namespace zuv_desktop::commands {
namespace {

constexpr std::string_view kBadShape = R"(invalid command message: expected {"cmd": NAME, "args": {...}})";

std::string ticked(std::string_view name) {
    return "`" + std::string(name) + "`";
}

}  // namespace

std::expected<const json::Value*, std::string> Args::find(std::string_view key) const {
    // Only the keys a command reads are its arguments: another key may stand twice, as any other value.
    const auto repeated = doc_.repeated_at("/args");
    if (std::ranges::find(repeated, key) != repeated.end())
        return std::unexpected(invalid(key, json::duplicate_field(key)));
    // A key absent from args gives a null pointer, not an error: required and optional decide what
    // absence means.
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

std::span<const std::string> Args::repeated_inside(std::string_view key) const {
    // Argument names are plain words, so they stand in the pointer as they are.
    return doc_.repeated_at("/args/" + std::string(key));
}

std::string Args::missing(std::string_view key) const {
    return "command " + ticked(command_) + " needs the argument " + ticked(key);
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
    return "invalid argument " + ticked(key) + " of command " + ticked(command_) + ": " + std::string(why);
}

template <class Read>
auto Args::required(std::string_view key, Read read) const
    -> decltype(read(std::declval<const json::Value&>())) {
    // A duplicate error from find passes through unchanged. A reader's failure is wrapped with the
    // key and the command, e.g. "invalid argument `id` of command `stop`: " followed by the
    // reader's own text.
    const auto* value = ZUV_TRY(find(key));
    if (value == nullptr) return std::unexpected(missing(key));
    auto got = read(*value);
    if (!got) return std::unexpected(invalid(key, got.error()));
    return got;
}

template <class Read>
auto Args::optional(std::string_view key, Read read) const
    -> std::expected<std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>,
                     std::string> {
    const auto* value = ZUV_TRY(find(key));
    // An explicit null counts as absent here, so {"title": null} gives no value and never reaches
    // the reader.
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto got = read(*value);
    if (!got) return std::unexpected(invalid(key, got.error()));
    return std::optional(std::move(*got));
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
    return required(key, json::read_string);
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
    return optional(key, json::read_string);
}

std::expected<std::uint64_t, std::string> Args::number(std::string_view key) const {
    return required(key, json::read_u64);
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_number(std::string_view key) const {
    return optional(key, json::read_u64);
}

Reply Dispatcher::handle(std::string_view message, bool own_page, std::optional<std::uint64_t> page) const {
    // A foreign page's message is not even read.
    if (!own_page) return std::unexpected(std::string(kForeignPage));
    try {
        auto doc = json::parse(message);
        if (!doc) return std::unexpected("invalid command message: " + doc.error());
        const json::Value& top = doc->value;
        // The empty pointer names the top object, so any key written twice at the top, such as two
        // "cmd" entries, makes the message malformed.
        if (!top.is_object() || !doc->repeated_at("").empty()) return std::unexpected(std::string(kBadShape));
        const auto cmd = top.find("cmd");
        const auto args = top.find("args");
        if (cmd == top.end() || !cmd->is_string() || args == top.end() || !args->is_object())
            return std::unexpected(std::string(kBadShape));

        const std::string& name = cmd->get_ref<const std::string&>();
        const auto handler = table_.find(name);
        if (handler == table_.end()) return std::unexpected("unknown command " + ticked(name));

        // Arguments are read before the engine is fetched, so a malformed call is refused with its
        // argument error even while no engine runs.
        const Args reader(name, *args, *doc);
        const auto work = ZUV_TRY(handler->second.read(reader));

        std::shared_ptr<engine::Engine> engine;
        if (handler->second.needs == Needs::Engine) {
            // An empty engine service and one that yields null both end as kNotStarted.
            if (services_.engine) engine = services_.engine();
            if (!engine) return std::unexpected(std::string(kNotStarted));
        }
        return work(Context{std::move(engine), services_, page});
    } catch (const std::exception& error) {
        // Nothing below throws on purpose; a failed allocation still ends as a reply.
        return std::unexpected(std::string(error.what()));
    }
}

std::string envelope(const Reply& reply) {
    try {
        Value out = Value::object();
        if (reply) {
            out["ok"] = *reply;
        } else {
            out["err"] = reply.error();
        }
        // With the replace handler, bytes that are not UTF-8 are written as replacement characters
        // instead of making dump throw.
        return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return R"({"err":"out of memory"})";
    }
}

Table all_commands() {
    Table table = page_commands();
    // A command name found in both tables keeps its page handler, because merge moves no entry
    // whose key is already present.
    table.merge(plugin_commands());
    return table;
}

}  // namespace zuv_desktop::commands
