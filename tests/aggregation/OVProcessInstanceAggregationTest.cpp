// Folding of real sample stores into process instances and thread/queue
// aggregates.
#include "OVAggregationFixture.h"

#include "report/OVAggregatedDispatchQueue.h"
#include "report/OVAggregatedMainThread.h"
#include "report/OVContiguousThreadArray.h"
#include "samples/OVSample.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "utilities/OVException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the tests that look for a main thread this is the lowest thread id of its task, because
// mainThreadId() follows the lowest id seen. A new helper thread in those tests needs a higher id,
// or it takes over that role.
constexpr uint64_t kMain = 0x10;
// An id that has no single value reads as this: the queue id of a main thread that ran on two
// queues, the thread id of a queue that ran on two threads, and the main thread id when the lowest
// id changed.
constexpr uint64_t kAllOnes = UINT64_MAX;

// A zero imageSeed leaves the task without images. Any other seed sets the UUID of the one image
// at 0x100000000, so giving the same pid and uniqueId a new seed looks like an exec into another
// main binary.
OVStackshotBuilderTask taskSpec(int32_t pid, const std::string& name, uint64_t uniqueId, uint64_t imageSeed = 0)
{
    OVStackshotBuilderTask t;
    t.pid = pid;
    t.name = name;
    t.uniqueId = uniqueId;
    if (imageSeed != 0)
        t.images = {{0x100000000ULL, OVTestUUIDBytes(imageSeed)}};
    return t;
}

// Frames run from root to leaf, so the last address is the leaf. The CPU time is a running total
// as read at that sample, not the time used since the previous one. A thread without a queue is
// looked up under queue 0.
OVStackshotBuilderThread threadSpec(uint64_t id, std::vector<uint64_t> frames, uint64_t cpuNs = 0,
                                    std::optional<uint64_t> queue = std::nullopt)
{
    OVStackshotBuilderThread t;
    t.threadId = id;
    t.userFrames = std::move(frames);
    t.userTime = cpuNs;
    t.dispatchQueueSerial = queue;
    return t;
}

// The two stacks share their first two frames and differ in the last one. Switching between them
// therefore changes the leaf frame and nothing above it, which is what isSingleStack() is tested
// against.
const std::vector<uint64_t> kStackA = {0x100001000, 0x100002000, 0x100003000};
const std::vector<uint64_t> kStackB = {0x100001000, 0x100002000, 0x100004000};

TEST(OVProcessInstanceAggregationTest, UnchangedRecordsFoldByIdentity)
{
    OVAggregationFixture f;
    for (int i = 0; i < 5; ++i) {
        // The three threads separate two kinds of change. A new CPU time forces a new thread
        // record, while a new stack also changes the leaf frame that the record points to.
        f.addSample({{taskSpec(42, "app", 1, 1),
                      {threadSpec(kMain, kStackA),                                          // idle: same record
                       threadSpec(0x11, kStackA, 1000000 * uint64_t(i + 1)),                // busy, same stack
                       threadSpec(0x12, i % 2 ? kStackA : kStackB, 1000000 * uint64_t(i + 1))}}});  // changing stack
    }
    auto aggregator = f.aggregate();
    auto instances = OVInstancesWithPid(*aggregator, 42);
    ASSERT_EQ(instances.size(), 1u);
    OVAggregatedProcessInstance& app = *instances[0];
    EXPECT_EQ(app.count(), 5u);
    // Both ends are inclusive: five samples give indices 0 to 4 and a count of 5.
    EXPECT_EQ(app.firstTimestampIndex(), 0u);
    EXPECT_EQ(app.lastTimestampIndex(), 4u);

    OVAggregatedThreadAndDispatchQueue* idle = OVStackFor(app, 0, kMain);
    ASSERT_NE(idle, nullptr);
    ASSERT_EQ(idle->contiguousThreadArrays().size(), 1u);
    const auto& run = *idle->contiguousThreadArrays()[0];
    // One record object for all five samples: one entry, extended.
    ASSERT_EQ(run.threads().size(), 1u);
    // An entry stores the last index it covers, so the count of 5 below comes from the index range
    // and not from the number of entries, which is 1.
    EXPECT_EQ(run.threads()[0].lastTimestampIndex(), 4u);
    EXPECT_EQ(idle->count(), 5u);
    EXPECT_TRUE(idle->isSingleStack());

    OVAggregatedThreadAndDispatchQueue* busy = OVStackFor(app, 0, 0x11);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->contiguousThreadArrays()[0]->threads().size(), 5u);
    EXPECT_TRUE(busy->isSingleStack());  // new records, identical leaf frame

    OVAggregatedThreadAndDispatchQueue* moving = OVStackFor(app, 0, 0x12);
    ASSERT_NE(moving, nullptr);
    // Even samples use kStackB and odd ones kStackA, so the leaf changes at each step. The run
    // still stays in one piece, because the (queue, thread) pair is present throughout.
    EXPECT_FALSE(moving->isSingleStack());
    const OVContiguousThreadArray& m = *moving->contiguousThreadArrays()[0];
    EXPECT_EQ(m.count(), 5u);
    for (uint64_t i = 0; i < 5; ++i)
        ASSERT_NE(m.sampleThreadAtTimestampIndex(i), nullptr);
    // The run covers 0 to 4, and an index just past its end gives null, not the last record.
    EXPECT_EQ(m.sampleThreadAtTimestampIndex(5), nullptr);
    EXPECT_NE(m.sampleThreadAtTimestampIndex(0)->leafFrame(), m.sampleThreadAtTimestampIndex(1)->leafFrame());
    // Samples 1 and 3 have different CPU times and so different records, yet both took kStackA.
    // Equal leaf pointers show that the store shares frame nodes between samples, which is what
    // makes comparing frames by identity work.
    EXPECT_EQ(m.sampleThreadAtTimestampIndex(1)->leafFrame(), m.sampleThreadAtTimestampIndex(3)->leafFrame());
}

