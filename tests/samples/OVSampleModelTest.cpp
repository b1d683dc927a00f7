// The sample data model built from real stackshot buffers: frame-tree
// sharing through the frame iterator, process-instance matching, private
// data and thread sharing, thread equality and the task-level facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "samples/OVSample.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleFrameIterator.h"
#include "samples/OVSampleNode.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "stackshot/OVStackshot.h"
#include "stackshot/OVStackshotImageInfo.h"
#include "support/OVStackshotBuilder.h"
#include "utilities/OVUUID.h"

namespace {

using Task = OVStackshotBuilderTask;
using Thread = OVStackshotBuilderThread;

// One stackshot of one task and its threads.
std::shared_ptr<OVStackshot> shot(const Task& task, const std::vector<Thread>& threads = {},
                                  const OVStackshotBuilderMicroHeader* micro = nullptr) {
    // The builder takes the optional micro header, then the task, then its threads. The times 10.0
    // and 20.0 are fixed for every stackshot made here; the Sample test reads them back as the
    // mach and wall timestamps.
    OVStackshotBuilder b;
    // Without this header the result is an ordinary stackshot, for which powerstats thread data
    // comes out null.
    if (micro) b.microstackshot(*micro);
    b.task(task);
    for (const Thread& t : threads) b.thread(t);
    return OVStackshot::initWithTraceData(b.build(), 10.0, 20.0);
}

// Calls `fn` with the cursor on the stackshot's first task.
void withTask(const std::shared_ptr<OVStackshot>& s, const std::function<void(const OVStackshotTask&)>& fn) {
    // Counts every task but hands just the first to fn, so the check below notices a stackshot
    // with no task as well as one with several.
    int seen = 0;
    s->iterateTasks([&](const OVStackshotTask& t) {
        if (seen++ == 0) fn(t);
    });
    // ASSERT_EQ returns from the enclosing function and needs that function to return void, which
    // is why callers pass results out through captured variables. A failure here ends this helper,
    // not the test that called it.
    ASSERT_EQ(seen, 1);
}

// Makes a process instance from a throwaway stackshot. The temporary from shot() is dropped when
// the statement ends, so whatever the tests read from the instance later must not depend on this
// function holding the stackshot.
std::shared_ptr<OVSampleTimeInsensitiveTaskData> instanceFor(const Task& task) {
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance;
    withTask(shot(task), [&](const OVStackshotTask& t) { instance = OVSampleTimeInsensitiveTaskData::initWithStackshotTask(&t); });
    return instance;
}

// Asks whether a record of `task` belongs to `instance`. The question can change the instance: one
// without images takes over the image list of a record it matches, so the order of calls on one
// instance matters.
bool corresponds(OVSampleTimeInsensitiveTaskData& instance, const Task& task) {
    bool result = false;
    withTask(shot(task), [&](const OVStackshotTask& t) { result = instance.correspondsToStackshotTask(t); });
    return result;
}

// Inserts every thread of the stackshot's first task into `instance`'s tree
// and makes thread data of it, the way the store ingests.
std::vector<std::shared_ptr<OVSampleThreadData>> ingestThreads(OVSampleTimeInsensitiveTaskData& instance,
                                                               const std::shared_ptr<OVStackshot>& s,
                                                               OVSampleFrameIterator& frames) {
    std::vector<std::shared_ptr<OVSampleThreadData>> out;
    // The result follows the order of the threads in the stackshot, so tests can address them by
    // position.
    withTask(s, [&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) {
            // addStack reads the frames through the iterator, so the iterator has to be on this
            // thread before the call.
            frames.setStackshotThread(&thread);
            std::shared_ptr<OVSampleFrame> leaf = instance.addStack(frames);
            // The iterator belongs to the caller and is reused for later stackshots. Clearing it
            // here keeps it from holding a pointer to a thread record beyond this callback.
            frames.setStackshotThread(nullptr);
            // Thread data keeps just the leaf; the rest of the stack is found from there through
            // the parent frames. The move hands over the local reference, so `leaf` is not used
            // after this line.
            out.push_back(OVSampleThreadData::initWithStackshotThread(&thread, std::move(leaf)));
        });
    });
    return out;
}

// Reduces a stack to its addresses in the order stack() gives them, root first and leaf last, so
// that it can be compared with a plain list.
std::vector<uint64_t> addresses(const std::vector<OVSampleFrame*>& frames) {
    std::vector<uint64_t> out;
    for (const OVSampleFrame* f : frames) out.push_back(f->address());
    return out;
}

// The process most tests share: one image at 0x100000, which makes it the main binary. Tests that
// need a variation copy it and change the copy.
const Task kWorker{.pid = 42, .uniqueId = 4200, .name = "worker", .images = {{0x100000, OVTestUUIDBytes(1)}}};

// ---------------------------------------------------------------- frame tree

