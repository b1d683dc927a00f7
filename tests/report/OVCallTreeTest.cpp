// Call trees of thread aggregates printed from sample stores: header lines,
// the counted tree and its heaviest path, the timeline tree and its notes.
#include "OVReportFixture.h"

#include "report/OVCallTreePrinter.h"
#include "report/OVReportPrinter.h"

#include <gtest/gtest.h>

using ov_report_test::capture;
using ov_report_test::expectGolden;

namespace {

constexpr uint64_t kStart = 0x7f0000001010ULL;  // __libc_start_main + 16
constexpr uint64_t kMain = 0x401010;            // main + 16
constexpr uint64_t kCompute = 0x401120;         // compute + 32
constexpr uint64_t kSpin = 0x401210;            // spin + 16
constexpr uint64_t kRead = 0x7f0000002010ULL;   // read + 16
// With the kernel base at 0xffffffff81000000, this is 0xffffffff81003010, printed as schedule +
// 16. The next two resolve to entry_SYSCALL_64 + 16 and ksys_read + 16.
constexpr uint64_t kSchedule = kOVKernelBase + 0x3010;
constexpr uint64_t kSyscall = kOVKernelBase + 0x1010;
constexpr uint64_t kKsysRead = kOVKernelBase + 0x2010;
// The leaf of a kernel chain that was caught by the sampling interrupt itself; such chains are cut
// from the printed trees.
constexpr uint64_t kSignal = kOVKernelBase + 0x4010;
// A bit of the run state, not the whole value: the idle kernel thread below combines it with 0x80.
constexpr int32_t kRunning = 4;

// Both lists run from the outermost frame to the innermost, and the kernel frames continue below
// the last user frame in the printed tree. The default run state of 0 stands for a thread that is
// not running.
OVStackshotBuilderThread makeThread(uint64_t id, std::vector<uint64_t> user, std::vector<uint64_t> kernel,
                                    int32_t runState = 0)
{
    OVStackshotBuilderThread thread;
    thread.threadId = id;
    thread.userFrames = std::move(user);
    thread.kernelFrames = std::move(kernel);
    thread.runState = runState;
    return thread;
}

// The instance of pid 100 of the aggregation.
OVAggregatedProcessInstance& demoInstance(OVProcessInstanceAggregator& aggregator)
{
    OVAggregatedProcessInstance* instance = aggregator.processInstanceWithPid(100, 0);
    EXPECT_NE(instance, nullptr);
    return *instance;
}

// The instance's header lines of every aggregate, in report order.
std::string threadHeaders(OVAggregatedProcessInstance& instance)
{
    // Stacks are combined before the sorted aggregates are read. One test calls this helper twice
    // on the same instance, so combining again must leave the same headers.
    instance.combineStacks();
    return capture([&](FILE* out) {
        for (const auto& aggregate : instance.sortedStacks())
            aggregate->printHeaderToStream(out);
    });
}

} // namespace

TEST(OVCallTreeHeader, QueuesGapsPriorityRangesAndCpuTime)
{
    OVReportFixture f;
    OVReportTask kernel = f.kernelTask();
    kernel.threads[0].runState = 0x80 | kRunning;  // the processor-idle thread
    OVReportTask demo = f.demoTask();
    for (int i = 0; i < 6; ++i) {
        // The kernel thread's system time rises from 0 to 10 ms over the six samples, 2 ms at a
        // time.
        kernel.threads[0].systemTime = 2000000ULL * static_cast<uint64_t>(i);
        OVStackshotBuilderThread main = makeThread(0x501, {kStart, kMain, kCompute}, {kSchedule}, kRunning);
        main.userTime = 1000000ULL * static_cast<uint64_t>(i);  // 5 ms over the run
        // Samples 1-3 have priority 31 and samples 4-6 have 47, so the header has a range to show
        // and not a single value.
        main.scheduledPriority = i < 3 ? 31 : 47;
        demo.threads = {main};
        // A queue worker seen in samples 1, 2 and 5: gaps of 2.
        if (i == 0 || i == 1 || i == 4) {
            OVStackshotBuilderThread worker = makeThread(0x502, {kStart, kRead}, {kSyscall, kKsysRead, kSchedule});
            // Only the worker carries a queue serial, so the headers cover threads both with and
            // without a queue.
            worker.dispatchQueueSerial = 77;
            worker.userTime = i == 4 ? 1000000 : 0;  // exactly 1 ms: not shown
            demo.threads.push_back(worker);
        }
        f.addSample({kernel, demo});
    }
    auto aggregator = f.aggregate();
    expectGolden("thread_headers", threadHeaders(demoInstance(*aggregator)) +
                                       threadHeaders(*aggregator->processInstanceWithPid(0, 0)));
}

