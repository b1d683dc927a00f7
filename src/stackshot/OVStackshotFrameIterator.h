// Walks the frames of one stackshot thread record, outermost user frame
// first, innermost kernel frame last. The kernel stores each block innermost
// first, so the iterator walks both blocks backwards.
#pragma once

#include <cstdint>
#include <optional>

#include "stackshot/OVStackshotFormat.h"

class OVStackshotThread;

// One frame as the iterator hands it out.
struct ov_stack_frame {
    uint64_t address;
    uint8_t isKernel;
    uint8_t is64bit;
};

// A plain value: it copies what it needs from the thread cursor, so it stays
// valid when the cursor moves on, for as long as the stackshot lives.
class OVStackshotFrameIterator {
public:
    // An iterator over `thread`'s frames starting at `frameStart`, which must
    // be the thread's `firstFrame()` (null when the thread has no frame
    // entries). Fails (empty) for a null thread or any other start.
    static std::optional<OVStackshotFrameIterator> initWithThreadSnapshot(const OVStackshotThread* thread,
                                                                          const uint8_t* frameStart);

    const uint8_t* threadSnapshot() const { return record_; }
    // The outermost user entry the iterator started from (the thread's first
    // frame), and the entry of the current frame (null for a continuation).
    const uint8_t* topFrame() const { return topFrame_; }
    const uint8_t* curFrame() const { return curFrame_; }
    // Index of the current frame in iteration order, counted from 0. A skipped
    // outermost user entry counts as index 0.
    uint64_t frameIndex() const { return index_; }
    bool currentFrameIsKernel() const { return currentFrameIsKernel_; }
    // Frames the iteration covers: user + kernel frame count, or user + 1 when
    // the kernel frame count is 0 (that frame is the continuation).
    uint64_t frameCount() const { return frameCount_; }

    void getCurrentFrame(ov_stack_frame* frame) const {
        frame->isKernel = currentFrameIsKernel_;
        frame->is64bit = currentFrameIsKernel_ ? kernel64_ : user64_;
        if (!curFrame_)
            frame->address = continuation_;
        else
            frame->address = frame->is64bit ? OVLoadLE<uint64_t>(curFrame_) : OVLoadLE<uint32_t>(curFrame_);
    }

    // Advances to the next frame; false (and no change) after the last one.
    bool moveToNextFrame() {
        if (index_ + 1 >= frameCount_) return false;
        ++index_;
        if (index_ == userFrameCount_) {
            enterKernelBlock();
        } else {
            curFrame_ -= currentFrameIsKernel_ ? kernelEntrySize_ : userEntrySize_;
        }
        return true;
    }

    // Hands `f` the current frame and every frame after it, in iteration
    // order, and leaves the iterator on the last frame. Same frames as
    // getCurrentFrame/moveToNextFrame, with one tight loop per block.
    template <typename F>
    void forEachRemainingFrame(F&& f) {
        ov_stack_frame frame;
        if (!currentFrameIsKernel_) {
            frame.isKernel = 0;
            frame.is64bit = user64_;
            walkBlock(curFrame_, userFrameCount_ - index_, userEntrySize_, user64_, frame, f);
            index_ = userFrameCount_;
            enterKernelBlock();
        }
        frame.isKernel = 1;
        frame.is64bit = kernel64_;
        if (!curFrame_) {
            frame.address = continuation_;
            f(static_cast<const ov_stack_frame*>(&frame));
        } else {
            const uint64_t left = kernelFrameCount_ - (index_ - userFrameCount_);
            walkBlock(curFrame_, left, kernelEntrySize_, kernel64_, frame, f);
            curFrame_ -= (left - 1) * kernelEntrySize_;
        }
        index_ = frameCount_ - 1;
    }

private:
    friend class OVStackshotThread;

    // `count` entries from `top` downwards, `stride` bytes apart.
    template <typename F>
    static void walkBlock(const uint8_t* top, uint64_t count, uint64_t stride, bool wide, ov_stack_frame& frame,
                          F& f) {
        if (wide) {
            for (uint64_t i = 0; i < count; ++i) {
                frame.address = OVLoadLE<uint64_t>(top - i * stride);
                f(static_cast<const ov_stack_frame*>(&frame));
            }
        } else {
            for (uint64_t i = 0; i < count; ++i) {
                frame.address = OVLoadLE<uint32_t>(top - i * stride);
                f(static_cast<const ov_stack_frame*>(&frame));
            }
        }
    }

    OVStackshotFrameIterator(const uint8_t* record, const uint8_t* kernelFrames, const uint8_t* userFrames,
                             uint32_t kernelFrameCount, uint32_t userFrameCount, uint64_t kernelEntrySize,
                             uint64_t userEntrySize, uint8_t threadFlags, uint64_t continuation);

    // Moves to the outermost kernel entry, or to the continuation (no entry)
    // when the thread has no kernel frames.
    void enterKernelBlock() {
        currentFrameIsKernel_ = true;
        curFrame_ = kernelFrameCount_ ? kernelFrames_ + (uint64_t(kernelFrameCount_) - 1) * kernelEntrySize_ : nullptr;
    }

    const uint8_t* record_;
    const uint8_t* kernelFrames_;
    const uint8_t* topFrame_ = nullptr;
    const uint8_t* curFrame_ = nullptr;
    uint64_t continuation_;
    uint64_t index_ = 0;
    uint64_t frameCount_;
    uint64_t kernelEntrySize_;
    uint64_t userEntrySize_;
    uint32_t kernelFrameCount_;
    uint32_t userFrameCount_;
    bool currentFrameIsKernel_ = false;
    uint8_t kernel64_;
    uint8_t user64_;
};
