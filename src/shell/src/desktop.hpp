#pragma once
// What the commands ask of the desktop: the default application (GIO), the file manager (its D-Bus
// service), and the native dialogs. The dialogs live on the GUI thread; the calls that wait for them come
// from command threads.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zuv/desktop/commands/commands.hpp"
#include "zuv/desktop/shell/gobject.hpp"

namespace zuv_desktop::shell {

// Opens a local path, or hands an address, to the desktop's default application; does not wait for it.
[[nodiscard]] std::expected<void, std::string> open_path(const std::string& path);
[[nodiscard]] std::expected<void, std::string> open_uri(const std::string& uri);
// Shows the file selected in the file manager (org.freedesktop.FileManager1 on the session bus); when no
// file manager answers, opens the folder that holds it.
[[nodiscard]] std::expected<void, std::string> show_file(const std::string& path);

class Dialogs {
  public:
    // `parent` gives the main window on the GUI thread (null once it is gone).
    explicit Dialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    // The native folder picker with a title of its own, opened at `start` (or the nearest folder above it
    // that exists), waiting until it closes: the folder's local path as bytes, or none when it was
    // cancelled or the choice is not a local folder.
    [[nodiscard]] std::optional<std::string> choose_folder(const std::string& start);
    // A message box, waiting until it closes: true for Yes or OK, false for No or a dismissal.
    [[nodiscard]] bool message(const commands::Message& message);

    // At quit, on the GUI thread: every open or pending dialog closes and its call answers none or false.
    // Later calls answer at once.
    void close_all();

  private:
    struct Answer {
        std::optional<std::string> folder;
        bool yes = false;
    };
    struct Request {
        std::promise<Answer> promise;
        GObjectPtr<GObject> dialog;  // GUI thread only
    };
    struct Handle {
        Dialogs* dialogs;
        std::uint64_t id;
    };

    // A new request, or none after close_all.
    std::optional<std::pair<std::uint64_t, std::future<Answer>>> open_request();
    void answer(std::uint64_t id, Answer answer);
    void show_picker(std::uint64_t id, const std::string& start);
    void show_message(std::uint64_t id, const commands::Message& message);
    [[nodiscard]] bool attach(std::uint64_t id, GObjectPtr<GObject> dialog);
    // Connects `callback` to the dialog's `signal` with a Handle of this request as its data, freed with
    // the connection.
    void on_signal(gpointer dialog, const char* signal, GCallback callback, std::uint64_t id);
    static void forget_dialog(GObjectPtr<GObject> dialog);
    static void realize_focus_before_keys(GtkWindow* parent);

    std::function<GtkWindow*()> parent_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Request>> open_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
};

}  // namespace zuv_desktop::shell
