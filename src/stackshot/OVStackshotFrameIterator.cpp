#include "stackshot/OVStackshotFrameIterator.h"

#include "stackshot/OVStackshotThread.h"

OVStackshotFrameIterator::OVStackshotFrameIterator(const uint8_t* record, const uint8_t* kernelFrames,
                                                   const uint8_t* userFrames, uint32_t kernelFrameCount,
                                                   uint32_t userFrameCount, uint64_t kernelEntrySize,
                                                   uint64_t userEntrySize, uint8_t threadFlags, uint64_t continuation)
    : record_(record),
      kernelFrames_(kernelFrames),
      continuation_(continuation),
      frameCount_(uint64_t(userFrameCount) + (kernelFrameCount ? kernelFrameCount : 1)),
      kernelEntrySize_(kernelEntrySize),
      userEntrySize_(userEntrySize),
      kernelFrameCount_(kernelFrameCount),
      userFrameCount_(userFrameCount),
      kernel64_((threadFlags & kOVThreadFlag64BitKernel) ? 1 : 0),
      user64_((threadFlags & kOVThreadFlag64BitUser) ? 1 : 0) {
    if (userFrameCount_ == 0) {
        enterKernelBlock();
        topFrame_ = curFrame_;
        return;
    }
    curFrame_ = userFrames + (uint64_t(userFrameCount_) - 1) * userEntrySize_;
    topFrame_ = curFrame_;
    // The outermost user entry is often a bogus value left by the thread
    // start-up code rather than a return address; drop it when it cannot be a
    // code address of the stack's width. Only this one entry is checked.
    uint64_t outermost = user64_ ? OVLoadLE<uint64_t>(curFrame_) : OVLoadLE<uint32_t>(curFrame_);
    bool valid = user64_ ? outermost > 0xFFFFFFFFull : outermost > 4095;
    if (valid) return;
    index_ = 1;
    if (userFrameCount_ == 1)
        enterKernelBlock();
    else
        curFrame_ -= userEntrySize_;
}

std::optional<OVStackshotFrameIterator> OVStackshotFrameIterator::initWithThreadSnapshot(
    const OVStackshotThread* thread, const uint8_t* frameStart) {
    if (!thread || !thread->thread_snap() || frameStart != thread->firstFrame()) return std::nullopt;
    return thread->frameIterator();
}
