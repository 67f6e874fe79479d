// Page calls that the shell holds for longer than WebKit keeps its script context idle, on the program as
// built for users, under Xvfb. WebKit's UI process drops the script context it shares between messages
// after ten seconds without use, on a timer of its own that no option shortens, so this test waits those
// real seconds. A user's clicks and keys drive the page (XTEST), not WebDriver: an automation session
// changes how WebKit keeps its contexts, and with one attached the fault did not show.

#include <gtest/gtest.h>
#include <poll.h>

#include "gui.hpp"
#include "zuv/test/sockets.hpp"

namespace {

using namespace zuv_gui_test;
using zuv_test::FakeService;

// Longer than WebKit's idle release of its shared script context (ten seconds), with room to spare.
constexpr auto kPastIdleRelease = 12s;

// The link field of the built page, in window coordinates: the window opens at its default size.
constexpr int kFieldX = 360, kFieldY = 172;

std::string link(char name) {
    return "https://www.youtube.com/watch?v=" + std::string(11, name);
}

// A listener that the page's first list shows itself through: a stored item's thumbnail names it, so
// WebKit connects to it once the page's script has run and drawn the list (the link field with it). What
// it then says is not looked at.
class PageDrawn {
  public:
    PageDrawn() : socket_(zuv_test::listen_loopback()) {
        if (!socket_.fd) throw std::runtime_error("cannot listen on the loopback");
    }
    [[nodiscard]] std::string thumbnail() const {
        return "https://127.0.0.1:" + std::to_string(socket_.port) + "/thumb.jpg";
    }
    // Waits for the first connection.
    [[nodiscard]] bool wait() const {
        pollfd ready{.fd = socket_.fd.get(), .events = POLLIN, .revents = 0};
        return ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
    }

  private:
    zuv_test::LoopbackSocket socket_;
};

// Enters the link in the page's field, as a user does (click, select all, type, Enter), once, and waits
// until its preview request has reached the service as the nth one.
void enter_link(const X11& x11, XWindow window, FakeService& service, char name, std::size_t nth) {
    const std::string path = FakeService::path(FakeService::Endpoint::Info);
    x11.click(window, kFieldX, kFieldY);
    x11.press_key(window, "Control_L+a");
    x11.type_text(window, link(name));
    x11.press_key(window, "Return");
    ASSERT_TRUE(service.server().wait_for_requests(path, nth, kPatience))
        << "the page asked for no preview of " << link(name);
    ASSERT_EQ(service.bodies(FakeService::Endpoint::Info).at(nth - 1)["url"], link(name));
}

// Two lookups wait together, each answered after WebKit has replaced the context its message came in, the
// second after a further idle release: the program still runs, and answers, well after WebKit's next
// release. (Before, each reply was made in its message's context and WebKit read it through its newer
// one; the UI process crashed in JavaScriptCore when WebKit released that one.)
TEST(LongCalls, TwoOverlappingLookupsAnsweredLateLeaveTheProgramRunning) {
    if (ZUV_EMBEDS_TEST_PAGE) GTEST_SKIP() << "the program embeds the shell's test page, not the built page";
    Home home;
    X11 x11;
    FakeService service;
    const auto first = std::make_shared<zuv_test::Gate>(), second = std::make_shared<zuv_test::Gate>();
    zuv_test::Reply late = FakeService::answer(400, {{"message", "The server took too long to answer."}});
    late.hold = first;
    zuv_test::Reply later = late;
    later.hold = second;
    service.info({late, later, FakeService::ok(FakeService::info_data("C", "youtube"))});
    const PageDrawn drawn;
    zuv_store::Item shown = queued_item("d1", 1);
    shown.status = zuv_store::Status::Done;
    shown.thumbnail = drawn.thumbnail();
    store_items(home, {shown});
    Program program(home,
                    {.binary = real_program(), .env = {{"ZUV_API_URL", service.base()}}, .webdriver = false});
    const XWindow window = program.main_window(x11);
    ASSERT_TRUE(drawn.wait()) << "the page never showed its list: " << program.output();

    enter_link(x11, window, service, 'a', 1);
    std::this_thread::sleep_for(kPastIdleRelease);
    enter_link(x11, window, service, 'b', 2);
    std::this_thread::sleep_for(kPastIdleRelease);
    first->open();
    std::this_thread::sleep_for(kPastIdleRelease);
    second->open();
    std::this_thread::sleep_for(2 * kPastIdleRelease);

    if (const auto ended = program.wait_exit(0ms))
        FAIL() << "the program ended: " << ended->describe() << "\n" << program.output();
    enter_link(x11, window, service, 'c', 3);
    EXPECT_TRUE(program.running()) << program.output();
}

}  // namespace
