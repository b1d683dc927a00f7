// Folding sample stores into process instances and thread aggregates.
// Synthetic stores: N samples x 50 processes x 10 threads x depth 64, where
// one thread in ten uses CPU time (and so changes record) in each sample.
// Reports thread records folded per second, the heap the aggregation holds
// once built and the peak heap growth while it is built. The peer, measured
// in the same run, walks the same thread records without folding them: the
// least any aggregation has to do.
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSample.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVStackshotBuilder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

// Live heap bytes of this program and their high-water mark, counted by the
// global allocation functions below.
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

void* countedAlloc(size_t size)
{
    void* p = std::malloc(size + 16);
    if (!p)
        throw std::bad_alloc();
    *static_cast<size_t*>(p) = size;
    int64_t live = gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                   static_cast<int64_t>(size);
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(p) + 16;
}

void countedFree(void* p)
{
    if (!p)
        return;
    void* base = static_cast<char*>(p) - 16;
    gLiveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(base)), std::memory_order_relaxed);
    std::free(base);
}

namespace {

constexpr int kProcesses = 50;
constexpr int kThreads = 10;
constexpr int kDepth = 64;

std::shared_ptr<OVSampleTimeSeriesDataStore> makeStore(int samples)
{
    auto store = OVSampleTimeSeriesDataStore::init();
    store->setExpectsLiveProcesses(false);
    store->setShouldPreemptivelyCacheSymbolicators(false);
    std::vector<uint64_t> cpu(kProcesses * kThreads, 0);
    for (int s = 0; s < samples; ++s) {
        OVStackshotBuilder builder;
        for (int p = 0; p < kProcesses; ++p) {
            OVStackshotBuilderTask task;
            task.pid = 100 + p;
            task.uniqueId = 1000 + static_cast<uint64_t>(p);
            task.name = "proc" + std::to_string(p);
            task.images = {{0x100000000ULL, OVTestUUIDBytes(static_cast<uint64_t>(p + 1))}};
            builder.task(task);
            for (int t = 0; t < kThreads; ++t) {
                int slot = p * kThreads + t;
                // A different tenth of the threads runs in each sample, in
                // one of eight stacks.
                bool runs = (slot + s) % 10 == 0;
                if (runs)
                    cpu[static_cast<size_t>(slot)] += 1000000;
                OVStackshotBuilderThread thread;
                thread.threadId = 0x1000 + static_cast<uint64_t>(t);
                thread.userTime = cpu[static_cast<size_t>(slot)];
                if (t % 3 == 1)
                    thread.dispatchQueueSerial = 10 + static_cast<uint64_t>(t);
                thread.userFrames.resize(kDepth);
                for (int d = 0; d < kDepth; ++d)
                    thread.userFrames[static_cast<size_t>(d)] = 0x100001000ULL + static_cast<uint64_t>(d) * 0x10;
                thread.userFrames.back() += static_cast<uint64_t>((s / 10 + t) % 8) * 4;
                builder.thread(thread);
            }
        }
        store->addStackshot(OVStackshot::initWithTraceData(builder.build(), 1.0 + s * 0.01, 7e8 + s * 0.01));
    }
    return store;
}

OVSampleTimeSeriesDataStore& storeFor(int samples)
{
    static std::map<int, std::shared_ptr<OVSampleTimeSeriesDataStore>> stores;
    auto& store = stores[samples];
    if (!store)
        store = makeStore(samples);
    return *store;
}

void BM_FoldStore(benchmark::State& state)
{
    int samples = static_cast<int>(state.range(0));
    OVSampleTimeSeriesDataStore& store = storeFor(samples);
    std::shared_ptr<OVSampleTimeSeriesDataStore> ref = store.shared_from_this();
    auto all = store.samples();
    int64_t heldBytes = 0;
    int64_t peakBytes = 0;
    for (auto _ : state) {
        int64_t before = gLiveBytes.load();
        gPeakBytes.store(before);
        auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(ref);
        aggregator->setSamples(all);
        heldBytes = gLiveBytes.load() - before;
        peakBytes = gPeakBytes.load() - before;
        benchmark::DoNotOptimize(aggregator->tasks().size());
        state.PauseTiming();
        aggregator.reset();
        state.ResumeTiming();
    }
    int64_t records = int64_t(samples) * kProcesses * kThreads;
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["records"] = static_cast<double>(records);
    state.counters["held_bytes"] = static_cast<double>(heldBytes);
    state.counters["peak_bytes"] = static_cast<double>(peakBytes);
    state.counters["held_bytes_per_record"] = static_cast<double>(heldBytes) / static_cast<double>(records);
}

// The peer: every thread record of every task record visited, as folding
// visits them, with no aggregation.
void BM_WalkRecords(benchmark::State& state)
{
    int samples = static_cast<int>(state.range(0));
    auto all = storeFor(samples).samples();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto& sample : all) {
            for (const auto& task : sample->sampleTasks()) {
                for (const auto& thread : *task->sampleThreadsArray())
                    sum += thread->threadId() ^ reinterpret_cast<uintptr_t>(thread.get());
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(samples) * kProcesses * kThreads);
}

BENCHMARK(BM_FoldStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkRecords)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
