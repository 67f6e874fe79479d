#pragma once
// The page's scheme on a web context: zuv://localhost/ answered from the embedded table with the page's
// headers (its content-security policy among them). The program and the start benchmark's bare window
// both serve the page through this one unit, which needs GTK, WebKit and the page's table and nothing
// else of the program.

#include <webkit2/webkit2.h>

#include "zuv/desktop/shell/assets.hpp"

namespace zuv_desktop::shell {

// Registers the scheme as secure and CORS-enabled on the context's security manager and answers its
// requests from `page`, which must outlive the context: the page's own origin gets its files, every
// other host of the scheme a 404. Call before the context's first load.
void serve_page_scheme(WebKitWebContext* context, const PageFiles& page);

}  // namespace zuv_desktop::shell
