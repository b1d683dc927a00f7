// A kernel stackshot buffer (optionally a microstackshot) and the walk over
// its task records. The object is immutable and owns its bytes; the cursors
// it hands out point into them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stackshot/OVMicrostackshotData.h"
#include "stackshot/OVStackshotTask.h"

// Buffer sizes of the live requests. A single process rarely needs more than
// 80 KiB; the whole system gets one 8 MiB attempt with no retry.
inline constexpr uint64_t kOVStackshotProcessBufferSize = 0x14000;  // 81,920 bytes
inline constexpr uint64_t kOVStackshotGlobalBufferSize = 0x800000;  // 8,388,608 bytes
// Flag word of every stackshot request.
inline constexpr uint32_t kOVStackshotRequestFlags = 0x200B;

// Asks the kernel for a stackshot of `pid` (-1: every task) into `buffer` of
// `size` bytes. Returns 0 and stores the filled byte count in *bytesFilled,
// writing a zero byte after the data when there is room; otherwise an errno
// value (EINVAL for a null buffer or count).
extern "C" int OVGatherProcessStackshot(int32_t pid, void* buffer, uint64_t size, uint32_t* bytesFilled);

class OVStackshot {
    struct Token {};

public:
    using Bytes = std::vector<uint8_t>;

    // A stackshot of one process, taken now; empty for a negative pid or when
    // the request fails or fills nothing.
    static std::shared_ptr<OVStackshot> initWithPid(int32_t pid);
    // A stackshot of every task, taken now; empty when the request fails.
    static std::shared_ptr<OVStackshot> initWithGlobalTrace();
    // Wraps bytes obtained elsewhere (a file, a daemon). Null data fails.
    // When the bytes start with a microstackshot header and `wallTimestamp`
    // is exactly 0, the wall time is taken from the header.
    static std::shared_ptr<OVStackshot> initWithTraceData(std::shared_ptr<const Bytes> data, double machTimestamp,
                                                          double wallTimestamp);
    static std::shared_ptr<OVStackshot> initWithTraceData(Bytes data, double machTimestamp, double wallTimestamp);

    OVStackshot(Token, std::shared_ptr<const Bytes> data, double machTimestamp, double wallTimestamp);

    const std::shared_ptr<const Bytes>& traceData() const { return data_; }
    const uint8_t* bytes() const { return data_->data(); }
    uint64_t length() const { return data_->size(); }
    // Mach time in seconds, and wall time in seconds since the reference date.
    double machTimestamp() const { return machTimestamp_; }
    double wallTimestamp() const { return wallTimestamp_; }
    const std::shared_ptr<OVMicrostackshotData>& microstackshotData() const { return microstackshotData_; }
    bool isMicrostackshot() const { return microstackshotData_ != nullptr; }

    // Calls `f(const OVStackshotTask&)` once per task record, with one cursor
    // re-positioned on each. The walk ends silently at the first position that
    // is not a whole task record. Each walk has its own cursors, so several
    // threads may walk one stackshot at once.
    template <class F>
    void iterateTasks(F&& f) const {
        OVStackshotTask task(this);
        const uint8_t* position = bytes();
        int64_t remaining = int64_t(length());
        if (microstackshotData_) {
            position += kOVMicrostackshotHeaderSize;
            remaining -= int64_t(kOVMicrostackshotHeaderSize);
        }
        while (remaining > 0 && task.setBufferPosition(position, remaining)) {
            f(static_cast<const OVStackshotTask&>(task));
            // At least the fixed part, and header plus threads were checked to
            // lie within `remaining`: the walk always advances and stays inside.
            uint64_t used = task.bytesUsedInBuffer();
            position += used;
            remaining -= int64_t(used);
        }
    }

private:
    static std::shared_ptr<OVStackshot> _takeStackshot(int32_t pid, uint64_t bufferSize);

    std::shared_ptr<const Bytes> data_;
    double machTimestamp_;
    double wallTimestamp_;
    std::shared_ptr<OVMicrostackshotData> microstackshotData_;
};
