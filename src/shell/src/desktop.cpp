/*
 * Reaches the desktop for the commands: GIO opens paths and addresses in the default application,
 * the file manager's D-Bus service shows a file (or its folder opens instead), and Dialogs runs
 * the folder picker and message boxes. A command thread's call opens a request under the mutex,
 * posts the dialog's showing to the GUI thread and waits on the request's future. The dialog's
 * signal answers the request by its id, which takes it out of the open map, destroys the dialog
 * and fulfils the promise. attach ties a dialog to its request only while the request is still
 * open, so a close_all that ran between the post and the showing destroys the new dialog instead.
 * After close_all, new requests are refused and their calls answer at once.
 */
#include "desktop.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "gui_thread.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/desktop/shell/gobject.hpp"

namespace zuv_desktop::shell {
namespace {

namespace fs = std::filesystem;

// The folder picker's title bar.
constexpr const char* kPickerTitle = "Choose the download folder";

// GFile turns the local path into a file URI for the launchers; the GCharPtr frees GLib's string
// once the std::string holds its copy.
std::string uri_of(const std::string& path) {
    const auto file = own(g_file_new_for_path(path.c_str()));
    return GCharPtr(g_file_get_uri(file.get())).get();
}

}  // namespace

std::expected<void, std::string> open_uri(const std::string& uri) {
    GErrorSlot error;
    // No launch context is given; on failure the GError's text becomes the result.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
        return std::unexpected(error.text());
    return {};
}

std::expected<void, std::string> open_path(const std::string& path) {
    return open_uri(uri_of(path));
}

std::expected<void, std::string> show_file(const std::string& path) {
    // Any failure to get the session bus falls through to opening the folder.
    if (const auto bus = own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        const std::string uri = uri_of(path);
        const char* uris[] = {uri.c_str(), nullptr};
        // ShowItems takes the URIs and an empty startup id, with the default timeout; the reply is
        // null on any error, such as no service at that name, and the calling thread blocks until
        // it comes.
        const GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        if (reply != nullptr) return {};
    }
    // No file manager service (or no session bus): open the folder that holds the file.
    return open_path(std::filesystem::path(path).parent_path().string());
}

namespace {

// Runs before GTK's own handling of each key press or release; it realizes the focus widget only
// when it is visible and not yet realized.
gboolean realize_focus(GtkWidget* window, GdkEvent*, gpointer) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus != nullptr && gtk_widget_get_visible(focus) && !gtk_widget_get_realized(focus))
        gtk_widget_realize(focus);
    return FALSE;  // GTK handles the key as usual
}

}  // namespace

// GTK 3's folder chooser gives the focus to its location entry (Ctrl+L, or a path typed over the list) a
// frame before that entry is realized, and hands it the keys that follow meanwhile: GTK prints
// "gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed" for each, and the
// keys are lost. So the picker's own dialog (GTK's, where no portal shows the picker) realizes its focus
// widget before a key reaches it.
void Dialogs::realize_focus_before_keys(GtkWindow* parent) {
    const std::unique_ptr<GList, decltype(&g_list_free)> windows(gtk_window_list_toplevels(), g_list_free);
    for (GList* item = windows.get(); item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Only file-chooser dialogs over our window are hooked; a portal picker opens no such
        // toplevel, so nothing is connected then.
        if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent) continue;
        // The data key marks a dialog already hooked, so a later call does not connect the
        // handlers twice.
        if (g_object_get_data(G_OBJECT(window), "zuv-realizes-focus") != nullptr) continue;
        g_object_set_data(G_OBJECT(window), "zuv-realizes-focus", window);
        g_signal_connect(window, "key-press-event", G_CALLBACK(realize_focus), nullptr);
        g_signal_connect(window, "key-release-event", G_CALLBACK(realize_focus), nullptr);
    }
}

std::optional<std::pair<std::uint64_t, std::future<Dialogs::Answer>>> Dialogs::open_request() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // Ids start at 1 and only grow, so no id names two requests.
    const std::uint64_t id = next_++;
    auto request = std::make_shared<Request>();
    auto future = request->promise.get_future();
    open_.emplace(id, std::move(request));
    return std::pair(id, std::move(future));
}

// The first answer for an id wins; a later one finds nothing and returns. The dialog is destroyed
// and the promise set outside the lock, because destroying a message box emits "destroy", whose
// handler calls answer again and would take the mutex a second time.
void Dialogs::answer(std::uint64_t id, Answer answer) {
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(id);
        if (found == open_.end()) return;
        request = std::move(found->second);
        open_.erase(found);
    }
    forget_dialog(std::move(request->dialog));
    request->promise.set_value(std::move(answer));
}

void Dialogs::forget_dialog(GObjectPtr<GObject> dialog) {
    if (dialog == nullptr) return;
    // A native dialog needs its own destroy call; a widget is destroyed as a widget. The
    // GObjectPtr then drops this reference.
    if (GTK_IS_NATIVE_DIALOG(dialog.get())) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog.get()));
    } else if (GTK_IS_WIDGET(dialog.get())) {
        gtk_widget_destroy(GTK_WIDGET(dialog.get()));
    }
}