TEST(OVCallTreeHeader, SubMillisecondCpuTimeWithNineDecimals)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    for (int i = 0; i < 2; ++i) {
        OVStackshotBuilderThread main = makeThread(0x501, {kStart, kMain}, {kSchedule});
        // The CPU time of the run is the growth between its samples: 0 in the first and 250000 ns
        // in the second, which is 0.000250000 s and below the 1 ms limit.
        main.userTime = 250000ULL * static_cast<uint64_t>(i);
        demo.threads = {main};
        f.addSample({f.kernelTask(), demo});
    }
    auto aggregator = f.aggregate();
    EXPECT_EQ(threadHeaders(demoInstance(*aggregator)),
              "\n  Thread 0x501        2 samples (1-2)     priority 31\n");
    // The setting is changed on the aggregator that has already printed once, so it acts at
    // printing time and needs no second aggregation.
    aggregator->setDisplaySub1MsCpuTime(true);
    EXPECT_EQ(threadHeaders(demoInstance(*aggregator)),
              "\n  Thread 0x501        2 samples (1-2)     priority 31         cpu time 0.000250000s\n");
}

TEST(OVCountedTree, SiblingsHeaviestFirstAndTheHeaviestPath)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    // main: compute (3 samples, 2 running + 1 waiting), then spin and read
    // (2 each, one child each: the smaller address first).
    const std::vector<std::pair<std::vector<uint64_t>, int32_t>> stacks = {
        {{kStart, kMain, kCompute}, kRunning}, {{kStart, kMain, kRead}, 0},     {{kStart, kMain, kCompute}, kRunning},
        {{kStart, kMain, kSpin}, kRunning},    {{kStart, kMain, kCompute}, 0},  {{kStart, kMain, kRead}, 0},
        {{kStart, kMain, kSpin}, kRunning},
    };
    // Grows by 1000 with each sample, from 1000 to 7000, so that no sample is mistaken for a
    // repeat of the one before and its new stack ignored.
    uint64_t cpu = 0;
    for (const auto& [frames, state] : stacks) {
        // A read enters the kernel through a system call and gets two kernel frames; the other
        // stacks go straight to schedule.
        std::vector<uint64_t> kernel = frames.back() == kRead ? std::vector<uint64_t>{kSyscall, kSchedule}
                                                              : std::vector<uint64_t>{kSchedule};
        demo.threads = {makeThread(0x501, frames, kernel, state)};
        // A thread whose CPU time did not change is taken as unchanged.
        demo.threads[0].userTime = cpu += 1000;
        f.addSample({f.kernelTask(), demo});
    }
    auto aggregator = f.aggregate();
    // Selects the counted tree, which merges equal frames wherever they occur in the run. Without
    // it, the same printing call gives the timeline tree, where each frame is followed by its
    // range of samples.
    aggregator->setPrintHeavyStacks(true);
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The process has one thread, so the front aggregate is that of thread 0x501.
    const auto& aggregate = *instance.sortedStacks().front();
    expectGolden("counted_tree", capture([&](FILE* out) { aggregate.printStackToStream(out); }));
    expectGolden("counted_tree_heaviest_path",
                 capture([&](FILE* out) { aggregate.printHeavyStacksToStream(out, true); }));
}

