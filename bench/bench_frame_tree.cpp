// Inserting stacks into a process instance's frame tree: 1 million stacks of
// depth 64 drawn from 10,000 distinct paths. Once every path is known, an
// insertion is 64 child lookups and must allocate nothing; the benchmark
// counts heap allocations with a replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "samples/OVSampleFrame.h"

namespace {
std::atomic<uint64_t> gAllocations{0};
}

// The replacements pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

#ifndef ORVANE_BENCH_PATHS
#define ORVANE_BENCH_PATHS 10000
#endif
constexpr int kDepth = 64;
constexpr int kPaths = ORVANE_BENCH_PATHS;
constexpr int kStacks = 1000000;

// Frames are stored as bare 8-byte addresses, as in a stackshot record
// without frame pointers; the last four of each stack are kernel frames.
using Frame = uint64_t;
constexpr int kKernelFrames = 4;

// One stack of the input, handed out through a reused probe frame the way
// the stackshot frame iterator does it.
struct PathStack {
    const Frame* frames;
    template <class F>
    void iterateFrames(F&& f) {
        for (int i = 0; i < kDepth; i++) {
            probe.setAddress(frames[i]);
            probe.setKind(i >= kDepth - kKernelFrames ? kOVSample64bitKernelFrame : kOVSample64bitUserFrame);
            f(static_cast<const OVSampleFrame&>(probe));
        }
    }
    OVSampleFrame probe;
};

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Paths shaped like real call trees: at depth d there are min(2^d, 10,000)
// distinct prefixes, so the outer frames are shared by many paths and the
// deep ones by few. The last four frames are kernel frames. With `wide`,
// every path has its own root (the worst case for the first lookup).
std::vector<Frame> makePaths(bool wide) {
    std::vector<Frame> frames(static_cast<size_t>(kPaths) * kDepth);
    for (int p = 0; p < kPaths; p++) {
        for (int d = 0; d < kDepth; d++) {
            uint64_t groups = wide ? kPaths : std::min<uint64_t>(uint64_t{1} << std::min(d, 20), kPaths);
            uint64_t group = static_cast<uint64_t>(p) * groups / kPaths;
            uint64_t base = d >= kDepth - kKernelFrames ? 0xFFFFFF8000000000ULL : 0x100000000ULL;
            frames[static_cast<size_t>(p) * kDepth + d] = base + (mix(group * 131 + d) & 0xFFFFFFF0ULL);
        }
    }
    return frames;
}

std::vector<int> drawStacks() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, kPaths - 1);
    std::vector<int> order(kStacks);
    for (int& i : order) i = pick(rng);
    return order;
}

void insertKnownPaths(benchmark::State& state, bool wide) {
    const std::vector<Frame> paths = makePaths(wide);
    const std::vector<int> order = drawStacks();
    auto arena = std::make_shared<OVSampleFrameArena>();
    OVSampleFrameSet roots;
    PathStack stack{};
    for (int p = 0; p < kPaths; p++) {
        stack.frames = &paths[static_cast<size_t>(p) * kDepth];
        OVSampleFrame::addStack(&stack, &roots, *arena);
    }
    uint64_t allocations = 0;
    uintptr_t sink = 0;
    for (auto _ : state) {
        uint64_t before = gAllocations.load(std::memory_order_relaxed);
        for (int i : order) {
            stack.frames = &paths[static_cast<size_t>(i) * kDepth];
            sink ^= reinterpret_cast<uintptr_t>(OVSampleFrame::addStack(&stack, &roots, *arena));
        }
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kStacks);
    state.counters["allocs_per_stack"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kStacks);
    state.counters["nodes"] = static_cast<double>(arena->frameCount());
    state.counters["bytes_per_node"] = static_cast<double>(arena->bytesUsed()) / static_cast<double>(arena->frameCount());
}

void BM_InsertKnownPaths(benchmark::State& state) { insertKnownPaths(state, false); }
void BM_InsertKnownPathsWideRoots(benchmark::State& state) { insertKnownPaths(state, true); }

// Building the tree from nothing: every node is new.
void BM_BuildTree(benchmark::State& state) {
    const std::vector<Frame> paths = makePaths(false);
    double nodes = 0, bytes = 0;
    for (auto _ : state) {
        auto arena = std::make_shared<OVSampleFrameArena>();
        OVSampleFrameSet roots;
        PathStack stack{};
        for (int p = 0; p < kPaths; p++) {
            stack.frames = &paths[static_cast<size_t>(p) * kDepth];
            OVSampleFrame::addStack(&stack, &roots, *arena);
        }
        nodes = static_cast<double>(arena->frameCount());
        bytes = static_cast<double>(arena->bytesUsed());
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
    state.counters["nodes"] = nodes;
    state.counters["bytes_per_node"] = bytes / nodes;
}

// Floors measured in the same run: reading the input stacks alone, and
// chasing 64 parent pointers from each stack's leaf (the least any pointer
// tree can do per stack).
void BM_FloorReadInput(benchmark::State& state) {
    const std::vector<Frame> paths = makePaths(false);
    const std::vector<int> order = drawStacks();
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int i : order) {
            const Frame* f = &paths[static_cast<size_t>(i) * kDepth];
            for (int d = 0; d < kDepth; d++) sink += f[d] ^ static_cast<uint64_t>(d >= kDepth - kKernelFrames);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kStacks);
}

void BM_FloorWalkLeafToRoot(benchmark::State& state) {
    const std::vector<Frame> paths = makePaths(false);
    const std::vector<int> order = drawStacks();
    auto arena = std::make_shared<OVSampleFrameArena>();
    OVSampleFrameSet roots;
    PathStack stack{};
    std::vector<OVSampleFrame*> leaves(kPaths);
    for (int p = 0; p < kPaths; p++) {
        stack.frames = &paths[static_cast<size_t>(p) * kDepth];
        leaves[p] = OVSampleFrame::addStack(&stack, &roots, *arena);
    }
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int i : order) {
            for (const OVSampleFrame* f = leaves[i]; f; f = f->parentFrame()) sink += f->address();
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kStacks);
}

}  // namespace

BENCHMARK(BM_FloorReadInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWalkLeafToRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertKnownPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertKnownPathsWideRoots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
