// The counters and task flags of one task record. Immutable, so the task
// data of consecutive samples share one object while they do not change.
#pragma once

#include <cstdint>
#include <memory>

class OVStackshotTask;

// An object has no setters, so a holder can compare pointers to learn that nothing changed. A new
// field has to be added to the constructor, the factory and correspondsToTaskSnapshot; left out of
// the last, it would go stale when a cached object is reused.
class OVSampleTaskDataPrivateData {
public:
    // The record's seven counter and flag fields; null for a null record.
    static std::shared_ptr<const OVSampleTaskDataPrivateData> initWithTaskSnapshot(const OVStackshotTask* task);
    // Five int32_t arguments in a row, then two uint32_t: the compiler can't catch a wrong order,
    // so check call sites against the parameter names.
    OVSampleTaskDataPrivateData(int32_t suspendCount, int32_t taskSizeInPages, int32_t numberOfPageFaults,
                                int32_t numberOfPageIns, int32_t numberOfCopyOnWritePageFaults, uint32_t ss_flags,
                                uint32_t latencyQos)
        : suspendCount_(suspendCount),
          taskSizeInPages_(taskSizeInPages),
          numberOfPageFaults_(numberOfPageFaults),
          numberOfPageIns_(numberOfPageIns),
          numberOfCopyOnWritePageFaults_(numberOfCopyOnWritePageFaults),
          ss_flags_(ss_flags),
          latencyQos_(latencyQos) {}

    // All seven fields equal the record's.
    bool correspondsToTaskSnapshot(const OVStackshotTask& task) const;

    int32_t suspendCount() const { return suspendCount_; }
    // Counted in pages, not bytes.
    int32_t taskSizeInPages() const { return taskSizeInPages_; }
    int32_t numberOfPageFaults() const { return numberOfPageFaults_; }
    int32_t numberOfPageIns() const { return numberOfPageIns_; }
    int32_t numberOfCopyOnWritePageFaults() const { return numberOfCopyOnWritePageFaults_; }
    // The whole flag word, including bits that have no accessor below. Those bits also count in
    // correspondsToTaskSnapshot, so a change in one of them alone leads to a new object.
    uint32_t ss_flags() const { return ss_flags_; }
    uint32_t latencyQos() const { return latencyQos_; }

    // Task flag bits 0 to 13.
    bool is64bitUser() const { return ss_flags_ & (1u << 0); }
    // The bits are tested independently: a flag word of 0x3 makes both this and is64bitUser true.
    bool is64bitKernel() const { return ss_flags_ & (1u << 1); }
    bool isTaskResourceFlagged() const { return ss_flags_ & (1u << 2); }
    bool isTerminatedSnapshot() const { return ss_flags_ & (1u << 3); }
    bool isPidSuspended() const { return ss_flags_ & (1u << 4); }
    bool isFrozen() const { return ss_flags_ & (1u << 5); }
    bool isMarlowBG() const { return ss_flags_ & (1u << 6); }
    bool isMarlowExtBG() const { return ss_flags_ & (1u << 7); }
    bool isVisible() const { return ss_flags_ & (1u << 8); }
    // A separate bit, not the negation of isVisible; with both bits clear, both accessors return
    // false.
    bool isNonVisible() const { return ss_flags_ & (1u << 9); }
    bool isForeground() const { return ss_flags_ & (1u << 10); }
    bool isBoosted() const { return ss_flags_ & (1u << 11); }
    bool isSuppressed() const { return ss_flags_ & (1u << 12); }
    bool isTimerThrottled() const { return ss_flags_ & (1u << 13); }

private:
    int32_t suspendCount_;
    int32_t taskSizeInPages_;
    int32_t numberOfPageFaults_;
    int32_t numberOfPageIns_;
    int32_t numberOfCopyOnWritePageFaults_;
    uint32_t ss_flags_;
    uint32_t latencyQos_;
};