TEST(OVCountedTree, AKernelChainEndingInTheSamplingInterruptMarksItsUserFrameRunning)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    for (int i = 0; i < 3; ++i) {
        // No run state is passed, so the thread is recorded as not running. The (running) mark
        // expected on spin can therefore come only from the kernel chain that ends in kSignal.
        demo.threads = {makeThread(0x501, {kStart, kMain, kSpin}, {kSyscall, kSignal})};
        f.addSample({f.kernelTask(), demo});
    }
    auto aggregator = f.aggregate();
    aggregator->setPrintHeavyStacks(true);
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The whole kernel chain is gone, the system call entry included, and not just its last frame.
    EXPECT_EQ(capture([&](FILE* out) { instance.sortedStacks().front()->printStackToStream(out); }),
              "  3  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010]\n"
              "    3  main + 16 (demo + 4112) [0x401010]\n"
              "      3  spin + 16 (demo + 4624) [0x401210] (running)\n");
    // The aggregator reports the leaf of the cut chain as the frame by which it knows the sampling
    // interrupt.
    EXPECT_EQ(aggregator->stackshotFrameAddress(), kSignal);
}

TEST(OVTimelineTree, AThreadIdleInOneStackPrintsEachFrameOnce)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {makeThread(0x501, {kStart, kRead}, {kSyscall, kKsysRead, kSchedule})};
    // The samples are identical, CPU time included, so the whole run has to fold into one line per
    // frame with the range 1-500.
    for (int i = 0; i < 500; ++i)
        f.addSample({f.kernelTask(), demo});
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The star of a kernel frame takes the column left of its count, so the counts still move two
    // columns per level: entry_SYSCALL_64 has five spaces, the star, and then its count in the
    // column where a user frame at that depth would have it. Image offsets are decimal, so 0x2010
    // in libc.so.6 reads 8208.
    EXPECT_EQ(capture([&](FILE* out) { instance.sortedStacks().front()->printStackToStream(out); }),
              "  <IO policy important>\n"
              "  500  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010] 1-500\n"
              "    500  read + 16 (libc.so.6 + 8208) [0x7f0000002010] 1-500\n"
              "     *500  entry_SYSCALL_64 + 16 (vmlinux + 4112) [0xffffffff81001010] 1-500\n"
              "       *500  ksys_read + 16 (vmlinux + 8208) [0xffffffff81002010] 1-500\n"
              "         *500  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 1-500\n");
}

TEST(OVTimelineTree, StateChangesGapsAndMissingSamplesAsNotes)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    struct Step {
        // The two clocks are set separately. From steps[2] to steps[3] both advance 2.5 s; from
        // steps[3] to steps[4] the first advances 1.00 s and the wall clock 3.20 s, which makes
        // the jump of 2.2 s.
        double mach, wall;
        int8_t qos;
        uint8_t ioTier;
        int32_t priority;
        int32_t runState;
    };
    // Sample 1 the thread is absent; 3 comes 2.5 s after 2 (a gap), 4 has a
    // wall-clock jump of 2.2 s; 5 changes QoS, IO tier and priority in the
    // middle of the leaf's run, which splits the leaf but not its parents.
    const std::vector<Step> steps = {
        {100.00, 1000.00, 0, 0, 31, 0}, {100.01, 1000.01, 0, 0, 31, 0}, {100.02, 1000.02, 0, 0, 31, 0},
        {102.52, 1002.52, 0, 0, 31, 0}, {103.52, 1005.72, 0, 0, 31, 0}, {103.53, 1005.73, 4, 2, 37, 0},
        {103.54, 1005.74, 4, 2, 37, kRunning},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        demo.threads.clear();
        // The first sample is taken without thread 0x501, so its run begins at sample 2.
        if (i != 0) {
            OVStackshotBuilderThread t = makeThread(0x501, {kStart, kMain, kCompute}, {kSchedule}, steps[i].runState);
            t.qos = steps[i].qos;
            t.ioTier = steps[i].ioTier;
            t.scheduledPriority = steps[i].priority;
            // The CPU time differs in each sample, so the thread is not taken as unchanged and its
            // new QoS, IO tier and priority are looked at.
            t.userTime = 1000 * i;
            demo.threads.push_back(t);
        }
        // This second thread is in all seven samples. It keeps the process present in sample 1, so
        // that only thread 0x501 is missing there and not the whole process.
        demo.threads.push_back(makeThread(0x600, {kStart, kRead}, {kSchedule}));
        f.addSample({f.kernelTask(), demo}, steps[i].mach, OVReportFixture::kWallStart + steps[i].wall);
    }
    // Has to be set before aggregating. Neighbouring samples are mostly 0.01 s apart, as this
    // interval says, while the long step of 2.5 s is 250 intervals.
    f.store().setAttemptedSamplingInterval(0.01);
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The process has two threads here, so the aggregate is found by its thread id and not by its
    // place in the sorted list. The pointer is borrowed from the instance.
    const OVAggregatedThreadAndDispatchQueue* thread = nullptr;
    for (const auto& aggregate : instance.sortedStacks())
        if (aggregate->threadId() == 0x501)
            thread = aggregate.get();
    // Stops the test before the lambda below would dereference a null pointer.
    ASSERT_NE(thread, nullptr);
    expectGolden("timeline_notes", capture([&](FILE* out) { thread->printToStream(out); }));
}

