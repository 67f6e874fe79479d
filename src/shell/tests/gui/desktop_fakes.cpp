/*
 * Runs fake desktop services for the GUI tests. The constructor writes a recording script, a
 * .desktop entry for it and a mimeapps.list into the test home, then starts a thread that connects
 * to the session bus and serves a file manager, a folder-picker portal and a proxy lookup, all
 * described by one introspection XML. The constructor blocks until every bus name it asked for has
 * been settled, or throws after kPatience. Bus calls run on that thread and record ShowItems URIs
 * and picker requests under the mutex that the accessors also take. Answers set through
 * answer_pickers are read at the moment each picker is requested, and the destructor quits the
 * thread's loop through its context and joins it.
 */
#include "desktop_fakes.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <stdexcept>

namespace zuv_gui_test {
namespace {

// The order of the interfaces matters because serve picks them by position: 0 is the file manager,
// 1 is FileChooser and 2 is ProxyResolver.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// These are the MIME types and URL schemes the test opener becomes the default for; each one goes
// into the MimeType line and gets its own line in mimeapps.list.
const char* const kOpenerTypes[] = {"video/mp4",
                                    "inode/directory",
                                    "x-scheme-handler/http",
                                    "x-scheme-handler/https",
                                    "x-scheme-handler/mailto",
                                    "x-scheme-handler/tel"};

}  // namespace

struct FakeDesktop::Impl {
    fs::path record;

    // This mutex guards ready, both name counters, shown, pickers, picker and answer, which the
    // bus thread writes and the test thread reads.
    mutable std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    // offer raises names_wanted, and each ownership callback raises names_owned; ready becomes
    // true once owned reaches wanted.
    int names_wanted = 0, names_owned = 0;
    std::vector<std::vector<std::string>> shown;
    int pickers = 0;
    Picker picker;
    std::optional<std::string> answer;

    // These are made by the constructor before the thread starts; serve makes context the thread
    // default, so the bus callbacks and the loop run on the service thread.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::vector<guint> registrations, names;
    std::jthread thread;

    // The service thread's whole life: it sets up, signals ready, runs the loop until the
    // destructor quits it, then unowns, unregisters, closes and frees.
    void serve(DesktopParts parts) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // A connection of its own rather than GIO's shared session bus, so closing it at teardown
        // leaves that shared one alone.
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        // If the address or the connection fails, bus stays null, the error is dropped and no
        // service is offered, but ready is still signalled below.
        g_clear_error(&error);
        if (bus != nullptr) {
            node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            if (parts.file_manager)
                offer("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", node->interfaces[0]);
            if (parts.portal) {
                // GIO asks the portal for proxies too once GTK_USE_PORTAL is set: no proxy.
                registrations.push_back(
                    register_interface("/org/freedesktop/portal/desktop", node->interfaces[2]));
                offer("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      node->interfaces[1]);
            }
        }
        {
            std::lock_guard lock(mutex);
            // With nothing to own (no bus, or both parts off), ready is set here; otherwise
            // owned() sets it.
            if (names_wanted == 0) ready = true;
        }
        ready_cv.notify_all();
        g_main_loop_run(loop);
        for (guint name : names) g_bus_unown_name(name);
        for (guint id : registrations) g_dbus_connection_unregister_object(bus, id);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
    }

