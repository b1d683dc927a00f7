#include "stackshot/OVStackshotThread.h"

#include "stackshot/OVStackshotTask.h"

bool OVStackshotThread::setBufferPosition(const uint8_t* position, int64_t remaining) {
    record_ = nullptr;
    bytesUsed_ = 0;
    // The whole fixed part must be there before any field is read; a shorter
    // tail cannot be a thread record.
    if (!position || remaining < int64_t(kOVStackshotThreadFixedSize)) return false;
    if (OVLoadLE<uint32_t>(position) != kOVStackshotThreadMagic) return false;
    if (OVLoadLE<uint64_t>(position + OVThreadOffset::threadId) == 0) return false;
    record_ = position;
    _calculateOffsets();
    // Frame counts are 32-bit and entries at most 16 bytes, so the total
    // size fits comfortably in 64 bits.
    if (bytesUsed_ > uint64_t(remaining)) {
        record_ = nullptr;
        bytesUsed_ = 0;
        return false;
    }
    return true;
}

void OVStackshotThread::_calculateOffsets() {
    uint8_t flags = threadFlags();
    kernelFrameSize_ = _frameSize(flags & kOVThreadFlag64BitKernel, flags);
    userFrameSize_ = _frameSize(flags & kOVThreadFlag64BitUser, flags);
    kernelFramesOffset_ = kOVStackshotThreadFixedSize + ((flags & kOVThreadFlagHasDispatchSerial) ? 8 : 0);
    userFramesOffset_ = kernelFramesOffset_ + uint64_t(kernelFrameCount()) * kernelFrameSize_;
    bytesUsed_ = userFramesOffset_ + uint64_t(userFrameCount()) * userFrameSize_;
}

const uint8_t* OVStackshotThread::firstFrame() const {
    if (!record_) return nullptr;
    if (uint32_t users = userFrameCount()) return record_ + userFramesOffset_ + (uint64_t(users) - 1) * userFrameSize_;
    if (uint32_t kernels = kernelFrameCount())
        return record_ + kernelFramesOffset_ + (uint64_t(kernels) - 1) * kernelFrameSize_;
    return nullptr;
}

bool OVStackshotThread::isFromMicrostackshot() const { return task_ && task_->isFromMicrostackshot(); }

uint32_t OVStackshotThread::powerstatsFlags() const {
    uint32_t flags = task_ ? task_->powerstatsFlags() : 0;
    if (isMarlowBG()) flags |= kOVPowerstatsBackground;
    return flags;
}
