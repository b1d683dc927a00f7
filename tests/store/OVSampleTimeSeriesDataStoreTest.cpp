// Ingestion, sharing and queries of the sample store, on stackshots built
// byte by byte. Sharing is checked by identity (pointer equality).
#include <gtest/gtest.h>

#include <set>

#include "samples/OVSample.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVStackshotBuilder.h"
#include "trackers/OVFanSpeed.h"

namespace {

using Store = OVSampleTimeSeriesDataStore;

// Both switches are set before a test can add its first stackshot, so each ingestion in that test
// runs under the same settings. Tests that need another mode, such as main threads only, switch it
// on afterwards.
std::shared_ptr<Store> offlineStore() {
    auto store = Store::init();
    // Stackshots built here describe no live process.
    store->setExpectsLiveProcesses(false);
    store->setShouldPreemptivelyCacheSymbolicators(false);
    return store;
}

// The image UUID comes from the pid, so repeated calls for one pid describe the same main binary.
// With the default uniqueId as well, successive stackshots continue one process instance. A test
// that wants an exec changes exactly one of the two.
OVStackshotBuilderTask task(int32_t pid, uint64_t uniqueId = 100, const char* name = "proc") {
    OVStackshotBuilderTask t;
    t.pid = pid;
    t.uniqueId = uniqueId;
    t.name = name;
    t.images = {{0x100400000, OVTestUUIDBytes(static_cast<uint64_t>(pid))}};
    return t;
}

// System time is zero, so cpu is the thread's whole CPU time. Passing the same cpu in two
// stackshots makes the thread idle between them, and a different value makes it busy.
OVStackshotBuilderThread thread(uint64_t tid, uint64_t cpu, std::vector<uint64_t> frames) {
    OVStackshotBuilderThread t;
    t.threadId = tid;
    t.userTime = cpu;
    t.systemTime = 0;
    t.userFrames = std::move(frames);
    return t;
}

// A wallTime of 0 means "not given" and yields 1000 plus the Mach time, so Mach 2 becomes wall
// 1002. The time-range and ordering tests rely on that fixed offset.
std::shared_ptr<OVStackshot> stackshot(const OVStackshotBuilder& b, double machTime, double wallTime = 0) {
    return OVStackshot::initWithTraceData(b.build(), machTime, wallTime == 0 ? 1000 + machTime : wallTime);
}

// One task of pid 10 with the given threads.
std::shared_ptr<OVStackshot> oneTask(double t, std::vector<OVStackshotBuilderThread> threads,
                                     OVStackshotBuilderTask tk = task(10)) {
    OVStackshotBuilder b;
    // The builder attaches threads to the task added last, so the task has to go in before the
    // loop.
    b.task(tk);
    for (auto& th : threads) b.thread(th);
    return stackshot(b, t);
}

// Above 4 GiB: the reader drops an outermost 64-bit entry below that.
const std::vector<uint64_t> kStackA = {0x100401000, 0x100402000, 0x100403000};
// Differs from stack A only in the third address, so the two stacks have two addresses in common
// and are still distinct.
const std::vector<uint64_t> kStackB = {0x100401000, 0x100402000, 0x100404000};

// Reduces samples to their Mach times, so that one comparison checks both which samples were
// returned and in what order.
std::vector<double> times(const std::vector<std::shared_ptr<OVSample>>& samples) {
    std::vector<double> out;
    for (auto& s : samples) out.push_back(s->machTimestamp());
    return out;
}

}  // namespace

// The second stackshot differs from the first only in its time. With the CPU totals still at 500
// and 700 and no other state changed, nothing new is built below the sample itself.
TEST(SampleStoreIngestion, IdleThreadSharesTaskDataAndThreadArray) {
    auto store = offlineStore();
    store->addStackshot(oneTask(1, {thread(1, 500, kStackA), thread(2, 700, kStackB)}));
    store->addStackshot(oneTask(2, {thread(1, 500, kStackA), thread(2, 700, kStackB)}));
    auto samples = store->samples();
    ASSERT_EQ(samples.size(), 2u);
    auto t1 = samples[0]->sampleTaskForPid(10);
    auto t2 = samples[1]->sampleTaskForPid(10);
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t1.get(), t2.get());
    EXPECT_EQ(t1->sampleThreadsArray().get(), t2->sampleThreadsArray().get());
    ASSERT_EQ(t1->sampleThreadsArray()->size(), 2u);
}