TEST(SampleFrameTreeFromStackshots, SharedPrefixesShareNodesAndEqualStacksShareTheLeaf) {
    auto instance = instanceFor(kWorker);
    ASSERT_NE(instance, nullptr);
    // One iterator serves both stackshots below; what is shared between them is the tree in the
    // instance.
    OVSampleFrameIterator frames;
    auto first = ingestThreads(*instance,
                               shot(kWorker, {{.threadId = 1, .kernelFrames = {0xA0, 0xB0, 0xC0}},
                                              {.threadId = 2, .kernelFrames = {0xA0, 0xB0, 0xD0}}}),
                               frames);
    auto second = ingestThreads(*instance, shot(kWorker, {{.threadId = 3, .kernelFrames = {0xA0, 0xB0, 0xC0}}}), frames);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);

    OVSampleFrame* c = first[0]->leafFrame().get();
    OVSampleFrame* d = first[1]->leafFrame().get();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    // The stacks differ in their last frame alone, 0xC0 against 0xD0, so they part at the leaf.
    EXPECT_NE(c, d);
    EXPECT_EQ(c->parentFrame(), d->parentFrame());  // B shared
    OVSampleFrame* b = c->parentFrame();
    // C and D are the two children. The third stack, already inserted at this point, ends at C
    // again and so adds no child.
    EXPECT_EQ(b->childFrameCount(), 2u);
    EXPECT_EQ(instance->copyRootFrames(), std::vector<OVSampleFrame*>{b->parentFrame()});  // A is the one root

    // An equal stack in a later stackshot ends at the identical node.
    EXPECT_EQ(second[0]->leafFrame().get(), c);
    // Stack equality holds across stackshots because both leaves are the same node of one
    // instance's tree.
    EXPECT_TRUE(second[0]->isStackEqualTo(*first[0]));
    EXPECT_FALSE(second[0]->isStackEqualTo(*first[1]));
    EXPECT_EQ(addresses(first[1]->stack()), (std::vector<uint64_t>{0xA0, 0xB0, 0xD0}));

    // Inner frames hold return addresses; leaves keep theirs.
    EXPECT_EQ(b->parentFrame()->symbolicationAddress(), 0xA0u - 1);
    // A return address points behind the call, possibly already into the next function. One less,
    // here 0xB0 - 1 = 0xAF, lies inside the calling instruction and so finds the right symbol.
    EXPECT_EQ(b->symbolicationAddress(), 0xB0u - 1);
    // The leaf address is where the thread stood and not a return address, so nothing is
    // subtracted.
    EXPECT_EQ(c->symbolicationAddress(), 0xC0u);
    // Nine frames went in through three stacks, but just A, B, C and D needed nodes.
    EXPECT_EQ(instance->frameArena()->frameCount(), 4u);
}

TEST(SampleFrameTreeFromStackshots, AZeroContinuationAddsNoKernelFrame) {
    // A thread whose kernel stack could not be read has no kernel frames and
    // continuation 0: its stack is its user frames alone. A real
    // continuation stays the leaf.
    auto instance = instanceFor(kWorker);
    OVSampleFrameIterator frames;
    constexpr uint64_t A = 0x100005000, B = 0x100005100, K = 0xffffffff81000100;
    // Both threads have the same user frames and no kernel frames. They differ in the
    // continuation, which the first leaves unset and the second sets to K.
    auto threads = ingestThreads(*instance,
                                 shot(kWorker, {{.threadId = 1, .userFrames = {A, B}},
                                                {.threadId = 2, .continuation = K, .userFrames = {A, B}}}),
                                 frames);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(addresses(threads[0]->stack()), (std::vector<uint64_t>{A, B}));
    // Had the zero continuation been added, the leaf would be a kernel frame at address 0 instead
    // of the user frame B.
    EXPECT_FALSE(threads[0]->leafFrame()->isKernel());
    EXPECT_EQ(addresses(threads[1]->stack()), (std::vector<uint64_t>{A, B, K}));
    // K hangs directly below the first thread's leaf, so the two threads share the nodes for A and
    // B, and one thread's leaf is an inner frame of the other's stack.
    EXPECT_EQ(threads[1]->leafFrame()->parentFrame(), threads[0]->leafFrame().get());
}

// The address alone does not identify a node: its kind, user or kernel, counts too. Merging by
// address would fold a kernel frame into a user frame and give the wrong root.
TEST(SampleFrameTreeFromStackshots, UserAndKernelFramesAtOneAddressStayDistinct) {
    auto instance = instanceFor(kWorker);
    OVSampleFrameIterator frames;
    // Thread 1: a user frame at A, then (no kernel frames) its kernel
    // continuation, also at A. Thread 2: one kernel frame at A.
    constexpr uint64_t A = 0x100005000;
    auto threads = ingestThreads(*instance,
                                 shot(kWorker, {{.threadId = 1, .continuation = A, .userFrames = {A}},
                                                {.threadId = 2, .kernelFrames = {A}}}),
                                 frames);
    ASSERT_EQ(threads.size(), 2u);
    OVSampleFrame* continuation = threads[0]->leafFrame().get();
    OVSampleFrame* kernel = threads[1]->leafFrame().get();
    ASSERT_NE(continuation, nullptr);
    ASSERT_NE(kernel, nullptr);
    // The continuation sits one level below the user frame although both have address A, so an
    // equal address does not collapse parent and child either.
    OVSampleFrame* user = continuation->parentFrame();
    ASSERT_NE(user, nullptr);
    EXPECT_FALSE(user->isKernel());
    EXPECT_TRUE(continuation->isKernel());
    EXPECT_TRUE(kernel->isKernel());
    EXPECT_NE(continuation, kernel);
    EXPECT_EQ(user->address(), continuation->address());
    auto roots = instance->copyRootFrames();
    // The roots are the user frame and thread 2's kernel frame. The continuation is a kernel frame
    // at A as well, but it has a parent and is no root.
    EXPECT_EQ(roots.size(), 2u);
    // Searched for instead of compared by position, so the test does not depend on the order in
    // which roots are returned.
    EXPECT_NE(std::find(roots.begin(), roots.end(), user), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), kernel), roots.end());
    // A thread whose leaf is a root has a one-element stack.
    EXPECT_EQ(threads[1]->stack(), std::vector<OVSampleFrame*>{kernel});
    EXPECT_EQ(threads[0]->stack(), (std::vector<OVSampleFrame*>{user, continuation}));
}

