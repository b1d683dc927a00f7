// The store's symbol-handle cache over a fake symbolication service, and
// sampling of a real process through the tracked pids.
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "OVTestFixtures.h"
#include "samples/OVSample.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVLiveFixture.h"
#include "support/OVStackshotBuilder.h"
#include "symbols/OVSymbolHandle.h"

namespace {

using Store = OVSampleTimeSeriesDataStore;

std::array<uint8_t, 16> kOldBinary = OVTestUUIDBytes(0xA1);
std::array<uint8_t, 16> kNewBinary = OVTestUUIDBytes(0xB2);

OVFakeOwnerDesc owner(const char* name, std::array<uint8_t, 16> uuid, std::vector<OVFakeSymbolRow> symbols) {
    OVFakeOwnerDesc d;
    d.name = name;
    d.path = std::string("/opt/test/") + name;
    d.uuid = uuid;
    d.baseAddress = 0x100400000;
    d.segments = {{"__TEXT", 0x100400000, 0x10000}};
    d.symbols = std::move(symbols);
    d.isMainExecutable = true;
    return d;
}

// One task of this process (so the live-system paths see a living pid) with
// one thread with one user frame. Addresses lie above 4 GiB: the reader drops
// an outermost 64-bit entry below that as start-up garbage.
std::shared_ptr<OVStackshot> shot(double t, uint64_t uniqueId, std::array<uint8_t, 16> binary, uint64_t address) {
    OVStackshotBuilderTask task;
    task.pid = getpid();
    task.uniqueId = uniqueId;
    task.name = "proc";
    task.images = {{0x100400000, binary}};
    OVStackshotBuilderThread thread;
    thread.threadId = 1;
    thread.userTime = static_cast<uint64_t>(t);
    thread.userFrames = {address};
    thread.continuation = 0xffffffff81000100;  // parked on a kernel continuation
    OVStackshotBuilder b;
    b.task(task).thread(thread);
    return OVStackshot::initWithTraceData(b.build(), t, t);
}

class SampleStoreSymbols : public testing::Test {
protected:
    void SetUp() override {
        service_.setSymbolicatorForPid(
            getpid(), OVFakeSymbolicator::make({owner("old", kOldBinary, {{0x100401000, 0x100, "old_main"},
                                                                          {0x100402000, 0x100, "old_other"}}),
                                                owner("new", kNewBinary, {{0x100402000, 0x100, "new_main"}})}));
        store_ = Store::init();
        store_->setShouldPreemptivelyCacheSymbolicators(false);
    }
    std::optional<std::string> nameAt(uint64_t address) {
        return store_->cachedSymbolHandleForAddress(address, getpid())->symbolName();
    }

    OVFakeSymbolicationService service_;
    OVScopedSymbolicationService scoped_{service_};
    std::shared_ptr<Store> store_;
};

TEST_F(SampleStoreSymbols, FreshLookupIsCachedAndUnknownKeysGiveTheEmptyHandle) {
    store_->addStackshot(shot(1, 100, kOldBinary, 0x100401000));
    auto task = store_->samples().at(0)->sampleTaskForPid(getpid());
    ASSERT_TRUE(task);
    EXPECT_EQ(store_->cachedSymbolHandleForAddress(0x100401010, getpid()).get(), getEmptySymbolHandle().get());

    auto handle = store_->symbolHandleForAddress(0x100401010, task.get());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->symbolName(), "old_main");
    EXPECT_EQ(store_->symbolHandleForAddress(0x100401010, task.get()).get(), handle.get());
    EXPECT_EQ(store_->cachedSymbolHandleForAddress(0x100401010, getpid()).get(), handle.get());
    EXPECT_EQ(store_->symbolHandleCache().count(Store::symbolHandleCacheKey(getpid(), 0x100401010)), 1u);

    // Flushing forgets the handles; the next lookup asks again.
    store_->flushAllCachedSymbolInformation();
    EXPECT_EQ(store_->cachedSymbolHandleForAddress(0x100401010, getpid()).get(), getEmptySymbolHandle().get());
}

TEST_F(SampleStoreSymbols, OldCacheHandleIsKeptWhenTheFreshOneTellsNoMore) {
    store_->addStackshot(shot(1, 100, kOldBinary, 0x100401000));
    auto task = store_->samples().at(0)->sampleTaskForPid(getpid());
    auto restored = store_->symbolHandleForAddress(0x100401010, task.get());
    ASSERT_EQ(restored->symbolName(), "old_main");

    // A second store restores the first one's cache: the restored handle is
    // as rich as a fresh lookup, so the identical object is used.
    auto second = Store::init();
    second->setShouldPreemptivelyCacheSymbolicators(false);
    second->setOldSymbolHandleCache(store_->symbolHandleCache());
    second->addStackshot(shot(1, 100, kOldBinary, 0x100401000));
    auto task2 = second->samples().at(0)->sampleTaskForPid(getpid());
    EXPECT_EQ(second->symbolHandleForAddress(0x100401010, task2.get()).get(), restored.get());
    // An address the restored cache never saw is looked up fresh.
    auto fresh = second->symbolHandleForAddress(0x100402010, task2.get());
    EXPECT_EQ(fresh->symbolName(), "old_other");
}

