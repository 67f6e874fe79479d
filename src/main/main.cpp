// The program's entry point. It takes no options: everything it needs is compiled in or found on the
// desktop, and a second launch only brings the running window to the front.

#include "zuv/desktop/shell/run.hpp"

namespace zuv_desktop {

[[noreturn]] void main(int /*argc*/, char** argv) {
    run(argv[0]);
}

}  // namespace zuv_desktop

int main(int argc, char** argv) {
    zuv_desktop::main(argc, argv);
}
