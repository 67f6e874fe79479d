// Runs one `ensure` call for the tests that need a second process on the same tool folder.
// Arguments: data folder, manifest address, public key. Prints the executable's path, or the error.
#include <cstdio>

#include "zuv/ytdlp/install.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR MANIFEST_URL PUBKEY\n", argv[0]);
        return 2;
    }
    zuv_ytdlp::install::Options options;
    options.lock_retry = std::chrono::milliseconds(5);
    auto path = zuv_ytdlp::install::ensure(argv[1], argv[2], argv[3], zuv_base::CancelToken{}, options);
    if (!path) {
        std::printf("error: %s\n", zuv_ytdlp::text(path.error()).c_str());
        return 1;
    }
    std::printf("%s\n", path->c_str());
    return 0;
}