TEST(OVProcessInstanceAggregationTest, RunsDropRecordsOfAnotherPairAndKnowWhetherTheThreadRanBefore)
{
    OVAggregationFixture f;
    // The main thread's total goes from 7000 to 7001 ns, enough to make main0 and main1 separate
    // records. Thread 0x20 on queue 3 supplies the record of a different pair.
    for (int i = 0; i < 2; ++i)
        f.addSample({{taskSpec(42, "app", 1, 1),
                      {threadSpec(kMain, kStackA, 7000 + uint64_t(i)), threadSpec(0x20, kStackB, 0, 3)}}});
    auto task0 = f.store().samples().at(0)->sampleTaskForPid(42);
    auto task1 = f.store().samples().at(1)->sampleTaskForPid(42);
    const auto& main0 = task0->sampleThreadsArray()->at(0);
    const auto& main1 = task1->sampleThreadsArray()->at(0);
    const auto& queued = task1->sampleThreadsArray()->at(1);

    // The first argument is the timestamp index at which the run starts, the second the thread's
    // CPU time before it. Until a record arrives the run has no pair, so its ids read as 0 and its
    // index range is empty.
    OVContiguousThreadArray empty(4, 0);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.threadId(), 0u);
    EXPECT_EQ(empty.cpuTimeNs(), 0u);
    EXPECT_FALSE(empty.isProcessorIdleThread());
    EXPECT_EQ(empty.sampleThreadAtTimestampIndex(4), nullptr);
    EXPECT_EQ(empty.debugDescription(), "4-4 Thread 0, Dispatch Queue 0");

    // Started with the thread's time before the run: it ran before.
    OVContiguousThreadArray run(4, 6000);
    // The first record fixes the pair of the run: here queue 0 and thread 0x10. Later records are
    // checked against it.
    run.addSampleThread(main0);
    run.addSampleThread(queued);  // another pair: dropped
    run.addSampleThread(main1);
    run.addSampleThread(main1);  // the same record again: extends the entry
    // The dropped record takes up no index. main0 sits at 4, and main1 at 5 and 6, so three
    // samples are held in two entries. Had the dropped record used an index, the later ones would
    // be shifted by one.
    EXPECT_EQ(run.count(), 3u);
    EXPECT_EQ(run.threads().size(), 2u);
    EXPECT_EQ(run.threads()[1].lastTimestampIndex(), 6u);
    EXPECT_EQ(run.sampleThreadAtTimestampIndex(3), nullptr);
    EXPECT_EQ(run.sampleThreadAtTimestampIndex(4), main0.get());
    EXPECT_EQ(run.sampleThreadAtTimestampIndex(6), main1.get());
    EXPECT_EQ(run.sampleThreadAtTimestampIndex(7), nullptr);
    EXPECT_EQ(run.threadId(), kMain);
    // The last record's total minus the time given at construction: 7001 - 6000 = 1001.
    EXPECT_EQ(run.cpuTimeNs(), 1001u);
    EXPECT_TRUE(run.threadExistedPreviously());
    // The second number is the first index plus the count, 4 + 3 = 7, so it is one past the last
    // covered index 6. That is also why the empty run prints 4-4.
    EXPECT_EQ(run.debugDescription(), "4-7 Thread 0x10, Dispatch Queue 0");

    // Started from the time of its own first record, or from nothing.
    OVContiguousThreadArray fromFirst(0, 7000);
    // The starting time equals the record's own 7000 ns, so nothing shows that the thread ran
    // before this run. With 6000, as above, the difference of 1000 ns does show it.
    fromFirst.addSampleThread(main0);
    EXPECT_FALSE(fromFirst.threadExistedPreviously());
    OVContiguousThreadArray fromZero(0, 0);
    fromZero.addSampleThread(main0);
    EXPECT_FALSE(fromZero.threadExistedPreviously());
    // With a starting time of zero the thread's whole total is charged to the run.
    EXPECT_EQ(fromZero.cpuTimeNs(), 7000u);
}

