// Ingestion speed of the sample store on a synthetic stream: 100 processes x
// 10 threads x 40 frames per stackshot, with a given share of threads that
// used CPU time since the previous stackshot (and so are walked). Reports
// stackshots and thread records per second, heap bytes kept per sample and
// heap allocations per unchanged thread record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVStackshotBuilder.h"

namespace {

std::atomic<uint64_t> gAllocations{0};
std::atomic<int64_t> gLiveBytes{0};

constexpr int kProcesses = 100;
constexpr int kThreads = 10;
constexpr int kDepth = 40;
constexpr int kStackshots = 64;  // distinct stackshots in the stream (then repeated with later times)
constexpr int kVariants = 4;     // distinct stacks per thread

// Stackshot `index` of a stream where `changingPercent` of the threads used
// CPU time since stackshot index - 1. A changing thread takes one of a few
// stacks, so frame trees stop growing after the first rounds.
std::vector<uint8_t> buildStackshot(int index, int changingPercent, std::vector<uint64_t>& cpu) {
    OVStackshotBuilder b;
    for (int p = 0; p < kProcesses; ++p) {
        OVStackshotBuilderTask t;
        t.pid = 100 + p;
        t.uniqueId = 5000 + static_cast<uint64_t>(p);
        t.name = "proc" + std::to_string(p);
        t.images = {{0x400000, OVTestUUIDBytes(static_cast<uint64_t>(p) + 1)}};
        b.task(t);
        for (int th = 0; th < kThreads; ++th) {
            const int id = p * kThreads + th;
            // A deterministic spread: thread id hashed against the stackshot.
            const bool changing = index == 0 || ((id * 7919 + index * 104729) % 100) < changingPercent;
            if (changing) cpu[static_cast<size_t>(id)] += 1000;
            OVStackshotBuilderThread thread;
            thread.threadId = 1 + static_cast<uint64_t>(id);
            thread.userTime = cpu[static_cast<size_t>(id)];
            thread.threadFlags = 0x03 | 0x08;  // 64-bit, address-only entries
            const uint64_t variant = cpu[static_cast<size_t>(id)] / 1000 % kVariants;
            for (int d = 0; d < kDepth; ++d)
                thread.userFrames.push_back(0x401000 + static_cast<uint64_t>(d) * 0x40 +
                                            (d >= kDepth - 4 ? variant * 0x10000 + static_cast<uint64_t>(th) * 0x100 : 0));
            b.thread(thread);
        }
    }
    return b.build();
}

std::vector<std::shared_ptr<const OVStackshot::Bytes>> buildStream(int changingPercent) {
    std::vector<uint64_t> cpu(kProcesses * kThreads, 0);
    std::vector<std::shared_ptr<const OVStackshot::Bytes>> out;
    for (int i = 0; i < kStackshots; ++i)
        out.push_back(std::make_shared<const OVStackshot::Bytes>(buildStackshot(i, changingPercent, cpu)));
    return out;
}

std::shared_ptr<OVSampleTimeSeriesDataStore> offlineStore() {
    auto store = OVSampleTimeSeriesDataStore::init();
    store->setExpectsLiveProcesses(false);
    store->setShouldPreemptivelyCacheSymbolicators(false);
    return store;
}

void BM_Ingest(benchmark::State& state) {
    const int changingPercent = static_cast<int>(state.range(0));
    const auto stream = buildStream(changingPercent);
    auto store = offlineStore();
    // Warm up: the first stackshot walks every thread and builds the trees.
    // The stream restarts from stackshot 1 so every round looks like a
    // continuation (thread CPU times are taken modulo the stream).
    store->addStackshot(OVStackshot::initWithTraceData(stream[0], 0, 0));
    size_t next = 1;
    double t = 1;
    uint64_t ingested = 0;
    const int64_t bytesBefore = gLiveBytes.load();
    for (auto _ : state) {
        state.PauseTiming();
        auto shot = OVStackshot::initWithTraceData(stream[next], t, t);
        next = next + 1 == stream.size() ? 1 : next + 1;
        t += 1;
        state.ResumeTiming();
        store->addStackshot(shot);
        ++ingested;
    }
    const int64_t bytesAfter = gLiveBytes.load();
    state.counters["stackshots/s"] = benchmark::Counter(static_cast<double>(ingested), benchmark::Counter::kIsRate);
    state.counters["threads/s"] =
        benchmark::Counter(static_cast<double>(ingested) * kProcesses * kThreads, benchmark::Counter::kIsRate);
    // Includes each sample's own stackshot buffer when the caller drops it
    // (ours are dropped): what the store keeps per sample.
    state.counters["bytes/sample"] =
        ingested ? static_cast<double>(bytesAfter - bytesBefore) / static_cast<double>(ingested) : 0;
}
BENCHMARK(BM_Ingest)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Heap allocations of ingesting a stackshot in which no thread changed, per
// thread record and per task record (task data is made, compared and
// dropped per task; threads should cost none).
void BM_AllocationsUnchanged(benchmark::State& state) {
    const auto stream = buildStream(0);
    auto store = offlineStore();
    store->addStackshot(OVStackshot::initWithTraceData(stream[0], 0, 0));
    store->addStackshot(OVStackshot::initWithTraceData(stream[1], 1, 1));
    double t = 2;
    uint64_t allocations = 0, rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto shot = OVStackshot::initWithTraceData(stream[1], t, t);
        t += 1;
        const uint64_t before = gAllocations.load();
        state.ResumeTiming();
        store->addStackshot(shot);
        state.PauseTiming();
        allocations += gAllocations.load() - before;
        ++rounds;
        state.ResumeTiming();
    }
    state.counters["allocs/stackshot"] = rounds ? static_cast<double>(allocations) / static_cast<double>(rounds) : 0;
    state.counters["allocs/thread"] =
        rounds ? static_cast<double>(allocations) / static_cast<double>(rounds * kProcesses * kThreads) : 0;
}
BENCHMARK(BM_AllocationsUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

// Counting allocator: every allocation of the process goes through here.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    return static_cast<char*>(p) + 16;
}
// The base pointer came from malloc above; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    gLiveBytes.fetch_sub(static_cast<int64_t>(*reinterpret_cast<std::size_t*>(base)), std::memory_order_relaxed);
    std::free(base);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
