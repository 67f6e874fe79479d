/*
 * Builds the WebKit context the page is shown in and answers each request on the page's scheme
 * from a PageFiles table. page_context makes the data manager in per-user folders, enables the
 * sandbox when the check passed, then registers the scheme. serve turns the chosen Response into a
 * WebKit response with its status, type and headers.
 */
#include "zuv/desktop/shell/page_scheme.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <filesystem>

#include "zuv/desktop/config.hpp"

namespace zuv_desktop::shell {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& page = *static_cast<const PageFiles*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing URI reads as empty, fails own_page and gets the 404; only an own-origin request
    // reaches get, which maps "/" to /index.html.
    const Response answer =
        own_page(uri != nullptr ? uri : "") ? page.get(path != nullptr ? path : "") : PageFiles::not_found();
    // The body lives as long as the page table: the stream only borrows it.
    const auto stream = own(g_memory_input_stream_new_from_data(
        answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr));
    const auto response =
        own(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    // The std::string copies give the C API null-terminated text; each temporary lasts until the
    // call returns.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          std::string(answer.reason).c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(answer.mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// zuv://localhost/ serves the embedded files; every other host of the scheme (the policy's inert zuv://ipc
// among them) serves nothing.
void serve_page_scheme(WebKitWebContext* context, const PageFiles& page) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(config::kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // GLib user data is non-const, so the const is cast away; serve only reads through it, and the
    // null destroy notify leaves the table unowned by the context.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<PageFiles*>(&page),
                                           nullptr);
}

}  // namespace

GObjectPtr<WebKitWebContext> page_context(const PageFiles& page, const SandboxCheck& sandbox) {
    // With a user data folder of ~/.local/share, site data goes to ~/.local/share/<app id>; the
    // cache folder is built the same way.
    const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / config::kAppId;
    const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / config::kAppId;
    const auto storage = own(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                             "base-cache-directory", cache.c_str(), nullptr));
    auto context = own(webkit_web_context_new_with_website_data_manager(storage.get()));

    // The web process decodes images from any https host: it runs in WebKit's sandbox wherever the machine
    // can run it.
    if (sandbox) {
        webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    } else {
        std::fprintf(stderr, "the page runs without WebKit's sandbox: %s\n", sandbox.error().c_str());
    }

    serve_page_scheme(context.get(), page);
    return context;
}

}  // namespace zuv_desktop::shell