TEST(OVProcessInstanceAggregationTest, ExecSplitsAnInstanceAndTheTargetsEarlierInstanceComesFirst)
{
    // The same samples are folded with and without pid 42 as the target. What differs between the
    // passes is the order of the instances, not how they are split.
    for (bool asTarget : {false, true}) {
        OVAggregationFixture f;
        if (asTarget)
            f.store().setTargetProcessId(42);
        for (int i = 0; i < 4; ++i) {
            // Same pid and unique id; the main binary changes at sample 2.
            f.addSample({{taskSpec(42, "app", 7, i < 2 ? 1 : 2), {threadSpec(kMain, kStackA)}},
                         {taskSpec(43, "app", 3, 5), {threadSpec(kMain, kStackA)}}});
        }
        auto aggregator = f.aggregate();
        auto sorted = aggregator->sortedTasks();
        // Pid 42 gives two instances, split at sample 2, and pid 43 gives one, since its image
        // seed stays 5.
        ASSERT_EQ(sorted.size(), 3u);
        auto* first = dynamic_cast<OVAggregatedProcessInstance*>(sorted[0].get());
        auto* second = dynamic_cast<OVAggregatedProcessInstance*>(sorted[1].get());
        auto* third = dynamic_cast<OVAggregatedProcessInstance*>(sorted[2].get());
        if (asTarget) {
            // The target's instances first, by appearance.
            EXPECT_EQ(first->pid(), 42);
            EXPECT_EQ(first->firstTimestampIndex(), 0u);
            EXPECT_EQ(second->pid(), 42);
            EXPECT_EQ(second->firstTimestampIndex(), 2u);
            EXPECT_EQ(third->pid(), 43);
        } else {
            // Same name: by unique id, so pid 43 (unique id 3) first, then
            // the two instances of unique id 7 in order of appearance.
            EXPECT_EQ(first->pid(), 43);
            EXPECT_EQ(second->pid(), 42);
            EXPECT_EQ(second->firstTimestampIndex(), 0u);
            EXPECT_EQ(second->count(), 2u);
            EXPECT_EQ(third->firstTimestampIndex(), 2u);
            EXPECT_EQ(third->count(), 2u);
        }
        // Lookups by pid follow the instance that covers the index.
        ASSERT_NE(aggregator->sampleTaskWithPid(42, 1), nullptr);
        // Index 1 lies in the instance covering 0 to 1 and index 3 in the one covering 2 to 3. A
        // lookup that went by pid alone would return the same main binary for both.
        ASSERT_NE(aggregator->sampleTaskWithPid(42, 3), nullptr);
        EXPECT_NE(aggregator->sampleTaskWithPid(42, 1)->mainBinaryUuid(),
                  aggregator->sampleTaskWithPid(42, 3)->mainBinaryUuid());
        // A pid that was not sampled gives null, and so does a known pid at index 4, one past the
        // last of the four samples.
        EXPECT_EQ(aggregator->sampleTaskWithPid(44, 1), nullptr);
        EXPECT_EQ(aggregator->sampleTaskWithPid(42, 4), nullptr);
    }
}

TEST(OVProcessInstanceAggregationTest, GapsRepeatTheLastTaskRecordAndSplitThreadRuns)
{
    OVAggregationFixture f;
    // This second process is in all ten samples, so samples 3 and 4 still exist as timestamps
    // while pid 42 is missing from them.
    OVTestTask other{taskSpec(9, "other", 90, 9), {threadSpec(kMain, kStackA)}};
    for (int i = 0; i < 10; ++i) {
        std::vector<OVTestTask> tasks = {other};
        // Pid 42 is present at 0 to 2 and 5 to 9. Together with the condition on thread 0x20
        // below, that thread is seen at 0 to 2 and 7 to 9.
        bool processPresent = i <= 2 || i >= 5;
        if (processPresent) {
            OVTestTask app{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA)}};
            // Thread 0x20 is missing from samples 5 and 6.
            if (i <= 4 || i >= 7)
                app.threads.push_back(threadSpec(0x20, kStackB, 10 * uint64_t(i)));
            tasks.push_back(app);
        }
        f.addSample(tasks);
    }
    auto aggregator = f.aggregate();
    auto instances = OVInstancesWithPid(*aggregator, 42);
    ASSERT_EQ(instances.size(), 1u);
    OVAggregatedProcessInstance& app = *instances[0];
    // The two samples without the process are counted too. The instance fills them with its last
    // task record, so that a position in its records keeps matching the timestamp index.
    EXPECT_EQ(app.count(), 10u);
    // Indices 3 and 4 return the very record of index 2. Index 10 is past the end and is not
    // filled this way.
    EXPECT_EQ(app.sampleTaskAtTimestampIndex(3), app.sampleTaskAtTimestampIndex(2));
    EXPECT_EQ(app.sampleTaskAtTimestampIndex(4), app.sampleTaskAtTimestampIndex(2));
    EXPECT_EQ(app.sampleTaskAtTimestampIndex(10), nullptr);

    OVAggregatedThreadAndDispatchQueue* worker = OVStackFor(app, 0, 0x20);
    ASSERT_NE(worker, nullptr);
    // Seen at 0-2 (the process was absent at 3 and 4) and 7-9.
    ASSERT_EQ(worker->contiguousThreadArrays().size(), 2u);
    EXPECT_EQ(worker->contiguousThreadArrays()[0]->firstTimestampIndex(), 0u);
    // Thread runs are not filled across a gap, unlike task records. The repeated record of index 2
    // must not add to the thread's samples, or this run would count 5.
    EXPECT_EQ(worker->contiguousThreadArrays()[0]->count(), 3u);
    EXPECT_EQ(worker->contiguousThreadArrays()[1]->firstTimestampIndex(), 7u);
    // The count adds up the runs, 3 + 3, and leaves out the gap, although the first and last index
    // below span ten samples.
    EXPECT_EQ(worker->count(), 6u);
    EXPECT_EQ(worker->firstTimestampIndex(), 0u);
    EXPECT_EQ(worker->lastTimestampIndex(), 9u);
}

