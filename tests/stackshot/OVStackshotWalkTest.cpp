// Walking tasks and threads: record boundaries, the microstackshot header,
// and damaged or cut-off buffers.
#include "OVStackshotTestHelpers.h"

namespace {

std::vector<int32_t> pidsOf(const std::vector<OVWalkedTask>& tasks) {
    std::vector<int32_t> pids;
    for (const auto& t : tasks) pids.push_back(t.pid);
    return pids;
}

std::vector<uint64_t> threadIdsOf(const OVWalkedTask& task) {
    std::vector<uint64_t> ids;
    for (const auto& t : task.threads) ids.push_back(t.threadId);
    return ids;
}

// Three tasks with different header and thread sizes.
std::vector<uint8_t> threeTasks() {
    OVStackshotBuilder b;
    b.task({.pid = 0, .name = "kernel", .images = {{0xffffffff81000000, OVTestUUIDBytes(1)}}})
        .thread({.threadId = 100, .kernelFrames = {0xffffffff81001000}});
    // Two images and two donation pids make this record longer than its neighbours, and its
    // threads carry user frames, both kinds of frames, or none. A reader that assumed one fixed
    // size would miss the next task.
    b.task({.pid = 7, .images = {{0x400000, OVTestUUIDBytes(2)}, {0x7f0000000000, OVTestUUIDBytes(3)}},
            .donationPids = {9, 11}})
        .thread({.threadId = 701, .dispatchQueueSerial = 5, .userFrames = {0x401000, 0x402000}})
        .thread({.threadId = 702, .threadFlags = 0x08, .kernelFrames = {0xc0001000}, .userFrames = {0x8049000}})
        .thread({.threadId = 703});
    b.task({.pid = 9, .taskFlags = 0}).thread({.threadId = 901, .threadFlags = 0, .userFrames = {0x8048000}});
    return b.build();
}

TEST(OVStackshotWalk, VisitsEveryTaskAndThreadInOrder) {
    auto tasks = walkAll(*wrapBytes(threeTasks()));
    ASSERT_EQ(pidsOf(tasks), (std::vector<int32_t>{0, 7, 9}));
    EXPECT_EQ(threadIdsOf(tasks[0]), (std::vector<uint64_t>{100}));
    EXPECT_EQ(threadIdsOf(tasks[1]), (std::vector<uint64_t>{701, 702, 703}));
    EXPECT_EQ(threadIdsOf(tasks[2]), (std::vector<uint64_t>{901}));
}

TEST(OVStackshotWalk, TasksWalkedWithoutTheirThreadsLandOnTheRightRecords) {
    auto bytes = threeTasks();
    auto stackshot = wrapBytes(bytes);
    std::vector<int32_t> pids;
    uint64_t total = 0;
    // Stays null until the first callback, so the address comparison starts with the second task.
    // Since the same object is handed out again for each task, a reference kept after its callback
    // would show another task's data.
    const OVStackshotTask* cursor = nullptr;
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        if (cursor) {
            EXPECT_EQ(cursor, &task) << "one cursor serves the whole walk";
        }
        cursor = &task;
        pids.push_back(task.pid());
        total += task.bytesUsedInBuffer();
    });
    EXPECT_EQ(pids, (std::vector<int32_t>{0, 7, 9}));
    // The sum matches the buffer size only if a task's byte count includes its threads and no byte
    // is skipped or counted twice between tasks.
    EXPECT_EQ(total, bytes.size());

    // Measuring before and after a walk of the threads agrees.
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        // Measured first, while the threads have not been walked. The second call comes after a
        // walk, so a size that depended on how far the walk had got would differ here.
        uint64_t measured = task.bytesUsedByThreads();
        task.iterateThreads([](const OVStackshotThread&) {});
        EXPECT_EQ(task.bytesUsedByThreads(), measured);
    });
}