// Thread 1 keeps 500 ns of CPU but arrives with stack B and another priority. The store must take
// over the priority and still keep the old leaf, so the stack B given here never shows up. That is
// how the test can tell that the stack was not walked.
TEST(SampleStoreIngestion, StateChangesWithoutCpuKeepTheLeafButMakeNewThreadObjects) {
    auto store = offlineStore();
    store->addStackshot(oneTask(1, {thread(1, 500, kStackA), thread(2, 700, kStackB)}));
    auto changed = thread(1, 500, kStackB);  // same CPU time: the stack is not walked again
    changed.scheduledPriority = 47;
    auto busy = thread(2, 900, kStackA);  // used CPU: walked
    store->addStackshot(oneTask(2, {changed, busy}));
    auto samples = store->samples();
    auto a = samples[0]->sampleTaskForPid(10)->sampleThreadsArray();
    auto b = samples[1]->sampleTaskForPid(10)->sampleThreadsArray();
    ASSERT_EQ(b->size(), 2u);
    // The array cannot be shared as soon as one of its threads needs a new object.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE((*a)[0].get(), (*b)[0].get());
    EXPECT_EQ((*a)[0]->leafFrame().get(), (*b)[0]->leafFrame().get());
    EXPECT_EQ((*b)[0]->currentScheduledPriority(), 47);
    // Thread 2 now has stack A: the identical leaf thread 1 had in sample 1.
    EXPECT_EQ((*b)[1]->leafFrame().get(), (*a)[0]->leafFrame().get());
}

// Suspension can come from the thread's own flags or from its task, and both are tried. CPU time
// stays at 500 throughout, so the state change alone must replace the thread object, while the
// leaf stays shared.
TEST(SampleStoreIngestion, SuspendedThreadIsANewObject) {
    auto store = offlineStore();
    store->addStackshot(oneTask(1, {thread(1, 500, kStackA)}));
    auto suspended = thread(1, 500, kStackA);
    // Or-ing the bit in keeps the flags the builder sets by default, so the suspension is the only
    // difference from the first stackshot.
    suspended.threadFlags |= 0x40;
    store->addStackshot(oneTask(2, {suspended}));
    auto tk = task(10);
    tk.suspendCount = 1;
    store->addStackshot(oneTask(3, {thread(1, 500, kStackA)}, tk));
    auto samples = store->samples();
    auto first = (*samples[0]->sampleTaskForPid(10)->sampleThreadsArray())[0];
    auto second = (*samples[1]->sampleTaskForPid(10)->sampleThreadsArray())[0];
    auto third = (*samples[2]->sampleTaskForPid(10)->sampleThreadsArray())[0];
    EXPECT_FALSE(first->isSuspended());
    EXPECT_TRUE(second->isSuspended());
    EXPECT_TRUE(third->isSuspended());  // from the task's suspend count
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->leafFrame().get(), second->leafFrame().get());
}

