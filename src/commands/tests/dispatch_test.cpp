// The channel's side of a call: the message's shape, the page check, the names, the arguments and the
// engine check, each refused before any work; and the plug-in commands' routing.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "zuv/desktop/commands/commands.hpp"

namespace {

using namespace zuv_desktop::commands;
using nlohmann::json;

// The page's message for a call.
std::string message(std::string_view name, const json& args = json::object()) {
    // Builds the page's text for a call as a JSON object holding the name under "cmd" and the
    // arguments under "args". The arguments default to an empty object, which is the smallest
    // shape the dispatcher accepts. For example, message("stop", {{"id", "a"}}) gives
    // {"args":{"id":"a"},"cmd":"stop"}, because nlohmann::json keeps object keys sorted.
    return json{{"cmd", name}, {"args", args}}.dump();
}

// Collects the table's keys into a sorted set, so a test can visit every registered command name
// once, in a fixed order.
std::set<std::string> names(const Table& table) {
    std::set<std::string> out;
    for (const auto& [name, handler] : table) out.insert(name);
    return out;
}

// A dispatcher over the real table, without an engine, with the desktop faked.
struct Channel {
    // Taken by the message and open_url fakes before they append, so each record is pushed under
    // one lock.
    std::mutex mutex;
    // Each dialog the dispatcher asked the desktop to show, in call order.
    std::vector<Message> messages;
    // Each address handed to the desktop's opener, in call order. The opener test compares it with
    // the normalised addresses it expects.
    std::vector<std::string> urls;
    // What the folder picker answers. It is empty by default, and then choose_folder replies with
    // null, as the first test shows.
    std::optional<std::string> folder;
    // The wake callback does nothing, so no drain ever runs by itself. Tests read the queue with
    // take_batch. The hub is shared so a test can both drive it through the dispatcher and inspect
    // it directly.
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>([](std::chrono::milliseconds) {});

    // Wires the fakes into Services and builds a Dispatcher over the given table. With the default
    // empty Updater, every updater command answers kNoUpdater. The fakes capture this, so the
    // Channel must outlive each Dispatcher it makes and must not be moved.
    Dispatcher dispatcher(Table table = all_commands(), Updater updater = {}) {
        Services services;
        // The picker's argument is ignored.
        services.desktop.choose_folder = [this](const std::string&) { return folder; };
        services.desktop.message = [this](const Message& m) {
            std::lock_guard lock(mutex);
            messages.push_back(m);
            // Answers true only for a Yes/No dialog. So dialog.message replies true for "yes_no"
            // and false for the default Ok buttons.
            return m.buttons == Buttons::YesNo;
        };
        // Always succeeds, so any refusal in the opener tests comes from the dispatcher's own
        // address check.
        services.desktop.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            return {};
        };
        services.events = events;
        services.updater = std::move(updater);
        // Table and services move into the Dispatcher. Later changes to the Channel's fields are
        // seen only through the captured pointer.
        return Dispatcher(std::move(table), std::move(services));
    }
};

// The second argument of handle says the message came from the app's own page. Every case here
// passes it as true, so only name lookup and the engine check are exercised.
TEST(Dispatch, NamesMatchExactlyAndCommandsWaitForTheEngine) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    // Every page command but the folder picker needs the engine, which is not placed yet.
    for (const std::string& name : names(page_commands())) {
        // One argument set serves every page command: id, url, json, item and settings are all
        // valid. Each command therefore passes its argument check, and the refusal seen is the
        // missing engine's.
        const auto reply = dispatcher.handle(
            message(name, {{"id", "1"},
                           {"url", "https://a.test/"},
                           {"json", "{}"},
                           {"item", {{"url", "https://a.test/"}, {"kind", "video"}, {"quality", "max"}}},
                           {"settings", {{"output_dir", "/tmp"}, {"max_concurrent", 2}}}}),
            true);
        // The folder picker is the one page command that needs no engine, so it answers. With no
        // folder set, it answers null.
        if (name == "choose_folder") {
            EXPECT_EQ(reply, Reply(nullptr)) << name;
        } else {
            EXPECT_EQ(reply, std::unexpected(std::string(kNotStarted))) << name;
        }
    }
    // Lookup is exact. Case changes, surrounding whitespace or a newline, a dash for an
    // underscore, a plug-in prefix alone or a misspelt plug-in name, and the empty name are all
    // unknown.
    for (const std::string name :
         {"Start", "START", "list_Items", "start ", " start", "start\n", "video-info", "updater.foo",
          "fs.read", "event", "dialog.open", "shell.open", "Event.listen", "opener.open_path", "updater",
          "process.exit", ""}) {
        // The refusal quotes the name exactly as received, between backticks.
        EXPECT_EQ(dispatcher.handle(message(name), true), std::unexpected("unknown command `" + name + "`"))
            << name;
    }
}