TEST(OVProcessInstanceAggregationTest, FoldingTheSamplesTwiceNeitherHangsNorMisalignsRecords)
{
    OVAggregationFixture f;
    for (int i = 0; i < 3; ++i)
        f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA, uint64_t(i) * 1000)}}});
    auto aggregator = f.aggregate();
    // The second pass starts again at index 0 and meets an instance that already covers 0 to 2.
    // Records for indices already held must not be appended, so the counts below stay at 3 and do
    // not become 6.
    aggregator->setSamples(f.store().samples());  // the task set is kept
    auto instances = OVInstancesWithPid(*aggregator, 42);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0]->count(), 3u);
    EXPECT_EQ(OVStackFor(*instances[0], 0, kMain)->count(), 3u);
}

TEST(OVProcessInstanceAggregationTest, MainThreadPairsCombineAcrossQueues)
{
    OVAggregationFixture f;
    // The thread's total reads 5, 6, 7 and 8 ms. Samples 0 and 1 have no queue and samples 2 and 3
    // are on queue 5, so one thread forms two pairs.
    for (int i = 0; i < 4; ++i) {
        // The main thread uses 1 ms per sample, from 5 ms before sampling.
        f.addSample({{taskSpec(42, "app", 1, 1),
                      {threadSpec(kMain, kStackA, 5000000 + uint64_t(i) * 1000000,
                                  i < 2 ? std::optional<uint64_t>() : std::optional<uint64_t>(5)),
                       threadSpec(0x20, kStackB)}}});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    EXPECT_EQ(app.mainThreadId(), kMain);
    // The pair that starts on queue 5 counts from the main thread's time in
    // the sample before, not from zero.
    EXPECT_EQ(OVStackFor(app, 0, kMain)->cpuTimeNs(), 1000000u);
    // Sample 1 left the thread at 6 ms and sample 3 ends at 8 ms, which gives 2 ms. Counting from
    // zero would charge this pair with 8 ms.
    EXPECT_EQ(OVStackFor(app, 5, kMain)->cpuTimeNs(), 2000000u);
    EXPECT_EQ(app.stacks().size(), 3u);  // (0, main), (5, main), (0, 0x20)
    // Folds the two main-thread pairs into one aggregate. Until this call they are separate
    // entries in stacks().
    app.combineStacks();
    ASSERT_EQ(app.stacks().size(), 2u);
    auto sorted = app.sortedStacks();
    ASSERT_TRUE(sorted[0]->isMainThread());
    EXPECT_NE(dynamic_cast<OVAggregatedMainThread*>(sorted[0].get()), nullptr);
    EXPECT_EQ(sorted[0]->threadId(), kMain);
    EXPECT_EQ(sorted[0]->dispatchQueueId(), kAllOnes);  // ran queues 0 and 5
    EXPECT_EQ(sorted[0]->count(), 4u);
    // The sum of both pairs, 1 ms + 2 ms, equals the thread's growth from 5 to 8 ms. This holds
    // because the second pair started from the end of the first, so no time is lost or counted
    // twice at the switch.
    EXPECT_EQ(sorted[0]->cpuTimeNs(), 3000000u);
    // The runs of the two pairs are kept apart and ordered by start, 0 before 2. They are not
    // joined into one run, since a run holds a single (queue, thread) pair.
    ASSERT_EQ(sorted[0]->contiguousThreadArrays().size(), 2u);
    EXPECT_LT(sorted[0]->contiguousThreadArrays()[0]->firstTimestampIndex(),
              sorted[0]->contiguousThreadArrays()[1]->firstTimestampIndex());
    EXPECT_EQ(sorted[1]->threadId(), 0x20u);
    // Combining happens once.
    app.combineStacks();
    EXPECT_EQ(app.stacks().size(), 2u);
}

TEST(OVProcessInstanceAggregationTest, StacksSortMainThreadFirstThenBySamplesThenQueuedBeforeUnqueued)
{
    OVAggregationFixture f;
    for (int i = 0; i < 3; ++i) {
        // The main thread has no queue here, so before combining it competes with the other
        // unqueued threads. Thread 0x30 is added to sample 1 alone and ends up with fewer samples
        // than the rest.
        OVTestTask app{taskSpec(42, "app", 1, 1),
                       {threadSpec(kMain, kStackA), threadSpec(0x20, kStackB), threadSpec(0x21, kStackB, 0, 12),
                        threadSpec(0x23, kStackB, 0, 4)}};
        if (i == 1)
            app.threads.push_back(threadSpec(0x30, kStackB));
        f.addSample({app});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    using Ids = std::vector<std::pair<uint64_t, uint64_t>>;  // (queue, thread)
    // Returns the current order as id pairs, so the same check can run before and after combining.
    // An aggregate must compare equal to itself, as sorting needs a consistent order.
    auto order = [&] {
        Ids ids;
        for (const auto& stack : app.sortedStacks()) {
            EXPECT_EQ(stack->compare(*stack), 0);
            ids.emplace_back(stack->dispatchQueueId(), stack->threadId());
        }
        return ids;
    };
    // Before combining, the main thread gets no special place. Queued stacks come first by queue
    // id, then the unqueued ones by thread id. Thread 0x30, with one sample against three, is
    // last.
    EXPECT_EQ(order(), (Ids{{4, 0x23}, {12, 0x21}, {0, kMain}, {0, 0x20}, {0, 0x30}}));
    app.combineStacks();
    EXPECT_TRUE(app.sortedStacks().front()->isMainThread());
    // The combined queues keep their single thread's id.
    EXPECT_EQ(order(), (Ids{{0, kMain}, {4, 0x23}, {12, 0x21}, {0, 0x20}, {0, 0x30}}));
}

TEST(OVProcessInstanceAggregationTest, AChangingLowestThreadIdMeansNoMainThread)
{
    OVAggregationFixture f;
    f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA), threadSpec(0x20, kStackB)}}});
    f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(0x20, kStackB)}}});
    // The lowest id goes 0x10, 0x20, 0x10. Returning to the first value does not restore the main
    // thread: one change is enough to leave the id undecided.
    f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA), threadSpec(0x20, kStackB)}}});
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    EXPECT_EQ(app.mainThreadId(), kAllOnes);
    // Without a main thread id, combining has no pairs to gather into a main-thread aggregate, so
    // none of the stacks may claim to be one.
    app.combineStacks();
    for (const auto& stack : app.sortedStacks())
        EXPECT_FALSE(stack->isMainThread());
}