// Ties a dialog about to be shown to its request; false (and the dialog is gone) when the request was
// answered (closed) before it could be shown.
bool Dialogs::attach(std::uint64_t id, GObjectPtr<GObject> dialog) {
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(id);
        if (found != open_.end()) {
            found->second->dialog = std::move(dialog);
            return true;
        }
    }
    // The request was answered before the dialog could be shown, so it goes without ever
    // appearing.
    forget_dialog(std::move(dialog));
    return false;
}

void Dialogs::on_signal(gpointer dialog, const char* signal, GCallback callback, std::uint64_t id) {
    g_signal_connect_data(
        dialog, signal, callback, new Handle{this, id},
        +[](gpointer data, GClosure*) { delete static_cast<Handle*>(data); }, G_CONNECT_DEFAULT);
}

std::optional<std::string> Dialogs::choose_folder(const std::string& start) {
    auto request = open_request();
    if (!request) return std::nullopt;
    post_to_gui([this, id = request->first, start] { show_picker(id, start); });
    // The calling thread waits here until the GUI thread answers the request, by a response or by
    // close_all.
    return request->second.get().folder;
}

void Dialogs::show_picker(std::uint64_t id, const std::string& start) {
    GtkFileChooserNative* picker = gtk_file_chooser_native_new(
        kPickerTitle, parent_(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
    // The download folder may not exist yet: then the picker opens at the nearest folder above it.
    std::error_code error;
    // The walk goes up until a folder exists: a missing "/home/u/Downloads/new" opens at
    // "/home/u/Downloads". The error code keeps is_directory from throwing; the walk stops at the
    // root, whose parent is itself, or when a relative path runs out.
    for (fs::path folder = start; !folder.empty(); folder = folder.parent_path()) {
        if (fs::is_directory(folder, error)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), folder.c_str());
            break;
        }
        if (folder == folder.parent_path()) break;
    }
    on_signal(picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                  const auto* handle = static_cast<const Handle*>(data);
                  Answer answer;
                  // A cancel or close leaves no folder, as does a choice with no local path.
                  if (response == GTK_RESPONSE_ACCEPT) {
                      if (const auto file = own(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)))) {
                          if (const GCharPtr path{g_file_get_path(file.get())}) answer.folder = path.get();
                      }
                  }
                  handle->dialogs->answer(handle->id, std::move(answer));
              }),
              id);
    if (!attach(id, own(G_OBJECT(picker)))) return;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
    realize_focus_before_keys(parent_());
}

bool Dialogs::message(const commands::Message& message) {
    auto request = open_request();
    if (!request) return false;
    post_to_gui([this, id = request->first, message] { show_message(id, message); });
    return request->second.get().yes;
}

void Dialogs::show_message(std::uint64_t id, const commands::Message& message) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (message.kind == commands::MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (message.kind == commands::MessageKind::Error) type = GTK_MESSAGE_ERROR;
    // A Yes/No question on an Info message becomes a question box; Warning and Error keep their
    // type.
    if (message.buttons == commands::Buttons::YesNo)
        type = message.kind == commands::MessageKind::Info ? GTK_MESSAGE_QUESTION : type;
    const GtkButtonsType buttons =
        message.buttons == commands::Buttons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    GtkWidget* box =
        gtk_message_dialog_new(parent_(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, buttons, "%s", message.message.c_str());
    const std::string title = message.title.empty() ? std::string(config::kProductName) : message.title;
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    // Sinking the floating reference gives the request its own reference, held until forget_dialog
    // destroys the box.
    g_object_ref_sink(box);
    on_signal(box, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                  const auto* handle = static_cast<const Handle*>(data);
                  // OK also counts as yes, so a confirmed OK-only box answers true.
                  handle->dialogs->answer(handle->id, Answer{std::nullopt, response == GTK_RESPONSE_YES ||
                                                                               response == GTK_RESPONSE_OK});
              }),
              id);
    // Destroyed with the main window: answers No.
    on_signal(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                  const auto* handle = static_cast<const Handle*>(data);
                  // After a response this finds no request and does nothing; on its own it answers
                  // No.
                  handle->dialogs->answer(handle->id, Answer{});
              }),
              id);
    if (attach(id, own(G_OBJECT(box)))) gtk_window_present(GTK_WINDOW(box));
}

void Dialogs::close_all() {
    std::map<std::uint64_t, std::shared_ptr<Request>> open;
    {
        std::lock_guard lock(mutex_);
        // Setting closed_ makes every later open_request return none; the requests are answered
        // outside the lock for the same reason as in answer.
        closed_ = true;
        open.swap(open_);
    }
    for (auto& [id, request] : open) {
        forget_dialog(std::move(request->dialog));
        request->promise.set_value(Answer{});
    }
}

}  // namespace zuv_desktop::shell
