// Encodes task and thread records in the stackshot buffer format into a
// caller's buffer, checking every write against the buffer's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/linux/OVLinuxImageList.h"
#include "stackshot/OVStackshotFormat.h"

struct OVLinuxTaskRecord {
    int32_t pid = 0;
    uint64_t uniqueId = 0;
    int32_t suspendCount = 0;
    int32_t taskSizePages = 0;
    int32_t pageFaults = 0;
    int32_t pageIns = 0;
    uint32_t flags = 0;
    std::string_view name;  // cut to 16 bytes
    const std::vector<OVLinuxImage>* images = nullptr;
};

struct OVLinuxThreadRecord {
    uint64_t threadId = 0;
    uint64_t waitEvent = 0;
    uint64_t continuation = 0;
    uint64_t userTimeNs = 0;
    uint64_t systemTimeNs = 0;
    int32_t runState = 0;
    int32_t basePriority = 0;
    int32_t scheduledPriority = 0;
    uint8_t flags = 0;  // bit 3 (address-only entries) is always added
    std::string_view name;  // cut to 63 bytes
    const uint64_t* kernelFrames = nullptr;
    uint32_t kernelFrameCount = 0;
    const uint64_t* userFrames = nullptr;  // innermost first
    uint32_t userFrameCount = 0;
};

class OVLinuxStackshotWriter {
public:
    static constexpr size_t kTaskRecordSize = 293;
    static constexpr size_t kThreadRecordSize = 311;

    OVLinuxStackshotWriter(void* buffer, size_t size) : buffer_(static_cast<uint8_t*>(buffer)), capacity_(size) {}

    // Each returns false, and writes nothing, when the record does not fit.
    bool writeTask(const OVLinuxTaskRecord& task);
    bool writeThread(const OVLinuxThreadRecord& thread);

    size_t bytesWritten() const { return used_; }
    // Zeroes everything written so far, so no partial buffer is left behind.
    void discard();

private:
    uint8_t* reserve(size_t bytes);

    uint8_t* buffer_;
    size_t capacity_;
    size_t used_ = 0;
};
