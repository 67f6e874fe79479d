// The web view: the page's scheme, the command channel, the delivery of events and what the page may do.

#include <glib/gstdio.h>

#include <cstdio>
#include <string>

#include "gui_thread.hpp"
#include "state.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/desktop/shell/gobject.hpp"
#include "zuv/desktop/shell/page_scheme.hpp"
#include "zuv/desktop/shell/policy.hpp"

namespace zuv_desktop::shell {
namespace {

std::string current_uri(WebKitWebView* view) {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr ? uri : "";
}

// ---------------------------------------------------------------------------------------------------------
// The command channel: each message is answered on a thread of its own; the reply comes back to the GUI
// thread and goes to the page unless the view is gone.

constexpr std::string_view kNotText = "invalid command message: expected a JSON text";

// WebKit turns a reply value into the page's value through the script context it shares between messages
// at that moment, whatever context the value was made in, and it replaces that context once it has gone
// unused for ten seconds. A value of an older context (the message's, after a long call) or of one of our
// own would be read by another virtual machine, which then keeps references into that one's heap and
// crashes when WebKit releases it. So a reply is made in the context of a value WebKit has just handed
// over, within the call that handed it; no script context or value of WebKit's is kept past that call.
void reply_in(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
    const auto value = own(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// The world of our own in which the view runs the script that fetches a current context for a reply; the
// page's script never sees it.
constexpr const char* kReplyWorld = "zuv-replies";

struct LateReply {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    std::string text;
};

// A call's answer, back on the GUI thread. Its reply is made in the context of the result of a trivial
// script, in the callback that receives it. A view that is gone or reloading fails the script: the reply
// is dropped then (WebKit answers the call with undefined), as for a page that is gone.
void finish_reply(std::uint64_t id, std::string text) {
    Shell& s = state();
    auto found = s.pending.find(id);
    if (found == s.pending.end()) return;  // the view went away meanwhile
    auto late = std::make_unique<LateReply>(std::move(found->second.reply), std::move(text));
    s.pending.erase(found);
    if (s.view == nullptr) return;
    webkit_web_view_evaluate_javascript(
        s.view, "undefined", -1, kReplyWorld, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<LateReply> held(static_cast<LateReply*>(data));
            GErrorSlot error;
            const auto value =
                own(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
            if (value != nullptr) reply_in(jsc_value_get_context(value.get()), held->reply.get(), held->text);
        },
        late.release());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    Shell& s = state();
    const bool ours = own_page(current_uri(s.view));
    // Refusals are answered at once, in the message's own context.
    if (!jsc_value_is_string(value)) {
        // Refused before any work: the channel carries JSON texts only.
        reply_in(jsc_value_get_context(value), reply,
                 commands::envelope(std::unexpected(std::string(ours ? kNotText : commands::kForeignPage))));
        return TRUE;
    }
    std::string text = GCharPtr(jsc_value_to_string(value)).get();
    const std::uint64_t id = s.next_call++;
    PendingReply pending;
    pending.reply.reset(webkit_script_message_reply_ref(reply));
    s.pending.emplace(id, std::move(pending));
    // The page load the message came from, read here on the GUI thread: a listen of a page that has been
    // replaced by the time its call runs must not end the new page's hold on its events.
    const std::uint64_t page = s.events->page();
    auto started = s.threads.start([dispatcher = s.dispatcher, text = std::move(text), ours, page, id] {
        std::string answer = commands::envelope(dispatcher->handle(text, ours, page));
        post_to_gui([id, answer = std::move(answer)]() mutable { finish_reply(id, std::move(answer)); });
    });
    if (!started) {
        s.pending.erase(id);
        reply_in(jsc_value_get_context(value), reply,
                 commands::envelope(std::unexpected("cannot start the call: " + started.error())));
    }
    return TRUE;
}

void drop_pending_replies() {
    state().pending.clear();
}

// ---------------------------------------------------------------------------------------------------------
// What the page may do.

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response the view cannot show would become a download: refused.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target != nullptr ? target : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const LinkClick click{
        .link_clicked =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        .button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .alt = (modifiers & GDK_MOD1_MASK) != 0,
        .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .uri = uri,
    };
    if (auto address = opens_outside(click)) {
        static_cast<void>(
            state().threads.start([address = std::move(*address)] { static_cast<void>(open_uri(address)); }));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing leaves our origin in the window, and no second window ever opens.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean decide_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && own_page(current_uri(view))) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // A new page has no listeners yet; events wait for it. Once more at the commit: until then the old
    // document still runs, and what it registers in between belongs to no page.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) state().events->page_loading();
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    drop_pending_replies();
    // The query tells the page to say that it was reloaded after an error.
    webkit_web_view_load_uri(
        view, (std::string(config::kPageOrigin) + std::string(config::kCrashReloadQuery)).c_str());
}

#if ZUV_TEST_BUILD
// WebKitWebDriver drives our own window: the session gets the one view we have.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    const std::unique_ptr<WebKitApplicationInfo, decltype(&webkit_application_info_unref)> info(
        webkit_application_info_new(), webkit_application_info_unref);
    webkit_application_info_set_name(info.get(), std::string(config::kProductName).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(config::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info.get(), major, minor, micro);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(
        session, "create-web-view",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return state().view; }),
        nullptr);
}
#endif

GObjectPtr<WebKitWebContext> make_web_context(const SandboxCheck& sandbox) {
    // The page's context as the start benchmark's window has it too; then what only the program does: the
    // view's downloads are cancelled, and a test build may let WebDriver drive it.
    auto owned = page_context(*state().page, sandbox);
    WebKitWebContext* context = owned.get();
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
#if ZUV_TEST_BUILD
    if (state().hooks.webdriver) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
#endif
    return owned;
}

}  // namespace

void deliver_events() {
    Shell& s = state();
    auto batch = s.events->take_batch();
    if (!batch || s.view == nullptr) return;
    // The batch goes in as an argument, never as script text.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_string(batch->c_str()));
    webkit_web_view_call_async_javascript_function(
        s.view, "globalThis.__zuvDeliver(batch);", -1, g_variant_builder_end(&arguments), nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
            // A page without the receiver loses the batch, as an unlistened event.
            GErrorSlot error;
            static_cast<void>(own(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, error.out())));
        },
        nullptr);
}

WebKitWebView* make_view(const SandboxCheck& sandbox) {
    Shell& s = state();
    const auto context = make_web_context(sandbox);

    const auto channel = own(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(channel.get(), "zuv", nullptr);
    g_signal_connect(channel.get(), "script-message-with-reply-received::zuv", G_CALLBACK(on_message),
                     nullptr);

    const auto settings = own(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), developer_extras());
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), developer_extras());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", channel.get(), "settings",
        settings.get(), "is-controlled-by-automation", static_cast<gboolean>(s.hooks.webdriver), nullptr));

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(decide_permission), nullptr);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         state().view = nullptr;
                         drop_pending_replies();
                     }),
                     nullptr);

    s.view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&s.view));
    webkit_web_view_load_uri(view, std::string(config::kPageOrigin).c_str());
    return view;
}

}  // namespace zuv_desktop::shell
