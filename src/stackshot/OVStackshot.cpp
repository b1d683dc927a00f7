#include "stackshot/OVStackshot.h"

#include <cerrno>

#include "platform/OVKernelServices.h"
#include "utilities/OVTime.h"

// The kernel can write each thread's dispatch-queue serial number when told
// where the queue library keeps it inside its queue structure. Linux has no
// dispatch-queue library, so there is no such offset to publish: 0 tells the
// backend to record no serial numbers.
static constexpr uint16_t kOVDispatchQueueSerialOffset = 0;

extern "C" int OVGatherProcessStackshot(int32_t pid, void* buffer, uint64_t size, uint32_t* bytesFilled) {
    if (!buffer || !bytesFilled) return EINVAL;
    uint32_t filled = 0;
    int rc = OVKernel().stackshot(pid, buffer, size, kOVStackshotRequestFlags, kOVDispatchQueueSerialOffset, &filled);
    if (rc != 0) return rc;
    // A backend claiming more than the buffer holds would make every reader
    // run past it.
    if (filled > size) return EIO;
    *bytesFilled = filled;
    if (filled < size) static_cast<uint8_t*>(buffer)[filled] = 0;
    return 0;
}

std::shared_ptr<OVStackshot> OVStackshot::_takeStackshot(int32_t pid, uint64_t bufferSize) {
    // The large buffer lives on the heap and is freed on return; only the
    // filled bytes are kept.
    std::vector<uint8_t> buffer(bufferSize);
    uint32_t filled = 0;
    if (OVGatherProcessStackshot(pid, buffer.data(), buffer.size(), &filled) != 0 || filled == 0) return nullptr;
    double machTime = OVMachTimeGetCurrent();
    double wallTime = OVWallTimeGetCurrent();
    auto data = std::make_shared<const std::vector<uint8_t>>(buffer.begin(), buffer.begin() + filled);
    return std::make_shared<OVStackshot>(Token{}, std::move(data), machTime, wallTime);
}

std::shared_ptr<OVStackshot> OVStackshot::initWithPid(int32_t pid) {
    if (pid < 0) return nullptr;
    return _takeStackshot(pid, kOVStackshotProcessBufferSize);
}

std::shared_ptr<OVStackshot> OVStackshot::initWithGlobalTrace() {
    return _takeStackshot(-1, kOVStackshotGlobalBufferSize);
}

std::shared_ptr<OVStackshot> OVStackshot::initWithTraceData(std::shared_ptr<const Bytes> data, double machTimestamp,
                                                            double wallTimestamp) {
    if (!data) return nullptr;
    auto stackshot = std::make_shared<OVStackshot>(Token{}, std::move(data), machTimestamp, wallTimestamp);
    if (stackshot->microstackshotData_ && wallTimestamp == 0)
        stackshot->wallTimestamp_ =
            double(stackshot->microstackshotData_->timestampInUsUnix()) / 1000000.0 - kOVReferenceDateUnixOffset;
    return stackshot;
}

std::shared_ptr<OVStackshot> OVStackshot::initWithTraceData(Bytes data, double machTimestamp, double wallTimestamp) {
    return initWithTraceData(std::make_shared<const Bytes>(std::move(data)), machTimestamp, wallTimestamp);
}

OVStackshot::OVStackshot(Token, std::shared_ptr<const Bytes> data, double machTimestamp, double wallTimestamp)
    : data_(std::move(data)),
      machTimestamp_(machTimestamp),
      wallTimestamp_(wallTimestamp),
      microstackshotData_(OVMicrostackshotData::initWithBuffer(data_->data(), data_->size())) {}
