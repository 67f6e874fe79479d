// The plug-in commands the window may call: dialogs, events, the opener, the updater and the restart.

#include <algorithm>
#include <cctype>
#include <utility>

#include "zuv/desktop/commands/commands.hpp"
#include "zuv/net/url.hpp"

namespace zuv_desktop::commands {
namespace {

using Read = std::expected<Work, std::string>;

// A plug-in command: needs no engine.
Handler plugin(std::function<Read(const Args&)> read) {
    return {false, std::move(read)};
}

template <class T>
std::expected<T, std::string> word_of(const Args& args, std::string_view key, T fallback,
                                      std::initializer_list<std::pair<std::string_view, T>> words) {
    auto text = args.optional_text(key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return fallback;
    for (const auto& [word, value] : words) {
        if (**text == word) return value;
    }
    std::string expected;
    for (const auto& [word, value] : words)
        expected += (expected.empty() ? "`" : ", `") + std::string(word) + "`";
    return std::unexpected(
        args.invalid(key, "unknown variant `" + **text + "`, expected one of " + expected));
}

Read dialog_message(const Args& args) {
    Message m;
    auto message = args.text("message");
    if (!message) return std::unexpected(std::move(message.error()));
    m.message = std::move(*message);
    auto title = args.optional_text("title");
    if (!title) return std::unexpected(std::move(title.error()));
    m.title = title->value_or("");
    auto kind = word_of(
        args, "kind", MessageKind::Info,
        {{"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}});
    if (!kind) return std::unexpected(std::move(kind.error()));
    m.kind = *kind;
    auto buttons = word_of(args, "buttons", Buttons::Ok, {{"ok", Buttons::Ok}, {"yes_no", Buttons::YesNo}});
    if (!buttons) return std::unexpected(std::move(buttons.error()));
    m.buttons = *buttons;
    return Work([m = std::move(m)](const Context& c) -> Reply {
        if (!c.services.desktop.message) return Value(false);
        return Value(c.services.desktop.message(m));
    });
}

Read event_listen(const Args& args) {
    auto event = args.text("event");
    if (!event) return std::unexpected(std::move(event.error()));
    return Work([event = std::move(*event)](const Context& c) -> Reply {
        if (!c.services.events) return std::unexpected(std::string("events are not available"));
        return Value(c.services.events->listen(event));
    });
}

Read event_unlisten(const Args& args) {
    auto event = args.text("event");
    if (!event) return std::unexpected(std::move(event.error()));
    auto id = args.number("id");
    if (!id) return std::unexpected(std::move(id.error()));
    return Work([event = std::move(*event), id = *id](const Context& c) -> Reply {
        if (c.services.events) c.services.events->unlisten(event, id);
        return Value(nullptr);
    });
}

// `event.emit`, and `event.emit_to` with a target: only the window "main" exists, any other target
// reaches nobody.
Read event_emit(const Args& args, bool targeted) {
    bool reaches = true;
    if (targeted) {
        auto target = args.text("target");
        if (!target) return std::unexpected(std::move(target.error()));
        reaches = *target == "main";
    }
    auto event = args.text("event");
    if (!event) return std::unexpected(std::move(event.error()));
    const json::Value* payload = args.find("payload");
    return Work([event = std::move(*event), payload = payload ? *payload : json::Value(),
                 reaches](const Context& c) -> Reply {
        if (reaches && c.services.events) c.services.events->emit(event, payload);
        return Value(nullptr);
    });
}

Read open_url(const Args& args) {
    auto url = args.text("url");
    if (!url) return std::unexpected(std::move(url.error()));
    return Work([url = std::move(*url)](const Context& c) -> Reply {
        if (!external_link(url)) return std::unexpected(std::string(kLinkRefused));
        if (!c.services.desktop.open_url)
            return std::unexpected(std::string("no default application is available"));
        auto opened = c.services.desktop.open_url(url);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return Value(nullptr);
    });
}

// An updater command taking a resource id.
Handler by_rid(std::function<Reply(std::uint64_t)> Updater::*member) {
    return plugin([member](const Args& args) -> Read {
        auto rid = args.number("rid");
        if (!rid) return std::unexpected(std::move(rid.error()));
        return Work([member, rid = *rid](const Context& c) -> Reply {
            const auto& call = c.services.updater.*member;
            if (!call) return std::unexpected(std::string(kNoUpdater));
            return call(rid);
        });
    });
}

}  // namespace

bool external_link(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme(url.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
    if (scheme == "http" || scheme == "https") return zuv_net::parse_http_url(url).has_value();
    return false;
}

Table plugin_commands() {
    Table table;
    table["dialog.message"] = plugin(dialog_message);
    table["event.listen"] = plugin(event_listen);
    table["event.unlisten"] = plugin(event_unlisten);
    table["event.emit"] = plugin([](const Args& args) { return event_emit(args, false); });
    table["event.emit_to"] = plugin([](const Args& args) { return event_emit(args, true); });
    table["opener.open_url"] = plugin(open_url);
    table["process.restart"] = plugin([](const Args&) -> Read {
        return Work([](const Context& c) -> Reply {
            if (!c.services.updater.restart) return std::unexpected(std::string(kNoUpdater));
            return c.services.updater.restart();
        });
    });
    table["resources.close"] = by_rid(&Updater::close_resource);
    table["updater.check"] = plugin([](const Args& args) -> Read {
        auto timeout = args.optional_number("timeout_ms");
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        return Work([timeout = *timeout](const Context& c) -> Reply {
            if (!c.services.updater.check) return std::unexpected(std::string(kNoUpdater));
            return c.services.updater.check(timeout);
        });
    });
    table["updater.download"] = by_rid(&Updater::download);
    table["updater.install"] = by_rid(&Updater::install);
    table["updater.download_and_install"] = by_rid(&Updater::download_and_install);
    return table;
}

}  // namespace zuv_desktop::commands