TEST(OVProcessInstanceAggregationTest, SerialQueuesCombineAndConcurrentQueuesStayApart)
{
    OVAggregationFixture f;
    for (int i = 0; i < 4; ++i) {
        // Queue 9 moves from thread 0x30 to 0x31; queue 7 runs on two
        // threads at once in sample 1.
        std::vector<OVStackshotBuilderThread> threads = {threadSpec(kMain, kStackA)};
        // Queue 9 changes threads between samples but is never on two threads within one sample,
        // so it counts as serial. For queue 7 the single overlap in sample 1 is enough to mark it
        // concurrent.
        threads.push_back(threadSpec(i < 2 ? 0x30 : 0x31, kStackB, 0, 9));
        threads.push_back(threadSpec(0x40, kStackB, 0, 7));
        if (i == 1)
            threads.push_back(threadSpec(0x41, kStackB, 0, 7));
        f.addSample({{taskSpec(42, "app", 1, 1), threads}});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    ASSERT_NE(app.concurrentDispatchQueueIds(), nullptr);
    EXPECT_TRUE(app.isConcurrentDispatchQueue(7));
    EXPECT_FALSE(app.isConcurrentDispatchQueue(9));
    app.combineStacks();

    // A combined queue is stored under thread 0, whatever threads it ran on. The entries of its
    // former pairs, 0x30 and 0x31, are gone from the lookup afterwards.
    OVAggregatedThreadAndDispatchQueue* serial = OVStackFor(app, 9, 0);
    ASSERT_NE(serial, nullptr);
    EXPECT_NE(dynamic_cast<OVAggregatedDispatchQueue*>(serial), nullptr);
    EXPECT_EQ(serial->threadId(), kAllOnes);  // ran on two threads
    // Two samples on thread 0x30 plus two on 0x31.
    EXPECT_EQ(serial->count(), 4u);
    EXPECT_EQ(OVStackFor(app, 9, 0x30), nullptr);
    EXPECT_EQ(OVStackFor(app, 9, 0x31), nullptr);

    // The concurrent queue keeps one aggregate per thread.
    EXPECT_NE(OVStackFor(app, 7, 0x40), nullptr);
    EXPECT_NE(OVStackFor(app, 7, 0x41), nullptr);
    // No entry under thread 0 exists for queue 7. Merging it would count sample 1 twice, since
    // both threads were on the queue then.
    EXPECT_EQ(OVStackFor(app, 7, 0), nullptr);
}

TEST(OVProcessInstanceAggregationTest, IdsOfTwoToThe32AndAboveDoNotCollide)
{
    OVAggregationFixture f;
    // Packed as (queue << 32) | thread both pairs would share one key.
    const uint64_t bigThread = 0x100000001ULL;
    for (int i = 0; i < 2; ++i) {
        f.addSample({{taskSpec(42, "app", 1, 1),
                      {threadSpec(1, kStackA, 0, 1), threadSpec(bigThread, kStackB), threadSpec(2, kStackA)}}});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    ASSERT_NE(OVStackFor(app, 1, 1), nullptr);
    ASSERT_NE(OVStackFor(app, 0, bigThread), nullptr);
    EXPECT_NE(OVStackFor(app, 1, 1), OVStackFor(app, 0, bigThread));
    EXPECT_EQ(OVStackFor(app, 0, bigThread)->count(), 2u);
    EXPECT_EQ(OVStackFor(app, 1, 1)->count(), 2u);
}

TEST(OVProcessInstanceAggregationTest, CpuTimeCountsOnlyTimeUsedWhileSampled)
{
    OVAggregationFixture f;
    const uint64_t ms = 1000000;
    for (int i = 0; i < 4; ++i) {
        // Present from the first sample, so the 5 ms already used are the starting point: 8 - 5 =
        // 3 ms.
        OVTestTask app{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA, 5 * ms + uint64_t(i) * ms)}};
        // 0x20 appears at sample 2 with 4 ms already used: all of it counts.
        if (i >= 2)
            app.threads.push_back(threadSpec(0x20, kStackB, 4 * ms + uint64_t(i - 2) * 500000));
        // 0x30 uses half a millisecond in total.
        app.threads.push_back(threadSpec(0x30, kStackB, uint64_t(i) * 500000 / 3));
        // The total goes from 0 to 150 ms. That is far more than the other threads use, so leaving
        // it in the process sum would be plain to see.
        OVStackshotBuilderThread idle = threadSpec(0x40, kStackB, uint64_t(i) * 50 * ms);
        idle.runState = 0x80;  // processor idle
        app.threads.push_back(idle);
        f.addSample({app});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    EXPECT_EQ(OVStackFor(app, 0, kMain)->cpuTimeNs(), 3 * ms);
    // The thread is missing from samples 0 and 1, so it starts from zero: 4 ms at sample 2 plus
    // 0.5 ms by sample 3.
    EXPECT_EQ(OVStackFor(app, 0, 0x20)->cpuTimeNs(), 4 * ms + 500000);
    // Integer division gives 0, 166666, 333333 and 500000 ns, so the difference between first and
    // last is exactly half a millisecond.
    EXPECT_EQ(OVStackFor(app, 0, 0x30)->cpuTimeNs(), 500000u);
    EXPECT_TRUE(OVStackFor(app, 0, 0x40)->isProcessorIdleThread());
    EXPECT_EQ(OVStackFor(app, 0, 0x40)->cpuTimeNs(), 150 * ms);
    // Processor-idle threads and threads under 1 ms are left out...
    EXPECT_EQ(app.cpuTimeNs(), 3 * ms + 4 * ms + 500000);
    // ...unless sub-millisecond times are asked for (the cache is dropped
    // only when records arrive, so ask a fresh aggregation).
    auto precise = OVProcessInstanceAggregator::initWithSampleStore(f.storeRef());
    // Set before the samples are folded and before any time is asked for, so no sum made under the
    // other setting can be cached. The total rises from 7.5 to 8 ms, and the processor-idle thread
    // stays out.
    precise->setDisplaySub1MsCpuTime(true);
    precise->setSamples(f.store().samples());
    EXPECT_EQ(OVInstancesWithPid(*precise, 42).at(0)->cpuTimeNs(), 3 * ms + 4 * ms + 500000 + 500000);
}

TEST(OVProcessInstanceAggregationTest, IdleWorkQueueThreadIsJudgedByItsFirstLeafFrame)
{
    const uint64_t kernelBase = 0xffffff8000000000ULL;
    const uint64_t root = 0xffffff8000100000ULL;
    const uint64_t parked = 0xffffff8000201000ULL;
    const uint64_t busyLeaf = 0xffffff8000300000ULL;
    OVFakeOwnerDesc kernel;
    kernel.name = "vmlinux";
    kernel.path = "/boot/vmlinux";
    kernel.uuid = OVTestUUIDBytes(0xCE);
    kernel.baseAddress = kernelBase;
    // The segment spans 0x1000000 bytes from the base, which covers the three frame addresses at
    // offsets 0x100000, 0x201000 and 0x300000.
    kernel.segments = {{"__TEXT", kernelBase, 0x1000000}};
    // The parked address lies 0x10 bytes into its symbol, as an address inside a function does.
    // Matching it takes a search by symbol range, since it differs from the symbol's start.
    kernel.symbols = {{root, 0x1000, "worker_loop"},
                      {parked - 0x10, 0x100, "wq_unpark_continue"},
                      {busyLeaf, 0x100, "copy_pages"}};

    struct Case {
        uint64_t threadId;
        std::vector<uint64_t> firstLeafs;  // leaf per sample
        bool idle;
    };
    const std::vector<Case> cases = {
        {0x20, {parked, parked}, true},
        {0x21, {parked, busyLeaf}, true},  // only the first sample counts
        {0x22, {busyLeaf, parked}, false},
        {0x23, {busyLeaf, busyLeaf}, false},
    };
    // Learned by symbolicating in the living kernel (no kernel task in the
    // samples; the store reports on a live system), or handed in: both
    // paths answer alike.
    for (bool learn : {true, false}) {
        // Built anew for each pass, so an address learned in the first pass cannot answer for the
        // second.
        OVAggregationFixture f;
        auto kernelSymbolicator = OVFakeSymbolicator::make({kernel});
        f.symbolication().setKernelSymbolicator(kernelSymbolicator);
        // The symbol store reads symbols from the image file it finds for
        // the kernel's UUID.
        f.symbolication().setSymbolicatorsForPath(*kernel.path, {kernelSymbolicator});
        for (size_t i = 0; i < 2; ++i) {
            OVTestTask app{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA)}};
            for (const Case& c : cases) {
                // No user frames, so the leaf is a kernel frame. The main thread has user frames
                // alone and serves as the contrast.
                OVStackshotBuilderThread t = threadSpec(c.threadId, {});
                t.kernelFrames = {root, c.firstLeafs[i]};
                app.threads.push_back(t);
            }
            f.addSample({app});
        }
        // The learning pass needs the store to count as live. In the other pass it does not, and
        // the address is handed to the aggregator below.
        f.store().setExpectsLiveProcesses(learn);
        auto aggregator = f.aggregate();
        OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
        if (!learn)
            aggregator->setIdleWorkQueueFrameAddress(parked);
        // Must come before the loop over the cases. Asking about a thread with a user leaf does
        // not start the search for the kernel frame, so the learning pass still reads 0 on the
        // next line.
        EXPECT_FALSE(OVStackFor(app, 0, kMain)->isIdleWorkQueueThread());  // user leaf
        EXPECT_EQ(aggregator->idleWorkQueueFrameAddress(), learn ? 0 : parked);
        for (const Case& c : cases)
            EXPECT_EQ(OVStackFor(app, 0, c.threadId)->isIdleWorkQueueThread(), c.idle) << c.threadId;
        // Judging the kernel-leaf threads has now filled in the address. It is the frame address
        // found in the samples, not the start of the symbol 0x10 bytes below it.
        EXPECT_EQ(aggregator->idleWorkQueueFrameAddress(), parked);
    }
}

