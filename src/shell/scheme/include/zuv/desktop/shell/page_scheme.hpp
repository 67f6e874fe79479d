#pragma once
// The page's web context: zuv://localhost/ answered from the embedded table with the page's headers (its
// content-security policy among them), the web process in WebKit's sandbox where the machine can run it,
// and web site data in the program's folders. The program and the start benchmark's bare window both make
// their context through this one unit, which needs GTK, WebKit and the page's table and nothing else of
// the program.

#include <webkit2/webkit2.h>

#include <string>

#include "zuv/desktop/shell/assets.hpp"
#include "zuv/desktop/shell/gobject.hpp"
#include "zuv/desktop/shell/sandbox.hpp"

namespace zuv_desktop::shell {

// A web context for the page, before its first view: web site data in the data and cache folders of the
// application identifier; the web process in WebKit's sandbox when `sandbox` (check_sandbox's answer)
// says it can run here, otherwise standard error says why, once, and the page runs without it; the page's
// scheme registered as secure and CORS-enabled and answered from `page`, which must outlive the context:
// the page's own origin gets its files, every other host of the scheme a 404.
[[nodiscard]] GObjectPtr<WebKitWebContext> page_context(const PageFiles& page, const SandboxCheck& sandbox);

}  // namespace zuv_desktop::shell
