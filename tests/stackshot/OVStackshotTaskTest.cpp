// Task and thread fields, image lists, the main binary and donations.
#include "OVStackshotTestHelpers.h"

#include <cstring>

namespace {

TEST(OVStackshotTask, FieldsReadAtTheirOffsets) {
    // The fields get distinctive values so that one read from a neighbour's offset shows up, and
    // negative numbers where a signed field could be mistaken for an unsigned one.
    OVStackshotBuilder b;
    b.task({.pid = -5,
            .uniqueId = 0x0102030405060708,
            .sharedCacheUUID = OVTestUUIDBytes(0xABCDEF),
            .sharedCacheOffset = 0x7000,
            .suspendCount = -1,
            .taskSize = 4096,
            .faults = 11,
            .pageins = 22,
            .cowFaults = 33,
            .taskFlags = 0x2AAA,
            .name = "a-rather-long-process-name",
            .latencyQos = 0xDEAD0001,
            .donationPids = {-1, 77}})
        .thread({.threadId = 0xFFFFFFFFFFFFFFFF,
                 .waitEvent = 0x11,
                 .continuation = 0x22,
                 .userTime = 123456789012,
                 .systemTime = 987654321,
                 .runState = -2,
                 .basePriority = 4,
                 .scheduledPriority = 97,
                 .schedulerFlags = -3,
                 .threadFlags = 0x73,
                 .qos = -1,
                 .ioTier = 0xFE,
                 .kernelFrames = {0xffffffff81000000}});
    auto stackshot = wrapBytes(b.build());
    // Expectations inside a callback prove nothing if it never runs, so the counter is checked at
    // the end.
    int seen = 0;
    stackshot->iterateTasks([&](const OVStackshotTask& t) {
        ++seen;
        EXPECT_EQ(t.stackshot(), stackshot.get());
        EXPECT_EQ(t.pid(), -5);
        EXPECT_EQ(t.uniqueId(), 0x0102030405060708u);
        EXPECT_EQ(0, std::memcmp(t.sharedCacheUUIDBytes(), OVTestUUIDBytes(0xABCDEF).data(), 16));
        EXPECT_TRUE(t.hasSharedCache());
        EXPECT_EQ(t.sharedCacheOffset(), 0x7000u);
        EXPECT_EQ(t.suspendCount(), -1);
        EXPECT_EQ(t.taskSize(), 4096);
        EXPECT_EQ(t.faults(), 11);
        EXPECT_EQ(t.pageins(), 22);
        EXPECT_EQ(t.cowFaults(), 33);
        EXPECT_EQ(t.taskFlags(), 0x2AAAu);
        // The builder cuts a long name to 16 bytes to keep a NUL in the 17-byte field. The reader
        // itself would return all 17, as NameIsBoundedByItsField shows.
        EXPECT_EQ(t.name(), "a-rather-long-pr");  // cut to 16 bytes
        EXPECT_EQ(t.latencyQos(), 0xDEAD0001u);
        // With no microstackshot header in front, the first task record starts at the first byte
        // of the buffer.
        EXPECT_EQ(t.task_snap(), stackshot->bytes());
        // The fixed header is 293 bytes; two donation pids of four bytes each make it 301. Threads
        // start after that, so the size must include the lists.
        EXPECT_EQ(t.bytesUsedByHeader(), 293u + 8);
        ASSERT_TRUE(t.copyDonationReceivingPids());
        EXPECT_EQ(*t.copyDonationReceivingPids(), (std::vector<int32_t>{-1, 77}));
        t.iterateThreads([&](const OVStackshotThread& th) {
            // Threads refer back to the task object passed to the callback, not to a copy of it.
            EXPECT_EQ(th.task(), &t);
            EXPECT_EQ(th.threadId(), 0xFFFFFFFFFFFFFFFFu);
            EXPECT_EQ(th.kernelFrameCount(), 1u);
            EXPECT_EQ(th.userFrameCount(), 0u);
            EXPECT_EQ(th.waitEvent(), 0x11u);
            EXPECT_EQ(th.continuation(), 0x22u);
            // The continuation field holds 0x22, but this thread has a kernel frame, so the
            // continuation does not take the place of one.
            EXPECT_FALSE(th.hasKernelContinuation());
            EXPECT_EQ(th.userTime(), 123456789012u);
            EXPECT_EQ(th.systemTime(), 987654321u);
            EXPECT_EQ(th.runState(), -2);
            EXPECT_EQ(th.basePriority(), 4);
            EXPECT_EQ(th.scheduledPriority(), 97);
            EXPECT_EQ(th.schedulerFlags(), -3);
            EXPECT_EQ(th.threadFlags(), 0x73);
            // 0x73 sets bits 0, 1, 4, 5 and 6. The low two are the user and kernel widths, which
            // leaves the upper three for these accessors.
            EXPECT_TRUE(th.isMarlowBG());
            EXPECT_TRUE(th.isPassiveIO());
            EXPECT_TRUE(th.isSuspended());
            EXPECT_EQ(th.qos(), -1);
            EXPECT_EQ(th.ioTier(), 0xFE);
        });
    });
    EXPECT_EQ(seen, 1);
}

// Each accessor is called through a member pointer, so a new flag needs only one more row in the
// table.
TEST(OVStackshotTask, TaskFlagAccessors) {
    using Accessor = bool (OVStackshotTask::*)() const;
    struct Case {
        uint32_t bit;
        Accessor accessor;
    };
    const Case cases[] = {{0x0001, &OVStackshotTask::is64bitUser},        {0x0002, &OVStackshotTask::is64bitKernel},
                          {0x0004, &OVStackshotTask::isTaskResourceFlagged}, {0x0008, &OVStackshotTask::isTerminatedSnapshot},
                          {0x0010, &OVStackshotTask::isPidSuspended},      {0x0020, &OVStackshotTask::isFrozen},
                          {0x0040, &OVStackshotTask::isMarlowBG},          {0x0080, &OVStackshotTask::isMarlowExtBG},
                          {0x0100, &OVStackshotTask::isVisible},           {0x0200, &OVStackshotTask::isNonVisible},
                          {0x0400, &OVStackshotTask::isForeground},        {0x0800, &OVStackshotTask::isBoosted},
                          {0x1000, &OVStackshotTask::isSuppressed},        {0x2000, &OVStackshotTask::isTimerThrottled}};
    for (const Case& c : cases) {
        OVStackshotBuilder b;
        b.task({.pid = 1, .taskFlags = c.bit});
        // The second task sets every other flag of the 14, for example 0x3FFB for bit 0x0004.
        // Getting true and then false shows that the accessor reads its own bit and no other.
        b.task({.pid = 2, .taskFlags = 0x3FFF & ~c.bit});
        std::vector<bool> values;
        // The wrapped stackshot is a temporary that lives to the end of this statement, so only
        // plain values may leave the callback.
        wrapBytes(b.build())->iterateTasks([&](const OVStackshotTask& t) { values.push_back((t.*c.accessor)()); });
        EXPECT_EQ(values, (std::vector<bool>{true, false})) << c.bit;
    }
}

TEST(OVStackshotTask, NameIsBoundedByItsField) {
    // All 17 bytes are nonzero, so there is no NUL to stop at and the reader has to stop at the
    // end of the field.
    std::array<uint8_t, 17> raw;
    raw.fill('x');
    OVStackshotBuilder b;
    b.task({.pid = 1, .rawName = raw}).task({.pid = 2, .name = ""});
    std::vector<std::string> names;
    // Each name is copied into a string of its own, because the buffer it is read from is gone
    // after this statement.
    wrapBytes(b.build())->iterateTasks([&](const OVStackshotTask& t) { names.emplace_back(t.name()); });
    EXPECT_EQ(names, (std::vector<std::string>{std::string(17, 'x'), ""}));
}

TEST(OVStackshotTask, ImageEntryWidthFollowsPidAndFlags) {
    // The kernel task reads bit 1, every other task bit 0. A thread after the
    // lists proves the header size.
    struct Case {
        int32_t pid;
        uint32_t flags;
        bool wide;
    };
    // Each pid is tried with the bit it reads and with the bit it must ignore: flags 0x1 make pid
    // 5 wide but leave pid 0 narrow.
    for (const Case& c : {Case{0, 0x2, true}, Case{0, 0x1, false}, Case{5, 0x2, false}, Case{5, 0x1, true}}) {
        SCOPED_TRACE(testing::Message() << c.pid << " " << c.flags);
        // The narrow address must fit in four bytes and still be above 0x400000, so the expected
        // order is the same in all cases.
        uint64_t high = c.wide ? 0x7f0000001000 : 0x70001000;
        OVStackshotBuilder b;
        // The higher address is stored first, so the ascending order checked below can only come
        // from sorting.
        b.task({.pid = c.pid, .taskFlags = c.flags,
                .images = {{high, OVTestUUIDBytes(1)}, {0x400000, OVTestUUIDBytes(2)}}, .donationPids = {3}})
            .thread({.threadId = 9});
        auto stackshot = wrapBytes(b.build());
        int threads = 0;
        stackshot->iterateTasks([&](const OVStackshotTask& t) {
            EXPECT_EQ(t.imageInfosAre64Bit(), c.wide);
            // An image entry is an 8- or 4-byte address plus a 16-byte UUID. Wide gives 293 + 48 +
            // 4 = 345 bytes, narrow 293 + 40 + 4 = 337.
            EXPECT_EQ(t.bytesUsedByHeader(), 293 + 2 * (c.wide ? 24u : 20u) + 4);
            auto infos = t.copyImageInfos();
            ASSERT_TRUE(infos);
            ASSERT_EQ(infos->size(), 2u);
            EXPECT_EQ((*infos)[0]->loadAddress(), 0x400000u);  // sorted ascending
            EXPECT_EQ((*infos)[1]->loadAddress(), high);
            // This compares pointers: uuidForBytes returns the same object for equal bytes.
            EXPECT_EQ((*infos)[1]->imageUUID(), uuidForBytes(OVTestUUIDBytes(1).data()));
            // The donation pids follow the images, so a wrong entry width would make this read
            // part of an image entry.
            EXPECT_EQ(*t.copyDonationReceivingPids(), (std::vector<int32_t>{3}));
            t.iterateThreads([&](const OVStackshotThread& th) { EXPECT_EQ(th.threadId(), 9u); ++threads; });
        });
        EXPECT_EQ(threads, 1);
    }
}

TEST(OVStackshotTask, MainBinaryIsTheLowestAddressFirstOnATie) {
    OVStackshotBuilder b;
    // The lowest address is neither first nor last in the list, and two entries share it; the
    // earlier one, with UUID 2, must win.
    b.task({.pid = 1, .images = {{0x7f0000000000, OVTestUUIDBytes(1)}, {0x400000, OVTestUUIDBytes(2)},
                                 {0x400000, OVTestUUIDBytes(3)}, {0x500000, OVTestUUIDBytes(4)}}});
    b.task({.pid = 2, .taskFlags = 0, .images = {{0x9000, OVTestUUIDBytes(5)}, {0x8000, OVTestUUIDBytes(6)}}});
    b.task({.pid = 3});
    std::vector<OVStackshotImageEntry> mains;
    std::vector<bool> hasInfos;
    wrapBytes(b.build())->iterateTasks([&](const OVStackshotTask& t) {
        // Called twice on purpose: the first call works the answer out and the second has to give
        // the same one.
        mains.push_back(t.mainBinary());
        EXPECT_EQ(t.mainBinary().loadAddress, mains.back().loadAddress);  // cached value agrees
        // A task without images gives null, not an empty list, so callers must test the pointer
        // before they use it.
        hasInfos.push_back(t.copyImageInfos() != nullptr);
        EXPECT_EQ(t.imageInfos() != nullptr, hasInfos.back());
        EXPECT_EQ(t.copyDonationReceivingPids(), nullptr);
    });
    ASSERT_EQ(mains.size(), 3u);
    EXPECT_EQ(mains[0].loadAddress, 0x400000u);
    EXPECT_EQ(mains[0].uuid, OVTestUUIDBytes(2));
    EXPECT_EQ(mains[1].loadAddress, 0x8000u);  // 32-bit entry widened
    EXPECT_EQ(mains[1].uuid, OVTestUUIDBytes(6));
    EXPECT_EQ(mains[2].loadAddress, 0u);  // no images: zero address and UUID
    EXPECT_EQ(mains[2].uuid, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(hasInfos, (std::vector<bool>{true, true, false}));
}

TEST(OVStackshotImageInfo, CreationAndDescription) {
    const OVUUID* uuid = uuidForBytes(OVTestUUIDBytes(0x0123456789ABCDEF).data());
    // An image info cannot exist without a UUID, so a null one gives no object, with or without a
    // path.
    EXPECT_EQ(OVStackshotImageInfo::initWithUUID(nullptr, 0x1000), nullptr);
    EXPECT_EQ(OVStackshotImageInfo::initWithUUID(nullptr, 0x1000, "/bin/true"), nullptr);
    EXPECT_EQ(OVStackshotImageInfo::initWithImageInfo(nullptr, true), nullptr);

    auto info = OVStackshotImageInfo::initWithUUID(uuid, 0x7f3a1c200000, "/usr/lib/libc.so.6");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->imageUUID(), uuid);
    EXPECT_EQ(info->path(), "/usr/lib/libc.so.6");
    EXPECT_EQ(info->debugDescription(), "0x7f3a1c200000,<01234567-89AB-CDEF-0123-456789ABCDEF>");
    auto zero = OVStackshotImageInfo::initWithUUID(uuid, 0);
    // The path is optional, and the overload without it leaves it unset instead of making it an
    // empty string.
    EXPECT_FALSE(zero->path());
    EXPECT_EQ(zero->debugDescription(), "0,<01234567-89AB-CDEF-0123-456789ABCDEF>");  // "%#llx" of 0

    // A 32-bit entry is a little-endian address and then the UUID at byte 4. The bytes 00 10 40 80
    // read as 0x80401000; the top bit is set, so a sign-extended load would give
    // 0xffffffff80401000 and fail.
    uint8_t entry32[20] = {0x00, 0x10, 0x40, 0x80};
    std::memcpy(entry32 + 4, OVTestUUIDBytes(0x0123456789ABCDEF).data(), 16);
    auto narrow = OVStackshotImageInfo::initWithImageInfo(entry32, false);
    EXPECT_EQ(narrow->loadAddress(), 0x80401000u);
    // Same bytes, same object: the UUID read from the entry is the pointer obtained at the top of
    // the test.
    EXPECT_EQ(narrow->imageUUID(), uuid);
}

}  // namespace
