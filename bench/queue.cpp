// zuv-bench-queue: leaves downloads queued in a history, as a program that ended with a full queue does,
// so that the next start of the program takes them up at once.
//
//   zuv-bench-queue DATABASE COUNT LINK
//
// Opens (or creates) the history database DATABASE, allows COUNT downloads at a time (1 to 10) and stores
// COUNT queued video downloads of LINK, titled "Benchmark 1" to "Benchmark COUNT".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zuv/base/clock.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/store/store.hpp"

namespace {

std::string hex(std::int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long count = argc == 4 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc != 4 || *end != '\0' || count < 1 || count > 10) {
        std::fputs("usage: zuv-bench-queue DATABASE COUNT(1-10) LINK\n", stderr);
        return 2;
    }
    auto store = zuv_store::Store::open(argv[1]);
    if (!store) {
        std::fprintf(stderr, "zuv-bench-queue: %s\n", zuv_store::text(store.error()).c_str());
        return 1;
    }
    if (auto set = store->set_setting(zuv_store::kMaxConcurrentKey, count); !set) {
        std::fprintf(stderr, "zuv-bench-queue: %s\n", zuv_store::text(set.error()).c_str());
        return 1;
    }
    // Ids of the engine's own form (lower-case hexadecimal), oldest first.
    const std::int64_t now = zuv_base::Clock::system().now_ms();
    for (long i = 0; i < count; ++i) {
        const zuv_store::Item item{.id = hex(now + i),
                                   .source_url = argv[3],
                                   .title = "Benchmark " + std::to_string(i + 1),
                                   .platform = "web",
                                   .kind = zuv_store::Kind::Video,
                                   .quality = "720",
                                   .status = zuv_store::Status::Queued,
                                   .created_at = now + i};
        if (auto stored = store->upsert_item(item); !stored) {
            std::fprintf(stderr, "zuv-bench-queue: %s\n", zuv_store::text(stored.error()).c_str());
            return 1;
        }
    }
    return 0;
}