// A message is refused before any handler runs: first if it is not from the own page, then if its
// shape is wrong. The closing checks show that the same dispatcher still serves a well-formed
// call.
TEST(Dispatch, ARefusedMessageDoesNoWork) {
    Channel channel;
    channel.folder = "/picked";
    const Dispatcher dispatcher = channel.dispatcher();
    // The single refusal given for every well-formed JSON that is not an object with a text "cmd"
    // and an object "args".
    const std::string bad_shape = R"(invalid command message: expected {"cmd": NAME, "args": {...}})";
    // With own_page false the refusal is kForeignPage, even for text that is not JSON. So the page
    // check comes before any parsing.
    struct Case {
        std::string_view name;
        std::string text;
        bool own_page;
        std::string refusal;
    } cases[] = {
        {"foreign page", message("choose_folder"), false, std::string(kForeignPage)},
        {"foreign page, even malformed", "nonsense", false, std::string(kForeignPage)},
        {"array", R"(["choose_folder", {}])", true, bad_shape},
        {"no args", R"({"cmd":"choose_folder"})", true, bad_shape},
        {"args not an object", R"({"cmd":"choose_folder","args":[]})", true, bad_shape},
        {"args null", R"({"cmd":"choose_folder","args":null})", true, bad_shape},
        {"cmd not a text", R"({"cmd":7,"args":{}})", true, bad_shape},
        {"cmd twice", R"({"cmd":"stop","cmd":"choose_folder","args":{}})", true, bad_shape},
    };
    // Each refusal is compared whole, so its wording is part of the contract.
    for (const Case& c : cases)
        EXPECT_EQ(dispatcher.handle(c.text, c.own_page), std::unexpected(c.refusal)) << c.name;
    // Truncated JSON is refused with the same prefix. Only the prefix is checked, since the
    // parser's detail follows it.
    EXPECT_TRUE(dispatcher.handle("{\"cmd\":", true).error().starts_with("invalid command message: "));
    // A proper message now reaches the picker and returns the folder set above. So the refusals
    // came from the checks, not from choose_folder.
    EXPECT_EQ(dispatcher.handle(message("choose_folder"), true), Reply("/picked"));
    // A duplicated "cmd" at the top level is refused, but duplicated keys inside "args" pass when
    // the command reads no arguments.
    EXPECT_EQ(dispatcher.handle(R"({"cmd":"choose_folder","args":{"x":1,"x":[2]}})", true), Reply("/picked"))
        << "a command without arguments ignores its arguments whole";
}

