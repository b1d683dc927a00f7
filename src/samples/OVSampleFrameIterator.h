// Walks the frames of one stackshot thread as `OVSampleFrame` probes, so a
// stack can be inserted into a frame tree (`OVSampleFrame::addStack`) without
// allocating: each frame kind has one probe frame, made on first need and
// overwritten by the next frame of that kind.
#pragma once

#include <memory>

#include "samples/OVSampleFrame.h"
#include "stackshot/OVStackshotThread.h"

class OVSampleFrameIterator {
public:
    OVSampleFrameIterator() = default;
    OVSampleFrameIterator(const OVSampleFrameIterator&) = delete;
    OVSampleFrameIterator& operator=(const OVSampleFrameIterator&) = delete;

    // The thread cursor is not owned; it must stay on its record while the
    // iterator walks it.
    const OVStackshotThread* stackshotThread() const { return thread_; }
    void setStackshotThread(const OVStackshotThread* thread) { thread_ = thread; }

    // Calls `f(const OVSampleFrame&)` once per frame of the thread, outermost
    // first. The frame passed is a probe with no parent: valid only during
    // the call. Without a thread nothing is called.
    //
    // A thread without kernel frames whose continuation is 0 was parked on no
    // known continuation (its kernel stack could not be read): it contributes
    // no kernel frame, because there is no code at address 0 and a frame for
    // it would end every such stack with a bogus entry.
    template <class F>
    void iterateFrames(F&& f) {
        if (!thread_) return;
        const bool noContinuation = thread_->hasKernelContinuation() && thread_->continuation() == 0;
        thread_->iterateFrames([&](const ov_stack_frame* frame) {
            if (noContinuation && frame->isKernel) return;
            OVSampleFrameKind kind = OVSampleFrameKindFor(frame->isKernel != 0, frame->is64bit != 0);
            std::unique_ptr<OVSampleFrame>& probe = probes_[kind];
            if (!probe) probe = std::make_unique<OVSampleFrame>(kind, 0, nullptr);
            probe->setAddress(frame->address);
            f(static_cast<const OVSampleFrame&>(*probe));
        });
    }

    // The probe of a kind, or null before its first use (for tests).
    const OVSampleFrame* probeFrame(OVSampleFrameKind kind) const { return probes_[kind].get(); }

private:
    const OVStackshotThread* thread_ = nullptr;
    std::unique_ptr<OVSampleFrame> probes_[4];
};
