/*
 * Implements the X11 test helper over one Xlib connection, opened in the constructor and closed in
 * the destructor; Impl holds that display and the focus-stealing window once take_focus has made
 * it. Queries read window properties through Impl::property or walk the window tree, and turn a
 * missing property or a vanished window into an empty result, helped by the error handler
 * installed at construction. Each input method sends XTEST events and ends with XSync, so the
 * server has handled them before the call returns and a following query already sees their effect.
 */
#include "x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace zuv_gui_test {

// The display connection and the window take_focus creates; own stays 0 until then, and the
// destructor destroys it only when set.
struct X11::Impl {
    Display* display = nullptr;
    Window own = 0;

    // Interns the atom by name, creating it when the server does not know it yet.
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // A property's items (32-bit items come back as longs), or none.
    template <class T>
    std::vector<T> property(Window window, Atom name, Atom type) const {
        // The length argument counts 32-bit units, so 1 << 24 covers any property met here. A
        // property of another type comes back without data, so count is 0 and the result is empty.
        // For _NET_WM_PID this yields one long, the process id.
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<T> out;
        if (XGetWindowProperty(display, window, name, 0, 1 << 24, False, type, &actual, &format, &count,
                               &after, &data) != Success)
            return out;
        if (data != nullptr && count > 0) {
            const T* items = reinterpret_cast<const T*>(data);
            out.assign(items, items + count);
        }
        if (data != nullptr) XFree(data);
        return out;
    }

    // Returns 0 when a query fails, for instance because the window has gone, which the error
    // handler turns into a failed call instead of ending the process.
    Window toplevel_of(Window window) const {
        // Walk up to the child of the root.
        for (;;) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
            if (children != nullptr) XFree(children);
            if (parent == root || parent == 0) return window;
            window = parent;
        }
    }
};

namespace {

// A window listed a moment ago may be gone when it is asked about (a program closing it): Xlib's default
// handler would end the test process for that BadWindow. Such a query simply finds nothing; any other
// error is reported and the test goes on.
int on_x_error(Display* display, XErrorEvent* error) {
    // Xlib ignores the handler's return value; returning keeps the test running.
    if (error->error_code == BadWindow) return 0;
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
    return 0;
}

}  // namespace

// XOpenDisplay(nullptr) uses $DISPLAY. The error handler is process-wide, so it also covers every
// other X11 object in the test.
X11::X11() : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) throw std::runtime_error("no X display");
    XSetErrorHandler(on_x_error);
}

// The own window is destroyed before the connection it belongs to is closed.
X11::~X11() {
    if (impl_->own != 0) XDestroyWindow(impl_->display, impl_->own);
    XCloseDisplay(impl_->display);
}

Geometry X11::screen() const {
    Screen* screen = DefaultScreenOfDisplay(impl_->display);
    return Geometry{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
}

// Only viewable windows count, so a minimised (unmapped) window drops out. Override-redirect
// windows such as menus and tooltips are skipped. A child without _NET_WM_PID is never matched.
std::vector<XWindow> X11::windows_of(pid_t pid) const {
    std::vector<XWindow> out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(impl_->display, DefaultRootWindow(impl_->display), &root, &parent, &children, &count))
        return out;
    const Atom pid_atom = impl_->atom("_NET_WM_PID");
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(impl_->display, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.override_redirect)
            continue;
        const auto pids = impl_->property<long>(children[i], pid_atom, XA_CARDINAL);
        if (!pids.empty() && pids[0] == pid) out.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return out;
}

// The name's bytes are copied as they are; when neither property is set the title is empty.
std::string X11::title(XWindow window) const {
    auto name = impl_->property<char>(window, impl_->atom("_NET_WM_NAME"), impl_->atom("UTF8_STRING"));
    if (name.empty()) name = impl_->property<char>(window, XA_WM_NAME, XA_STRING);
    return std::string(name.begin(), name.end());
}

Geometry X11::geometry(XWindow window) const {
    XWindowAttributes attributes{};  // all zero for a window that is gone
    XGetWindowAttributes(impl_->display, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own (0, 0) gives its inside origin on the root, which excludes any
    // border or frame a window manager adds.
    XTranslateCoordinates(impl_->display, window, DefaultRootWindow(impl_->display), 0, 0, &x, &y, &child);
    return Geometry{x, y, attributes.width, attributes.height};
}

// nullopt when the window has no WM_NORMAL_HINTS or they carry no minimum size.
std::optional<std::pair<int, int>> X11::min_size(XWindow window) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(impl_->display, window, &hints, &supplied) || (hints.flags & PMinSize) == 0)
        return std::nullopt;
    return std::pair(hints.min_width, hints.min_height);
}