TEST(SampleFrameTreeFromStackshots, IteratorReusesOneProbePerKindAndKnownPathsAddNothing) {
    auto instance = instanceFor(kWorker);
    OVSampleFrameIterator frames;
    int calls = 0;
    // An iterator that was never given a thread must cope with being asked to walk, and must not
    // call back.
    frames.iterateFrames([&](const OVSampleFrame&) { calls++; });
    EXPECT_EQ(calls, 0);  // no thread, nothing to walk

    // Two frames of each kind are the least that can show a probe being reused. The user frames
    // are walked first, as the expected order 0x100000011, 0x12, 0xF1, 0xF2 below shows.
    auto s = shot(kWorker, {{.threadId = 1, .kernelFrames = {0xF1, 0xF2}, .userFrames = {0x100000011, 0x12}}});
    std::vector<std::pair<const OVSampleFrame*, uint64_t>> seen;
    withTask(s, [&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) {
            frames.setStackshotThread(&thread);
            frames.iterateFrames([&](const OVSampleFrame& f) {
                // What the callback gets is a detached probe and not a node of the tree, so it has
                // no parent even for the second and later frames.
                EXPECT_TRUE(f.isRootFrame());
                // The address is copied right away because the same probe object is refilled for
                // the next frame of its kind. Reading it through the stored pointer afterwards
                // would give the last address for both.
                seen.emplace_back(&f, f.address());
            });
        });
    });
    ASSERT_EQ(seen.size(), 4u);
    // Entries 0 and 1 are the user frames, 2 and 3 the kernel frames: the same object within a
    // kind, different objects between kinds.
    EXPECT_EQ(seen[0].first, seen[1].first);
    EXPECT_EQ(seen[2].first, seen[3].first);
    EXPECT_NE(seen[0].first, seen[2].first);
    EXPECT_EQ(seen[0].first, frames.probeFrame(kOVSample64bitUserFrame));
    EXPECT_EQ(seen[2].first, frames.probeFrame(kOVSample64bitKernelFrame));
    // The walk met no 32-bit user frame, so there is no probe of that kind.
    EXPECT_EQ(frames.probeFrame(kOVSample32bitUserFrame), nullptr);
    EXPECT_EQ((std::vector<uint64_t>{seen[0].second, seen[1].second, seen[2].second, seen[3].second}),
              (std::vector<uint64_t>{0x100000011, 0x12, 0xF1, 0xF2}));

    // The walk above left the iterator on its last thread, since it did not go through
    // ingestThreads, which clears it.
    frames.setStackshotThread(nullptr);
    auto once = ingestThreads(*instance, s, frames);
    // Measured after the first insertion. The second one finds every node in place, so neither
    // figure may grow; the byte count would also show an allocation that made no new node.
    size_t nodes = instance->frameArena()->frameCount();
    size_t bytes = instance->frameArena()->bytesUsed();
    auto again = ingestThreads(*instance, s, frames);
    EXPECT_EQ(instance->frameArena()->frameCount(), nodes);
    EXPECT_EQ(instance->frameArena()->bytesUsed(), bytes);
    EXPECT_EQ(once[0]->leafFrame(), again[0]->leafFrame());
}

TEST(SampleFrameTreeFromStackshots, LeavesKeepTheTreeAliveAfterTheInstanceIsGone) {
    auto instance = instanceFor(kWorker);
    OVSampleFrameIterator frames;
    auto threads = ingestThreads(*instance, shot(kWorker, {{.threadId = 1, .kernelFrames = {0x1, 0x2, 0x3}}}), frames);
    // Drops the test's reference to the instance. The stack is then reached from the leaf through
    // plain parent pointers, so the leaf's shared pointer has to keep the whole chain alive and
    // not just its own node.
    instance.reset();
    EXPECT_EQ(addresses(threads[0]->stack()), (std::vector<uint64_t>{0x1, 0x2, 0x3}));
}

// ---------------------------------------------------------------- process instances

TEST(SampleProcessInstance, TakesItsFactsFromTheRecordAndStartsWithUnknownLiveFacts) {
    Task task = kWorker;
    task.sharedCacheUUID = OVTestUUIDBytes(9);
    task.sharedCacheOffset = 0x4000;
    auto instance = instanceFor(task);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->pid(), 42);
    EXPECT_EQ(instance->uniqueId(), 4200u);
    EXPECT_EQ(instance->name(), "worker");
    // Both sides are pointers, so this compares identity: uuidForBytes has to give the same object
    // for the same 16 bytes.
    EXPECT_EQ(instance->sharedCacheUuid(), uuidForBytes(OVTestUUIDBytes(9).data()));
    EXPECT_EQ(instance->sharedCacheOffset(), 0x4000u);
    EXPECT_EQ(instance->mainBinaryUuid(), uuidForBytes(OVTestUUIDBytes(1).data()));
    EXPECT_EQ(instance->mainBinaryOffset(), 0x100000u);
    // A stackshot record does not supply the live facts, so until they are gathered the two pids
    // read -1 and the optional strings are absent, not empty.
    EXPECT_EQ(instance->ppid(), -1);
    EXPECT_EQ(instance->rpid(), -1);
    // The unknown uid is -314 held in an unsigned 32-bit number: 4294967296 - 314 = 4294966982.
    EXPECT_EQ(instance->uid(), 4294966982u);
    EXPECT_EQ(instance->mainBinaryPath(), std::nullopt);
    EXPECT_EQ(instance->bundleName(), std::nullopt);
    EXPECT_FALSE(instance->hasGatheredNonTimeCriticalInfo());
    EXPECT_EQ(instance->debugDescription(), "worker [42]");
    EXPECT_EQ(OVSampleTimeInsensitiveTaskData::initWithStackshotTask(nullptr), nullptr);

    // A shared cache needs both a non-zero offset and a non-zero UUID.
    Task noOffset = task;
    noOffset.sharedCacheOffset = 0;
    Task noUuid = task;
    noUuid.sharedCacheUUID = {};
    // If either half is missing, both are dropped. noUuid still carries the offset 0x4000, yet the
    // instance reports 0, so a reader never sees an offset without a cache to go with it.
    for (const Task& t : {noOffset, noUuid}) {
        auto i = instanceFor(t);
        EXPECT_EQ(i->sharedCacheUuid(), nullptr);
        EXPECT_EQ(i->sharedCacheOffset(), 0u);
    }
}

TEST(SampleProcessInstance, KernelMainBinaryIsTheHighestImageButItsOffsetTheLowest) {
    // The images are listed highest first, so a result taken from the list order would differ from
    // one taken by address in the second half of the test.
    const Task kernel{.pid = 0, .name = "kernel_task",
                      .images = {{0x2000, OVTestUUIDBytes(2)}, {0x1000, OVTestUUIDBytes(1)}}};
    auto instance = instanceFor(kernel);
    // For pid 0 the two facts come from different images: the UUID from the one at 0x2000, the
    // offset from the one at 0x1000.
    EXPECT_EQ(instance->mainBinaryUuid(), uuidForBytes(OVTestUUIDBytes(2).data()));
    EXPECT_EQ(instance->mainBinaryOffset(), 0x1000u);
    // Any other pid: the lowest image for both.
    Task user = kernel;
    // The images and even the name kernel_task stay the same, so it is the pid that selects the
    // rule.
    user.pid = 7;
    auto other = instanceFor(user);
    EXPECT_EQ(other->mainBinaryUuid(), uuidForBytes(OVTestUUIDBytes(1).data()));
    EXPECT_EQ(other->mainBinaryOffset(), 0x1000u);
    // No images at all.
    auto bare = instanceFor({.pid = 7, .name = "bare"});
    EXPECT_EQ(bare->mainBinaryUuid(), nullptr);
    EXPECT_EQ(bare->mainBinaryOffset(), 0u);
    // Without images the list is null and not an empty list. This null is also the state from
    // which an instance can later adopt a record's images.
    EXPECT_EQ(bare->imageInfos(), nullptr);
}

