// Takes N stackshots of one live process and reports the median wall time
// per stackshot and the median time the target was paused, plus the first
// (cold) stackshot separately. Used by bench/stackshot_vs_peers.py.
//
//   bench_live_stackshot PID [N]
//
// Output, one line: "first_us=... median_us=... median_pause_us=...
// max_pause_us=... threads=... frames=..."
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/OVLinuxStackshot.h"

namespace {
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PID [N]\n", argv[0]);
        return 2;
    }
    int pid = atoi(argv[1]);
    int n = argc > 2 ? atoi(argv[2]) : 100;
    if (pid <= 0 || n <= 0) return 2;
    std::vector<uint8_t> buffer(8u << 20);
    std::vector<double> wall, pause;
    double first = 0, maxPause = 0;
    OVLinuxStackshotStats stats;
    for (int i = 0; i <= n; ++i) {
        uint32_t filled = 0;
        auto t0 = std::chrono::steady_clock::now();
        int rc = OVLinuxTakeStackshot(pid, buffer.data(), buffer.size(), &filled, &stats);
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            fprintf(stderr, "stackshot of %d failed: %s\n", pid, strerror(rc));
            return 1;
        }
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        if (i == 0) {
            first = us;  // cold: modules reported, call-frame information loaded
            continue;
        }
        wall.push_back(us);
        pause.push_back(static_cast<double>(stats.pauseNanoseconds) / 1000.0);
        maxPause = std::max(maxPause, pause.back());
    }
    printf("first_us=%.1f median_us=%.1f median_pause_us=%.1f max_pause_us=%.1f threads=%u frames=%u\n", first,
           median(wall), median(pause), maxPause, stats.threads, stats.userFrames);
    return 0;
}