TEST(OVTimelineTree, BlockingMountsAndTraceMessages)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {makeThread(0x501, {kStart, kRead}, {kSchedule})};
    for (int i = 0; i < 4; ++i)
        f.addSample({f.kernelTask(), demo});
    // The annotations do not come from the samples. They are matched to the sampled thread by its
    // id, 0x501, and to the samples by time.
    OVTableReportAnnotations notes;
    notes.blockingMounts.push_back({0x501, 100.02, 100.02, "/net/share"});
    // Built from the seed of the demo image, so the second message refers to the same binary that
    // the samples contain. That image is loaded at 0x400000, which puts offset 0x1110 at 0x401110,
    // 16 bytes into compute.
    const OVUUID* demoUuid = uuidForBytes(OVTestUUIDBytes(OVDemoImage().uuidSeed).data());
    notes.messages[0x501] = {
        {100.011, std::string("opened the file"), 0, 0, nullptr},
        {100.012, std::nullopt, 0x44, 0x1110, demoUuid},  // no text, but a known code location
        {100.013, std::nullopt, 0, 0, nullptr},           // nothing to show: left out
    };
    // The key is the activity id of the second message; the other two carry 0, which has no name
    // here.
    notes.activityNames[0x44] = "load";
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    // Stacks are not combined beforehand here, unlike in the tests that print an aggregate
    // directly: this function is given the instance as it comes from the aggregator.
    expectGolden("timeline_mounts_and_messages",
                 capture([&](FILE* out) { OVPrintProcessStacksToStream(out, instance, &notes); }));
}

