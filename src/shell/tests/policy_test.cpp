// The view's rules: which address is the program's own page, and which clicks go to the desktop.

#include "zuv/desktop/shell/policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zuv_desktop::shell;

TEST(Policy, OwnPage) {
    for (const std::string_view uri : {"zuv://localhost/", "zuv://localhost/index.html",
                                       "zuv://localhost/#/x?y", "zuv://localhost/?reloaded=crash"})
        EXPECT_TRUE(own_page(uri)) << uri;
    for (const std::string_view uri :
         {"", "zuv://localhost", "zuv://localhost.evil/", "zuv://localhost:80/", "zuv://ipc/",
          "ZUV://localhost/", "zuv://LOCALHOST/", "http://localhost/", "about:blank",
          "file:///zuv://localhost/", "zuv://user@localhost/"})
        EXPECT_FALSE(own_page(uri)) << uri;
}

TEST(Policy, TheOpenersLinkRule) {
    struct Modifiers {
        bool ctrl, shift, alt, meta;
    };
    const Modifiers none{}, ctrl{true, false, false, false}, shift{false, true, false, false},
        alt{false, false, true, false}, meta{false, false, false, true}, ctrl_alt{true, false, true, false},
        shift_meta{false, true, false, true};
    struct Case {
        unsigned button;
        Modifiers mods;
        bool new_window;
        std::string_view uri;
        std::optional<std::string> handed;  // what goes to the desktop; none: stays in the window
    } cases[] = {
        // A new-window target with the primary button: every allowed scheme goes out.
        {1, none, true, "https://a.test/", "https://a.test/"},
        {1, none, true, "http://a.test/", "http://a.test/"},
        {1, none, true, "mailto:x@a.test", "mailto:x@a.test"},
        {1, none, true, "tel:+1", "tel:+1"},
        // In the opener's normalised form, as `open_url` hands it on, not as the view wrote it.
        {1, none, true, "HTTPS://A.Test:443/a/../b", "https://a.test/b"},
        {1, ctrl, false, "mailto:Jo Doe <jo@a.test>", "mailto:Jo%20Doe%20%3Cjo@a.test%3E"},
        // A mail link that names a field outside the mail header's few is refused as `open_url` refuses it.
        {1, none, true, "mailto:x@a.test?insert=/etc/passwd", std::nullopt},
        // Ctrl or Shift make any target a new window.
        {1, ctrl, false, "https://a.test/", "https://a.test/"},
        {1, shift, false, "https://a.test/", "https://a.test/"},
        {1, none, false, "https://a.test/", std::nullopt},
        // Meta or Alt held, or another button: not handed over.
        {1, alt, true, "https://a.test/", std::nullopt},
        {1, meta, true, "https://a.test/", std::nullopt},
        {1, ctrl_alt, false, "https://a.test/", std::nullopt},
        {1, shift_meta, false, "https://a.test/", std::nullopt},
        {2, none, true, "https://a.test/", std::nullopt},
        {3, ctrl, true, "https://a.test/", std::nullopt},
        {0, none, true, "https://a.test/", std::nullopt},
        // Other schemes never go out.
        {1, none, true, "file:///etc/passwd", std::nullopt},
        {1, ctrl, true, "ftp://a.test/", std::nullopt},
        {1, none, true, "zuv://localhost/", std::nullopt},
        {1, none, true, "javascript:alert(1)", std::nullopt},
        {1, none, true, "data:text/html,x", std::nullopt},
    };
    for (const Case& c : cases) {
        const LinkClick click{.link_clicked = true,
                              .button = c.button,
                              .ctrl = c.mods.ctrl,
                              .shift = c.mods.shift,
                              .alt = c.mods.alt,
                              .meta = c.mods.meta,
                              .new_window = c.new_window,
                              .uri = c.uri};
        EXPECT_EQ(opens_outside(click), c.handed)
            << c.uri << " button " << c.button << " new window " << c.new_window;
        LinkClick scripted = click;
        scripted.link_clicked = false;
        EXPECT_FALSE(opens_outside(scripted)) << "not a click: " << c.uri;
    }
}

}  // namespace
