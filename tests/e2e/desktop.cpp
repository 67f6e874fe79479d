// zuv-e2e-desktop: the desktop around the program for the end-to-end pass in its window (window.mjs),
// made of the gui tests' own fakes: a home of its own, a recording default application, a FileManager1
// and the folder-picker portal on the session bus, and the X display for what a user does outside the page
// (answering a GTK message box with a key press).
//
// It prints one JSON line, {"home": DIR, "env": {NAME: VALUE, …}}, then answers one JSON request a line
// on standard input with one JSON line on standard output, until standard input ends:
//   {"cmd": "opened"}                          → {"opened": [URI, …]}   what the default application got
//   {"cmd": "shown"}                           → {"shown": [[URI, …], …]} the FileManager1 ShowItems calls
//   {"cmd": "pickers"}                         → {"pickers": N, "directory": BOOL}
//   {"cmd": "answer_pickers", "uri": URI|null} → {"ok": true}   the portal's answer from now on
//   {"cmd": "press_key", "pid": PID, "keys": [KEYSYM, …]}
//        → {"title": TEXT}: waits for a dialog of the program over its main window, presses the keys there
//          (a chord as "Alt_L+y")
//   {"cmd": "type", "pid": PID, "text": TEXT}
//        → {"ok": true}: types the text into the main window with X key events, as a keyboard does
//   {"cmd": "screenshot", "pid": PID, "path": FILE}
//        → {"width": W, "height": H}: the program's main window as the screen shows it, saved as PNG
// A failed request answers {"error": TEXT}.

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop_fakes.hpp"
#include "gui.hpp"
#include "program.hpp"
#include "x11.hpp"

// Xlib's macros (Status, None, …) would clash with the names of the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

using nlohmann::json;
using namespace zuv_gui_test;

// Waits for a dialog over the main window with no deadline of its own: the pass's time-out is the one
// safety net.
XWindow dialog_over_main(const X11& x11, pid_t pid) {
    for (;;) {
        const XWindow main = main_window_of(x11, pid);
        if (main != 0) {
            if (const XWindow dialog = dialog_over(x11, pid, main); dialog != 0) return dialog;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// The screen's pixels where the window is (a WebDriver screenshot of the view hangs under Xvfb), as PNG.
json screenshot(const X11& x11, pid_t pid, const std::string& path) {
    const XWindow window = main_window_of(x11, pid);
    if (window == 0) throw std::runtime_error("the program shows no main window");
    const Geometry g = x11.geometry(window);
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) throw std::runtime_error("cannot open the display");
    XImage* image =
        XGetImage(display.get(), DefaultRootWindow(display.get()), g.x, g.y, static_cast<unsigned>(g.width),
                  static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("cannot read the window's pixels");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, g.width, g.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            guchar* out = pixels + y * stride + x * 3;
            out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot save " + path + ": " + why);
    }
    return {{"width", g.width}, {"height", g.height}};
}

json answer(const json& request, FakeDesktop& desktop, std::optional<X11>& x11) {
    const std::string cmd = request.at("cmd");
    if (cmd == "opened") return {{"opened", desktop.opened()}};
    if (cmd == "shown") return {{"shown", desktop.shown()}};
    if (cmd == "pickers")
        return {{"pickers", desktop.pickers()}, {"directory", desktop.last_picker().directory}};
    if (cmd == "answer_pickers") {
        const json& uri = request.at("uri");
        desktop.answer_pickers(uri.is_string() ? std::optional<std::string>(uri.get<std::string>())
                                               : std::nullopt);
        return {{"ok", true}};
    }
    if (cmd == "press_key") {
        if (!x11) x11.emplace();
        const XWindow dialog = dialog_over_main(*x11, request.at("pid").get<pid_t>());
        const std::string title = x11->title(dialog);
        for (const auto& key : request.at("keys")) x11->press_key(dialog, key.get<std::string>());
        return {{"title", title}};
    }
    if (cmd == "type") {
        if (!x11) x11.emplace();
        const XWindow window = main_window_of(*x11, request.at("pid").get<pid_t>());
        if (window == 0) throw std::runtime_error("the program shows no main window");
        x11->type_text(window, request.at("text").get<std::string>());
        return {{"ok", true}};
    }
    if (cmd == "screenshot") {
        if (!x11) x11.emplace();
        return screenshot(*x11, request.at("pid").get<pid_t>(), request.at("path"));
    }
    throw std::runtime_error("unknown request " + cmd);
}

}  // namespace

int main() {
    try {
        const Home home;
        FakeDesktop desktop(home);
        json env = json::object();
        for (const auto& [name, value] : home.env()) {
            if (value) env[name] = *value;
        }
        std::cout << json{{"home", home.dir.path().string()}, {"env", env}} << std::endl;
        std::optional<X11> x11;  // opened at the first request that needs the display
        for (std::string line; std::getline(std::cin, line);) {
            json reply;
            try {
                reply = answer(json::parse(line), desktop, x11);
            } catch (const std::exception& error) {
                reply = {{"error", error.what()}};
            }
            std::cout << reply << std::endl;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "zuv-e2e-desktop: " << error.what() << "\n";
        return 1;
    }
}