TEST(OVTimelineTree, TaskStateChangesAsNotes)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    OVReportTask donor = f.demoTask();
    // The donor begins as a copy of the demo task, so it needs its own pid and unique id to count
    // as another process.
    donor.task.pid = 200;
    donor.task.uniqueId = 20;
    donor.task.name = "donor";
    donor.threads = {makeThread(0x900, {kStart, kRead}, {kSchedule})};
    constexpr uint32_t kForeground = 1u << 10, kBoosted = 1u << 11, kMarlowBG = 1u << 6, kSuppressed = 1u << 12;
    struct Step {
        uint32_t flags;
        uint32_t latency;
        bool donating;
    };
    // Sample 2 adds the boost, a latency value and a donation. Sample 3 drops foreground and turns
    // on kMarlowBG and kSuppressed, with the latency unchanged. Sample 4 ends the boost and the
    // donation and changes the latency once more.
    const std::vector<Step> steps = {
        {kForeground, 0, false},
        {kForeground | kBoosted, 0xFF0005, true},
        {kBoosted | kMarlowBG | kSuppressed, 0xFF0005, true},
        {kMarlowBG | kSuppressed, 0xFF0004, false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        // The low bits 0x3 are set in all four samples, so only the flags of the step differ
        // between them.
        demo.task.taskFlags = 0x3 | steps[i].flags;
        demo.task.latencyQos = steps[i].latency;
        demo.threads = {makeThread(0x501, {kStart, kMain, kCompute}, {kSchedule})};
        // A donation is recorded in the donor's task, which lists pid 100, while the notes under
        // test belong to the receiving process. The receiver's own record says nothing about it.
        donor.task.donationPids = steps[i].donating ? std::vector<int32_t>{100} : std::vector<int32_t>{};
        f.addSample({f.kernelTask(), demo, donor});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    expectGolden("timeline_task_notes",
                 capture([&](FILE* out) { instance.sortedStacks().front()->printStackToStream(out); }));
}

// Where the look-ahead's comparison stops, the frame at that position does
// not get the sample: compute stops matching in sample 3 (the record's
// stack is shorter there) and is printed again in sample 4.
TEST(OVTimelineTree, LookAheadStopsAtTheFirstPositionThatDoesNotMatch)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    const std::vector<std::vector<uint64_t>> stacks = {
        {kStart, kMain, kCompute}, {kStart, kMain, kCompute}, {kStart, kMain}, {kStart, kMain, kCompute}};
    uint64_t cpu = 0;
    for (const auto& frames : stacks) {
        demo.threads = {makeThread(0x501, frames, {kSchedule})};
        demo.threads[0].userTime = cpu += 1000;
        f.addSample({f.kernelTask(), demo});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The parents keep one line for samples 1-4, and the lines below main add up to the same
    // count: 2 + 1 + 1. In sample 3 schedule hangs directly under main, so it is printed one level
    // higher than under compute.
    EXPECT_EQ(capture([&](FILE* out) { instance.sortedStacks().front()->printStackToStream(out); }),
              "  <IO policy important>\n"
              "  4  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010] 1-4\n"
              "    4  main + 16 (demo + 4112) [0x401010] 1-4\n"
              "      2  compute + 32 (compute.c:42,7 in demo + 4384) [0x401120] 1-2\n"
              "       *2  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 1-2\n"
              "     *1  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 3\n"
              "      1  compute + 32 (compute.c:42,7 in demo + 4384) [0x401120] 4\n"
              "       *1  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 4\n");
}

TEST(OVTimelineTree, KernelFramesOfTheSamplingInterruptAreCut)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {makeThread(0x501, {kStart, kSpin}, {kSyscall, kSignal}, kRunning)};
    f.addSample({f.kernelTask(), demo});
    f.addSample({f.kernelTask(), demo});
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    // The timeline cuts the kernel frames just as the counted tree does, and spin becomes the leaf
    // that carries the mark.
    EXPECT_EQ(capture([&](FILE* out) { instance.sortedStacks().front()->printStackToStream(out); }),
              "  <IO policy important>\n"
              "  2  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010] 1-2\n"
              "    2  spin + 16 (demo + 4624) [0x401210] (running) 1-2\n");
}

// A thread that is missing from two samples in the middle: its frames end
// with the first run and are printed again after the note.
TEST(OVTimelineTree, ARunAfterMissingSamplesStartsItsFramesAgain)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    // Indexes 2 and 3 are samples 3 and 4. Thread 0x700 stays in them, so the process is still
    // seen while 0x501 is missing.
    for (int i = 0; i < 6; ++i) {
        demo.threads = {makeThread(0x700, {kStart, kRead}, {kSchedule})};
        if (i != 2 && i != 3)
            demo.threads.push_back(makeThread(0x501, {kStart, kMain, kCompute}, {kSchedule}));
        f.addSample({f.kernelTask(), demo});
    }
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = demoInstance(*aggregator);
    instance.combineStacks();
    const OVAggregatedThreadAndDispatchQueue* thread = nullptr;
    for (const auto& aggregate : instance.sortedStacks())
        if (aggregate->threadId() == 0x501)
            thread = aggregate.get();
    ASSERT_NE(thread, nullptr);
    // The counts start again after the note: each frame has 2 for samples 1-2 and 2 for samples
    // 5-6, never a joint 4.
    EXPECT_EQ(capture([&](FILE* out) { thread->printStackToStream(out); }),
              "  <IO policy important>\n"
              "  2  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010] 1-2\n"
              "    2  main + 16 (demo + 4112) [0x401010] 1-2\n"
              "      2  compute + 32 (compute.c:42,7 in demo + 4384) [0x401120] 1-2\n"
              "       *2  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 1-2\n"
              "  <Thread not seen for 2 samples>\n"
              "  2  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010] 5-6\n"
              "    2  main + 16 (demo + 4112) [0x401010] 5-6\n"
              "      2  compute + 32 (compute.c:42,7 in demo + 4384) [0x401120] 5-6\n"
              "       *2  schedule + 16 (vmlinux + 12304) [0xffffffff81003010] 5-6\n");
}
