// zuv-sandbox-probe: whether WebKit's sandbox runs on this machine, asked of WebKit itself rather than of
// the program's check. A web view in an ephemeral context with the sandbox on loads a small page: exit 0
// once it has loaded, 1 when its web process ended first. Where WebKit cannot start what the sandbox needs
// it ends the probe itself (its g_error, SIGTRAP), as it would end the program.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

int status = 1;

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("zuv-sandbox-probe: cannot open the display\n", stderr);
        return 2;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         status = 0;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                         std::fputs("zuv-sandbox-probe: the web process ended\n", stderr);
                         gtk_main_quit();
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, "<p>probe</p>", "about:blank");
    gtk_main();
    // As the program ends: at once, destroying nothing (WebKit and fontconfig keep their memory to the end).
    std::fflush(stderr);
    _exit(status);
}