TEST(OVProcessInstanceAggregationTest, WithoutTheKernelSymbolNoThreadIsAnIdleWorkQueueThread)
{
    OVAggregationFixture f;  // no kernel symbolicator
    OVStackshotBuilderThread worker = threadSpec(0x20, {});
    // The leaf is the same address as the parked frame of the test above. Without a symbol name to
    // identify it, the address alone must not make the thread idle.
    worker.kernelFrames = {0xffffff8000100000ULL, 0xffffff8000201000ULL};
    f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA), worker}}});
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    EXPECT_FALSE(OVStackFor(app, 0, 0x20)->isIdleWorkQueueThread());
    // Zero stands for an address that is not known, so a failed search leaves it unchanged.
    EXPECT_EQ(aggregator->idleWorkQueueFrameAddress(), 0u);
}

TEST(OVProcessInstanceAggregationTest, TaskOrderPutsTheTargetFirstAndTheKernelLast)
{
    OVAggregationFixture f;
    f.store().setTargetProcessId(50);
    OVStackshotBuilderThread kernelThread = threadSpec(0x1, {});
    kernelThread.kernelFrames = {0xffffff8000100000ULL};
    // The pids run against the names: alpha is 22, beta9 is 21 and Beta10 is 20. An order by pid
    // or by position in the sample would therefore fail the check below.
    f.addSample({{taskSpec(0, "kernel_task", 100), {kernelThread}},
                 {taskSpec(20, "Beta10", 20, 3), {threadSpec(kMain, kStackA)}},
                 {taskSpec(21, "beta9", 21, 4), {threadSpec(kMain, kStackA)}},
                 {taskSpec(50, "zeta", 50, 5), {threadSpec(kMain, kStackA)}},
                 {taskSpec(22, "alpha", 22, 6), {threadSpec(kMain, kStackA)}}});
    auto aggregator = f.aggregate();
    EXPECT_TRUE(aggregator->hasTargetProcess());
    std::vector<std::string> names;
    for (const auto& task : aggregator->sortedTasks())
        names.push_back(dynamic_cast<OVAggregatedProcessInstance*>(task.get())->name());
    // Names compare without regard to case and with digits read as numbers, so beta9 comes before
    // Beta10. A plain byte comparison would reverse the two. The target zeta leads although its
    // name sorts last.
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "beta9", "Beta10", "kernel_task"}));
    ASSERT_NE(aggregator->kernelSampleTaskAtTimestampIndex(0), nullptr);
    EXPECT_EQ(aggregator->kernelSampleTaskAtTimestampIndex(0)->pid(), 0);

    // The kernel task's threads are never combined.
    OVAggregatedProcessInstance& kernel = *OVInstancesWithPid(*aggregator, 0).at(0);
    kernel.combineStacks();
    EXPECT_NE(OVStackFor(kernel, 0, 0x1), nullptr);
    // Thread 0x1 is the lowest and sole thread of the task, yet for pid 0 that does not make it a
    // main thread.
    EXPECT_FALSE(OVStackFor(kernel, 0, 0x1)->isMainThread());
}