// Each command's arguments are parsed before its engine check. A case with an empty refusal must
// therefore fail only with kNotStarted.
TEST(Dispatch, ArgumentsAreCheckedBeforeTheEngineIsNeeded) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    // The refusal names the argument and the command, then gives the parser's own reason: a wrong
    // type, a wrong value, a missing field or a duplicate field.
    struct Case {
        std::string text;
        std::string refusal;  // empty: accepted (and then refused for the missing engine)
    } cases[] = {
        {message("stop", {{"id", 5}}),
         "invalid argument `id` of command `stop`: invalid type: integer `5`, expected a string"},
        {message("stop"), "command `stop` needs the argument `id`"},
        {message("remove_item", {{"id", nullptr}}),
         "invalid argument `id` of command `remove_item`: invalid type: null, expected a string"},
        {R"({"cmd":"stop","args":{"id":"a","id":"b"}})",
         "invalid argument `id` of command `stop`: duplicate field `id`"},
        {message("start", {{"item", {{"kind", "video"}, {"quality", "max"}}}}),
         "invalid argument `item` of command `start`: missing field `url`"},
        {R"({"cmd":"start","args":{"item":{"url":"https://a.test/","url":"https://b.test/","kind":"video","quality":"max"}}})",
         "invalid argument `item` of command `start`: duplicate field `url`"},
        {message("start", {{"item", "https://a.test/"}}),
         "invalid argument `item` of command `start`: invalid type: string \"https://a.test/\", expected "
         "struct NewItem"},
        {message("start"), "command `start` needs the argument `item`"},
        {message("set_settings", {{"settings", {{"output_dir", "/x"}, {"max_concurrent", "3"}}}}),
         "invalid argument `settings` of command `set_settings`: invalid type: string \"3\", expected u64"},
        {message("set_settings", {{"settings", {{"output_dir", "/x"}, {"max_concurrent", -1}}}}),
         "invalid argument `settings` of command `set_settings`: invalid value: integer `-1`, expected u64"},
        {message("set_settings", {{"settings", {{"output_dir", "/x"}, {"max_concurrent", 2.5}}}}),
         "invalid argument `settings` of command `set_settings`: invalid type: floating point `2.5`, "
         "expected u64"},
        {message("set_settings", {{"settings", {{"output_dir", "/x"}}}}),
         "invalid argument `settings` of command `set_settings`: missing field `max_concurrent`"},
        {R"({"cmd":"set_settings","args":{"settings":{"output_dir":"/x","max_concurrent":1,"max_concurrent":2}}})",
         "invalid argument `settings` of command `set_settings`: duplicate field `max_concurrent`"},
        {message("open_folder", {{"id", 7}}),
         "invalid argument `id` of command `open_folder`: invalid type: integer `7`, expected a string"},
        {message("open_folder", {{"id", nullptr}}), ""},
        {message("open_folder"), ""},
        {message("import_legacy", {{"json", json{{"a", 1}}}}),
         "invalid argument `json` of command `import_legacy`: invalid type: map, expected a string"},
        {message("video_info", {{"link", "https://a.test/"}}),
         "command `video_info` needs the argument `url`"},
        {message("start", {{"item", {"https://a.test/", "video", "max"}}}),
         "invalid argument `item` of command `start`: invalid type: sequence, expected struct NewItem"},
        {message("set_settings", {{"settings", {"/x", 2}}}),
         "invalid argument `settings` of command `set_settings`: invalid type: sequence, expected struct "
         "Settings"},
        {message("set_settings", {{"settings", nullptr}}),
         "invalid argument `settings` of command `set_settings`: invalid type: null, expected struct "
         "Settings"},
        {R"({"cmd":"start","args":{"item":{"url":"https://a.test/","kind":"video","quality":"max"},"item":{}}})",
         "invalid argument `item` of command `start`: duplicate field `item`"},
        // Arguments a command does not take are ignored, also when they stand twice.
        {message("list_items", {{"id", 5}}), ""},
        {R"({"cmd":"list_items","args":{"x":1,"x":2}})", ""},
        {R"({"cmd":"get_settings","args":{"id":"a","id":"b"}})", ""},
        {R"({"cmd":"stop","args":{"id":"a","x":1,"x":2}})", ""},
        {message(
             "start",
             {{"item", {{"url", "https://a.test/"}, {"kind", "video"}, {"quality", "max"}, {"extra", 1}}}}),
         ""},
    };
    // An empty refusal means the arguments were accepted. For example, open_folder with id null or
    // with no id passes, since that id may be absent, while remove_item refuses a null id. Both
    // then meet the missing engine.
    for (const Case& c : cases) {
        const std::string expected = c.refusal.empty() ? std::string(kNotStarted) : c.refusal;
        // The whole message text labels a failing case, so the case can be found among the many
        // similar ones.
        EXPECT_EQ(dispatcher.handle(c.text, true), std::unexpected(expected)) << c.text;
    }
}