// Compares a three-thread stackshot with a second one whose thread list was cut, extended or
// permuted. Thread objects may be reused or rebuilt depending on the order, but ids and leaves
// must come out right in every case.
TEST(SampleStoreIngestion, VanishedNewAndReorderedThreads) {
    struct Case {
        const char* name;
        std::vector<uint64_t> second;  // thread ids of the second stackshot, all idle
        std::vector<bool> reused;      // whether each keeps its object from the first
    };
    // The flags describe a match that only moves forward through the previous array. In
    // "reordered", matching 3 first leaves 1 and 2 behind the current position, so both are
    // rebuilt. In "swapped tail", 1 and 3 match and 2 is then behind. A thread without a match,
    // such as 9, uses up no old threads, so 1, 2 and 3 after it are still found.
    const Case cases[] = {
        {"vanished middle", {1, 3}, {true, true}},
        {"vanished last", {1, 2}, {true, true}},
        {"new first", {9, 1, 2, 3}, {false, true, true, true}},
        {"reordered", {3, 1, 2}, {true, false, false}},
        {"swapped tail", {1, 3, 2}, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = offlineStore();
        store->addStackshot(
            oneTask(1, {thread(1, 10, kStackA), thread(2, 20, kStackB), thread(3, 30, {0x100401000})}));
        std::vector<OVStackshotBuilderThread> second;
        // Threads 1 to 3 must repeat the CPU times and stacks of the first stackshot exactly.
        // Otherwise they would count as changed, and the reuse flags would no longer test the
        // matching alone.
        const std::map<uint64_t, OVStackshotBuilderThread> byId = {
            {1, thread(1, 10, kStackA)}, {2, thread(2, 20, kStackB)}, {3, thread(3, 30, {0x100401000})},
            {9, thread(9, 5, kStackA)}};
        for (uint64_t id : c.second) second.push_back(byId.at(id));
        store->addStackshot(oneTask(2, second));
        auto samples = store->samples();
        auto before = samples[0]->sampleTaskForPid(10)->sampleThreadsArray();
        auto after = samples[1]->sampleTaskForPid(10)->sampleThreadsArray();
        // Holds even for "vanished last", where each remaining object is reused: an array of two
        // threads cannot be the old array of three.
        EXPECT_NE(before.get(), after.get());
        ASSERT_EQ(after->size(), c.second.size());
        for (size_t i = 0; i < c.second.size(); ++i) {
            EXPECT_EQ((*after)[i]->threadId(), c.second[i]);
            bool found = false;
            // Searches the whole old array by identity, because a reused object may sit at another
            // index. In "new first", thread 1 moves from index 0 to 1.
            for (auto& old : *before) found |= old.get() == (*after)[i].get();
            EXPECT_EQ(found, c.reused[i]) << "thread " << c.second[i];
            // Walked again or not, an unchanged stack ends at the identical leaf.
            for (auto& old : *before) {
                // Thread 9 has no counterpart in the old array, so no leaf comparison takes place
                // for it.
                if (old->threadId() == c.second[i]) {
                    EXPECT_EQ(old->leafFrame().get(), (*after)[i]->leafFrame().get());
                }
            }
        }
    }
}

// The thread kept is the one listed first for its own task, not the first of the whole stackshot:
// 5 for pid 10 and 7 for pid 11.
TEST(SampleStoreIngestion, SampleOnlyMainThreadsKeepsTheFirstThread) {
    auto store = offlineStore();
    store->setSampleOnlyMainThreads(true);
    OVStackshotBuilder b;
    b.task(task(10)).thread(thread(5, 1, kStackA)).thread(thread(6, 1, kStackB));
    b.task(task(11)).thread(thread(7, 1, kStackB)).thread(thread(8, 1, kStackA));
    store->addStackshot(stackshot(b, 4.5));
    auto sample = store->samples().at(0);
    ASSERT_EQ(sample->sampleTasks().size(), 2u);
    EXPECT_EQ(sample->sampleTaskForPid(10)->sampleThreadsArray()->size(), 1u);
    EXPECT_EQ((*sample->sampleTaskForPid(10)->sampleThreadsArray())[0]->threadId(), 5u);
    EXPECT_EQ((*sample->sampleTaskForPid(11)->sampleThreadsArray())[0]->threadId(), 7u);
    // The process instance records the Mach time of the stackshot, 4.5, at which its thread list
    // was cut to one.
    EXPECT_EQ(sample->sampleTaskForPid(10)->timeInsensitiveTaskData()->mostRecentTimeSamplingOnlyMainThread(), 4.5);
}

// Pid and main binary stay the same in all three stackshots; only the unique id goes from 100 to
// 200. The instances of a pid are kept oldest first, so index 0 covers samples 1 and 2 and index 1
// covers sample 3.
TEST(SampleStoreIngestion, UniqueIdChangeStartsANewInstanceAndSetsDidExec) {
    auto store = offlineStore();
    store->addStackshot(oneTask(1, {thread(1, 1, kStackA)}, task(10, 100)));
    store->addStackshot(oneTask(2, {thread(1, 1, kStackA)}, task(10, 100)));
    store->addStackshot(oneTask(3, {thread(1, 1, kStackA)}, task(10, 200)));
    auto instances = store->processInstances().at(10);
    ASSERT_EQ(instances.size(), 2u);
    // The flag belongs to the instance that ended in the exec, not to the one that replaced it.
    EXPECT_TRUE(instances[0]->didExec());
    EXPECT_FALSE(instances[1]->didExec());
    auto samples = store->samples();
    EXPECT_EQ(samples[1]->sampleTaskForPid(10)->timeInsensitiveTaskData().get(), instances[0].get());
    EXPECT_EQ(samples[2]->sampleTaskForPid(10)->timeInsensitiveTaskData().get(), instances[1].get());
    // The new instance has its own frame tree: the stack is not the old leaf.
    EXPECT_NE((*samples[1]->sampleTaskForPid(10)->sampleThreadsArray())[0]->leafFrame().get(),
              (*samples[2]->sampleTaskForPid(10)->sampleThreadsArray())[0]->leafFrame().get());
    // The target is the oldest instance of the pid.
    store->setTargetProcessId(10);
    EXPECT_EQ(store->targetTask().get(), instances[0].get());
    store->setTargetProcessId(11);
    // A target pid without any instance gives null rather than keeping the previous target.
    EXPECT_EQ(store->targetTask(), nullptr);
}

// Here the unique id stays at 100 and the load address is unchanged. The different image UUID must
// be enough to start a new instance.
TEST(SampleStoreIngestion, ChangedMainBinaryIsAnExec) {
    auto store = offlineStore();
    store->addStackshot(oneTask(1, {thread(1, 1, kStackA)}));
    auto other = task(10);
    other.images = {{0x100400000, OVTestUUIDBytes(999)}};
    store->addStackshot(oneTask(2, {thread(1, 1, kStackA)}, other));
    auto instances = store->processInstances().at(10);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_TRUE(instances[0]->didExec());
}

// Arrival order and time order are separate in the store: the samples are sorted by Mach time,
// whereas the start time comes from the stackshot added first.
TEST(SampleStoreOrdering, OutOfOrderAndEqualTimestamps) {
    auto store = offlineStore();
    for (double t : {2.0, 1.0, 3.0}) store->addStackshot(oneTask(t, {thread(1, uint64_t(t), kStackA)}));
    EXPECT_EQ(times(store->samples()), (std::vector<double>{1, 2, 3}));
    // The start stays at 2 although the oldest sample is at 1. Code that needs the true bounds of
    // the samples has to take them from the sorted array.
    EXPECT_EQ(store->startMachTimestamp(), 2);
    EXPECT_EQ(store->endMachTimestamp(), 3);
    EXPECT_EQ(store->startWallTimestamp(), 1002);
    EXPECT_EQ(store->endWallTimestamp(), 1003);

    // Equal Mach times: the later added comes second.
    auto first = oneTask(5, {thread(1, 50, kStackA)});
    // The two samples share a timestamp, so the CPU times 50 and 60 serve as the marks that tell
    // them apart. They land at indexes 3 and 4, after the samples at 1, 2 and 3.
    auto second = oneTask(5, {thread(1, 60, kStackB)});
    store->addStackshot(first);
    store->addStackshot(second);
    auto samples = store->samples();
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ((*samples[3]->sampleTaskForPid(10)->sampleThreadsArray())[0]->userTimeInNs(), 50u);
    EXPECT_EQ((*samples[4]->sampleTaskForPid(10)->sampleThreadsArray())[0]->userTimeInNs(), 60u);
}

// A null stackshot adds nothing, but one whose data yields no tasks still becomes a sample, so the
// series keeps a record of that moment.
TEST(SampleStoreOrdering, EmptyStackshotStillAddsASample) {
    auto store = offlineStore();
    store->addStackshot(nullptr);
    EXPECT_EQ(store->numSamples(), 0u);
    store->addStackshot(OVStackshot::initWithTraceData(std::vector<uint8_t>{1, 2, 3}, 7, 8));
    ASSERT_EQ(store->numSamples(), 1u);
    EXPECT_TRUE(store->samples()[0]->sampleTasks().empty());
}

TEST(SampleStoreQueries, TimeRanges) {
    auto store = offlineStore();
    // Arrival order 2, 1, 3: the guards must use the sorted array, not the
    // first- and last-added times.
    for (double t : {2.0, 1.0, 3.0}) store->addStackshot(oneTask(t, {thread(1, uint64_t(t), kStackA)}));
    struct Case {
        double start, end;
        // No value stands both for a reversed range and for a valid range that holds no sample, so
        // a caller cannot tell the two apart from the result.
        std::optional<std::vector<double>> expected;
    };
    // Both ends are inclusive: [1, 3] returns the samples at 1 and 3, and [1, 1] returns the
    // single sample at 1. Ranges reaching past the samples are cut to what exists, as [2, 10]
    // gives 2 and 3.
    const Case cases[] = {
        {0, 10, std::vector<double>{1, 2, 3}},
        {1, 3, std::vector<double>{1, 2, 3}},
        {0.5, 1.5, std::vector<double>{1}},
        {1, 1, std::vector<double>{1}},
        {1.5, 2.5, std::vector<double>{2}},
        {2, 10, std::vector<double>{2, 3}},
        {1.2, 1.8, std::nullopt},  // valid overlapping range, nothing inside
        {3, 1, std::nullopt},      // start > end
        {-5, 0.5, std::nullopt},
        {3.5, 9, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << "]");
        auto mach = store->newArrayOfSamplesForTimeRangeWithMachStartTime(c.start, c.end);
        // Each sample's wall time is its Mach time plus 1000, so shifting the range by 1000 must
        // select the same samples and one expected list serves both queries.
        auto wall = store->newArrayOfSamplesForTimeRangeWithWallClockStartTime(1000 + c.start, 1000 + c.end);
        ASSERT_EQ(mach.has_value(), c.expected.has_value());
        ASSERT_EQ(wall.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(times(*mach), *c.expected);
            EXPECT_EQ(times(*wall), *c.expected);
        }
    }
}

// Indexes count from zero in sorted order and both ends are inclusive, so (1, 3) returns the
// second to the fourth sample.
TEST(SampleStoreQueries, IndexRanges) {
    auto store = offlineStore();
    for (double t : {1.0, 2.0, 3.0, 4.0}) store->addStackshot(oneTask(t, {thread(1, uint64_t(t), kStackA)}));
    EXPECT_FALSE(store->newArrayOfSamplesForSampleIndexRangeStart(3, 2));
    // With four samples the last valid index is 3. An end of 4 is refused rather than cut back to
    // 3.
    EXPECT_FALSE(store->newArrayOfSamplesForSampleIndexRangeStart(0, 4));
    EXPECT_EQ(times(*store->newArrayOfSamplesForSampleIndexRangeStart(0, 3)), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(times(*store->newArrayOfSamplesForSampleIndexRangeStart(2, 2)), (std::vector<double>{3}));
    EXPECT_EQ(times(*store->newArrayOfSamplesForSampleIndexRangeStart(1, 3)), (std::vector<double>{2, 3, 4}));
}

// For a valid time range an empty store returns an empty array, whereas a filled store with
// nothing in the range returns no value. A reversed range is refused in both. An index range has
// no such exception, since index 0 does not exist yet.
TEST(SampleStoreQueries, EmptyStore) {
    auto store = offlineStore();
    EXPECT_TRUE(store->newArrayOfSamplesForTimeRangeWithMachStartTime(0, 1)->empty());
    EXPECT_FALSE(store->newArrayOfSamplesForTimeRangeWithMachStartTime(1, 0));
    EXPECT_FALSE(store->newArrayOfSamplesForSampleIndexRangeStart(0, 0));
    EXPECT_EQ(store->fanSpeedClosestToMachTime(1), nullptr);
}

// Compares pointers, so the store must hand back the very object that was added.
TEST(SampleStoreQueries, ClosestFanSpeed) {
    auto store = offlineStore();
    auto at10 = std::make_shared<OVFanSpeed>(10, 1000);
    auto at20 = std::make_shared<OVFanSpeed>(20, 2000);
    store->addFanSpeed(at10);
    store->addFanSpeed(at20);
    struct Case {
        double t;
        OVFanSpeed* expected;
    };
    // 15 is 5 away from both entries, and the earlier one wins the tie. Times outside the recorded
    // span, 5 and 25, get the nearest end instead of null.
    const Case cases[] = {{15, at10.get()}, {25, at20.get()}, {5, at10.get()}, {10, at10.get()},
                          {14, at10.get()}, {16, at20.get()}, {20, at20.get()}};
    for (const Case& c : cases) EXPECT_EQ(store->fanSpeedClosestToMachTime(c.t).get(), c.expected) << c.t;
}

// Donations are recorded on the donor as a list of receivers, but queried on the receiver as a set
// of donors, so the store has to turn the relation round. With task 20 listed before task 10, its
// donor is not yet known when the tasks are taken in order.
TEST(SampleStoreDonations, ReceiverBeforeItsDonorAndSharing) {
    auto store = offlineStore();
    auto make = [](double t, std::vector<int32_t> receivers) {
        OVStackshotBuilder b;
        b.task(task(20)).thread(thread(1, 1, kStackA));  // B, the receiver, comes first
        auto a = task(10);
        a.donationPids = std::move(receivers);
        b.task(a).thread(thread(2, 1, kStackB));
        return stackshot(b, t);
    };
    store->addStackshot(make(1, {}));
    store->addStackshot(make(2, {20}));
    store->addStackshot(make(3, {20}));
    auto samples = store->samples();
    auto b1 = samples[0]->sampleTaskForPid(20);
    auto b2 = samples[1]->sampleTaskForPid(20);
    auto b3 = samples[2]->sampleTaskForPid(20);
    // The earlier sample, which had no donors, is not changed by the later one.
    EXPECT_EQ(b1->donatingPids(), nullptr);
    ASSERT_NE(b2->donatingPids(), nullptr);
    EXPECT_EQ(*b2->donatingPids(), (std::set<int32_t>{10}));
    // Thread 1 has the same CPU time and stack in both stackshots, so the changed donor set alone
    // must force new task data.
    EXPECT_NE(b1.get(), b2.get());
    // Unchanged donors: the identical set, and so the identical task data.
    EXPECT_EQ(b2->donatingPids().get(), b3->donatingPids().get());
    EXPECT_EQ(b2.get(), b3.get());
    // The donor itself stays shared throughout.
    EXPECT_EQ(samples[0]->sampleTaskForPid(10).get(), samples[2]->sampleTaskForPid(10).get());
    // Donating does not make a task a receiver: pid 10 names pid 20 in its list but has no donors
    // of its own.
    EXPECT_EQ(samples[0]->sampleTaskForPid(10)->donatingPids(), nullptr);
}

// Between the two stackshots only the donation goes away, and the receiver is otherwise idle.
// Reusing its earlier task data unchanged would carry the old donor into the second sample.
TEST(SampleStoreDonations, DonorsChangeBack) {
    auto store = offlineStore();
    auto make = [](double t, bool donate) {
        OVStackshotBuilder b;
        auto a = task(10);
        if (donate) a.donationPids = {20};
        b.task(a).thread(thread(2, 1, kStackB));
        b.task(task(20)).thread(thread(1, 1, kStackA));
        return stackshot(b, t);
    };
    store->addStackshot(make(1, true));
    store->addStackshot(make(2, false));
    auto samples = store->samples();
    ASSERT_NE(samples[0]->sampleTaskForPid(20)->donatingPids(), nullptr);
    EXPECT_EQ(samples[1]->sampleTaskForPid(20)->donatingPids(), nullptr);
}

// The set of tracked pids does not exist until the first pid is added, which differs from a set
// that has become empty.
TEST(SampleStoreTrackedPids, AddingByPidAndName) {
    auto store = offlineStore();
    EXPECT_FALSE(store->trackedPids());
    store->sampleTrackedPidsNow();  // no set yet: nothing happens
    store->addPidToSampledPids(getpid());
    store->addPidToSampledPids(0x7ffffff0);  // no such process
    store->addPidsWithNameToSampledPids(std::nullopt);
    store->addPidsWithNameToSampledPids(std::string("no-such-process-name-here"));
    // Adding a pid does not check that the process exists, so the made-up one counts. The missing
    // name and the unmatched name add nothing, which leaves two.
    EXPECT_EQ(store->trackedPids()->size(), 2u);
    // This is the process name of the test program itself, so the lookup depends on the executable
    // keeping that name. The result is searched for our own pid because other processes may have
    // the same name.
    auto self = Store::_pidsForName("orvane_store_tests");
    ASSERT_TRUE(self);
    EXPECT_NE(std::find(self->begin(), self->end(), uint64_t(getpid())), self->end());
    EXPECT_FALSE(Store::_pidsForName("no-such-process-name-here"));
}

// The pid is signed decimal and the address is lower-case hex without prefix or padding. The space
// keeps keys apart: without it, pid 312 with 0x1f and pid 31 with 0x21f would both give "3121f".
TEST(SampleStoreSymbolKeys, CacheKeyFormat) {
    EXPECT_EQ(Store::symbolHandleCacheKey(312, 0x1f), "312 1f");
    EXPECT_EQ(Store::symbolHandleCacheKey(-1, 0xFFFFFFFFFFFFFFFFull), "-1 ffffffffffffffff");
}
