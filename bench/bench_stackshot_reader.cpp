// Walking a large stackshot through tasks, threads and frames, against a
// plain linear scan of the same bytes as the floor. The walk should stay
// within a small factor of the scan and allocate nothing per frame; the
// global allocator is replaced by a counting one to show the latter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stackshot/OVStackshot.h"
#include "support/OVStackshotBuilder.h"

// The replaced operators pair malloc with free; GCC cannot see that the
// replaced operator new is malloc underneath.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kTasks = 500;
constexpr int kThreadsPerTask = 20;
constexpr int kUserFrames = 52;
constexpr int kKernelFrames = 12;  // 64 frames per thread

const std::shared_ptr<OVStackshot>& largeStackshot() {
    static std::shared_ptr<OVStackshot> stackshot = [] {
        OVStackshotBuilder b;
        uint64_t seed = 1;
        for (int t = 0; t < kTasks; ++t) {
            OVStackshotBuilderTask task{.pid = 1000 + t, .name = "bench-task"};
            for (int i = 0; i < 8; ++i) task.images.push_back({0x7f0000000000ull + uint64_t(i) * 0x200000, OVTestUUIDBytes(uint64_t(i))});
            b.task(task);
            for (int th = 0; th < kThreadsPerTask; ++th) {
                OVStackshotBuilderThread thread{.threadId = uint64_t(t) * 100 + uint64_t(th) + 1};
                for (int f = 0; f < kUserFrames; ++f) thread.userFrames.push_back(0x7f0000001000ull + (seed++ % 0x100000));
                for (int f = 0; f < kKernelFrames; ++f) thread.kernelFrames.push_back(0xffffffff81000000ull + (seed++ % 0x100000));
                b.thread(thread);
            }
        }
        return OVStackshot::initWithTraceData(b.build(), 0.0, 1.0);
    }();
    return stackshot;
}

void BM_LinearScan(benchmark::State& state) {
    const auto& stackshot = largeStackshot();
    const uint8_t* bytes = stackshot->bytes();
    uint64_t words = stackshot->length() / 8;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < words; ++i) {
            uint64_t w;
            std::memcpy(&w, bytes + 8 * i, 8);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stackshot->length()));
}
BENCHMARK(BM_LinearScan)->Unit(benchmark::kMillisecond);

void BM_FullWalk(benchmark::State& state) {
    const auto& stackshot = largeStackshot();
    uint64_t frames = 0;
    uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        uint64_t sum = 0;
        frames = 0;
        stackshot->iterateTasks([&](const OVStackshotTask& task) {
            task.iterateThreads([&](const OVStackshotThread& thread) {
                thread.iterateFrames([&](const ov_stack_frame* f) {
                    sum += f->address;
                    ++frames;
                });
            });
        });
        benchmark::DoNotOptimize(sum);
    }
    uint64_t allocations = gAllocations.load() - allocationsBefore;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stackshot->length()));
    state.counters["frames"] = double(frames);
    state.counters["allocs_per_walk"] = double(allocations) / double(state.iterations());
    state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations()) / double(frames);
}
BENCHMARK(BM_FullWalk)->Unit(benchmark::kMillisecond);

void BM_TaskWalkOnly(benchmark::State& state) {
    // Tasks without looking at threads: each task still measures its threads
    // once to find the next task record.
    const auto& stackshot = largeStackshot();
    uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        int64_t sum = 0;
        stackshot->iterateTasks([&](const OVStackshotTask& task) { sum += task.pid(); });
        benchmark::DoNotOptimize(sum);
    }
    state.counters["allocs_per_walk"] =
        double(gAllocations.load() - allocationsBefore) / double(state.iterations());
}
BENCHMARK(BM_TaskWalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