TEST(OVStackshotWalk, MicrostackshotTasksStartAfterTheHeader) {
    OVStackshotBuilder b;
    b.microstackshot({.cpuNumber = 3, .seconds = 978307201, .microseconds = 500000, .microSnapshotFlags = 0x01,
                      .systemStatsFlags = 0x0007});
    b.task({.pid = 12, .taskFlags = 0x0041}).thread({.threadId = 5, .userFrames = {0x100001000}});
    b.task({.pid = 13}).thread({.threadId = 6, .threadFlags = 0x13});
    // The 0.0 matters: with a nonzero wall time the header's own time would not be used, and the
    // 1.5 expected below could not come out.
    auto stackshot = wrapBytes(b.build(), 0.0);
    ASSERT_TRUE(stackshot->isMicrostackshot());
    const auto& header = *stackshot->microstackshotData();
    EXPECT_EQ(header.cpuNumber(), 3u);
    // 978307201 seconds times 1000000, plus 500000 microseconds. The wall timestamp counts from
    // 2001-01-01, Unix time 978307200, so the same moment becomes 1 + 0.5 = 1.5 seconds.
    EXPECT_EQ(header.timestampInUsUnix(), 978307201500000ull);
    EXPECT_TRUE(header.isInterruptRecord());
    EXPECT_TRUE(header.didInterruptKernelMode());
    EXPECT_EQ(header.bytesUsedInBuffer(), 27u);
    EXPECT_DOUBLE_EQ(stackshot->wallTimestamp(), 1.5);

    std::vector<uint32_t> taskFlags, threadFlags;
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        EXPECT_TRUE(task.isFromMicrostackshot());
        taskFlags.push_back(task.powerstatsFlags());
        task.iterateThreads([&](const OVStackshotThread& thread) {
            EXPECT_TRUE(thread.isFromMicrostackshot());
            threadFlags.push_back(thread.powerstatsFlags());
        });
    });
    // Header: idle 0x04, battery 0x08, valid 0x10, kernel mode 0x80; task 12
    // is background (0x01); thread 6 has its own background bit.
    EXPECT_EQ(taskFlags, (std::vector<uint32_t>{0x9D, 0x9C}));
    // Header bits add up to 0x04 + 0x08 + 0x10 + 0x80 = 0x9C. Thread 5 gets 0x9D because its task
    // is in the background; thread 6 gets there through its own bit, although its task 13 stays at
    // 0x9C.
    EXPECT_EQ(threadFlags, (std::vector<uint32_t>{0x9D, 0x9D}));
}

TEST(OVStackshotWalk, MicrostackshotWallTime) {
    struct Case {
        uint64_t seconds, micros;
        double given, expected;
    };
    // The header time is used only when the given time is 0.0. The first three cases subtract the
    // 2001 epoch, so 978307200 gives 0 and 250000 microseconds more give 0.25; the last keeps the
    // given 42.0 even though the header has a time.
    for (const Case& c : {Case{978307200, 0, 0.0, 0.0}, Case{978307200, 250000, 0.0, 0.25},
                          Case{1700000000, 0, 0.0, 1700000000.0 - 978307200.0}, Case{978307200, 0, 42.0, 42.0}}) {
        OVStackshotBuilder b;
        b.microstackshot({.seconds = c.seconds, .microseconds = c.micros});
        auto stackshot = wrapBytes(b.build(), c.given);
        EXPECT_DOUBLE_EQ(stackshot->wallTimestamp(), c.expected) << c.seconds << " " << c.given;
    }
}

TEST(OVStackshotWalk, HeaderNeedsMoreThan26Bytes) {
    OVStackshotBuilder b;
    b.microstackshot({.seconds = 978307200});
    auto bytes = b.build();
    ASSERT_EQ(bytes.size(), 27u);
    EXPECT_TRUE(wrapBytes(bytes, 0.0)->isMicrostackshot());
    // One byte less leaves 26, which is no longer accepted as a header. The buffer then counts as
    // an ordinary stackshot: no time is derived from it, and the walk finds no task.
    bytes.pop_back();
    auto stackshot = wrapBytes(bytes, 0.0);
    EXPECT_FALSE(stackshot->isMicrostackshot());
    EXPECT_EQ(stackshot->wallTimestamp(), 0.0);
    EXPECT_TRUE(walkAll(*stackshot).empty());
}

TEST(OVStackshotWalk, PowerstatsOfAnOrdinaryStackshot) {
    OVStackshotBuilder b;
    b.task({.pid = 1, .taskFlags = 0x1401}).thread({.threadId = 1}).thread({.threadId = 2, .threadFlags = 0x10});
    auto stackshot = wrapBytes(b.build());
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        EXPECT_FALSE(task.isFromMicrostackshot());
        EXPECT_EQ(task.powerstatsFlags(), 0x22u);  // foreground, suppressed
        task.iterateThreads([&](const OVStackshotThread& thread) {
            // A thread starts from its task's 0x22. Thread 2 has its own background flag, which
            // adds 0x01 and gives 0x23.
            EXPECT_EQ(thread.powerstatsFlags(), thread.threadId() == 2 ? 0x23u : 0x22u);
        });
    });
}

TEST(OVStackshotWalk, ThreadIdZeroEndsTheThreadListAndTheWalk) {
    OVStackshotBuilder b;
    // Thread 0 stops more than the thread list: thread 3 is not reported, and task 2 is not
    // reached either, although its record is intact.
    b.task({.pid = 1}).thread({.threadId = 1}).thread({.threadId = 0}).thread({.threadId = 3});
    b.task({.pid = 2}).thread({.threadId = 4});
    auto tasks = walkAll(*wrapBytes(b.build()));
    ASSERT_EQ(pidsOf(tasks), (std::vector<int32_t>{1}));
    EXPECT_EQ(threadIdsOf(tasks[0]), (std::vector<uint64_t>{1}));
}

