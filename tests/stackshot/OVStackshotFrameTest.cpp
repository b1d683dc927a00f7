// Frame order, continuation frames, the outermost-frame check and the entry
// layouts selected by the thread flags.
#include "OVStackshotTestHelpers.h"

namespace {

// The user addresses lie above 4 GiB, so as outermost entries of a 64-bit thread they pass the
// threshold check and are not skipped.
constexpr uint64_t kUserA = 0x55d4c3a01a25;  // outermost
constexpr uint64_t kUserB = 0x7f3a1c229d8f;
constexpr uint64_t kUserC = 0x7f3a1c31ad7f;  // innermost
constexpr uint64_t kKernA = 0xffffffff81c2e1d9;
constexpr uint64_t kKernB = 0xffffffff8136a07c;

// Wraps the thread in a single task, which is what framesOfOnlyThread needs: a buffer with exactly
// one thread to read.
std::vector<uint8_t> oneThread(const OVStackshotBuilderThread& thread) {
    OVStackshotBuilder b;
    b.task({.pid = 10}).thread(thread);
    return b.build();
}

// Reading order differs from storage order. In the record the kernel entries come before the user
// entries, as the offsets in EntryLayoutFollowsTheThreadFlags show, yet iteration yields the user
// frames first and the kernel frames after them.
TEST(OVStackshotFrames, OutermostUserFirstInnermostKernelLast) {
    auto frames = framesOfOnlyThread(oneThread({.kernelFrames = {kKernA, kKernB}, .userFrames = {kUserA, kUserB, kUserC}}));
    EXPECT_EQ(frames, (std::vector<ov_stack_frame>{userFrame(kUserA), userFrame(kUserB), userFrame(kUserC),
                                                   kernelFrame(kKernA), kernelFrame(kKernB)}));
}

TEST(OVStackshotFrames, NoKernelFramesYieldTheContinuationEvenWhenZero) {
    // The continuation stands in for the missing kernel frames and so comes last, after the
    // innermost user frame.
    EXPECT_EQ(framesOfOnlyThread(oneThread({.continuation = 0xffffffff811a4c30, .userFrames = {kUserA, kUserB}})),
              (std::vector<ov_stack_frame>{userFrame(kUserA), userFrame(kUserB), kernelFrame(0xffffffff811a4c30)}));
    // A continuation of 0 is still reported, so a thread without kernel frames always ends in one
    // kernel frame and callers must expect address 0 there.
    EXPECT_EQ(framesOfOnlyThread(oneThread({.continuation = 0, .userFrames = {kUserA}})),
              (std::vector<ov_stack_frame>{userFrame(kUserA), kernelFrame(0)}));
    // No frames at all: just the continuation, reported with the kernel width.
    EXPECT_EQ(framesOfOnlyThread(oneThread({.continuation = 0x1234, .threadFlags = 0x01})),
              (std::vector<ov_stack_frame>{kernelFrame(0x1234, false)}));
}

// The limit depends on the user width: 0x100000000 for 64-bit threads and 0x1000 for 32-bit ones.
// An entry equal to the limit is kept, and one below it is dropped without affecting the frames
// that follow.
TEST(OVStackshotFrames, OutermostUserEntryBelowTheCodeThresholdIsSkipped) {
    struct Case {
        uint8_t flags;
        uint64_t outermost;
        bool kept;
    };
    // The values sit on both sides of each limit: 0xFFFFFFFF is dropped and 0x100000000 kept with
    // flags 0x03, while 0xFFF is dropped and 0x1000 kept with flags 0x02.
    for (const Case& c : {Case{0x03, 0x00000000FFFFFFFFull, false}, Case{0x03, 0x0000000100000000ull, true},
                          Case{0x03, 0, false}, Case{0x02, 0xFFF, false}, Case{0x02, 0x1000, true}}) {
        SCOPED_TRACE(c.outermost);
        bool user64 = c.flags & 1;
        // The inner address has to fit the entry width, since a 32-bit thread stores only four
        // bytes of it.
        uint64_t inner = user64 ? kUserB : 0x8048123;
        auto frames = framesOfOnlyThread(oneThread({.threadFlags = c.flags, .kernelFrames = {kKernA}, .userFrames = {c.outermost, inner}}));
        std::vector<ov_stack_frame> expected;
        if (c.kept) expected.push_back(userFrame(c.outermost, user64));
        expected.push_back(userFrame(inner, user64));
        // Both flag values used here have bit 1 set, so the kernel frame stays 64-bit in every
        // case.
        expected.push_back(kernelFrame(kKernA));
        EXPECT_EQ(frames, expected);
    }
}

TEST(OVStackshotFrames, OnlyTheOutermostEntryIsChecked) {
    // A small inner value is kept: it is not the outermost entry.
    EXPECT_EQ(framesOfOnlyThread(oneThread({.kernelFrames = {kKernA}, .userFrames = {kUserA, 0x10}})),
              (std::vector<ov_stack_frame>{userFrame(kUserA), userFrame(0x10), kernelFrame(kKernA)}));
}

// Skipping the sole user entry must not end the walk. It moves on to the kernel frames or, when
// there are none, to the continuation, just as if the thread had no user frames.
TEST(OVStackshotFrames, AnInvalidOnlyUserFrameContinuesWithTheKernelFrames) {
    EXPECT_EQ(framesOfOnlyThread(oneThread({.kernelFrames = {kKernA, kKernB}, .userFrames = {0x10}})),
              (std::vector<ov_stack_frame>{kernelFrame(kKernA), kernelFrame(kKernB)}));
    EXPECT_EQ(framesOfOnlyThread(oneThread({.continuation = 0x77, .userFrames = {0x10}})),
              (std::vector<ov_stack_frame>{kernelFrame(0x77)}));
}

TEST(OVStackshotFrames, EntryLayoutFollowsTheThreadFlags) {
    // Kernel and user widths are independent; bit 3 drops the frame-pointer
    // word. A second thread after each record proves the record size.
    struct Case {
        uint8_t flags;
        uint64_t kernelEntry, userEntry;
    };
    // An entry is one address word, plus a frame-pointer word of the same width unless bit 3 is
    // set. Flags 0x01 therefore give 2 * 4 = 8 bytes per kernel entry and 2 * 8 = 16 per user
    // entry; 0x0A gives 8 and 4, as bit 3 leaves the address alone.
    for (const Case& c : {Case{0x03, 16, 16}, Case{0x0B, 8, 8}, Case{0x00, 8, 8}, Case{0x08, 4, 4},
                          Case{0x01, 8, 16}, Case{0x0A, 8, 4}}) {
        SCOPED_TRACE(int(c.flags));
        bool k64 = c.flags & 2, u64 = c.flags & 1;
        // The 32-bit cases use addresses that fit in four bytes; the wide constants would be cut
        // and could not compare equal.
        uint64_t k1 = k64 ? kKernA : 0xc0101234, k2 = k64 ? kKernB : 0xc0105678;
        uint64_t u1 = u64 ? kUserA : 0x08049000, u2 = u64 ? kUserB : 0x0804a000;
        OVStackshotBuilder b;
        b.task({.pid = 3})
            .thread({.threadId = 1, .threadFlags = c.flags, .kernelFrames = {k1, k2}, .userFrames = {u1, u2}})
            .thread({.threadId = 2, .threadFlags = c.flags, .userFrames = {u1}});
        auto stackshot = wrapBytes(b.build());
        int threads = 0;
        stackshot->iterateTasks([&](const OVStackshotTask& task) {
            task.iterateThreads([&](const OVStackshotThread& thread) {
                // Only the first thread is measured. The return ends this one callback, not the
                // iteration, so the second thread is still counted.
                if (++threads != 1) return;
                EXPECT_EQ(thread.kernelFrameSize(), c.kernelEntry);
                EXPECT_EQ(thread.userFrameSize(), c.userEntry);
                EXPECT_EQ(thread.kernelFramesOffsetFromHeaderStart(), 311u);
                // The kernel entries start right after the 311-byte thread header and the user
                // entries follow them, so the user offset depends on the kernel entry size.
                EXPECT_EQ(thread.userFramesOffsetFromHeaderStart(), 311 + 2 * c.kernelEntry);
                // With flags 0x0A this is 311 + 2 * 8 + 2 * 4 = 335 bytes. The next thread is
                // looked for at this distance, so a wrong sum would lose it or misread it.
                EXPECT_EQ(thread.bytesUsedInBuffer(), 311 + 2 * c.kernelEntry + 2 * c.userEntry);
                EXPECT_EQ(framesOf(thread), (std::vector<ov_stack_frame>{userFrame(u1, u64), userFrame(u2, u64),
                                                                         kernelFrame(k1, k64), kernelFrame(k2, k64)}));
            });
        });
        // Reaching the second thread shows that the first record's size was right; it also fails
        // if the callbacks never ran.
        EXPECT_EQ(threads, 2);
    }
}

// A dispatch queue serial adds eight bytes between the fixed thread header and the frames, so the
// kernel entries move from 311 to 319. One thread with it and one without in the same task show
// that the size is worked out for each record.
TEST(OVStackshotFrames, DispatchSerialMovesTheKernelFrames) {
    OVStackshotBuilder b;
    b.task({.pid = 3})
        .thread({.threadId = 1, .dispatchQueueSerial = 0x1122334455667788, .kernelFrames = {kKernA}, .userFrames = {kUserA}})
        .thread({.threadId = 2, .kernelFrames = {kKernA}, .userFrames = {kUserA}});
    auto stackshot = wrapBytes(b.build());
    std::vector<uint64_t> queues, kernelOffsets;
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) {
            EXPECT_EQ(thread.hasDispatchQueue(), thread.threadId() == 1);
            queues.push_back(thread.dispatchQueueId());
            kernelOffsets.push_back(thread.kernelFramesOffsetFromHeaderStart());
            EXPECT_EQ(framesOf(thread), (std::vector<ov_stack_frame>{userFrame(kUserA), kernelFrame(kKernA)}));
        });
    });
    // A thread without a queue reports id 0, so hasDispatchQueue is what tells "none" apart.
    EXPECT_EQ(queues, (std::vector<uint64_t>{0x1122334455667788, 0}));
    EXPECT_EQ(kernelOffsets, (std::vector<uint64_t>{319, 311}));
}

