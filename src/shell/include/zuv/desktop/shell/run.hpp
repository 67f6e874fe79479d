#pragma once
// The program's spine: the shell assembled around the engine, its event loop, and the end of the process.

namespace zuv_desktop {

// Builds the application context, the GTK application and, once the loop is ready, the window and the
// engine; runs the event loop on the calling thread (which is the GUI thread from then on) and ends the
// process when the loop ends. `program` is argv[0]; the program takes no options.
[[noreturn]] void run(const char* program);

}  // namespace zuv_desktop