// Plug-in commands need no engine, so every case here fails on its arguments alone. Enum arguments
// list their allowed spellings in the refusal, and numeric ones must be non-negative integers.
TEST(Dispatch, PluginArgumentsAreChecked) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    struct Case {
        std::string text;
        std::string refusal;
    } cases[] = {
        {message("dialog.message", {{"title", "t"}}),
         "command `dialog.message` needs the argument `message`"},
        {message("dialog.message", {{"message", "m"}, {"kind", "fatal"}}),
         "invalid argument `kind` of command `dialog.message`: unknown variant `fatal`, expected one of "
         "`info`, `warning`, `error`"},
        {message("dialog.message", {{"message", "m"}, {"buttons", "yes"}}),
         "invalid argument `buttons` of command `dialog.message`: unknown variant `yes`, expected one of "
         "`ok`, `yes_no`"},
        {message("event.listen"), "command `event.listen` needs the argument `event`"},
        {message("event.unlisten", {{"event", "x"}, {"id", "1"}}),
         "invalid argument `id` of command `event.unlisten`: invalid type: string \"1\", expected u64"},
        {message("event.emit_to", {{"event", "x"}}), "command `event.emit_to` needs the argument `target`"},
        {message("opener.open_url", {{"url", 1}}),
         "invalid argument `url` of command `opener.open_url`: invalid type: integer `1`, expected a string"},
        {message("resources.close"), "command `resources.close` needs the argument `rid`"},
        {message("updater.download", {{"rid", -3}}),
         "invalid argument `rid` of command `updater.download`: invalid value: integer `-3`, expected u64"},
        {message("updater.check", {{"timeout_ms", "fast"}}),
         "invalid argument `timeout_ms` of command `updater.check`: invalid type: string \"fast\", expected "
         "u64"},
        {message("updater.check", {{"timeout_ms", -1}}),
         "invalid argument `timeout_ms` of command `updater.check`: invalid value: integer `-1`, expected "
         "u64"},
        {message("updater.check", {{"timeout_ms", 1500.5}}),
         "invalid argument `timeout_ms` of command `updater.check`: invalid type: floating point `1500.5`, "
         "expected u64"},
    };
    // Each case expects its exact refusal; none reaches a handler.
    for (const Case& c : cases)
        EXPECT_EQ(dispatcher.handle(c.text, true), std::unexpected(c.refusal)) << c.text;
}

