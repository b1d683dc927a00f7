// Costs of the shared helpers on their hot paths: a known-UUID lookup (one
// bucket walk, no allocation), the clock conversion against a bare
// clock_gettime, and the byte-count text.
#include <benchmark/benchmark.h>

#include <ctime>

#include "utilities/OVFormatting.h"
#include "utilities/OVTime.h"
#include "utilities/OVUUID.h"

static void BM_UUIDKnownLookup(benchmark::State& state) {
    uint8_t bytes[16] = {0x3C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0};
    for (int i = 0; i < 64; ++i) {  // a few neighbours in the same bucket
        bytes[15] = static_cast<uint8_t>(i);
        uuidForBytes(bytes);
    }
    bytes[15] = static_cast<uint8_t>(state.range(0));  // position in the bucket's list
    for (auto _ : state) benchmark::DoNotOptimize(uuidForBytes(bytes));
}
BENCHMARK(BM_UUIDKnownLookup)->Arg(0)->Arg(63);

static void BM_ClockGettimeFloor(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeFloor);

static void BM_MachTimeGetCurrent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OVMachTimeGetCurrent());
}
BENCHMARK(BM_MachTimeGetCurrent);

static void BM_FormattedBytes(benchmark::State& state) {
    uint64_t n = 15569256448ULL;
    for (auto _ : state) benchmark::DoNotOptimize(formattedBytes(n));
}
BENCHMARK(BM_FormattedBytes);

BENCHMARK_MAIN();
