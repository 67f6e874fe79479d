// The plug-in commands the window may call: dialogs, events, the opener, the updater and the restart.

#include <algorithm>
#include <optional>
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
        // Written out: G++ 12 at -O2 warns that a text taken through ZUV_TRY and compared at once may be
        // uninitialised (a false alarm that the optimised builds make an error).
        const auto target = args.text("target");
        if (!target) return std::unexpected(target.error());
        reaches = *target == "main";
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

// The header fields a mail link may carry: RFC 6068's and the common ones. Some mail programs attach or
// insert the local file that another field names ("attach", "attachment", "insert" …), so every other
// field is refused.
constexpr std::string_view kMailFields[] = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

// How often a mail link's text is decoded at most: a mail program may decode it once more than the link
// itself says, so a name encoded twice ("%2561ttach") is read as it ends up. Text that would still change
// after that is refused, so the check costs a few passes over the link whatever its nesting.
constexpr int kMailDecodings = 2;

// The text decoded until nothing changes ("%2561" reads "a"), or none when it still changes after
// kMailDecodings passes.
std::optional<std::string> fully_decoded(std::string_view text) {
    std::string decoded(text);
    for (int pass = 0; pass <= kMailDecodings; ++pass) {
        std::string again = zuv_net::percent_decode(decoded);
        if (again == decoded) return decoded;
        if (pass == kMailDecodings) break;
        decoded = std::move(again);
    }
    return std::nullopt;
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
        const auto decoded = fully_decoded(piece.substr(0, equals));
        if (!decoded) return false;
        const std::string name = zuv_base::ascii::to_lower(*decoded);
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
    const auto decoded = fully_decoded(body);
    return decoded && known_fields(fields, "&", true) && known_fields(fields, "?&;", false) &&
           known_fields(*decoded, "?&;", false);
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