// Without an Updater, each updater command is refused with kNoUpdater. With one, each goes to its
// own callable with its parsed arguments.
TEST(Dispatch, TheUpdaterCommandsGoToTheUpdatersCallables) {
    Channel channel;
    const Dispatcher without = channel.dispatcher();
    // updater.check and process.restart need no arguments, so an empty args object already reaches
    // the missing updater.
    for (const std::string name : {"updater.check", "process.restart"})
        EXPECT_EQ(without.handle(message(name), true), std::unexpected(std::string(kNoUpdater))) << name;
    // These four need rid, so it is supplied. The refusal then comes from the absent updater, not
    // from a missing argument.
    for (const std::string name :
         {"updater.download", "updater.install", "updater.download_and_install", "resources.close"})
        EXPECT_EQ(without.handle(message(name, {{"rid", 4}}), true), std::unexpected(std::string(kNoUpdater)))
            << name;

    // Every updater call in order, as "name argument". The final check compares the whole
    // sequence.
    std::vector<std::string> calls;
    // Makes a callable for one rid-taking command that logs its name with the rid and returns
    // null.
    const auto by_rid = [&calls](std::string name) {
        return [&calls, name](std::uint64_t rid) -> Reply {
            calls.push_back(name + " " + std::to_string(rid));
            return Value(nullptr);
        };
    };
    Updater updater{
        .check = [&calls](std::optional<std::uint64_t> timeout) -> Reply {
            // An absent timeout_ms reaches the callable as an empty optional and is logged as
            // "none".
            calls.push_back("check " + (timeout ? std::to_string(*timeout) : "none"));
            return Value{{"rid", 9}, {"version", "1.2.0"}};
        },
        .download = by_rid("download"),
        .install = by_rid("install"),
        .download_and_install = by_rid("download_and_install"),
        .close_resource = by_rid("close"),
        .restart = [&calls]() -> Reply {
            calls.push_back("restart");
            return Value(nullptr);
        },
    };
    // Built from the same Channel as without. Only the table and the updater differ between the
    // two dispatchers.
    const Dispatcher with = channel.dispatcher(all_commands(), std::move(updater));
    EXPECT_EQ(with.handle(message("updater.check", {{"timeout_ms", 15000}}), true),
              Reply(Value{{"rid", 9}, {"version", "1.2.0"}}));
    // With no time-out the fake still answers its object, so the reply's rid is 9.
    EXPECT_EQ(with.handle(message("updater.check"), true)->at("rid"), 9);
    // Beyond the longest check a time-out means "wait long", never a time past the clock's range.
    for (const std::string timeout : {"3600001", "9300000000000", "18446744073709551615"})
        EXPECT_TRUE(with.handle(R"({"cmd":"updater.check","args":{"timeout_ms":)" + timeout + "}}", true))
            << timeout;
    // Each rid-taking command forwards rid 4 to its callable and relays the callable's null reply.
    for (const std::string name :
         {"updater.download", "updater.install", "updater.download_and_install", "resources.close"})
        EXPECT_EQ(with.handle(message(name, {{"rid", 4}}), true), Reply(nullptr)) << name;
    // restart takes no arguments and relays its callable's null reply.
    EXPECT_EQ(with.handle(message("process.restart"), true), Reply(nullptr));
    // The three oversized time-outs were each logged as 3600000, so a requested 3600001 ms or even
    // the largest u64 reached check as 3600000 ms. The order confirms one call per request.
    EXPECT_EQ(calls, (std::vector<std::string>{"check 15000", "check none", "check 3600000", "check 3600000",
                                               "check 3600000", "download 4", "install 4",
                                               "download_and_install 4", "close 4", "restart"}));
}

// dialog.message parses its fields into a Message for the desktop and replies with the desktop's
// boolean answer.
TEST(Dispatch, DialogAndOpenerCommandsReachTheDesktop) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    // The buttons "yes_no" reach the fake as Buttons::YesNo, so it answers true.
    EXPECT_EQ(dispatcher.handle(message("dialog.message", {{"message", "Install?"},
                                                           {"title", "Update"},
                                                           {"kind", "warning"},
                                                           {"buttons", "yes_no"}}),
                                true),
              Reply(true));
    // Only the message given: kind falls back to Info and buttons to Ok, so the fake answers
    // false.
    EXPECT_EQ(dispatcher.handle(message("dialog.message", {{"message", "Done"}}), true), Reply(false));
    // ASSERT rather than EXPECT, so the index reads below stay in range.
    ASSERT_EQ(channel.messages.size(), 2u);
    EXPECT_EQ(channel.messages[0].title, "Update");
    EXPECT_EQ(channel.messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(channel.messages[1].message, "Done");
    EXPECT_EQ(channel.messages[1].kind, MessageKind::Info);
    EXPECT_EQ(channel.messages[1].buttons, Buttons::Ok);
}

// The character percent-encoded `times` over: "%2541" is "A" encoded twice.
std::string encoded(unsigned char c, int times) {
    // Hex digits indexed by nibble.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "%";
    // Each extra pass encodes the previous "%" again as "%25". For example, encoded('s', 3) is "%"
    // + "2525" + "73", which is "%252573". Decoding it once gives "%2573", twice gives "%73", and
    // three times gives "s". A times of 0 or 1 gives a single encoding.
    for (int i = 1; i < times; ++i) out += "25";
    // The high nibble, then the low nibble, in upper-case hex.
    return out + kHex[c >> 4] + kHex[c & 15];
}