TEST(OVProcessInstanceAggregationTest, TimestampLookupsAndFilters)
{
    OVAggregationFixture f;
    for (int i = 0; i < 5; ++i)
        f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA)}}});
    auto aggregator = f.aggregate();
    ASSERT_EQ(aggregator->count(), 5u);
    ASSERT_NE(aggregator->sampleTaskWithPid(42, 4), nullptr);  // builds the pid index
    double t2 = aggregator->machTimeAtTimestampIndex(2);
    // The samples are 0.01 s apart starting at 100.0, so index 2 falls at 100.02. The ranges used
    // further down depend on this spacing.
    EXPECT_DOUBLE_EQ(t2, 100.02);
    EXPECT_EQ(aggregator->machTimeAtTimestampIndex(5), 0.0);
    EXPECT_EQ(aggregator->wallTimeAtTimestampIndex(9), 0.0);
    // The search is strict: a sample exactly at the given time is skipped, so t2 leads to index 3.
    // When no sample is later, the result is the count, 5, and callers must check it before using
    // it as an index.
    EXPECT_EQ(aggregator->firstTimestampIndexAfterMachTime(t2), 3u);
    EXPECT_EQ(aggregator->firstTimestampIndexAfterMachTime(0.0), 0u);
    EXPECT_EQ(aggregator->firstTimestampIndexAfterMachTime(1e9), 5u);
    EXPECT_EQ(aggregator->firstTimestampIndexAfterWallTime(aggregator->wallTimeAtTimestampIndex(0)), 1u);
    // Display indices start at 1, timestamp indices at 0.
    EXPECT_EQ(aggregator->displayTimeIndexForTimestampIndex(0), 1);

    // Out of range, reversed, or a = 0 (wraps): nothing changes.
    for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {2, 9}, {4, 2}, {6, 6}}) {
        aggregator->filterToDisplayTimeIndexStart(a, b);
        EXPECT_EQ(aggregator->count(), 5u) << a << "-" << b;
    }
    // Both ends are included and count from 1, so 2 to 4 keeps the samples at indices 1 to 3.
    aggregator->filterToDisplayTimeIndexStart(2, 4);
    EXPECT_EQ(aggregator->count(), 3u);
    EXPECT_EQ(aggregator->displayTimeIndexForTimestampIndex(0), 2);  // keeps its printed number
    // The result is a position among the store's samples, not among the filtered ones: display
    // index 2 is sample 1 of the store but timestamp index 0 of the aggregation.
    EXPECT_EQ(aggregator->sampleIndexForDisplayTimeIndex(2), 1u);
    EXPECT_EQ(OVInstancesWithPid(*aggregator, 42).at(0)->count(), 3u);
    // Lookups by pid follow the rebuilt task set (the old instances are gone).
    ASSERT_NE(aggregator->sampleTaskWithPid(42, 0), nullptr);
    EXPECT_EQ(aggregator->sampleTaskWithPid(42, 0), OVInstancesWithPid(*aggregator, 42).at(0)->sampleTaskAtTimestampIndex(0));
    EXPECT_EQ(aggregator->sampleTaskWithPid(42, 3), nullptr);

    aggregator->filterToMachTimeRangeStart(100.0, 100.015);
    // The range holds the samples at 100.00 and 100.01. The first had been removed by the filter
    // before, so a new filter starts from the store's samples and does not narrow the previous
    // result.
    EXPECT_EQ(aggregator->count(), 2u);
    EXPECT_EQ(aggregator->displayTimeIndexForTimestampIndex(0), 1);
}

