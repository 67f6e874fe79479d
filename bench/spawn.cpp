// zuv-bench-spawn [--children N] [--big-mib M]: the cost of a child that ends with the program (started
// through its keeper) against a bare posix_spawn of the same child, from this small program and then from
// the same program grown to M MiB of touched heap (1,024 by default). Each start runs /bin/true and waits
// for its end, the two ways alternating in rounds of ten; N starts each way and size (1,000 by default).
// Prints the mean time per start of each, the ratios, and the keeper's resident size; the last line is
//   small_ratio=A big_ratio=B flat=C keeper_rss_kib=K
// where A and B are kept over bare at each size and C is B over A.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Costs {
    double kept_ms = 0;
    double bare_ms = 0;
};

bool start_and_wait(bool kept) {
    zuv_base::SpawnOpts opts;
    opts.argv = {"/bin/true"};
    opts.in = opts.out = opts.err = zuv_base::Stdio::Null;
    opts.die_with_parent = kept;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

// Mean milliseconds per start and wait, each way.
Costs measure(int children) {
    constexpr int kRound = 10;
    Clock::duration kept{};
    Clock::duration bare{};
    for (int done = 0; done < children; done += kRound) {
        for (const bool way : {true, false}) {
            const auto start = Clock::now();
            for (int i = 0; i < kRound; ++i) {
                if (!start_and_wait(way)) {
                    std::fprintf(stderr, "a start failed\n");
                    std::exit(1);
                }
            }
            (way ? kept : bare) += Clock::now() - start;
        }
    }
    const auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / children;
    };
    return {ms(kept), ms(bare)};
}

// The resident size of a keeper that holds a sleeping child, in KiB.
long keeper_rss_kib() {
    zuv_base::SpawnOpts opts;
    opts.argv = {"/bin/sleep", "30"};
    opts.in = opts.out = opts.err = zuv_base::Stdio::Null;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return -1;
    const auto status = zuv_base::read_prefix("/proc/" + std::to_string(child->keeper()) + "/status", 16384);
    if (!status) return -1;
    const std::size_t at = status->find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

void print(const char* size, const Costs& c) {
    std::printf("%-6s kept %.3f ms  bare posix_spawn %.3f ms  ratio %.2f\n", size, c.kept_ms, c.bare_ms,
                c.kept_ms / c.bare_ms);
}

}  // namespace

int main(int argc, char** argv) {
    int children = 1000;
    long big_mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--children") {
            children = std::atoi(argv[i + 1]);
        } else if (arg == "--big-mib") {
            big_mib = std::atol(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: zuv-bench-spawn [--children N] [--big-mib M]\n");
            return 64;
        }
    }
    (void)measure(20);  // warm-up: the page cache, the dynamic loader's
    const Costs small = measure(children);
    print("small", small);
    const long small_rss = keeper_rss_kib();

    // The program grown: every page of the heap written, so that it is resident and private.
    std::vector<char> heap(static_cast<std::size_t>(big_mib) << 20);
    std::memset(heap.data(), 1, heap.size());
    const Costs big = measure(children);
    print((std::to_string(big_mib) + "M").c_str(), big);
    const long big_rss = keeper_rss_kib();
    std::printf("keeper resident: %ld KiB (small program), %ld KiB (%ld MiB program)\n", small_rss, big_rss,
                big_mib);
    const double small_ratio = small.kept_ms / small.bare_ms;
    const double big_ratio = big.kept_ms / big.bare_ms;
    std::printf("small_ratio=%.2f big_ratio=%.2f flat=%.2f keeper_rss_kib=%ld\n", small_ratio, big_ratio,
                big_ratio / small_ratio, std::max(small_rss, big_rss));
    return heap[heap.size() / 2] == 1 ? 0 : 1;
}