    guint register_interface(const char* path, GDBusInterfaceInfo* interface) {
        // One static vtable serves every registered object, and its user data is this Impl, so
        // every method call reaches called(). The property getter answers 3 for any property that
        // is asked for.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                static_cast<Impl*>(data)->called(connection, sender, method, parameters, invocation);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) -> GVariant* {
                return g_variant_new_uint32(3);  // the FileChooser version that can pick folders
            },
            nullptr,
            {}};
        return g_dbus_connection_register_object(bus, path, interface, &vtable, this, nullptr, nullptr);
    }

    void offer(const char* name, const char* path, GDBusInterfaceInfo* interface) {
        registrations.push_back(register_interface(path, interface));
        ++names_wanted;
        // Both the acquired and the lost callbacks count as owned, so a name that cannot be had
        // still ends the constructor's wait rather than running out its time.
        names.push_back(g_bus_own_name_on_connection(
            bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->owned(); },
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->owned(); }, this,
            nullptr));
    }

    void owned() {
        {
            std::lock_guard lock(mutex);
            if (++names_owned >= names_wanted) ready = true;
        }
        ready_cv.notify_all();
    }

    // Calls are told apart only by method name: anything that is not ShowItems or Lookup is
    // handled as FileChooser's OpenFile.
    void called(GDBusConnection* connection, const gchar* sender, const gchar* method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The & formats borrow strings from parameters; the URI array comes as an iterator
            // whose strings are copied into items before it is freed.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            std::vector<std::string> items;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) items.emplace_back(uri);
            g_variant_iter_free(uris);
            {
                std::lock_guard lock(mutex);
                shown.push_back(std::move(items));
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (std::string_view(method) == "Lookup") {
            const char* direct[] = {"direct://", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
            return;
        }
        // OpenFile: answer at once with the request's handle, then its Response signal.
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        // If the caller sends no handle_token, "t" is used in the handle.
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        gboolean wants_directory = FALSE;
        g_variant_lookup(options, "directory", "b", &wants_directory);
        const gchar* current_folder = "";
        // current_folder is sent as a bytestring; it stays empty when the program names none.
        g_variant_lookup(options, "current_folder", "^&ay", &current_folder);
        // For example, a sender ":1.42" becomes "1_42", giving the handle .../request/1_42/t.
        std::string who = sender + 1;  // the unique name without ':' and with '.' as '_'
        for (char& c : who) c = c == '.' ? '_' : c;
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
        std::optional<std::string> uri;
        {
            std::lock_guard lock(mutex);
            ++pickers;
            picker = {
                .directory = wants_directory != FALSE, .title = title, .current_folder = current_folder};
            uri = answer;
        }
        g_variant_unref(options);
        // The handle is returned first; the Response signal then follows on that path and goes
        // only to the sender.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        // As the portal's own backends do, "uris" is always there, empty after a cancel.
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // With an answer, uris holds that one URI and the response code is 0; without one, uris is
        // empty and the code is 1, the portal's code for a cancel.
        const char* uris[] = {uri ? uri->c_str() : nullptr, nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, uri ? 1 : 0));
        g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(ua{sv})", uri ? 0u : 1u, &results),
                                      nullptr);
    }
};

FakeDesktop::FakeDesktop(const Home& home, DesktopParts parts) : impl_(std::make_unique<Impl>()) {
    // The default application: a script that writes down its arguments.
    impl_->record = home.dir / "opened.txt";
    const fs::path script = home.dir / "record-open";
    // The script appends each argument as its own line to opened.txt, so several opens pile up in
    // call order.
    zuv_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                     impl_->record.string() + "'; done\n");
    // owner_all makes the script executable, which the Exec line needs.
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(home.dir / "data" / "applications");
    std::string types, defaults = "[Default Applications]\n";
    for (const char* type : kOpenerTypes) {
        types += std::string(type) + ";";
        defaults += std::string(type) + "=zuv-test-opener.desktop\n";
    }
    // %U passes the URIs on as separate arguments, one line each in the record.
    zuv_test::write_file(home.dir / "data" / "applications" / "zuv-test-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                             " %U\nMimeType=" + types + "\n");
    zuv_test::write_file(home.dir / "config" / "mimeapps.list", defaults);

    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    // The thread captures this and uses impl_, so context and loop must already be set before it
    // starts.
    impl_->thread = std::jthread([this, parts] { impl_->serve(parts); });
    std::unique_lock lock(impl_->mutex);
    // Waits at most kPatience for every wanted bus name to be settled.
    if (!impl_->ready_cv.wait_for(lock, kPatience, [&] { return impl_->ready; }))
        throw std::runtime_error("the fake desktop services did not come up");
}

FakeDesktop::~FakeDesktop() {
    // The quit runs on the service thread's own context, since the loop belongs to that thread.
    g_main_context_invoke(
        impl_->context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // The thread is joined before the loop and context are unreferenced, because serve uses both
    // until it returns.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// This needs no lock: a separate process writes the file, and each call reads it afresh.
std::vector<std::string> FakeDesktop::opened() const {
    return zuv_test::lines_of(zuv_test::read_file(impl_->record));
}

std::vector<std::vector<std::string>> FakeDesktop::shown() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shown;
}

int FakeDesktop::pickers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pickers;
}

Picker FakeDesktop::last_picker() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->picker;
}

// The answer holds for every later picker until it is set again.
void FakeDesktop::answer_pickers(std::optional<std::string> uri) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(uri);
}

}  // namespace zuv_gui_test