TEST(OVStackshotWalk, DamagedRecordsEndTheWalkSilently) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> pids;
        size_t threadsOfLast;
    };
    // Each case starts with the same intact task 1 and thread 11, and f appends the damage. The
    // expected result is therefore the same throughout: task 1 with one thread, and nothing of
    // what follows.
    auto build = [](auto&& f) {
        OVStackshotBuilder b;
        b.task({.pid = 1}).thread({.threadId = 11});
        f(b);
        return b.build();
    };
    // In the wrapping case an image takes 24 bytes, 8 of address and 16 of UUID. 0x0AAAAAAB is
    // 178956971, and 178956971 * 24 = 4294967304, which is 8 in 32 bits. A size computed in 32
    // bits would look as if it fitted.
    std::vector<Case> cases = {
        {"image count past the end",
         build([](OVStackshotBuilder& b) { b.task({.pid = 2, .imageCountOverride = 1000}); }), {1}, 1},
        {"donation count past the end",
         build([](OVStackshotBuilder& b) { b.task({.pid = 2, .donationCountOverride = 0xFFFFFFFF}); }), {1}, 1},
        {"image count that wraps 32 bits",
         build([](OVStackshotBuilder& b) { b.task({.pid = 2, .imageCountOverride = 0x0AAAAAAB}); }), {1}, 1},
        {"user frames past the end",
         build([](OVStackshotBuilder& b) { b.thread({.threadId = 12, .userFrames = {0x401000}, .userFrameCountOverride = 2}); }),
         {1}, 1},
        {"foreign magic", build([](OVStackshotBuilder& b) { b.raw({0xEF, 0xBE, 0xAD, 0xDE}).task({.pid = 2}); }), {1}, 1},
        {"task fixed part cut short", [] {
             // Task 2 has no images, donations or threads, so dropping the buffer's last byte cuts
             // into the record itself.
             OVStackshotBuilder b;
             b.task({.pid = 1}).thread({.threadId = 11}).task({.pid = 2});
             auto bytes = b.build();
             bytes.resize(bytes.size() - 1);
             return bytes;
         }(), {1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tasks = walkAll(*wrapBytes(c.bytes));
        // Must be fatal, since tasks.back() below needs at least one task.
        ASSERT_EQ(pidsOf(tasks), c.pids);
        EXPECT_EQ(tasks.back().threads.size(), c.threadsOfLast);
    }
}

TEST(OVStackshotWalk, ShortThreadTailsAreNeverReadPastTheEnd) {
    // A thread magic followed by fewer bytes than the fixed part: the thread
    // id and later fields lie beyond the buffer and must not be read.
    OVStackshotBuilder whole;
    whole.task({.pid = 1}).thread({.threadId = 11, .userFrames = {0x401000}});
    auto full = whole.build();
    // The cuts run up to one byte short of the whole buffer. At each of them the task is still
    // reported and its thread is left out entirely, even when only the last byte is gone; a thread
    // is not reported with fewer frames.
    for (size_t cut = 293; cut < full.size(); ++cut) {
        std::vector<uint8_t> bytes(full.begin(), full.begin() + cut);
        auto tasks = walkAll(*wrapBytes(std::move(bytes)));
        ASSERT_EQ(tasks.size(), 1u) << cut;
        EXPECT_TRUE(tasks[0].threads.empty()) << cut;
    }
}

TEST(OVStackshotWalk, EveryPrefixOfAValidBufferWalksCleanly) {
    auto full = OVDemoStackshotBytes();
    size_t previousThreads = 0;
    // Both ends are included: the empty buffer and the complete one. A longer prefix may not show
    // fewer threads than a shorter one, and the complete buffer must end at 4.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        std::vector<uint8_t> bytes(full.begin(), full.begin() + cut);
        size_t threads = 0;
        for (const auto& t : walkAll(*wrapBytes(std::move(bytes)))) threads += t.threads.size();
        EXPECT_GE(threads, previousThreads) << cut;
        previousThreads = threads;
    }
    EXPECT_EQ(previousThreads, 4u);
}

TEST(OVStackshotWalk, NullDataFailsEmptyDataHasNoTasks) {
    // The typed null pointer selects the shared_ptr overload. Null data yields no stackshot at
    // all, whereas the empty vector below yields a valid one without tasks.
    EXPECT_EQ(OVStackshot::initWithTraceData(std::shared_ptr<const std::vector<uint8_t>>(), 0, 0), nullptr);
    auto empty = wrapBytes({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(walkAll(*empty).empty());
}

}  // namespace
