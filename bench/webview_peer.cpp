// zuv-bench-webview: the bare GTK + WebKitGTK window that the start benchmark runs beside the program.
//
//   zuv-bench-webview
//
// One window of the program's size and title with one web view showing the program's own embedded page,
// in the program's own web context (the zuv scheme, registered secure and CORS-enabled, answered from the
// same Brotli table with the same headers; WebKit's sandbox where the program runs it; web site data in
// the same folders), and with the same command channel, whose handler answers what the page asks at start
// with fixed values: no items, the default settings, no newer version. None of the program's work is there:
// no single-instance hand-over, no engine, database or updater, no threads for the calls. SIGTERM, SIGINT or
// closing the window end it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "zuv/desktop/config.hpp"
#include "zuv/desktop/shell/assets.hpp"
#include "zuv/desktop/shell/page_scheme.hpp"

namespace {

using zuv_desktop::shell::PageFiles;

PageFiles& page() {
    static PageFiles* const files = new PageFiles(zuv_desktop::shell::kPageFiles);
    return *files;
}

// The reply to one call of the page: the values an empty history in a fresh home gives.
std::string answer(const char* message) {
    const auto call = nlohmann::json::parse(message, nullptr, false);
    const std::string name = call.is_object() && call.contains("cmd") && call["cmd"].is_string()
                                 ? call["cmd"].get<std::string>()
                                 : "";
    nlohmann::json value = nullptr;
    if (name == "event.listen") {
        value = 1;
    } else if (name == "list_items") {
        value = nlohmann::json::array();
    } else if (name == "get_settings") {
        const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        const std::filesystem::path folder =
            std::filesystem::path(downloads != nullptr ? downloads : g_get_home_dir()) / "ZUV_Downloads";
        value = nlohmann::json{{"output_dir", folder.string()}, {"max_concurrent", 3}};
    }
    return nlohmann::json{{"ok", value}}.dump();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer(text).c_str());
    g_free(text);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

WebKitWebView* make_view(const zuv_desktop::shell::SandboxCheck& sandbox) {
    namespace config = zuv_desktop::config;
    // The program's own context: the same page, sandbox and web site data.
    const auto context = zuv_desktop::shell::page_context(page(), sandbox);

    WebKitUserContentManager* channel = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(channel, "zuv", nullptr);
    g_signal_connect(channel, "script-message-with-reply-received::zuv", G_CALLBACK(on_message), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", channel, nullptr));
    g_object_unref(channel);
    webkit_web_view_load_uri(view, std::string(config::kPageOrigin).c_str());
    return view;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // As in the program, the sandbox check runs beside the start of GTK; the view waits for its answer.
    auto sandbox = std::async(std::launch::async, [] { return zuv_desktop::shell::check_sandbox(); });
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("zuv-bench-webview: cannot open the display\n", stderr);
        return 1;
    }
    if (auto checked = page().check(); !checked) {
        std::fprintf(stderr, "zuv-bench-webview: %s\n", checked.error().c_str());
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(zuv_desktop::config::kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), zuv_desktop::config::kWindowWidth,
                                zuv_desktop::config::kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(make_view(sandbox.get())));
    gtk_widget_show_all(window);
    for (const int signal : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            signal,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    gtk_main();
    return 0;
}