std::vector<std::pair<int, int>> X11::icon_sizes(XWindow window) const {
    const auto data = impl_->property<long>(window, impl_->atom("_NET_WM_ICON"), XA_CARDINAL);
    std::vector<std::pair<int, int>> sizes;
    // _NET_WM_ICON holds images one after another, each as width, height, then width × height
    // pixels. For one 32×32 icon the data has 1026 items: at 0 reads (32, 32), then at becomes 2 +
    // 1024 = 1026 and the loop ends with {{32, 32}}.
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const auto width = static_cast<int>(data[at]), height = static_cast<int>(data[at + 1]);
        sizes.emplace_back(width, height);
        at += 2 + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    return sizes;
}

std::optional<XWindow> X11::transient_for(XWindow window) const {
    Window parent = 0;
    // A hint naming window 0 counts as no hint.
    if (!XGetTransientForHint(impl_->display, window, &parent) || parent == 0) return std::nullopt;
    return parent;
}

std::pair<std::string, std::string> X11::wm_class(XWindow window) const {
    XClassHint hint{};
    // A window without WM_CLASS gives two empty strings; the strings Xlib allocated are freed once
    // copied.
    if (!XGetClassHint(impl_->display, window, &hint)) return {};
    std::pair<std::string, std::string> out(hint.res_name != nullptr ? hint.res_name : "",
                                            hint.res_class != nullptr ? hint.res_class : "");
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
}

XWindow X11::focused_toplevel() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(impl_->display, &focus, &revert);
    // None, PointerRoot and the root itself have no top-level to report, so they give 0.
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(impl_->display)) return 0;
    return impl_->toplevel_of(focus);
}

void X11::request_close(XWindow window) const {
    // The ICCCM WM_DELETE_WINDOW client message a window manager sends. With an empty event mask
    // it goes to the window's owner, which decides whether to close.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(impl_->atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(impl_->display, window, False, NoEventMask, &event);
    XFlush(impl_->display);
}

void X11::minimise(XWindow window) const {
    Display* d = impl_->display;
    // WM_STATE is written before the unmap, so the program sees an iconic window rather than a
    // withdrawn one. The closing XSync lets windows_of, called right after, find it gone.
    const long state[2] = {IconicState, None};
    XChangeProperty(d, window, impl_->atom("WM_STATE"), impl_->atom("WM_STATE"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(d, window);
    XSync(d, False);
}

void X11::take_focus() {
    Display* d = impl_->display;
    // Made once and reused by later calls. It is mapped and synced before the focus moves, because
    // the focus can only go to a viewable window.
    if (impl_->own == 0) {
        impl_->own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
        XMapWindow(d, impl_->own);
        XSync(d, False);
    }
    XSetInputFocus(d, impl_->own, RevertToParent, CurrentTime);
    XSync(d, False);
}

// (x, y) are relative to the window's inside origin; screen -1 moves the pointer on the current
// screen.
void X11::click(XWindow window, int x, int y) const {
    Display* d = impl_->display;
    const Geometry g = geometry(window);
    XTestFakeMotionEvent(d, -1, g.x + x, g.y + y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

void X11::press_key(XWindow window, const std::string& keysym) const {
    Display* d = impl_->display;
    const Geometry g = geometry(window);
    XTestFakeMotionEvent(d, -1, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    // A chord ("Alt_L+y") holds the keys before it down while it presses the last one.
    std::vector<KeyCode> codes;
    // "Alt_L+y" splits into "Alt_L" and "y". The search starts one past from, so a leading '+'
    // stays part of the first name. Keys go down in order and come up in reverse.
    for (std::size_t from = 0;;) {
        const std::size_t plus = keysym.find('+', from + 1);
        codes.push_back(XKeysymToKeycode(d, XStringToKeysym(keysym.substr(from, plus - from).c_str())));
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    for (const KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(d, *code, False, CurrentTime);
    XSync(d, False);
}

void X11::type_text(XWindow window, const std::string& text) const {
    Display* d = impl_->display;
    const Geometry g = geometry(window);
    XTestFakeMotionEvent(d, -1, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    // Characters go through keysym names: letters and digits are their own names, and the map
    // gives the names of the punctuation.
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char c : text) {
        static const std::map<char, const char*> punctuation{
            {'/', "slash"}, {'-', "minus"}, {'.', "period"},   {'_', "underscore"},
            {' ', "space"}, {':', "colon"}, {'?', "question"}, {'=', "equal"}};
        const auto named = punctuation.find(c);
        const KeySym sym = named != punctuation.end() ? XStringToKeysym(named->second)
                                                      : XStringToKeysym(std::string(1, c).c_str());
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (sym == NoSymbol || code == 0) throw std::runtime_error(std::string("cannot type ") + c);
        // Shift is held when the key's unshifted symbol differs from the wanted one, as for 'A',
        // whose key gives 'a' in group 0, level 0. A character with no keysym or no key throws
        // before any of its events are sent.
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XSync(d, False);
}

}  // namespace zuv_gui_test
