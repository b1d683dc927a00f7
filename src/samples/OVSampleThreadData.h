// One thread in one sample: the thread record's scheduling facts and the leaf
// node of its stack in the process instance's frame tree. Immutable once the
// store has finished the stackshot (the store sets `isSuspended` before it
// publishes the sample), so an unchanged thread is shared by reference
// between consecutive samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "samples/OVSampleFrame.h"

class OVStackshotThread;

class OVSampleThreadData {
public:
    // Copies the thread record's facts and keeps `leafFrame` (which may be
    // null for a thread with no stack). A null thread fails.
    static std::shared_ptr<OVSampleThreadData> initWithStackshotThread(const OVStackshotThread* thread,
                                                                       std::shared_ptr<OVSampleFrame> leafFrame);
    OVSampleThreadData(const OVStackshotThread& thread, std::shared_ptr<OVSampleFrame> leafFrame);
    virtual ~OVSampleThreadData() = default;
    OVSampleThreadData(const OVSampleThreadData&) = delete;
    OVSampleThreadData& operator=(const OVSampleThreadData&) = delete;

    const std::shared_ptr<OVSampleFrame>& leafFrame() const { return leafFrame_; }
    uint64_t dispatchQueueId() const { return dispatchQueueId_; }
    uint64_t waitEvent() const { return waitEvent_; }
    uint64_t continuation() const { return continuation_; }
    uint64_t userTimeInNs() const { return userTimeInNs_; }
    uint64_t systemTimeInNs() const { return systemTimeInNs_; }
    uint64_t threadId() const { return threadId_; }
    int32_t state() const { return state_; }
    int32_t staticPriority() const { return staticPriority_; }
    int32_t currentScheduledPriority() const { return currentScheduledPriority_; }
    int32_t schedulerFlags() const { return schedulerFlags_; }
    uint32_t threadQos() const { return threadQos_; }
    uint8_t ioTier() const { return ioTier_; }
    uint8_t ioPassive() const { return ioPassive_; }
    bool isSuspended() const { return isSuspended_; }
    // For the store, before the sample is published.
    void setIsSuspended(bool suspended) { isSuspended_ = suspended; }
    uint8_t ss_flags() const { return ss_flags_; }

    // Run-state bits.
    bool isWaiting() const { return state_ & 0x01; }
    bool isStopped() const { return state_ & 0x02; }
    bool isRunning() const { return state_ & 0x04; }
    bool isWaitingUninterruptibly() const { return state_ & 0x08; }
    bool isHaltedAtTermination() const { return state_ & 0x10; }
    bool isAbortingInterruptibleWaits() const { return state_ & 0x20; }
    bool isAbortingInterruptibleWaitsAtSafePoints() const { return state_ & 0x40; }
    bool isProcessorIdleThread() const { return state_ & 0x80; }
    // Thread flag bits.
    bool is64bitUser() const { return ss_flags_ & 0x01; }
    bool is64bitKernel() const { return ss_flags_ & 0x02; }
    bool hasDispatchSerial() const { return ss_flags_ & 0x04; }
    bool stackTracesHaveNoFramePointers() const { return ss_flags_ & 0x08; }
    bool isMarlowBG() const { return ss_flags_ & 0x10; }
    bool hasDispatchQueue() const { return dispatchQueueId_ != 0; }

    virtual bool hasValidPowerstatsFlags() const { return false; }
    virtual uint32_t powerstatsFlags() const { return 0; }

    // The frames from the root to the leaf; empty without a leaf.
    std::vector<OVSampleFrame*> stack() const;
    // The two threads end at the identical leaf node.
    bool isStackEqualTo(const OVSampleThreadData& other) const { return leafFrame_ == other.leafFrame_; }

    // Exactly the same class and every recorded fact equal, including the
    // leaf node's identity and the powerstats flags; `isSuspended` is not
    // compared.
    bool operator==(const OVSampleThreadData& other) const;
    // The root object's text: "<class: address>".
    std::string description() const;
    std::string debugDescription() const { return description(); }

    // `threadId` XOR the leaf node's address; consistent with ==.
    uint64_t hash() const { return threadId_ ^ reinterpret_cast<uintptr_t>(leafFrame_.get()); }

private:
    std::shared_ptr<OVSampleFrame> leafFrame_;
    uint64_t dispatchQueueId_;
    uint64_t waitEvent_;
    uint64_t continuation_;
    uint64_t userTimeInNs_;
    uint64_t systemTimeInNs_;
    uint64_t threadId_;
    int32_t state_;
    int32_t staticPriority_;
    int32_t currentScheduledPriority_;
    int32_t schedulerFlags_;
    uint32_t threadQos_;
    uint8_t ioTier_;
    uint8_t ioPassive_;
    bool isSuspended_ = false;
    uint8_t ss_flags_;
};

// A thread of a microstackshot: also carries the powerstats flags.
class OVSamplePowerstatsThreadData : public OVSampleThreadData {
public:
    // Fails (null) unless the thread comes from a microstackshot.
    static std::shared_ptr<OVSamplePowerstatsThreadData> initWithStackshotThread(
        const OVStackshotThread* thread, std::shared_ptr<OVSampleFrame> leafFrame);
    OVSamplePowerstatsThreadData(const OVStackshotThread& thread, std::shared_ptr<OVSampleFrame> leafFrame);

    bool hasValidPowerstatsFlags() const override { return true; }
    uint32_t powerstatsFlags() const override { return powerstatsFlags_; }

private:
    uint32_t powerstatsFlags_;
};

// Hash and equality functors for unordered containers of thread data
// pointers, by value (the rules above), not by pointer.
struct OVSampleThreadDataHash {
    size_t operator()(const std::shared_ptr<const OVSampleThreadData>& t) const { return t ? size_t(t->hash()) : 0; }
};
struct OVSampleThreadDataEqual {
    bool operator()(const std::shared_ptr<const OVSampleThreadData>& a,
                    const std::shared_ptr<const OVSampleThreadData>& b) const {
        return a && b ? *a == *b : a == b;
    }
};
