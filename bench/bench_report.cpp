// Printing the hang/CPU report of synthetic stores: N samples x 50 processes
// x 10 threads x depth 64 (the folding benchmark's stores), with every
// binary resolved by a fake symbolicator whose lookups cost the same for
// every address. BM_Fold folds the same store, as the peer the print time
// is compared with. Reports the text written per second and the heap the
// print leaves behind (symbol-handle cache, counted frames are freed) and
// how far the resident size rises during the print.
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVStackshotBuilder.h"
#include "symbols/OVBinaryLocator.h"
#include "utilities/OVUUID.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace {

constexpr int kProcesses = 50;
constexpr int kThreads = 10;
constexpr int kDepth = 64;
constexpr uint64_t kBase = 0x100000000ULL;
constexpr uint64_t kKernelBase = 0xffffffff81000000ULL;

// The fake service and the binary locator's files, set up once: each
// program's image is one owner with eight symbols over its text; lookups
// are a scan of those eight rows.
OVFakeSymbolicationService& service()
{
    static OVFakeSymbolicationService* fake = [] {
        char pattern[] = "/tmp/orvane-bench-report-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir)
            abort();
        const std::filesystem::path root(dir);
        std::ofstream(root / "mountinfo") << "1 0 0:1 / / rw - ext4 /dev/root rw\n";
        OVBinaryLocator::setMountInfoLocation((root / "mountinfo").string());
        OVBinaryLocator::setDatabaseLocation((root / "locations").string());
        static std::string directory = root.string();
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        });
        auto* s = new OVFakeSymbolicationService();
        OVSetSymbolicationService(s);
        return s;
    }();
    return *fake;
}

void registerImage(OVBinaryLocator& locator, uint64_t seed, const std::string& name, uint64_t base, uint64_t size)
{
    OVFakeOwnerDesc desc;
    desc.name = name;
    desc.path = "/opt/orvane-bench/" + name;
    desc.uuid = OVTestUUIDBytes(seed);
    desc.baseAddress = base;
    desc.segments.push_back({"__TEXT", base, size});
    for (uint64_t i = 0; i < 8; ++i)
        desc.symbols.push_back({base + i * (size / 8), size / 8, name + "_fn" + std::to_string(i)});
    service().setSymbolicatorsForPath(*desc.path, {OVFakeSymbolicator::make({desc})});
    locator.addURL(*desc.path, uuidForBytes(desc.uuid->data()));
}

std::shared_ptr<OVSampleTimeSeriesDataStore> makeStore(int samples)
{
    service();
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    registerImage(*locator, 0x7000, "vmlinux", kKernelBase, 0x1000000);
    for (int p = 0; p < kProcesses; ++p)
        registerImage(*locator, static_cast<uint64_t>(p + 1), "proc" + std::to_string(p), kBase, 0x10000);

    auto store = OVSampleTimeSeriesDataStore::init();
    store->setExpectsLiveProcesses(false);
    store->setShouldPreemptivelyCacheSymbolicators(false);
    store->setAttemptedSamplingInterval(0.01);
    std::vector<uint64_t> cpu(kProcesses * kThreads, 0);
    for (int s = 0; s < samples; ++s) {
        OVStackshotBuilder builder;
        OVStackshotBuilderTask kernel;
        kernel.pid = 0;
        kernel.uniqueId = 1;
        kernel.name = "kernel_task";
        kernel.images = {{kKernelBase, OVTestUUIDBytes(0x7000)}};
        builder.task(kernel);
        for (int p = 0; p < kProcesses; ++p) {
            OVStackshotBuilderTask task;
            task.pid = 100 + p;
            task.uniqueId = 1000 + static_cast<uint64_t>(p);
            task.name = "proc" + std::to_string(p);
            task.images = {{kBase, OVTestUUIDBytes(static_cast<uint64_t>(p + 1))}};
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
                thread.kernelFrames = {kKernelBase + 0x1010, kKernelBase + 0x2010};
                thread.userFrames.resize(kDepth);
                for (int d = 0; d < kDepth; ++d)
                    thread.userFrames[static_cast<size_t>(d)] = kBase + 0x1000 + static_cast<uint64_t>(d) * 0x10;
                thread.userFrames.back() += static_cast<uint64_t>((s / 10 + t) % 8) * 4;
                builder.thread(thread);
            }
        }
        store->addStackshot(OVStackshot::initWithTraceData(builder.build(), 1.0 + s * 0.01, 7e8 + s * 0.01));
    }
    return store;
}

std::shared_ptr<OVSampleTimeSeriesDataStore> storeFor(int samples)
{
    // Set up first, so that the stores below are destroyed (and the binary
    // locator has saved) before the temporary directory is removed.
    service();
    static std::map<int, std::shared_ptr<OVSampleTimeSeriesDataStore>> stores;
    auto& store = stores[samples];
    if (!store)
        store = makeStore(samples);
    return store;
}

// Resident set size and its high-water mark, in kB, from /proc/self/status.
std::pair<long, long> residentKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    long rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::atol(line.c_str() + 6);
    }
    return {rss, hwm};
}

// Starts a new high-water mark at the present resident size.
void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A stream that only counts what is written to it.
FILE* countingStream(uint64_t* bytes)
{
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char*, size_t size) -> ssize_t {
        *static_cast<uint64_t*>(cookie) += size;
        return static_cast<ssize_t>(size);
    };
    return fopencookie(bytes, "w", io);
}

void BM_Fold(benchmark::State& state)
{
    auto store = storeFor(static_cast<int>(state.range(0)));
    auto all = store->samples();
    for (auto _ : state) {
        auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(store);
        aggregator->setSamples(all);
        benchmark::DoNotOptimize(aggregator->tasks().size());
        state.PauseTiming();
        aggregator.reset();
        state.ResumeTiming();
    }
    state.counters["samples"] = static_cast<double>(state.range(0));
}

void BM_PrintReport(benchmark::State& state)
{
    auto store = storeFor(static_cast<int>(state.range(0)));
    auto all = store->samples();
    uint64_t written = 0;
    size_t heldBytes = 0;
    long peakGrowthKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(store);
        aggregator->setSamples(all);
        store->flushAllCachedSymbolInformation();
        written = 0;
        FILE* out = countingStream(&written);
        size_t before = mallinfo2().uordblks;
        resetPeakResident();
        const long residentBefore = residentKb().first;
        state.ResumeTiming();
        aggregator->printToStream(out);
        fflush(out);
        state.PauseTiming();
        heldBytes = mallinfo2().uordblks - before;
        peakGrowthKb = residentKb().second - residentBefore;
        fclose(out);
        aggregator.reset();
        state.ResumeTiming();
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
    state.counters["samples"] = static_cast<double>(state.range(0));
    state.counters["report_bytes"] = static_cast<double>(written);
    state.counters["held_after_print_bytes"] = static_cast<double>(heldBytes);
    state.counters["process_max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
    // How far the resident size rose above its level before the print.
    state.counters["print_peak_rss_growth_kb"] = static_cast<double>(peakGrowthKb);
}

BENCHMARK(BM_Fold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintReport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
