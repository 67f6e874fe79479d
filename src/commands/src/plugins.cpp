// The plug-in commands the window may call: dialogs, events, the opener, the updater and the restart.

#include <algorithm>
#include <utility>

#include "zuv/base/ascii.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/desktop/commands/commands.hpp"
#include "zuv/net/url.hpp"

namespace zuv_desktop::commands {
namespace {

using Read = std::expected<Work, std::string>;

// The longest time-out of an update check: a longer one is read as this, so that no deadline made from it
// passes the clock's range.
constexpr std::uint64_t kLongestCheckMs = 60 * 60 * 1000;

// A plug-in command: needs no engine.
Handler plugin(std::function<Read(const Args&)> read) {
    return {Needs::Nothing, std::move(read)};
}

template <class T>
std::expected<T, std::string> word_of(const Args& args, std::string_view key, T fallback,
                                      std::initializer_list<std::pair<std::string_view, T>> words) {
    const auto text = ZUV_TRY(args.optional_text(key));
    if (!text) return fallback;
    for (const auto& [word, value] : words) {
        if (*text == word) return value;
    }
    std::string expected;
    for (const auto& [word, value] : words)
        expected += (expected.empty() ? "`" : ", `") + std::string(word) + "`";
    return std::unexpected(args.invalid(key, "unknown variant `" + *text + "`, expected one of " + expected));
}

Read dialog_message(const Args& args) {
    Message m;
    m.message = ZUV_TRY(args.text("message"));
    m.title = ZUV_TRY(args.optional_text("title")).value_or("");
    m.kind = ZUV_TRY(word_of(
        args, "kind", MessageKind::Info,
        {{"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}}));
    m.buttons =
        ZUV_TRY(word_of(args, "buttons", Buttons::Ok, {{"ok", Buttons::Ok}, {"yes_no", Buttons::YesNo}}));
    return Work([m = std::move(m)](const Context& c) -> Reply {
        if (!c.services.desktop.message) return Value(false);
        return Value(c.services.desktop.message(m));
    });
}

Read event_listen(const Args& args) {
    auto event = ZUV_TRY(args.text("event"));
    return Work([event = std::move(event)](const Context& c) -> Reply {
        if (!c.services.events) return std::unexpected(std::string("events are not available"));
        return Value(c.services.events->listen(event, c.page));
    });
}

Read event_unlisten(const Args& args) {
    auto event = ZUV_TRY(args.text("event"));
    const auto id = ZUV_TRY(args.number("id"));
    return Work([event = std::move(event), id](const Context& c) -> Reply {
        if (c.services.events) c.services.events->unlisten(event, id);
        return Value(nullptr);
    });
}

// `event.emit`, and `event.emit_to` with a target: only the window "main" exists, any other target
// reaches nobody.
Read event_emit(const Args& args, bool targeted) {
    bool reaches = true;
    if (targeted) {
        reaches = ZUV_TRY(args.text("target")) == "main";
    }
    auto event = ZUV_TRY(args.text("event"));
    const auto* payload = ZUV_TRY(args.find("payload"));
    return Work([event = std::move(event), payload = payload != nullptr ? *payload : json::Value(),
                 reaches](const Context& c) -> Reply {
        if (reaches && c.services.events) c.services.events->emit(event, payload);
        return Value(nullptr);
    });
}

Read open_url(const Args& args) {
    auto url = ZUV_TRY(args.text("url"));
    return Work([url = std::move(url)](const Context& c) -> Reply {
        const auto address = ZUV_TRY(outside_address(url));
        if (!c.services.desktop.open_url)
            return std::unexpected(std::string("no default application is available"));
        ZUV_TRY(c.services.desktop.open_url(address));
        return Value(nullptr);
    });
}

// True when a mail link's fields name a file to attach ("attach" or "attachment", in any letter case).
// Mail programs differ in how often they decode the link and where they split it, so the body is decoded
// until nothing changes and every piece between '?', '&' and ';' counts as a field: this refuses a few
// harmless links (a subject that spells "&attach=" itself), never one that attaches.
bool attaches_a_file(std::string_view body) {
    std::string decoded(body);
    for (std::string again = zuv_net::percent_decode(decoded); again != decoded;
         again = zuv_net::percent_decode(decoded))
        decoded = std::move(again);
    decoded = zuv_base::ascii::to_lower(decoded);
    std::size_t begin = 0;
    while (begin <= decoded.size()) {
        const std::size_t end = std::min(decoded.find_first_of("?&;", begin), decoded.size());
        std::string_view name = std::string_view(decoded).substr(begin, end - begin);
        name = name.substr(0, name.find('='));
        name = zuv_base::utf8::trim(name);
        if (name == "attach" || name == "attachment") return true;
        begin = end + 1;
    }
    return false;
}

// An updater command taking a resource id.
Handler by_rid(std::function<Reply(std::uint64_t)> Updater::*member) {
    return plugin([member](const Args& args) -> Read {
        const auto rid = ZUV_TRY(args.number("rid"));
        return Work([member, rid](const Context& c) -> Reply {
            const auto& call = c.services.updater.*member;
            if (!call) return std::unexpected(std::string(kNoUpdater));
            return call(rid);
        });
    });
}

}  // namespace

std::expected<std::string, std::string> outside_address(std::string_view url) {
    const auto opaque = zuv_net::parse_opaque_url(url);
    if (!opaque) return std::unexpected(std::string(kLinkRefused));
    if (opaque->scheme == "http" || opaque->scheme == "https") {
        auto parsed = zuv_net::parse_http_url(url);
        if (!parsed) return std::unexpected(std::string(kLinkRefused));
        return std::move(parsed->text);
    }
    if (opaque->scheme == "mailto") {
        if (attaches_a_file(opaque->body)) return std::unexpected(std::string(kMailAttachRefused));
        return opaque->text;
    }
    if (opaque->scheme == "tel") return opaque->text;
    return std::unexpected(std::string(kLinkRefused));
}

bool external_link(std::string_view url) {
    return outside_address(url).has_value();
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
        auto timeout = ZUV_TRY(args.optional_number("timeout_ms"));
        if (timeout) *timeout = std::min(*timeout, kLongestCheckMs);
        return Work([timeout](const Context& c) -> Reply {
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