TEST(SampleProcessInstance, CorrespondsToRecordsOfTheSameProcessOnly) {
    // `instance` is the record the process instance is made from, `record` the one it is then
    // asked about. The relation is not symmetric, as the two prefix cases show.
    struct Case {
        const char* what;
        Task instance;
        Task record;
        bool matches;
    };
    Task otherUuid = kWorker;
    otherUuid.images = {{0x100000, OVTestUUIDBytes(2)}};
    Task otherAddress = kWorker;
    otherAddress.images = {{0x200000, OVTestUUIDBytes(1)}};
    Task otherPid = kWorker;
    otherPid.pid = 43;
    Task otherUniqueId = kWorker;
    otherUniqueId.uniqueId = 4201;
    // With no images on one side there is no main binary to compare, and the name decides. The
    // next two tasks are copies of this one, so they are judged by name as well.
    Task noImages = kWorker;
    noImages.images = {};
    Task noImagesOtherName = noImages;
    noImagesOtherName.name = "other";
    // A record's name may be cut short, so it matches when it is the beginning of the instance's
    // name. \"worker\" fits an instance named \"worker-longer\"; the reverse does not hold.
    Task longerName = noImages;
    longerName.name = "worker-longer";
    Task kernel{.pid = 0, .name = "kernel_task", .images = {{0x1000, OVTestUUIDBytes(1)}}};
    // Address, UUID and name all differ from `kernel`, so pid 0 is what makes this pair match.
    Task kernelRebuilt = kernel;
    kernelRebuilt.images = {{0x9000, OVTestUUIDBytes(5)}};
    kernelRebuilt.name = "x";
    const Case cases[] = {
        {"same main binary", kWorker, kWorker, true},
        {"changed main binary UUID", kWorker, otherUuid, false},
        {"changed main binary address", kWorker, otherAddress, false},
        {"other pid", kWorker, otherPid, false},
        {"other unique id", kWorker, otherUniqueId, false},
        {"record without images, same name", kWorker, noImages, true},
        {"record without images, other name", kWorker, noImagesOtherName, false},
        {"record name is a prefix of the instance's", longerName, noImages, true},
        {"instance name is a prefix of the record's", noImages, longerName, false},
        {"pid 0 matches whatever its images", kernel, kernelRebuilt, true},
    };
    // Each case gets a new instance, because a match can leave images behind that would decide the
    // next case.
    for (const Case& c : cases) {
        auto instance = instanceFor(c.instance);
        EXPECT_EQ(corresponds(*instance, c.record), c.matches) << c.what;
    }
}

TEST(SampleProcessInstance, InstanceWithoutImagesAdoptsTheFirstImageListOfAMatchingRecord) {
    auto instance = instanceFor({.pid = 42, .uniqueId = 4200, .name = "worker"});
    instance->setName("worker-with-a-long-name");  // the full name, as gathered later
    Task record = kWorker;
    record.name = "worker-with-a-lo";  // the kernel's 16-character cut
    // Listed highest first, so that the sorted result below differs from the order in the record.
    record.images = {{0x300000, OVTestUUIDBytes(3)}, {0x100000, OVTestUUIDBytes(1)}};
    record.sharedCacheUUID = OVTestUUIDBytes(8);
    record.sharedCacheOffset = 0x7000;

    Task stranger = record;
    stranger.name = "stranger";
    EXPECT_FALSE(corresponds(*instance, stranger));
    EXPECT_EQ(instance->imageInfos(), nullptr);  // a refused record is not adopted

    // This call does more than answer: on a match it also takes over the image list and the shared
    // cache, which the checks after it read.
    EXPECT_TRUE(corresponds(*instance, record));
    auto images = instance->imageInfos();
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0]->loadAddress(), 0x100000u);  // sorted by load address
    EXPECT_EQ(instance->mainBinaryUuid(), uuidForBytes(OVTestUUIDBytes(1).data()));
    EXPECT_EQ(instance->sharedCacheUuid(), uuidForBytes(OVTestUUIDBytes(8).data()));
    EXPECT_EQ(instance->sharedCacheOffset(), 0x7000u);
    // The cut name in the record matched as a prefix but must not replace the longer name already
    // known.
    EXPECT_EQ(instance->name(), "worker-with-a-long-name");

    // From now on the main binary decides.
    Task changed = record;
    // The name would still match as a prefix, but the UUID at 0x100000 is now another one. Once
    // the instance has images, the name no longer rescues the match.
    changed.images = {{0x100000, OVTestUUIDBytes(4)}};
    EXPECT_FALSE(corresponds(*instance, changed));
    // The refusal just before left the instance unchanged, so the earlier record still matches.
    EXPECT_TRUE(corresponds(*instance, record));
}

