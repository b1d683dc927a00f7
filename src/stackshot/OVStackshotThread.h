// Cursor over one thread record of a stackshot task. One cursor serves a
// whole thread walk: `OVStackshotTask::iterateThreads` re-positions it on each
// record. Fields are read from the record where it lies in the buffer.
#pragma once

#include <cstdint>

#include "stackshot/OVStackshotFormat.h"
#include "stackshot/OVStackshotFrameIterator.h"

class OVStackshotTask;

class OVStackshotThread {
public:
    explicit OVStackshotThread(const OVStackshotTask* task) : task_(task) {}

    // Positions the cursor on the record at `position` with `remaining` bytes
    // of the buffer after it. Accepts only a whole record: the magic, a
    // non-zero thread id, the fixed part, the optional dispatch-queue serial
    // and every frame entry must lie within `remaining`. On rejection the
    // cursor holds no record and its field readers must not be called.
    bool setBufferPosition(const uint8_t* position, int64_t remaining);

    const OVStackshotTask* task() const { return task_; }
    // The current record (for readers of further fields); null when rejected.
    const uint8_t* thread_snap() const { return record_; }

    // Fields of the fixed part, at the offsets of the record layout.
    uint32_t kernelFrameCount() const { return u32(OVThreadOffset::kernelFrameCount); }
    uint32_t userFrameCount() const { return u32(OVThreadOffset::userFrameCount); }
    uint64_t waitEvent() const { return u64(OVThreadOffset::waitEvent); }
    uint64_t continuation() const { return u64(OVThreadOffset::continuation); }
    uint64_t threadId() const { return u64(OVThreadOffset::threadId); }
    uint64_t userTime() const { return u64(OVThreadOffset::userTime); }      // nanoseconds
    uint64_t systemTime() const { return u64(OVThreadOffset::systemTime); }  // nanoseconds
    int32_t runState() const { return OVLoadLE<int32_t>(record_ + OVThreadOffset::runState); }
    int32_t basePriority() const { return OVLoadLE<int32_t>(record_ + OVThreadOffset::basePriority); }
    int32_t scheduledPriority() const { return OVLoadLE<int32_t>(record_ + OVThreadOffset::scheduledPriority); }
    int32_t schedulerFlags() const { return OVLoadLE<int32_t>(record_ + OVThreadOffset::schedulerFlags); }
    uint8_t threadFlags() const { return record_[OVThreadOffset::threadFlags]; }
    int8_t qos() const { return OVLoadLE<int8_t>(record_ + OVThreadOffset::qos); }
    uint8_t ioTier() const { return record_[OVThreadOffset::ioTier]; }

    // Thread flag bits.
    bool is64bitUser() const { return threadFlags() & kOVThreadFlag64BitUser; }
    bool is64bitKernel() const { return threadFlags() & kOVThreadFlag64BitKernel; }
    bool hasFramePointers() const { return !(threadFlags() & kOVThreadFlagNoFramePointers); }
    bool isMarlowBG() const { return threadFlags() & kOVThreadFlagMarlowBG; }
    bool isPassiveIO() const { return threadFlags() & kOVThreadFlagPassiveIO; }
    bool isSuspended() const { return threadFlags() & kOVThreadFlagSuspended; }
    bool hasDispatchQueue() const { return threadFlags() & kOVThreadFlagHasDispatchSerial; }
    // The dispatch-queue serial number; 0 when the record has none.
    uint64_t dispatchQueueId() const {
        return hasDispatchQueue() ? u64(OVThreadOffset::dispatchQueueSerial) : 0;
    }
    // The thread is parked on a kernel continuation (no kernel frames).
    bool hasKernelContinuation() const { return kernelFrameCount() == 0; }

    // Entry sizes and the offsets of the two frame blocks from the record.
    uint64_t kernelFrameSize() const { return kernelFrameSize_; }
    uint64_t userFrameSize() const { return userFrameSize_; }
    uint64_t kernelFramesOffsetFromHeaderStart() const { return kernelFramesOffset_; }
    uint64_t userFramesOffsetFromHeaderStart() const { return userFramesOffset_; }
    // The outermost user entry, else the outermost kernel entry, else null.
    const uint8_t* firstFrame() const;

    bool isFromMicrostackshot() const;
    // The task's powerstats flags, plus the background bit for a background
    // thread.
    uint32_t powerstatsFlags() const;
    uint64_t bytesUsedInBuffer() const { return bytesUsed_; }

    // A fresh iterator on the first frame (outermost first).
    OVStackshotFrameIterator frameIterator() const {
        return OVStackshotFrameIterator(record_, record_ + kernelFramesOffset_, record_ + userFramesOffset_,
                                        kernelFrameCount(), userFrameCount(), kernelFrameSize_, userFrameSize_,
                                        threadFlags(), continuation());
    }

    // Calls `f(const ov_stack_frame*)` once per frame, outermost first. A
    // thread always yields at least one frame (its continuation when it has
    // no kernel frames).
    template <class F>
    void iterateFrames(F&& f) const {
        OVStackshotFrameIterator it = frameIterator();
        it.forEachRemainingFrame(f);
    }

    // Entry size for a block: 8 or 4 bytes without frame pointers (flag bit
    // 3), 16 or 8 bytes with them, for a 64-bit or 32-bit stack.
    static uint64_t _frameSize(bool is64Bit, uint8_t threadFlags) {
        uint64_t word = is64Bit ? 8 : 4;
        return (threadFlags & kOVThreadFlagNoFramePointers) ? word : 2 * word;
    }

private:
    uint32_t u32(uint64_t offset) const { return OVLoadLE<uint32_t>(record_ + offset); }
    uint64_t u64(uint64_t offset) const { return OVLoadLE<uint64_t>(record_ + offset); }
    void _calculateOffsets();

    const OVStackshotTask* task_;
    const uint8_t* record_ = nullptr;
    uint64_t kernelFramesOffset_ = 0;
    uint64_t userFramesOffset_ = 0;
    uint64_t kernelFrameSize_ = 0;
    uint64_t userFrameSize_ = 0;
    uint64_t bytesUsed_ = 0;
};