// For each link, the dispatcher's answer, outside_address's answer and what reached the desktop
// must agree. An accepted link is handed on in normalised form: scheme and host lower-cased,
// default port and dot segments dropped, control characters removed, spaces and non-ASCII bytes
// percent-encoded.
TEST(Dispatch, TheOpenerHandsOnTheNormalisedAddress) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    // The two refusals: a link of a kind not opened at all, and a mail link with a field other
    // than the header's.
    const std::string refused(kLinkRefused), attaches(kMailAttachRefused);
    // handed defaults to empty only for refused cases. A refused case must then give its refusal.
    struct Case {
        std::string url;
        std::string handed;        // what the desktop gets; empty: refused
        std::string refusal = {};  // the reply then
    } cases[] = {
        {"https://a.test/x", "https://a.test/x"},
        {"https://exa\nmple.com/", "https://example.com/"},
        {"  HTTPS://A.Test:443/a/../b?q#f\t", "https://a.test/b?q#f"},
        {"http://a.test/caf\xC3\xA9 x", "http://a.test/caf%C3%A9%20x"},
        {"mailto:someone@a.test", "mailto:someone@a.test"},
        {"MailTo:some\none@a.test?subject=Hi there", "mailto:someone@a.test?subject=Hi%20there"},
        {"mailto:a@a.test?subject=please attach the file",
         "mailto:a@a.test?subject=please%20attach%20the%20file"},
        {"mailto:a@a.test?To=b@a.test&CC=c@a.test&bcc=d@a.test&Subject=Q%26A&body=1%3B2&In-Reply-To=%3Cm@a."
         "test%3E",
         "mailto:a@a.test?To=b@a.test&CC=c@a.test&bcc=d@a.test&Subject=Q%26A&body=1%3B2&In-Reply-To=%3Cm@a."
         "test%3E"},
        {"mailto:a@a.test?%73ubject=x&body=Hi; there? Yes",
         "mailto:a@a.test?%73ubject=x&body=Hi;%20there?%20Yes"},
        {"mailto:?subject=x&&body=y&", "mailto:?subject=x&&body=y&"},
        {"tel:+100", "tel:+100"},
        {"file:///etc/passwd", "", refused},
        {"/etc/passwd", "", refused},
        {"javascript:alert(1)", "", refused},
        {"zuv://localhost/", "", refused},
        {"ftp://a.test/", "", refused},
        {"https://a.test/\x01x", "", refused},
        {"tel:+1\x01-2", "", refused},
        // Some mail programs attach the local file a mail link names.
        {"mailto:a@a.test?attach=/etc/passwd", "", attaches},
        {"mailto:a@a.test?subject=x&Attachment=~/.ssh/id_ed25519", "", attaches},
        {"mailto:a@a.test?body=x;ATTACH=/x", "", attaches},
        {"mailto:?attach=/x", "", attaches},
        {"mailto:a@a.test?%61ttach=/x", "", attaches},
        {"mailto:a@a.test?%2561ttach=/x", "", attaches},
        {"mailto:a@a.test%3Fattach%3D/x", "", attaches},
        {"mailto:a@a.test?subject=x%26attach%3D/x", "", attaches},
        {"mailto:a@a.test? attach =/x", "", attaches},
        {"mailto:a@a.test?at\ntach=/x", "", attaches},
        // Only the mail header's fields pass, however another is spelt: some programs read "insert" as a
        // file to include, and a decoded NUL or line break may end or vanish from a name.
        {"mailto:a@a.test?insert=/etc/passwd", "", attaches},
        {"mailto:a@a.test?subject=x&INSERT=/x", "", attaches},
        {"mailto:a@a.test?attach%00=/x", "", attaches},
        {"mailto:a@a.test?att%0Aach=/x", "", attaches},
        {"mailto:a@a.test?attached=no", "", attaches},
        {"mailto:a@a.test?x-file=/x", "", attaches},
        {"mailto:a@a.test?subject=x&insert", "", attaches},
        {"mailto:a@a.test?=/x", "", attaches},
        {"mailto:a@a.test&insert=/x", "", attaches},
        {"mailto:a@a.test?subject=x%26insert%3D/x", "", attaches},
        {"mailto:a@a.test?body=x%253Binsert%253D/x", "", attaches},
        // A name or a text that still reads differently after two decodings is refused, however harmless,
        // so that the check takes a few passes over the link whatever its nesting.
        {"mailto:a@a.test?" + encoded('s', 3) + "ubject=x", "", attaches},
        {"mailto:a@a.test?subject=" + encoded('x', 3), "", attaches},
        {"mailto:a@a.test?" + encoded('s', 20000) + "ubject=x&" + encoded('b', 20000) + "ody=y", "",
         attaches},
    };
    // The normalised form of every accepted link, in case order.
    std::vector<std::string> handed;
    for (const Case& c : cases) {
        // Every link goes through the plug-in command, as the page would send it.
        const Reply reply = dispatcher.handle(message("opener.open_url", {{"url", c.url}}), true);
        if (c.handed.empty()) {
            EXPECT_EQ(reply, std::unexpected(c.refusal)) << c.url;
            // A refused link also gets no address from outside_address, so the two checks cannot
            // disagree.
            EXPECT_FALSE(outside_address(c.url)) << c.url;
        } else {
            EXPECT_EQ(reply, Reply(nullptr)) << c.url;
            // The desktop is given exactly the normalised text that outside_address returns.
            EXPECT_EQ(outside_address(c.url), c.handed) << c.url;
            handed.push_back(c.handed);
        }
    }
    // The opener saw only the accepted links, in order. So no refused link reached the desktop.
    EXPECT_EQ(channel.urls, handed);
}