TEST(SampleProcessInstance, ReadersRunBesideTheWriter) {
    // One writer grows the tree, renames the instance and swaps its caches
    // while readers enumerate and read; run under the thread sanitizer this
    // shows any unguarded shared state.
    auto instance = instanceFor({.pid = 42, .uniqueId = 4200, .name = "worker"});
    // The stackshots are built before any reader starts. Each has the root 0x10, one of seven
    // middle frames and a leaf of its own: for i = 9 the stack is 0x10, 0x22, 0x39.
    std::vector<std::shared_ptr<OVStackshot>> shots;
    for (uint64_t i = 0; i < 50; i++)
        shots.push_back(shot(kWorker, {{.threadId = 1, .kernelFrames = {0x10, 0x20 + i % 7, 0x30 + i}}}));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            size_t seen = 0;
            // The test of `done` comes last, so a reader makes at least one pass even if the
            // writer has finished before it starts. The name is never empty, so `seen` is then
            // above zero.
            do {
                // The loop runs over a copy of the root list, so a root added meanwhile does not
                // disturb it.
                for (OVSampleFrame* root : instance->copyRootFrames())
                    root->querySymbolInformationForSelfAndChildren([&](const OVSampleFrame& f) { seen += f.address() != 0; });
                seen += instance->name().size() + (instance->imageInfos() ? 1 : 0);
                seen += instance->cachedPrivateData() ? 1 : 0;
            } while (!done.load());
            EXPECT_GT(seen, 0u);
        });
    }
    OVSampleFrameIterator frames;
    for (size_t i = 0; i < shots.size(); i++) {
        // The returned thread data is dropped at once. The nodes stay with the instance, as the
        // final count shows.
        ingestThreads(*instance, shots[i], frames);
        // Both names begin with \"worker\", so the record's name remains a valid prefix whichever
        // one is set when the match below runs.
        instance->setName(i % 2 ? "worker" : "worker-full-name");
        withTask(shots[i], [&](const OVStackshotTask& t) {
            instance->setCachedPrivateData(OVSampleTaskDataPrivateData::initWithTaskSnapshot(&t));
            // The instance starts without images, so the first of these calls adopts the record's
            // list while the readers may be asking for it.
            instance->correspondsToStackshotTask(t);
        });
    }
    // Has to come before the joins: the readers loop until they see it, and join would otherwise
    // wait forever.
    done = true;
    for (std::thread& t : readers) t.join();
    // One root, seven middle frames for i % 7, and fifty leaves, 58 nodes in all. A lost or
    // doubled insertion would change the sum.
    EXPECT_EQ(instance->frameArena()->frameCount(), 1u + 7u + 50u);
}

// ---------------------------------------------------------------- task data

