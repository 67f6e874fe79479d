// The plug-in commands the window may call: dialogs, events, the opener, the updater and the restart.

#include <algorithm>
#include <utility>

#include "zuv/base/ascii.hpp"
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
        return Value(c.services.events->listen(event, c.page));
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
    const auto payload = args.find("payload");
    if (!payload) return std::unexpected(std::move(payload.error()));
    return Work([event = std::move(*event), payload = *payload ? **payload : json::Value(),
                 reaches](const Context& c) -> Reply {
        if (reaches && c.services.events) c.services.events->emit(event, payload);
        return Value(nullptr);
    });
}

Read open_url(const Args& args) {
    auto url = args.text("url");
    if (!url) return std::unexpected(std::move(url.error()));
    return Work([url = std::move(*url)](const Context& c) -> Reply {
        auto address = outside_address(url);
        if (!address) return std::unexpected(std::move(address.error()));
        if (!c.services.desktop.open_url)
            return std::unexpected(std::string("no default application is available"));
        auto opened = c.services.desktop.open_url(*address);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return Value(nullptr);
    });
}

// The header fields a mail link may carry: RFC 6068's and the common ones. Some mail programs attach or
// insert the local file that another field names ("attach", "attachment", "insert" …), so every other
// field is refused.
constexpr std::string_view kMailFields[] = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

// The text decoded until nothing changes ("%2561" reads "a").
std::string fully_decoded(std::string_view text) {
    std::string decoded(text);
    for (std::string again = zuv_net::percent_decode(decoded); again != decoded;
         again = zuv_net::percent_decode(decoded))
        decoded = std::move(again);
    return decoded;
}

// True when every field of `text`, split at any of `separators`, is one of kMailFields, its name compared
// fully decoded, in lower case and without blanks around it. With `bare_names`, a piece without '=' counts
// as a field too; otherwise it is taken for an address or a value's text.
bool known_fields(std::string_view text, std::string_view separators, bool bare_names) {
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, begin), text.size());
        const std::string_view piece = text.substr(begin, end - begin);
        begin = end + 1;
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos && (!bare_names || piece.empty())) continue;
        const std::string name = zuv_base::ascii::to_lower(fully_decoded(piece.substr(0, equals)));
        if (std::ranges::find(kMailFields, zuv_base::utf8::trim(name)) == std::end(kMailFields)) return false;
    }
    return true;
}

// True when a mail link ("addresses?field=value&…") names only known header fields. Mail programs differ in
// how often they decode the link and where they split it, so it is read several ways: its fields split at
// '&', each name then decoded; split at '?' and ';' as well; and decoded first (until nothing changes),
// then split at all three. This refuses a few harmless links (an address or a value whose text holds
// ";name=" or, decoded, "&name=" itself), never one with another field.
bool only_mail_fields(std::string_view body) {
    const auto question = body.find('?');
    const std::string_view fields = question == std::string_view::npos ? "" : body.substr(question + 1);
    return known_fields(fields, "&", true) && known_fields(fields, "?&;", false) &&
           known_fields(fully_decoded(body), "?&;", false);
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

std::expected<std::string, std::string> outside_address(std::string_view url) {
    const auto opaque = zuv_net::parse_opaque_url(url);
    if (!opaque) return std::unexpected(std::string(kLinkRefused));
    if (opaque->scheme == "http" || opaque->scheme == "https") {
        auto parsed = zuv_net::parse_http_url(url);
        if (!parsed) return std::unexpected(std::string(kLinkRefused));
        return std::move(parsed->text);
    }
    if (opaque->scheme == "mailto") {
        if (!only_mail_fields(opaque->body)) return std::unexpected(std::string(kMailAttachRefused));
        return opaque->text;
    }
    if (opaque->scheme == "tel") return opaque->text;
    return std::unexpected(std::string(kLinkRefused));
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
        if (*timeout) **timeout = std::min(**timeout, kLongestCheckMs);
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