TEST(OVProcessInstanceAggregationTest, SamplingOnlyMainThreadsGivesTheTransitionIndex)
{
    OVAggregationFixture f;
    // The flag acts while a sample is being added, so it has to be set before the first two and
    // cleared before the last two.
    f.store().setSampleOnlyMainThreads(true);
    for (int i = 0; i < 2; ++i)
        f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA), threadSpec(0x20, kStackB)}}});
    f.store().setSampleOnlyMainThreads(false);
    f.store().setTimeWhenTransitionedToSamplingAllProcesses(100.005);
    for (int i = 0; i < 2; ++i)
        f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA), threadSpec(0x20, kStackB)}}});
    auto aggregator = f.aggregate();
    // The samples fall at 100.00 and 100.01, so index 1 is the first one after the transition time
    // of 100.005.
    EXPECT_EQ(aggregator->timestampIndexWhenTransitionedToSamplingAllProcesses(), 1u);
    OVAggregatedProcessInstance& app = *OVInstancesWithPid(*aggregator, 42).at(0);
    // The instance's first record remembers the last main-thread-only
    // stackshot (index 1); all threads are sampled from index 2 on.
    EXPECT_EQ(app.timestampIndexWhenTransitionedToSamplingAllThreads(), 2u);
    // The thread is listed in all four samples, but the first two were taken with main threads
    // only and left it out.
    EXPECT_EQ(OVStackFor(app, 0, 0x20)->firstTimestampIndex(), 2u);
}

TEST(OVSampleAggregatorTest, MissingOverridesThrowTheirNamedException)
{
    OVAggregationFixture f;
    f.addSample({{taskSpec(42, "app", 1, 1), {threadSpec(kMain, kStackA)}}});
    EXPECT_EQ(OVSampleAggregator::initWithSampleStore(nullptr), nullptr);
    EXPECT_EQ(OVProcessInstanceAggregator::initWithSampleStore(nullptr), nullptr);
    auto base = OVSampleAggregator::initWithSampleStore(f.storeRef());
    ASSERT_NE(base, nullptr);
    auto task = f.store().samples().at(0)->sampleTasks().at(0);

    // Returns the name of the exception a call throws and checks that its reason is empty. If
    // nothing is thrown, the fixed text makes the comparison fail with a readable message. An
    // exception of another type is not caught here and fails the test.
    auto nameOf = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const OVException& e) {
            EXPECT_EQ(e.reason(), "");
            return e.name();
        }
        return "no exception";
    };
    EXPECT_EQ(nameOf([&] { base->newAggregatedTaskForSampleTask(task, 0); }),
              "Missing override of +[OVSampleAggregator newAggregatedTaskForSampleTask:]");
    EXPECT_EQ(nameOf([&] { base->newAggregatedTaskForIdentificationPurposesWithSampleTask(task); }),
              "Missing override of +[OVSampleAggregator newAggregatedTaskForIdentificationPurposesWithSampleTask:]");
    // Folding asks for the probe first.
    EXPECT_EQ(nameOf([&] { base->setSamples(f.store().samples()); }),
              "Missing override of +[OVSampleAggregator newAggregatedTaskForIdentificationPurposesWithSampleTask:]");

    // Takes a raw pointer to the aggregator. Being declared after base, plain is destroyed before
    // it.
    OVAggregatedTask plain(base.get());
    // The names are compared as exact text, including the brackets and colons, so a changed
    // wording in the classes has to be matched here.
    EXPECT_EQ(nameOf([&] { (void)plain.compare(plain); }), "Missing override of +[OVAggregatedTask compare:]");
    EXPECT_EQ(nameOf([&] { plain.printToStream(stdout); }), "Missing override of +[OVAggregatedTask printToStream:]");
    EXPECT_EQ(nameOf([&] { plain.addSampleTask(task, 0); }),
              "Missing override of +[OVAggregatedTask addSampleTask:atTimestampIndex]");
}

}  // namespace