TEST(SampleTaskData, SharesPrivateDataWhileTheCountersStayTheSame) {
    // The counters are non-zero and differ from each other, so an accessor that returned a
    // neighbour's value would show.
    Task t = kWorker;
    t.suspendCount = 1;
    t.taskSize = 100;
    t.faults = 5;
    t.pageins = 6;
    t.cowFaults = 7;
    t.latencyQos = 3;
    auto instance = instanceFor(t);
    // Builds a new stackshot and new task data on each call, always against the same instance. The
    // cached private data of that instance is therefore the one link between calls.
    auto make = [&](const Task& record) {
        std::shared_ptr<OVSampleTaskData> data;
        withTask(shot(record), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
        return data;
    };
    auto first = make(t);
    ASSERT_NE(first, nullptr);
    // Making task data also leaves its private data in the instance's cache, where the next task
    // data looks for something to share.
    EXPECT_EQ(first->privateData(), instance->cachedPrivateData());
    EXPECT_EQ(first->suspendCount(), 1);
    EXPECT_EQ(first->taskSizeInPages(), 100);
    EXPECT_EQ(first->numberOfPageFaults(), 5);
    EXPECT_EQ(first->numberOfPageIns(), 6);
    EXPECT_EQ(first->numberOfCopyOnWritePageFaults(), 7);
    EXPECT_EQ(first->latency_qos(), 3u);
    EXPECT_EQ(first->sampleThreadsArray(), nullptr);
    EXPECT_EQ(first->donatingPids(), nullptr);

    auto same = make(t);
    // The two task data objects come from separate stackshots; equal counters are enough for them
    // to share one private data object.
    EXPECT_EQ(same->privateData(), first->privateData());

    // Each of the seven fields on its own makes a new object.
    std::vector<std::function<void(Task&)>> changes = {
        [](Task& r) { r.suspendCount = 2; }, [](Task& r) { r.taskSize = 101; }, [](Task& r) { r.faults = 0; },
        [](Task& r) { r.pageins = 0; },      [](Task& r) { r.cowFaults = 0; }, [](Task& r) { r.taskFlags = 0x0803; },
        [](Task& r) { r.latencyQos = 4; },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        Task changed = t;
        changes[i](changed);
        // Holding a reference keeps the old object alive during the comparison. Otherwise a new
        // object could be allocated at the same address and look like the old one.
        auto before = instance->cachedPrivateData();
        auto data = make(changed);
        EXPECT_NE(data->privateData(), before) << "change " << i;
        EXPECT_EQ(instance->cachedPrivateData(), data->privateData()) << "change " << i;
        // Without this step the next change would be compared with the previous one. Change 1
        // would then differ in suspendCount as well as taskSize, and would pass even if taskSize
        // were ignored.
        make(t);  // back to the original counters for the next case
    }

    std::shared_ptr<OVSampleTaskData> none;
    // Both the record and the process instance are required; if either is null there is no task
    // data.
    withTask(shot(t), [&](const OVStackshotTask& task) { none = OVSampleTaskData::initWithStackshotTask(&task, nullptr); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(OVSampleTaskData::initWithStackshotTask(nullptr, instance), nullptr);
}

TEST(SampleTaskData, TaskFlagAccessorsFollowTheirBits) {
    auto instance = instanceFor(kWorker);
    using Accessor = bool (OVSampleTaskData::*)() const;
    // The position in this table is the bit number the accessor answers for, so the order must
    // follow the flag bits. Position 3, for example, is isTerminatedSnapshot and goes with 0x0008.
    const Accessor accessors[] = {
        &OVSampleTaskData::is64bitUser,      &OVSampleTaskData::is64bitKernel,   &OVSampleTaskData::isTaskResourceFlagged,
        &OVSampleTaskData::isTerminatedSnapshot, &OVSampleTaskData::isPidSuspended, &OVSampleTaskData::isFrozen,
        &OVSampleTaskData::isMarlowBG,       &OVSampleTaskData::isMarlowExtBG,   &OVSampleTaskData::isVisible,
        &OVSampleTaskData::isNonVisible,     &OVSampleTaskData::isForeground,    &OVSampleTaskData::isBoosted,
        &OVSampleTaskData::isSuppressed,     &OVSampleTaskData::isTimerThrottled,
    };
    // Sets one bit at a time and asks all 14 accessors. The one at the same position must say yes
    // and the other 13 no, which catches both a wrong mask and one that covers too many bits.
    for (unsigned bit = 0; bit < 14; bit++) {
        Task t = kWorker;
        t.taskFlags = 1u << bit;
        std::shared_ptr<OVSampleTaskData> data;
        withTask(shot(t), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
        for (unsigned other = 0; other < 14; other++)
            EXPECT_EQ(((*data).*accessors[other])(), other == bit) << "flag bit " << bit << ", accessor " << other;
    }
}

TEST(SampleTaskData, SharedCacheRangeArchitectureAndDescriptionFollowTheWordSize) {
    struct Case {
        int32_t pid;
        uint32_t taskFlags;
        uint64_t start, length;
        const char* architecture;
    };
    // The start is a base chosen by word size plus the record's offset of 0x1000: 0x90000000 gives
    // 0x90001000 for 32 bits, 0x7FFF70000000 gives 0x7FFF70001000 for 64 bits. The length and the
    // architecture follow the same choice.
    const Case cases[] = {
        {42, 0x0000, 0x90001000, 0x20000000, "i386"},
        {42, 0x0001, 0x7FFF70001000, 0x8FE00000, "x86_64"},
        {42, 0x0002, 0x90001000, 0x20000000, "i386"},          // a user task goes by its user flag
        {0, 0x0002, 0x90001000, 0x20000000, "x86_64"},         // the kernel task by its kernel flag
        {0, 0x0001, 0x7FFF70001000, 0x8FE00000, "i386"},
    };
    for (const Case& c : cases) {
        Task t{.pid = c.pid, .sharedCacheUUID = OVTestUUIDBytes(9), .sharedCacheOffset = 0x1000,
               .taskFlags = c.taskFlags, .name = "w"};
        auto instance = instanceFor(t);
        std::shared_ptr<OVSampleTaskData> data;
        withTask(shot(t), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
        EXPECT_EQ(data->sharedCacheStart(), c.start) << c.pid << " " << c.taskFlags;
        EXPECT_EQ(data->sharedCacheLength(), c.length) << c.pid << " " << c.taskFlags;
        EXPECT_EQ(data->architectureString(), c.architecture) << c.pid << " " << c.taskFlags;
    }

    auto instance = instanceFor(kWorker);
    std::shared_ptr<OVSampleTaskData> data;
    withTask(shot(kWorker), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
    // The parts are the name, the pid in brackets, the UUID of the main binary and its load
    // address in hex.
    EXPECT_EQ(data->description(), "worker [42] " + uuidForBytes(OVTestUUIDBytes(1).data())->string() + " 0x100000");
    auto bare = instanceFor({.pid = 3, .name = "bare"});
    withTask(shot({.pid = 3, .name = "bare"}), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, bare); });
    // A task without images prints (null) for the UUID and a bare 0 for the address; the 0x prefix
    // appears with a non-zero address.
    EXPECT_EQ(data->description(), "bare [3] (null) 0");
}

TEST(SampleTaskData, IsSameAsTaskComparesIdentityOfEveryPart) {
    auto instance = instanceFor(kWorker);
    // Both objects come from the same instance with the same counters, so they share the private
    // data as well and differ in nothing until the test sets something.
    auto make = [&]() {
        std::shared_ptr<OVSampleTaskData> data;
        withTask(shot(kWorker), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
        return data;
    };
    // The array is empty on purpose: what is compared is which array it is, not what it holds.
    auto threads = std::make_shared<const std::vector<std::shared_ptr<OVSampleThreadData>>>();
    auto donors = std::make_shared<const std::set<int32_t>>(std::set<int32_t>{7});
    auto a = make();
    auto b = make();
    EXPECT_TRUE(a->isSameAsTask(b.get()));  // nulls count as identical
    EXPECT_FALSE(a->isSameAsTask(nullptr));
    a->setSampleThreadsArray(threads);
    // Set on one side and null on the other counts as different.
    EXPECT_FALSE(a->isSameAsTask(b.get()));
    b->setSampleThreadsArray(std::make_shared<const std::vector<std::shared_ptr<OVSampleThreadData>>>());
    EXPECT_FALSE(a->isSameAsTask(b.get()));  // equal contents, other array
    b->setSampleThreadsArray(threads);
    EXPECT_TRUE(a->isSameAsTask(b.get()));
    a->setDonatingPids(donors);
    // Also holds just pid 7, but it is another set object, so the tasks differ until both hold
    // `donors`.
    b->setDonatingPids(std::make_shared<const std::set<int32_t>>(std::set<int32_t>{7}));
    EXPECT_FALSE(a->isSameAsTask(b.get()));
    b->setDonatingPids(donors);
    EXPECT_TRUE(a->isSameAsTask(b.get()));

    // Another instance of the same pid is another process.
    auto other = instanceFor(kWorker);
    std::shared_ptr<OVSampleTaskData> c;
    withTask(shot(kWorker), [&](const OVStackshotTask& task) { c = OVSampleTaskData::initWithStackshotTask(&task, other); });
    // Given the same array and donors as `a`, so that what remains different comes from the
    // process instance.
    c->setSampleThreadsArray(threads);
    c->setDonatingPids(donors);
    EXPECT_FALSE(a->isSameAsTask(c.get()));
}

TEST(SampleTaskData, MostRecentTaskDoesNotKeepTheTaskAlive) {
    auto instance = instanceFor(kWorker);
    std::shared_ptr<OVSampleTaskData> data;
    withTask(shot(kWorker), [&](const OVStackshotTask& task) { data = OVSampleTaskData::initWithStackshotTask(&task, instance); });
    instance->setMostRecentTask(data);
    EXPECT_EQ(instance->mostRecentTask(), data);
    // The weak pointer is taken before the last reference goes, so the test can see whether
    // anything else kept the object alive.
    std::weak_ptr<OVSampleTaskData> watch = data;
    data.reset();
    EXPECT_TRUE(watch.expired());  // no ownership cycle through the instance
    // After the task is gone the instance answers null and not with a dangling pointer, so callers
    // have to check the result.
    EXPECT_EQ(instance->mostRecentTask(), nullptr);
}

// ---------------------------------------------------------------- samples

TEST(Sample, KeepsOneTaskPerPid) {
    EXPECT_EQ(OVSample::initWithStackshot(nullptr), nullptr);
    auto s = shot(kWorker);
    auto sample = OVSample::initWithStackshot(s.get());
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->machTimestamp(), 10.0);
    EXPECT_EQ(sample->wallTimestamp(), 20.0);
    EXPECT_TRUE(sample->sampleTasks().empty());

    auto instance = instanceFor(kWorker);
    std::shared_ptr<OVSampleTaskData> a, b;
    // Two separate objects from one record, hence with the same pid. Replacing one with the other
    // is visible because the checks compare identity.
    withTask(s, [&](const OVStackshotTask& task) {
        a = OVSampleTaskData::initWithStackshotTask(&task, instance);
        b = OVSampleTaskData::initWithStackshotTask(&task, instance);
    });
    sample->addSampleTask(a);
    sample->addSampleTask(b);
    sample->addSampleTask(nullptr);
    // The second task took the place of the first under pid 42, and the null was ignored; so one
    // entry is left, and it is `b`.
    EXPECT_EQ(sample->sampleTasks(), std::vector<std::shared_ptr<OVSampleTaskData>>{b});
    EXPECT_EQ(sample->sampleTaskForPid(42), b);
    EXPECT_EQ(sample->sampleTaskForPid(43), nullptr);
}

// ---------------------------------------------------------------- thread data

// Thread data for every thread of one stackshot, all with `leaf`.
std::vector<std::shared_ptr<OVSampleThreadData>> threadData(const std::vector<Thread>& threads,
                                                            const std::shared_ptr<OVSampleFrame>& leaf,
                                                            const OVStackshotBuilderMicroHeader* micro = nullptr,
                                                            bool powerstats = false) {
    std::vector<std::shared_ptr<OVSampleThreadData>> out;
    withTask(shot(kWorker, threads, micro), [&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) {
            // Both kinds are stored through the base class pointer. The powerstats variant can
            // return null, and the null is kept in the list, so positions still match the threads.
            if (powerstats)
                out.push_back(OVSamplePowerstatsThreadData::initWithStackshotThread(&thread, leaf));
            else
                out.push_back(OVSampleThreadData::initWithStackshotThread(&thread, leaf));
        });
    });
    return out;
}

TEST(SampleThreadData, CopiesTheRecordsFacts) {
    // Most fields have a value of their own, so a fact copied from the wrong field would show.
    Thread t{.threadId = 77, .waitEvent = 0x10, .continuation = 0x20, .userTime = 300, .systemTime = 400,
             .runState = 0x84, .basePriority = 4, .scheduledPriority = 47, .schedulerFlags = 9,
             .threadFlags = 0x23, .qos = -1, .ioTier = 2, .dispatchQueueSerial = 0xD15, .userFrames = {0x1}};
    // The leaf is passed as null although the record has a user frame. The stack comes from the
    // leaf alone, so it is expected to be empty at the end.
    auto data = threadData({t}, nullptr);
    ASSERT_EQ(data.size(), 1u);
    const OVSampleThreadData& d = *data[0];
    EXPECT_EQ(d.threadId(), 77u);
    EXPECT_EQ(d.waitEvent(), 0x10u);
    EXPECT_EQ(d.continuation(), 0x20u);
    EXPECT_EQ(d.userTimeInNs(), 300u);
    EXPECT_EQ(d.systemTimeInNs(), 400u);
    EXPECT_EQ(d.state(), 0x84);
    // 0x84 is 0x80 + 0x04: two state bits set together, so the thread counts as running and as a
    // processor idle thread at once, while the waiting bit is clear.
    EXPECT_TRUE(d.isRunning());
    EXPECT_TRUE(d.isProcessorIdleThread());
    EXPECT_FALSE(d.isWaiting());
    EXPECT_EQ(d.staticPriority(), 4);
    EXPECT_EQ(d.currentScheduledPriority(), 47);
    EXPECT_EQ(d.schedulerFlags(), 9);
    // The record's -1 is widened with its sign before it becomes unsigned, which gives 0xFFFFFFFF
    // and not 0xFF.
    EXPECT_EQ(d.threadQos(), 0xFFFFFFFFu);  // sign-extended
    EXPECT_EQ(d.ioTier(), 2u);
    // Returns the masked flag bit and not 0 or 1: 0x23 & 0x20 = 0x20. Callers should test it
    // against zero.
    EXPECT_EQ(d.ioPassive(), 0x20u);
    // 0x23 from the record plus 0x04 for the dispatch serial makes 0x27.
    EXPECT_EQ(d.ss_flags(), 0x27u);  // the builder adds the dispatch-serial bit
    EXPECT_TRUE(d.hasDispatchSerial());
    EXPECT_EQ(d.dispatchQueueId(), 0xD15u);
    EXPECT_TRUE(d.hasDispatchQueue());
    EXPECT_FALSE(d.isSuspended());
    EXPECT_FALSE(d.hasValidPowerstatsFlags());
    EXPECT_EQ(d.powerstatsFlags(), 0u);
    EXPECT_TRUE(d.stack().empty());
    EXPECT_EQ(OVSampleThreadData::initWithStackshotThread(nullptr, nullptr), nullptr);
}

TEST(SampleThreadData, EqualityComparesEveryFactButSuspension) {
    auto instance = instanceFor(kWorker);
    OVSampleFrameIterator frames;
    // These two threads serve just to obtain two different leaf nodes; their other facts are not
    // used.
    auto leaves = ingestThreads(*instance, shot(kWorker, {{.kernelFrames = {0x1}}, {.kernelFrames = {0x2}}}), frames);
    const auto leafA = leaves[0]->leafFrame();
    const auto leafB = leaves[1]->leafFrame();

    // The starting point for the changes below; each of them sets a field to a value that differs
    // from the one here.
    const Thread base{.threadId = 5, .waitEvent = 1, .continuation = 2, .userTime = 3, .systemTime = 4,
                      .runState = 2, .basePriority = 31, .scheduledPriority = 31, .schedulerFlags = 0,
                      .threadFlags = 0x03, .qos = 1, .ioTier = 0, .userFrames = {0x1}};
    auto a = threadData({base}, leafA)[0];
    auto b = threadData({base}, leafA)[0];
    ASSERT_NE(a, b);
    // Suspension is set on the finished object and is left out of both comparison and hash, so the
    // two must stay equal and hash alike.
    b->setIsSuspended(true);
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(a->hash(), b->hash());
    // The functors compare what the pointers refer to. That lets a hash container keyed by shared
    // pointers find equal thread data even though `a` and `b` are different objects.
    EXPECT_TRUE(OVSampleThreadDataEqual()(a, b));
    EXPECT_EQ(OVSampleThreadDataHash()(a), OVSampleThreadDataHash()(b));

    EXPECT_FALSE(*a == *threadData({base}, leafB)[0]) << "leaf";
    std::vector<std::pair<const char*, std::function<void(Thread&)>>> changes = {
        {"thread id", [](Thread& t) { t.threadId = 6; }},      {"wait event", [](Thread& t) { t.waitEvent = 9; }},
        {"continuation", [](Thread& t) { t.continuation = 9; }}, {"user time", [](Thread& t) { t.userTime = 9; }},
        {"system time", [](Thread& t) { t.systemTime = 9; }},  {"state", [](Thread& t) { t.runState = 4; }},
        {"base priority", [](Thread& t) { t.basePriority = 4; }},
        {"scheduled priority", [](Thread& t) { t.scheduledPriority = 4; }},
        {"scheduler flags", [](Thread& t) { t.schedulerFlags = 1; }}, {"qos", [](Thread& t) { t.qos = 2; }},
        {"io tier", [](Thread& t) { t.ioTier = 1; }},          {"passive io", [](Thread& t) { t.threadFlags = 0x23; }},
        {"thread flags", [](Thread& t) { t.threadFlags = 0x13; }},
        {"dispatch queue", [](Thread& t) { t.dispatchQueueSerial = 3; }},
    };
    // Each change starts from a new copy of `base`, so one fact differs at a time and the label
    // names it. The dispatch queue case is the exception: its serial also makes the builder set a
    // thread flag bit.
    for (auto& [what, change] : changes) {
        Thread t = base;
        change(t);
        EXPECT_FALSE(*a == *threadData({t}, leafA)[0]) << what;
    }

    // Powerstats thread data never equals plain thread data.
    OVStackshotBuilderMicroHeader micro{.seconds = 978307201};
    // The plain object is made from the same microstackshot as the powerstats one, so the facts
    // agree and the class is what separates them.
    auto plainFromMicro = threadData({base}, leafA, &micro)[0];
    auto power = threadData({base}, leafA, &micro, true)[0];
    ASSERT_NE(power, nullptr);
    EXPECT_FALSE(*plainFromMicro == *power);
    // Checked in both directions, because a comparison that depended on the type of its left side
    // alone could give different answers.
    EXPECT_FALSE(*power == *plainFromMicro);
    EXPECT_TRUE(*power == *threadData({base}, leafA, &micro, true)[0]);
}

TEST(SampleThreadData, PowerstatsThreadDataOnlyForMicrostackshots) {
    const Thread t{.threadId = 5, .userFrames = {0x1}};
    // An ordinary stackshot carries no powerstats flags, so the result is null and not an object
    // with flags of zero.
    EXPECT_EQ(threadData({t}, nullptr, nullptr, true)[0], nullptr);
    OVStackshotBuilderMicroHeader micro{.seconds = 978307201, .microSnapshotFlags = 0x01};
    auto power = threadData({t}, nullptr, &micro, true)[0];
    ASSERT_NE(power, nullptr);
    EXPECT_TRUE(power->hasValidPowerstatsFlags());
    // The expected value is read from the record itself, so the test checks that the flags are
    // passed on unchanged without fixing how they are worked out.
    uint32_t expected = 0;
    withTask(shot(kWorker, {t}, &micro), [&](const OVStackshotTask& task) {
        task.iterateThreads([&](const OVStackshotThread& thread) { expected = thread.powerstatsFlags(); });
    });
    EXPECT_EQ(power->powerstatsFlags(), expected);
}

// ---------------------------------------------------------------- sample nodes

struct NamedSource : OVSampleNodeDataSource {
    // Answers two of the questions a node can ask; the others fall back to what the base class
    // gives.
    std::optional<std::string> displayName() const override { return "node"; }
    uint64_t sampleCount() const override { return 12; }
};

TEST(SampleNode, AnswersThroughItsDataSource) {
    OVSampleNode node;
    // A node without a data source still answers: shown, no name, no samples and no child list.
    EXPECT_TRUE(node.shouldDisplay());
    EXPECT_EQ(node.displayName(), std::nullopt);
    EXPECT_EQ(node.samples(), 0u);
    EXPECT_EQ(node.children(), nullptr);
    NamedSource source;
    // The node gets a plain pointer to a local object and does not own it, so the source has to
    // live as long as the node is asked.
    node.setDataSource(&source);
    EXPECT_EQ(node.displayName(), "node");
    EXPECT_EQ(node.samples(), 12u);
    // NamedSource does not override this one, so the 0 is the default of the base class and not a
    // copy of the 12 samples.
    EXPECT_EQ(node.responsibleSamples(), 0u);
    // shouldDisplay depends on this flag, which a new node has switched on; a search switches it
    // off for nodes that do not match.
    node.setIsInSearchResult(false);
    EXPECT_FALSE(node.shouldDisplay());
    auto child = std::make_shared<OVSampleNode>();
    child->setParent(&node);
    // The parentheses select the constructor that takes a count and a value, giving a list of one
    // child.
    node.setChildren(std::make_shared<const std::vector<std::shared_ptr<OVSampleNode>>>(1, child));
    // The parent owns its children through shared pointers, while the child was given a plain
    // pointer back, so the pair forms no ownership cycle.
    EXPECT_EQ(node.children()->front()->parent(), &node);
}

}  // namespace
