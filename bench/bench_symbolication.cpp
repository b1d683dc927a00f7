// Symbolication speed: 100,000 distinct code addresses of libc resolved to
// symbol and source line, warm (owners loaded) and cold (a new symbolicator
// for a live process, nothing cached), side by side with eu-addr2line and
// addr2line resolving the same list in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxSymbolicationService.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolDataStore.h"

extern char** environ;

namespace {

constexpr size_t kAddressCount = 100000;

struct Setup {
    std::string libcPath;
    uint64_t libcBase = 0;                // in this process (and in forked children)
    std::vector<uint64_t> fileAddresses;  // libc file virtual addresses
    std::string addressFile;              // the same list as hex text, one per line
    pid_t child = -1;
};

Setup& setup() {
    static Setup* s = [] {
        auto* s = new Setup();
        OVSymbolicatorRef self = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(getpid());
        OVSymOwnerRef libc = self->ownerForAddress(reinterpret_cast<uint64_t>(&fopen));
        s->libcPath = *libc->path();
        s->libcBase = libc->baseAddress();
        OVSymRange text{};
        libc->forEachSegment([&](const OVSymRegionRef& r) {
            if (r->name() == "__TEXT") text = r->range();
        });
        // Spread distinct addresses over the whole text segment.
        uint64_t step = text.length / kAddressCount;
        for (size_t i = 0; i < kAddressCount; ++i)
            s->fileAddresses.push_back(text.location - s->libcBase + i * step + (i % (step ? step : 1)));
        char path[] = "/tmp/ovbenchaddrsXXXXXX";
        int fd = mkstemp(path);
        FILE* f = fdopen(fd, "w");
        for (uint64_t a : s->fileAddresses) fprintf(f, "0x%" PRIx64 "\n", a);
        fclose(f);
        s->addressFile = path;
        // A live process mapping the same libc: a child that waits.
        s->child = fork();
        if (s->child == 0) {
            for (;;) pause();
        }
        return s;
    }();
    return *s;
}

void resolveAll(const OVSymbolicatorRef& s, uint64_t base, bool withSource, benchmark::State& state) {
    const Setup& st = setup();
    size_t found = 0;
    OVSymOwnerRef owner;
    for (uint64_t a : st.fileAddresses) {
        uint64_t address = a + base;
        if (!owner || !owner->segmentForAddress(address)) owner = s->ownerForAddress(address);
        if (!owner) continue;
        OVSymSymbolRef sym = owner->symbolForAddress(address);
        found += sym != nullptr;
        if (withSource) benchmark::DoNotOptimize(owner->sourceInfoForAddress(address));
        benchmark::DoNotOptimize(sym);
    }
    state.counters["resolved"] = static_cast<double>(found);
}

void BM_WarmSymbolLookup(benchmark::State& state) {
    const Setup& st = setup();
    OVSymbolicatorRef s = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(getpid());
    resolveAll(s, st.libcBase, false, state);  // warm up
    for (auto _ : state) resolveAll(s, st.libcBase, false, state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}
BENCHMARK(BM_WarmSymbolLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmSymbolAndLineLookup(benchmark::State& state) {
    const Setup& st = setup();
    OVSymbolicatorRef s = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(getpid());
    resolveAll(s, st.libcBase, true, state);
    for (auto _ : state) resolveAll(s, st.libcBase, true, state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}
BENCHMARK(BM_WarmSymbolAndLineLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new symbolicator for a live process with nothing cached: reads its maps,
// opens libc, finds and reads its debug file, then resolves every address.
void BM_ColdLiveProcessSymbolAndLine(benchmark::State& state) {
    const Setup& st = setup();
    for (auto _ : state) {
        OVSymbolicatorRef s = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(st.child);
        resolveAll(s, st.libcBase, true, state);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}
BENCHMARK(BM_ColdLiveProcessSymbolAndLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The symbol data store over the same addresses, warm: handles with symbol
// and source line, through the live lookup and through a sampled task's
// image list (the sample store's path).
void storeResolveAll(OVSymbolDataStore& store, const OVSymbolLookupTask* task, benchmark::State& state) {
    const Setup& st = setup();
    size_t found = 0;
    const int32_t self = getpid();
    for (uint64_t a : st.fileAddresses) {
        uint64_t address = a + st.libcBase;
        auto h = task ? store.symbolHandleForAddress(address, *task, false)
                      : store.symbolHandleForAddressInLivingPid(address, self);
        found += h->hasSymbol();
        benchmark::DoNotOptimize(h->sourceLineNumberForAddress(address));
    }
    state.counters["resolved"] = static_cast<double>(found);
}

void BM_WarmDataStoreLiveLookup(benchmark::State& state) {
    OVSymbolDataStore store;
    storeResolveAll(store, nullptr, state);
    for (auto _ : state) storeResolveAll(store, nullptr, state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}
BENCHMARK(BM_WarmDataStoreLiveLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmDataStoreTaskLookup(benchmark::State& state) {
    OVSymbolDataStore store;
    OVImageInfoListRef images = store.copyImageInfosForLivingPid(getpid());
    OVSymbolLookupTask task;
    task.pid = getpid();
    task.imageInfos = images.get();
    storeResolveAll(store, &task, state);
    for (auto _ : state) storeResolveAll(store, &task, state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}
BENCHMARK(BM_WarmDataStoreTaskLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// A peer tool reading the address list on standard input: function and line.
void runPeer(benchmark::State& state, const char* tool) {
    const Setup& st = setup();
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, st.addressFile.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::string t = tool, e = "-e", f = "-f";
        std::string lib = st.libcPath;
        char* argv[] = {t.data(), f.data(), e.data(), lib.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, tool, &fa, nullptr, argv, environ) != 0) {
            state.SkipWithError("peer tool not found");
            break;
        }
        posix_spawn_file_actions_destroy(&fa);
        int status;
        waitpid(pid, &status, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAddressCount));
}

void BM_Peer_eu_addr2line(benchmark::State& state) { runPeer(state, "eu-addr2line"); }
BENCHMARK(BM_Peer_eu_addr2line)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Peer_addr2line(benchmark::State& state) { runPeer(state, "addr2line"); }
BENCHMARK(BM_Peer_addr2line)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stores feed the binary locator; keep its database out of the system's.
    char dir[] = "/tmp/ovbenchlocatorXXXXXX";
    if (mkdtemp(dir)) OVBinaryLocator::setDatabaseLocation(std::string(dir) + "/UUIDToBinaryLocations");
    setup();
    benchmark::RunSpecifiedBenchmarks();
    if (setup().child > 0) {
        kill(setup().child, SIGKILL);
        waitpid(setup().child, nullptr, 0);
    }
    unlink(setup().addressFile.c_str());
    std::string db = std::string(dir) + "/UUIDToBinaryLocations";
    unlink(db.c_str());
    unlink((db + ".lock").c_str());
    rmdir(dir);
    benchmark::Shutdown();
    return 0;
}
