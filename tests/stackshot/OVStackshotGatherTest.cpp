// Live stackshot requests through the kernel services interface, with a fake
// kernel that hands out a prepared buffer.
#include "OVStackshotTestHelpers.h"

#include <cerrno>
#include <cstring>

#include "platform/OVKernelServices.h"
#include "platform/linux/OVLinuxKernelServices.h"
#include "utilities/OVTime.h"

namespace {

// Clock calls go to the real Linux services, while stackshot answers from `reply` or `error` and
// records its arguments. Tests set the two fields before a request and read the last* fields after
// it.
class FakeKernel : public OVKernelServices {
public:
    uint64_t machAbsoluteTime() override { return OVLinuxKernelServices::shared().machAbsoluteTime(); }
    void timebase(uint32_t& numer, uint32_t& denom) override { OVLinuxKernelServices::shared().timebase(numer, denom); }
    // A fixed wall time lets a test compare the stackshot's timestamp for exact equality.
    double wallTimeSinceReferenceDate() override { return 700000000.0; }
    bool isProcessAlive(int32_t) override { return true; }
    int stackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t flags, uint16_t dqOffset,
                  uint32_t* bytesFilled) override {
        // Arguments are recorded before the error and size checks, so failed requests count as
        // well.
        ++calls;
        lastPid = pid;
        lastSize = bufferSize;
        lastFlags = flags;
        lastOffset = dqOffset;
        if (error) return error;
        if (reply.size() > bufferSize) return ENOSPC;
        // Filling the whole buffer first leaves nonzero bytes after the reply. A zero found there
        // later can only have been written by the caller of this function.
        std::memset(buffer, 0xAA, bufferSize);
        std::memcpy(buffer, reply.data(), reply.size());
        *bytesFilled = uint32_t(reply.size());
        return 0;
    }

    std::vector<uint8_t> reply;
    int error = 0;
    int calls = 0;
    int32_t lastPid = 0;
    uint64_t lastSize = 0;
    uint32_t lastFlags = 0;
    // Starts at a value no test expects, so reading 0 afterwards shows that the request really
    // passed 0.
    uint16_t lastOffset = 0xFFFF;
};

class OVStackshotGather : public testing::Test {
protected:
    // The reply is ready before the fake is installed. The services hold a pointer to a member of
    // this fixture, so TearDown must reset it before the fixture is destroyed.
    void SetUp() override {
        OVStackshotBuilder b;
        b.task({.pid = 321, .name = "target"}).thread({.threadId = 5, .userFrames = {0x100001000}});
        kernel.reply = b.build();
        OVSetKernelServices(&kernel);
    }
    void TearDown() override { OVSetKernelServices(nullptr); }
    FakeKernel kernel;
};

TEST_F(OVStackshotGather, RequestPassesFlagsAndTerminatesShortData) {
    // Four spare bytes leave room for a terminator, and the 0xEE fill is nonzero like the fake's
    // own.
    std::vector<uint8_t> buffer(kernel.reply.size() + 4, 0xEE);
    uint32_t filled = 0;
    ASSERT_EQ(OVGatherProcessStackshot(321, buffer.data(), buffer.size(), &filled), 0);
    EXPECT_EQ(filled, kernel.reply.size());
    EXPECT_EQ(kernel.lastFlags, 0x200Bu);
    EXPECT_EQ(kernel.lastOffset, 0u);
    EXPECT_EQ(buffer[filled], 0);

    // A full buffer gets no terminator (there is no room for it).
    std::vector<uint8_t> exact(kernel.reply.size());
    ASSERT_EQ(OVGatherProcessStackshot(321, exact.data(), exact.size(), &filled), 0);

    kernel.error = EPERM;
    EXPECT_EQ(OVGatherProcessStackshot(321, buffer.data(), buffer.size(), &filled), EPERM);
    // The fake is still set to answer EPERM, so EINVAL shows that null pointers are turned down by
    // the argument check and not by the kernel's reply.
    EXPECT_EQ(OVGatherProcessStackshot(321, nullptr, 10, &filled), EINVAL);
    EXPECT_EQ(OVGatherProcessStackshot(321, buffer.data(), buffer.size(), nullptr), EINVAL);
}

TEST_F(OVStackshotGather, InitWithPidKeepsOnlyTheFilledBytes) {
    double before = OVMachTimeGetCurrent();
    auto stackshot = OVStackshot::initWithPid(321);
    ASSERT_TRUE(stackshot);
    EXPECT_EQ(kernel.lastPid, 321);
    EXPECT_EQ(kernel.lastSize, kOVStackshotProcessBufferSize);
    // The request is made with a much larger buffer; the trace must be cut to the reported length,
    // or the 0xAA filler would be parsed as records.
    EXPECT_EQ(*stackshot->traceData(), kernel.reply);
    EXPECT_GE(stackshot->machTimestamp(), before);
    EXPECT_EQ(stackshot->wallTimestamp(), 700000000.0);
    auto tasks = walkAll(*stackshot);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].pid, 321);
}

TEST_F(OVStackshotGather, GlobalTraceAsksForEveryTask) {
    auto stackshot = OVStackshot::initWithGlobalTrace();
    ASSERT_TRUE(stackshot);
    // A pid of -1 stands for every task in the kernel call, which is why initWithPid has to refuse
    // negative pids itself.
    EXPECT_EQ(kernel.lastPid, -1);
    EXPECT_EQ(kernel.lastSize, kOVStackshotGlobalBufferSize);
}

TEST_F(OVStackshotGather, FailuresGiveNoStackshot) {
    EXPECT_EQ(OVStackshot::initWithPid(-3), nullptr);
    EXPECT_EQ(kernel.calls, 0) << "a negative pid fails before asking";
    // An empty reply makes the fake succeed with a length of 0, which must count as a failure too.
    kernel.reply.clear();
    EXPECT_EQ(OVStackshot::initWithPid(321), nullptr);  // 0 bytes filled
    kernel.error = ESRCH;
    EXPECT_EQ(OVStackshot::initWithPid(321), nullptr);
    EXPECT_EQ(OVStackshot::initWithGlobalTrace(), nullptr);
    // One call each for the empty reply, the failed pid request and the failed global request; the
    // negative pid added none.
    EXPECT_EQ(kernel.calls, 3) << "no retries";
}

}  // namespace