TEST_F(SampleStoreSymbols, SymbolicatingEverythingUsesEachInstancesOwnTask) {
    // The pid executes another binary between the samples: a second process
    // instance whose frame must resolve in the new binary, not the old one.
    // Each user frame has the kernel's continuation frame below it, so it
    // is looked up at its return address minus one.
    store_->addStackshot(shot(1, 100, kOldBinary, 0x100401010));
    store_->addStackshot(shot(2, 200, kNewBinary, 0x100402010));
    ASSERT_EQ(store_->processInstances().at(getpid()).size(), 2u);
    store_->cacheSymbolInformationForAllSymbols();
    EXPECT_EQ(nameAt(0x10040100f), "old_main");
    EXPECT_EQ(nameAt(0x10040200f), "new_main");
}

TEST_F(SampleStoreSymbols, NewInstancesPrepareTheirSymbolicatorInTheBackground) {
    store_->setShouldPreemptivelyCacheSymbolicators(true);
    store_->addStackshot(shot(1, 100, kOldBinary, 0x100401000));
    // The request is queued, not made on the ingesting thread; wait for it.
    for (int i = 0; i < 500 && service_.requestsForPid(getpid()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service_.requestsForPid(getpid()), 1);
    // Offline stores never ask.
    OVFakeSymbolicationService other;
    OVScopedSymbolicationService scoped(other);
    auto offline = Store::init();
    offline->setExpectsLiveProcesses(false);
    offline->addStackshot(shot(1, 100, kOldBinary, 0x100401000));
    offline->flushAllSymbolicators();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(other.requestsForPid(getpid()), 0);
}

TEST(SampleStoreLive, SamplingATrackedFixtureProcess) {
    std::string why;
    if (!OVPtraceAvailable(why)) GTEST_SKIP() << "ptrace not permitted here: " << why;
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"2", "5"});
    ASSERT_TRUE(fixture);
    const int32_t pid = fixture->pid();

    auto store = Store::init();
    store->setShouldPreemptivelyCacheSymbolicators(false);
    store->addPidToSampledPids(pid);
    for (int i = 0; i < 2; ++i) {
        store->sampleTrackedPidsNow();
        store->waitForQueuedSampling();
    }
    ASSERT_EQ(store->numSamples(), 2u);
    auto first = store->samples()[0]->sampleTaskForPid(pid);
    auto second = store->samples()[1]->sampleTaskForPid(pid);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->sampleThreadsArray()->size(), 3u);
    ASSERT_EQ(second->sampleThreadsArray()->size(), 3u);
    EXPECT_EQ(first->timeInsensitiveTaskData().get(), second->timeInsensitiveTaskData().get());
    // The parked threads did not move: walked again or shared, their stacks
    // lie on one path of the instance's frame tree.
    for (size_t t = 1; t < 3; ++t) {
        const auto& a = (*first->sampleThreadsArray())[t];
        const auto& b = (*second->sampleThreadsArray())[t];
        EXPECT_EQ(a->threadId(), b->threadId());
        ASSERT_TRUE(a->leafFrame());
        EXPECT_GE(a->stack().size(), 5u);
        // The user part of the stack is the same path of the frame tree. The
        // kernel part may differ: a thread woken by the previous snapshot's
        // detach can still be on its way back into its wait, and a snapshot
        // that catches the wait being restarted sees the innermost user
        // address on the system-call instruction.
        auto innermostUser = [](const OVSampleFrame* f) {
            while (f && f->isKernel()) f = f->parentFrame();
            return f;
        };
        const OVSampleFrame* ua = innermostUser(a->leafFrame().get());
        const OVSampleFrame* ub = innermostUser(b->leafFrame().get());
        ASSERT_TRUE(ua && ub);
        if (ua != ub) {
            EXPECT_EQ(ua->parentFrame(), ub->parentFrame());
            EXPECT_LE(std::max(ua->address(), ub->address()) - std::min(ua->address(), ub->address()), 2u);
        }
    }
    // The facts that vanish with the process were read when it was first seen.
    auto instance = first->timeInsensitiveTaskData();
    EXPECT_EQ(instance->ppid(), getpid());
    EXPECT_EQ(instance->uid(), getuid());
    EXPECT_EQ(instance->mainBinaryPath(), std::string(ORVANE_FIXTURE_THREADS_FP));
    EXPECT_EQ(instance->name(), "ov_fixture_threads_fp");

    // A process that is gone is dropped from the tracked set, silently.
    fixture->kill();
    store->sampleTrackedPidsNow();
    store->waitForQueuedSampling();
    EXPECT_EQ(store->numSamples(), 2u);
    EXPECT_TRUE(store->trackedPids()->empty());
}

}  // namespace