TEST(OVStackshotFrames, IteratorStopsAtTheLastFrameAndCountsFrames) {
    // The outermost entry 0x5 is below the threshold, so of three stored entries the iterator has
    // two left to visit.
    auto stackshot = wrapBytes(oneThread({.kernelFrames = {kKernA}, .userFrames = {0x5, kUserB}}));
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) {
            auto it = OVStackshotFrameIterator::initWithThreadSnapshot(&thread, thread.firstFrame());
            ASSERT_TRUE(it);
            EXPECT_EQ(it->topFrame(), thread.firstFrame());
            // The count covers all stored entries, including the skipped one: two user plus one
            // kernel. The index counts the same way and starts at 1, so it ends at 2, which is
            // frameCount() - 1.
            EXPECT_EQ(it->frameCount(), 3u);
            EXPECT_EQ(it->frameIndex(), 1u);  // the bogus outermost entry was skipped
            ASSERT_TRUE(it->moveToNextFrame());
            EXPECT_TRUE(it->currentFrameIsKernel());
            const uint8_t* last = it->curFrame();
            // A failed move leaves the iterator where it was, so the current frame can still be
            // read after the loop has ended.
            EXPECT_FALSE(it->moveToNextFrame());
            EXPECT_EQ(it->curFrame(), last);
            EXPECT_EQ(it->frameIndex(), 2u);
            ov_stack_frame frame;
            it->getCurrentFrame(&frame);
            EXPECT_EQ(frame, kernelFrame(kKernA));

            EXPECT_FALSE(OVStackshotFrameIterator::initWithThreadSnapshot(nullptr, thread.firstFrame()));
            // The start pointer must lie in the thread's frames; the start of the record is inside
            // the buffer but is not a frame, and gives no iterator.
            EXPECT_FALSE(OVStackshotFrameIterator::initWithThreadSnapshot(&thread, thread.thread_snap()));
        });
    });
}

TEST(OVStackshotFrames, HugeFrameCountsAreRejectedNotWrapped) {
    // 0x10000001 entries of 16 bytes would wrap a 32-bit size to 16 bytes.
    OVStackshotBuilder b;
    // 0x10000001 * 16 is 0x100000010, whose low 32 bits are 0x10. One real entry is present, so a
    // wrapped size would seem to fit the buffer and the count would be believed.
    b.task({.pid = 3}).thread({.threadId = 1, .userFrames = {kUserA}, .userFrameCountOverride = 0x10000001});
    // The task itself is still reported, and only the thread with the impossible count is left
    // out.
    EXPECT_TRUE(walkAll(*wrapBytes(b.build()))[0].threads.empty());
    OVStackshotBuilder c;
    c.task({.pid = 3}).thread({.threadId = 1, .kernelFrames = {kKernA}, .kernelFrameCountOverride = 0xFFFFFFFF});
    EXPECT_TRUE(walkAll(*wrapBytes(c.build()))[0].threads.empty());
}

}  // namespace