// The event plug-in commands map onto the shared hub. Listens return ids, and emits queue events
// only for listened names of the current page.
TEST(Dispatch, EventCommandsUseTheHub) {
    Channel channel;
    const Dispatcher dispatcher = channel.dispatcher();
    // Two listens to the same event must return distinct unsigned ids.
    const Reply first = dispatcher.handle(message("event.listen", {{"event", "ping"}}), true);
    const Reply second = dispatcher.handle(message("event.listen", {{"event", "ping"}}), true);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->is_number_unsigned());
    EXPECT_NE(*first, *second);

    EXPECT_EQ(dispatcher.handle(message("event.emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}), true),
              Reply(nullptr));
    EXPECT_EQ(dispatcher.handle(
                  message("event.emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 2}}), true),
              Reply(nullptr));
    // Sent to target "other", this emit is answered null, yet the batch below holds payloads 1, 2
    // and null only. So the event for "other" queued nothing.
    EXPECT_EQ(dispatcher.handle(
                  message("event.emit_to", {{"target", "other"}, {"event", "ping"}, {"payload", 3}}), true),
              Reply(nullptr));
    // An emit with no payload is delivered with payload null.
    EXPECT_EQ(dispatcher.handle(message("event.emit", {{"event", "ping"}}), true), Reply(nullptr));
    EXPECT_EQ(
        channel.events->take_batch(),
        R"([{"event":"ping","payload":{"n":1}},{"event":"ping","payload":2},{"event":"ping","payload":null}])");

    // Unlistening by the ids from listen removes both listeners. The emit of 4 then queues
    // nothing.
    EXPECT_EQ(dispatcher.handle(message("event.unlisten", {{"event", "ping"}, {"id", *first}}), true),
              Reply(nullptr));
    EXPECT_EQ(dispatcher.handle(message("event.unlisten", {{"event", "ping"}, {"id", *second}}), true),
              Reply(nullptr));
    EXPECT_EQ(dispatcher.handle(message("event.emit", {{"event", "ping"}, {"payload", 4}}), true),
              Reply(nullptr));
    EXPECT_EQ(channel.events->take_batch(), std::nullopt);

    // A listen that arrived from a page the view has replaced since listens to nothing.
    const std::uint64_t old_page = channel.events->page();
    channel.events->page_loading();
    // The third argument of handle names the page the message came from. The listen still returns
    // an id, but after page_loading that page is no longer current.
    const Reply stale = dispatcher.handle(message("event.listen", {{"event", "ping"}}), true, old_page);
    ASSERT_TRUE(stale && stale->is_number_unsigned());
    // Nobody on the current page listens, so this event is held rather than batched.
    channel.events->emit("ping", json(5));
    EXPECT_EQ(channel.events->take_batch(), std::nullopt);
    // The current page's own listen releases the held event, which is why payload 5 now arrives.
    EXPECT_TRUE(
        dispatcher.handle(message("event.listen", {{"event", "ping"}}), true, channel.events->page()));
    EXPECT_EQ(channel.events->take_batch(), R"([{"event":"ping","payload":5}])");
}

// A Handler pairs what it needs before running with a parser that turns Args into Work or a
// refusal. The Work then runs with a Context and gives the Reply. With Needs::Nothing the echo
// answers without an engine. The real commands are absent, so "start" is unknown.
TEST(Dispatch, FakeHandlersPlugIntoTheTable) {
    Channel channel;
    Table table;
    table["echo"] = Handler{Needs::Nothing, [](const Args& args) -> std::expected<Work, std::string> {
                                // A missing or non-text "text" argument turns into the refusal,
                                // before any Work exists.
                                auto text = args.text("text");
                                if (!text) return std::unexpected(text.error());
                                // The parsed text is moved into the Work, which ignores its
                                // Context.
                                return Work([text = *text](const Context&) -> Reply { return Value(text); });
                            }};
    const Dispatcher dispatcher = channel.dispatcher(std::move(table));
    EXPECT_EQ(dispatcher.handle(message("echo", {{"text", "hi"}}), true), Reply("hi"));
    EXPECT_EQ(dispatcher.handle(message("start"), true),
              std::unexpected(std::string("unknown command `start`")));
}

// envelope wraps a value under "ok" and a refusal under "err". Object keys keep their insertion
// order, so "b" stays before "a". Invalid UTF-8 bytes in either branch become U+FFFD.
TEST(Dispatch, RepliesAreEnvelopes) {
    EXPECT_EQ(envelope(Reply(nullptr)), R"({"ok":null})");
    EXPECT_EQ(envelope(Reply(false)), R"({"ok":false})");
    EXPECT_EQ(envelope(Reply(0)), R"({"ok":0})");
    EXPECT_EQ(envelope(Reply(Value{{"b", 1}, {"a", 2}})), R"({"ok":{"b":1,"a":2}})");
    EXPECT_EQ(envelope(std::unexpected(std::string("The app is closing."))),
              R"({"err":"The app is closing."})");
    EXPECT_EQ(envelope(Reply("bad \xff byte")), "{\"ok\":\"bad \xEF\xBF\xBD byte\"}");
    EXPECT_EQ(envelope(std::unexpected(std::string("unknown command `\xc3`"))),
              "{\"err\":\"unknown command `\xEF\xBF\xBD`\"}");
}

TEST(Dispatch, ExternalLinks) {
    struct Case {
        std::string_view url;
        bool external;
    } cases[] = {
        {"http://a.test/", true},
        {"HTTPS://a.test/x?y#z", true},
        {"mailto:x@a.test", true},
        {"TEL:+1", true},
        {"https:a.test", false},
        {"https://", false},
        {"mailto:", false},
        {"file:///tmp/x", false},
        {"zuv://localhost/", false},
        {"javascript:1", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"", false},
        {":", false},
        {"/tmp/x", false},
        {"ftp://a.test/", false},
    };
    // Only whether an address comes back is checked here; its normalised text is covered by the
    // opener test.
    for (const Case& c : cases) EXPECT_EQ(outside_address(c.url).has_value(), c.external) << c.url;
}

}  // namespace
