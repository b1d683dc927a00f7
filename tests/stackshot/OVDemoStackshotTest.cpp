// The checked-in demo buffer is what the builder makes; ORVANE_UPDATE_TESTS=1
// rewrites it.
#include "OVStackshotTestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/OVTestSupport.h"

namespace {

// Update mode does not skip the check: the file is written first and then read back and compared
// like any other, so a regenerating run also shows that the bytes reached the path. An ASSERT that
// fails here returns from this helper only, so a test that calls it several times still goes on to
// its next file.
void checkOrUpdate(const std::string& path, const std::vector<uint8_t>& expected) {
    const char* update = std::getenv("ORVANE_UPDATE_TESTS");
    // Just the exact value "1" rewrites files; unset, empty or anything else, such as "true",
    // leaves them alone and only compares.
    if (update && std::string(update) == "1") {
        // The stream lives inside this block, so its destructor flushes and closes the file before
        // the read below opens the same path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(expected.data()), std::streamsize(expected.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing; run with ORVANE_UPDATE_TESTS=1";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> actual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected) << "run with ORVANE_UPDATE_TESTS=1 to regenerate " << path;
}

TEST(OVDemoStackshot, CheckedInFileMatchesTheGenerator) {
    checkOrUpdate(OVTestDataPath("demo.stackshot"), OVDemoStackshotBytes());
}

TEST(OVDemoStackshot, FuzzSeedsMatchTheGenerator) {
    // Seeds for the reader's fuzz target: the demo, a microstackshot with a
    // kernel task, and 32-bit stacks without frame pointers.
    std::string dir = std::string(ORVANE_TEST_DATA_DIR) + "/../../fuzz/corpus/fuzz_stackshot_reader/";
    checkOrUpdate(dir + "demo.stackshot", OVDemoStackshotBytes());

    OVStackshotBuilder micro;
    micro.microstackshot({.cpuNumber = 1, .seconds = 1700000000, .microseconds = 5, .microSnapshotFlags = 0x05,
                          .systemStatsFlags = 0x0007});
    // For pid 0 the image width comes from bit 1 of the task flags, so 0x0002 gives a 64-bit image
    // entry. The thread has no frames and yields just its continuation.
    micro.task({.pid = 0, .taskFlags = 0x0002, .name = "kernel", .images = {{0xffffffff81000000, OVTestUUIDBytes(7)}}})
        .thread({.threadId = 2, .continuation = 0xffffffff810a0000, .threadFlags = 0x02});
    // 0x1441 has bit 0 set, which selects 64-bit image entries for a task other than pid 0. The
    // outermost user entry 0x10 is below the code threshold, so a reader of this seed also takes
    // the path that skips it.
    micro.task({.pid = 99, .taskFlags = 0x1441, .images = {{0x400000, OVTestUUIDBytes(8)}}, .donationPids = {1, 2}})
        .thread({.threadId = 3, .dispatchQueueSerial = 9, .kernelFrames = {0xffffffff81001000},
                 .userFrames = {0x10, 0x401000}});
    checkOrUpdate(dir + "micro.stackshot", micro.build());

    OVStackshotBuilder narrow;
    // Flags of 0 give 20-byte image entries, and the two images share one address, so picking the
    // main binary has to settle a tie.
    narrow.task({.pid = 12, .taskFlags = 0, .images = {{0x8048000, OVTestUUIDBytes(9)}, {0x8048000, OVTestUUIDBytes(10)}}})
        .thread({.threadId = 4, .threadFlags = 0x08, .kernelFrames = {0xc0100000, 0xc0100100},
                 .userFrames = {0x8049000, 0x804a000, 0x804b000}})
        .thread({.threadId = 5, .threadFlags = 0x00, .userFrames = {0xFFF}});
    checkOrUpdate(dir + "narrow.stackshot", narrow.build());
}

TEST(OVDemoStackshot, HoldsTwoProcessesWithTheirThreads) {
    auto tasks = walkAll(*wrapBytes(OVDemoStackshotBytes()));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].pid, 4242);
    EXPECT_EQ(tasks[0].threads.size(), 3u);
    EXPECT_EQ(tasks[1].pid, 4300);
    EXPECT_EQ(tasks[1].threads.size(), 1u);
}

}  // namespace
