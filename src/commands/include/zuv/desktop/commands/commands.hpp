#pragma once
// The command surface: every call of the page, as a name and JSON arguments, answered with one JSON value
// or one plain text. No GTK here: what a command needs from the desktop (opening files, the file manager,
// the native dialogs) and from the updater comes in as callables, which the shell fills in and tests fake.
//
// A call is read and checked before any work: the message must be {"cmd": NAME, "args": {…}}, it must
// come from the program's own page, NAME must be one of the table's names (compared exactly), every
// argument must be there once with its JSON type (records as objects), and a command that needs the engine
// must find it placed. Keys a command does not read are ignored, whatever they hold and however often they
// stand. Refusals are the channel's own texts and name the argument and the command.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zuv/base/cancel.hpp"
#include "zuv/base/json.hpp"
#include "zuv/contract/texts.hpp"
#include "zuv/desktop/commands/events.hpp"
#include "zuv/desktop/engine/engine.hpp"

namespace zuv_desktop::commands {

namespace json = zuv_base::json;

using Value = nlohmann::ordered_json;
// A command's answer: its JSON value, or the plain text the page shows.
using Reply = std::expected<Value, std::string>;

inline constexpr std::string_view kFileGone = zuv_contract::kFileGone;  // the stand-in shell's too
inline constexpr std::string_view kNotStarted = "The app is still starting.";
inline constexpr std::string_view kForeignPage = "commands are accepted only from the program's own page";
inline constexpr std::string_view kNoUpdater = "updates are not available in this build";
inline constexpr std::string_view kLinkRefused = "only http, https, mailto and tel links can be opened";
inline constexpr std::string_view kMailAttachRefused = "mail links that attach a file cannot be opened";

// The message box of `dialog.message`.
enum class MessageKind { Info, Warning, Error };
enum class Buttons {
    Ok,     // one button: OK
    YesNo,  // Yes and No
};
struct Message {
    std::string message;
    std::string title;
    MessageKind kind = MessageKind::Info;
    Buttons buttons = Buttons::Ok;
};

// What the commands ask of the desktop. Each is called on the command's own thread and may block it.
struct Desktop {
    // Opens a local path with the desktop's default application, without waiting for that application.
    std::function<std::expected<void, std::string>(const std::string& path)> open_path;
    // Shows the file in the file manager, selected.
    std::function<std::expected<void, std::string>(const std::string& path)> show_file;
    // Hands an address to the desktop's default application.
    std::function<std::expected<void, std::string>(const std::string& url)> open_url;
    // The native folder picker opened at `start` (the download folder), waiting until it closes: the chosen
    // folder, or none.
    std::function<std::optional<std::string>(const std::string& start)> choose_folder;
    // A message box, waiting until it closes: true for Yes or OK.
    std::function<bool(const Message&)> message;
};

// The updater and the restart, filled in by the updater; an empty member refuses with kNoUpdater.
struct Updater {
    std::function<Reply(std::optional<std::uint64_t> timeout_ms)> check;
    std::function<Reply(std::uint64_t rid)> download;
    std::function<Reply(std::uint64_t rid)> install;
    std::function<Reply(std::uint64_t rid)> download_and_install;
    std::function<Reply(std::uint64_t rid)> close_resource;
    std::function<Reply()> restart;
};

// Everything a command can reach.
struct Services {
    // The engine once the set-up step has placed it, else null.
    std::function<std::shared_ptr<engine::Engine>()> engine;
    Desktop desktop;
    Updater updater;
    std::shared_ptr<EventHub> events;
    // Fires at quit; long calls end with it.
    zuv_base::CancelToken quit;
};

// The arguments of one call, with refusal texts that name the argument and the command.
class Args {
  public:
    Args(std::string_view command, const json::Value& args, const json::Document& doc)
        : command_(command), args_(args), doc_(doc) {}

    [[nodiscard]] std::string_view command() const noexcept { return command_; }
    // The argument's value, or null when it is absent; refused when its key stood twice. Keys that no
    // command reads are never looked at, so they may stand twice.
    [[nodiscard]] std::expected<const json::Value*, std::string> find(std::string_view key) const;
    // The keys that stood twice inside the argument's own object.
    [[nodiscard]] std::span<const std::string> repeated_inside(std::string_view key) const;

    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
    // Absent or null: none.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const;
    [[nodiscard]] std::expected<std::uint64_t, std::string> number(std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_number(
        std::string_view key) const;

    [[nodiscard]] std::string missing(std::string_view key) const;
    [[nodiscard]] std::string invalid(std::string_view key, std::string_view why) const;

  private:
    // The argument read by `read`: absent is refused (required) or none (optional, also for null).
    template <class Read>
    auto required(std::string_view key, Read read) const
        -> decltype(read(std::declval<const json::Value&>()));
    template <class Read>
    auto optional(std::string_view key, Read read) const -> std::expected<
        std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>, std::string>;

    std::string_view command_;
    const json::Value& args_;
    const json::Document& doc_;
};

// What a command's work gets when it runs.
struct Context {
    std::shared_ptr<engine::Engine> engine;  // null for a command that needs none
    const Services& services;
    std::optional<std::uint64_t> page;  // the page load the message came from, when the channel knows it
};

using Work = std::function<Reply(const Context&)>;

// What a command's work needs placed before it runs.
enum class Needs {
    Engine,   // refused with kNotStarted until the set-up has placed the engine
    Nothing,  // runs at once (Context::engine is null)
};

// One command: reads its arguments (refusing before any work) and gives the work to run.
struct Handler {
    Needs needs = Needs::Engine;
    std::function<std::expected<Work, std::string>(const Args&)> read;
};

using Table = std::map<std::string, Handler, std::less<>>;

// The commands of the page.
[[nodiscard]] Table page_commands();
// The plug-in commands the window may call.
[[nodiscard]] Table plugin_commands();
// Both.
[[nodiscard]] Table all_commands();

class Dispatcher {
  public:
    Dispatcher(Table table, Services services) : table_(std::move(table)), services_(std::move(services)) {}

    // Answers one message of the page on the calling thread. `own_page` tells whether the view showed the
    // program's own page when the message came, `page` which page load that was (EventHub::page, read on
    // the GUI thread when the message arrived; none: whichever page is current when the call runs).
    [[nodiscard]] Reply handle(std::string_view message, bool own_page,
                               std::optional<std::uint64_t> page = std::nullopt) const;

  private:
    Table table_;
    Services services_;
};

// The reply as the page receives it: {"ok": VALUE} or {"err": "text"}, bytes that are not UTF-8 replaced.
[[nodiscard]] std::string envelope(const Reply& reply);

// Opens a path with the desktop's default application after checking that it exists (links followed);
// the I/O error's text otherwise.
[[nodiscard]] std::expected<void, std::string> open(const std::string& path, const Desktop& desktop);
// The item's file: its stored path when that is absolute and still there, else kFileGone; the engine's
// text when the item is not stored.
[[nodiscard]] std::expected<std::string, std::string> file_of(const engine::Engine& engine,
                                                              std::string_view id);

// The address to hand to the desktop for a link of the page, in the address parser's normalised form
// (what a browser reads: blanks around it and line breaks inside it dropped, scheme in lower case, bytes
// percent-encoded as a browser encodes them): an absolute http or https address, a tel address, or a
// mailto address whose header fields are only to, cc, bcc, subject, body and in-reply-to (others may name a
// file for the mail program to attach). kLinkRefused or kMailAttachRefused otherwise.
[[nodiscard]] std::expected<std::string, std::string> outside_address(std::string_view url);

}  // namespace zuv_desktop::commands
