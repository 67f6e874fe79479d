// The commands of the page: the link preview, the jobs, the history, the settings, the legacy import, and
// opening and choosing files and folders.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/contract/limits.hpp"
#include "zuv/desktop/commands/commands.hpp"

namespace zuv_desktop::commands {
namespace {

namespace fs = std::filesystem;
using engine::Engine;
using Read = std::expected<Work, std::string>;

// The most items one list_items reply holds: the page counts on it when it clears the history.
constexpr std::uint32_t kListLimit = zuv_contract::kListLimit;

std::string io_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Metadata of the path, links followed; the error number when it cannot be read.
int stat_error(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

template <class T>
Reply value_or_text(std::expected<T, std::string> got) {
    return Value(ZUV_TRY(std::move(got)));
}

Reply item_or_text(std::expected<zuv_store::Item, std::string> got) {
    return zuv_store::item_json(ZUV_TRY(std::move(got)));
}

Reply null_or_text(std::expected<void, std::string> got) {
    ZUV_TRY(std::move(got));
    return Value(nullptr);
}

// A command without arguments.
Handler plain(std::function<Reply(Engine&, const Services&)> run) {
    return {Needs::Engine, [run = std::move(run)](const Args&) -> Read {
                return Work([run](const Context& c) { return run(*c.engine, c.services); });
            }};
}

// A command with one text argument.
Handler with_text(std::string key, std::function<Reply(Engine&, const std::string&, const Services&)> run) {
    return {Needs::Engine, [key = std::move(key), run = std::move(run)](const Args& args) -> Read {
                auto text = ZUV_TRY(args.text(key));
                return Work([run, text = std::move(text)](const Context& c) {
                    return run(*c.engine, text, c.services);
                });
            }};
}

// A command whose argument is a record read by the engine's reader (repeated keys inside it refused). The
// page sends a record as an object; the reader's other form, an array of the values in order, is refused
// as any other value.
template <class Record, class ReadRecord>
Handler with_record(std::string key, std::string_view record_name, ReadRecord read_record,
                    std::function<Reply(Engine&, Record)> run) {
    return {Needs::Engine,
            [key = std::move(key), record_name, read_record, run = std::move(run)](const Args& args) -> Read {
                const auto* value = ZUV_TRY(args.find(key));
                if (value == nullptr) return std::unexpected(args.missing(key));
                if (!value->is_object())
                    return std::unexpected(args.invalid(key, json::invalid_type(*value, record_name)));
                auto record = read_record(*value, args.repeated_inside(key));
                if (!record) return std::unexpected(args.invalid(key, record.error()));
                return Work(
                    [run, record = std::move(*record)](const Context& c) { return run(*c.engine, record); });
            }};
}

Reply video_info(Engine& engine, const std::string& url, const Services& services) {
    return api::to_json(ZUV_TRY(engine.info(url, services.quit)));
}

Reply list_items(const Engine& engine) {
    Value out = Value::array();
    for (const auto& item : ZUV_TRY(engine.list(kListLimit))) out.push_back(zuv_store::item_json(item));
    return out;
}

Reply settings_or_text(std::expected<engine::Settings, std::string> settings) {
    return engine::to_json(ZUV_TRY(std::move(settings)));
}

// True for a regular file, links followed.
bool regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Reply open_file(Engine& engine, const std::string& id, const Services& services) {
    const auto file = ZUV_TRY(file_of(engine, id));
    // Only a saved file is played: a folder, a FIFO or a device in its place is no longer the item's file.
    if (!regular_file(file)) return std::unexpected(std::string(kFileGone));
    return null_or_text(open(file, services.desktop));
}

Reply open_folder(Engine& engine, const std::optional<std::string>& id, const Services& services) {
    if (id) {
        const auto file = ZUV_TRY(file_of(engine, *id));
        if (!services.desktop.show_file) return std::unexpected(std::string("no file manager is available"));
        return null_or_text(services.desktop.show_file(file));
    }
    const auto settings = ZUV_TRY(engine.settings());
    std::error_code error;
    fs::create_directories(settings.output_dir, error);
    if (error) return std::unexpected(error.message());
    return null_or_text(open(settings.output_dir, services.desktop));
}

// The picker opens at the download folder in force; before the set-up step has placed the engine (or when
// the settings cannot be read) it opens where the desktop chooses.
Reply choose_folder(const Services& services) {
    if (!services.desktop.choose_folder) return Value(nullptr);
    std::string start;
    if (const auto engine = services.engine ? services.engine() : nullptr) {
        if (auto settings = engine->settings()) start = std::move(settings->output_dir);
    }
    auto folder = services.desktop.choose_folder(start);
    if (!folder) return Value(nullptr);
    return Value(zuv_base::utf8::lossy(*folder));
}

}  // namespace

std::expected<void, std::string> open(const std::string& path, const Desktop& desktop) {
    if (const int error = stat_error(path); error != 0) return std::unexpected(io_text(error));
    if (!desktop.open_path) return std::unexpected(std::string("no default application is available"));
    return desktop.open_path(path);
}

std::expected<std::string, std::string> file_of(const Engine& engine, std::string_view id) {
    auto item = ZUV_TRY(engine.item(id));
    // Only an absolute stored path counts: a relative one would be read against the working folder.
    if (!item.file_path || !fs::path(*item.file_path).is_absolute() || stat_error(*item.file_path) != 0)
        return std::unexpected(std::string(kFileGone));
    return std::move(*item.file_path);
}

Table page_commands() {
    Table table;
    table["video_info"] = with_text("url", video_info);
    table["start"] = with_record<engine::NewItem>(
        "item", "struct NewItem",
        [](const json::Value& v, std::span<const std::string> r) { return engine::read_new_item(v, r); },
        [](Engine& engine, engine::NewItem request) {
            return item_or_text(engine.start(std::move(request)));
        });
    table["stop"] = with_text("id", [](Engine& engine, const std::string& id, const Services&) -> Reply {
        engine.stop(id);
        return Value(nullptr);
    });
    table["retry"] = with_text("id", [](Engine& engine, const std::string& id, const Services&) {
        return item_or_text(engine.retry(id));
    });
    table["remove_item"] = with_text("id", [](Engine& engine, const std::string& id, const Services&) {
        return null_or_text(engine.remove(id));
    });
    table["list_items"] = plain([](Engine& engine, const Services&) { return list_items(engine); });
    table["clear_history"] =
        plain([](Engine& engine, const Services&) { return value_or_text(engine.clear_history()); });
    table["get_settings"] =
        plain([](Engine& engine, const Services&) { return settings_or_text(engine.settings()); });
    table["set_settings"] = with_record<engine::Settings>(
        "settings", "struct Settings",
        [](const json::Value& v, std::span<const std::string> r) { return engine::read_settings(v, r); },
        [](Engine& engine, engine::Settings settings) {
            return settings_or_text(engine.set_settings(std::move(settings)));
        });
    table["import_legacy"] = with_text("json", [](Engine& engine, const std::string& text, const Services&) {
        return value_or_text(engine.import_legacy(text));
    });
    table["open_file"] = with_text("id", open_file);
    table["open_folder"] = {Needs::Engine, [](const Args& args) -> Read {
                                auto id = ZUV_TRY(args.optional_text("id"));
                                return Work([id = std::move(id)](const Context& c) {
                                    return open_folder(*c.engine, id, c.services);
                                });
                            }};
    table["choose_folder"] = {Needs::Nothing, [](const Args&) -> Read {
                                  return Work([](const Context& c) { return choose_folder(c.services); });
                              }};
    return table;
}

}  // namespace zuv_desktop::commands
