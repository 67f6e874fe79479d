#pragma once
// The updater and process-control plug-ins of the shell.

#include "state.hpp"

namespace zuv_desktop::shell {

// Fills in what the page's `updater.*`, `resources.close` and `process.restart` calls do, and the restart
// that replaces the process after the exit hook when the page asked for one.
void plug_in_updater(Shell& s);

}  // namespace zuv_desktop::shell
