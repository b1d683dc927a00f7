// The thread records of one (thread id, dispatch queue id) pair of a process
// instance, kept as runs of consecutive timestamp indexes, with the pair's
// priority range and CPU time. Subclasses combine pairs: all pairs of the
// main thread, or all pairs of one serial dispatch queue.
#pragma once

#include "report/OVContiguousThreadArray.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OVAggregatedProcessInstance;
class OVProcessInstanceAggregator;
class OVSampleFrame;
class OVSampleThreadData;
class OVSampleTimeSeriesDataStore;

class OVAggregatedThreadAndDispatchQueue {
public:
    // Dispatch queue id of a main-thread aggregate that has no pair yet.
    static constexpr uint64_t kOVMainThreadNoQueueYet = static_cast<uint64_t>(-2);
    // Thread or queue id standing for several threads or queues.
    static constexpr uint64_t kOVMultiple = UINT64_MAX;

    static std::shared_ptr<OVAggregatedThreadAndDispatchQueue> initWithAggregatedTask(
        OVAggregatedProcessInstance* task, uint64_t threadId, uint64_t dispatchQueueId);
    static std::shared_ptr<OVAggregatedThreadAndDispatchQueue> initForIdentificationPurposesWithThreadId(
        uint64_t threadId, uint64_t dispatchQueueId);

    OVAggregatedThreadAndDispatchQueue(OVAggregatedProcessInstance* task, uint64_t threadId, uint64_t dispatchQueueId)
        : aggregatedTask_(task), dispatchQueueId_(dispatchQueueId), threadId_(threadId) {}
    virtual ~OVAggregatedThreadAndDispatchQueue() = default;

    OVAggregatedProcessInstance* aggregatedTask() const { return aggregatedTask_; }
    OVProcessInstanceAggregator* aggregator() const;
    OVSampleTimeSeriesDataStore* sampleStore() const;

    uint64_t threadId() const { return threadId_; }
    void setThreadId(uint64_t v) { threadId_ = v; }
    uint64_t dispatchQueueId() const { return dispatchQueueId_; }
    void setDispatchQueueId(uint64_t v) { dispatchQueueId_ = v; }
    int32_t minPriority() const { return minPriority_; }
    void setMinPriority(int32_t v) { minPriority_ = v; }
    int32_t maxPriority() const { return maxPriority_; }
    void setMaxPriority(int32_t v) { maxPriority_ = v; }

    // Sorted by first timestamp index.
    const std::vector<std::shared_ptr<OVContiguousThreadArray>>& contiguousThreadArrays() const { return runs_; }

    // First index of the first run; 0 without runs.
    uint64_t firstTimestampIndex() const;
    // Last index of the last run; 0 without runs or for an empty last run.
    uint64_t lastTimestampIndex() const;
    // Number of samples in which the pair was seen.
    uint32_t count() const;

    // Folds in the pair's record of the sample at index (indexes increase).
    void addSampleThread(std::shared_ptr<const OVSampleThreadData> thread, uint64_t index);

    virtual bool isMainThread() const { return false; }
    // Moves another pair's runs into this combined aggregate.
    virtual void addStack(const OVAggregatedThreadAndDispatchQueue& pair);

    // The thread sat in one unchanged stack (the identical leaf frame) in
    // every sample.
    bool isSingleStack() const;
    bool isProcessorIdleThread() const;
    // A work-queue thread parked in the kernel, judged by its first sample.
    bool isIdleWorkQueueThread() const;
    // Sum of the runs' CPU times, cached until records are added.
    uint64_t cpuTimeNs() const;

    // (low 32 bits of the queue id << 32) + thread id, wrapping.
    uint64_t hash() const { return ((dispatchQueueId_ & 0xFFFFFFFFULL) << 32) + threadId_; }
    // This object is of the other's class (or a subclass) and both ids match.
    bool isEqual(const OVAggregatedThreadAndDispatchQueue& other) const;
    // Main thread first, then more samples first, then pairs with a queue
    // before pairs without, smaller queue id, smaller thread id.
    int compare(const OVAggregatedThreadAndDispatchQueue& other) const;

    // "Thread %#llx / DispatchQueue %llu"
    virtual std::string debugDescription() const;

    // The aggregate's part of the report (printed by OVCallTreePrinter).
    void printToStream(FILE* stream) const;
    void printHeaderToStream(FILE* stream) const;
    void printStackToStream(FILE* stream) const;
    void printHeavyStacksToStream(FILE* stream, bool onlyPrintHeaviest) const;
    std::string copyDescriptionForSampleFrame(const OVSampleFrame& frame, uint64_t index) const;
    uint64_t numMissingSamplesBeforeContiguousThreadArrayIndex(size_t k) const;
    std::optional<std::string> copyStringForMissingSamplesBeforeContiguousThreadArrayIndex(size_t k) const;

protected:
    enum class Kind { Pair, DispatchQueue, MainThread };
    virtual Kind kind() const { return Kind::Pair; }
    void mergeRunsAndPriorities(const OVAggregatedThreadAndDispatchQueue& pair);

private:
    OVAggregatedProcessInstance* aggregatedTask_;
    std::vector<std::shared_ptr<OVContiguousThreadArray>> runs_;
    int32_t minPriority_ = INT32_MAX;
    int32_t maxPriority_ = INT32_MIN;
    uint64_t dispatchQueueId_;
    uint64_t threadId_;
    // 0 = not computed; all ones = computed and zero.
    mutable uint64_t cpuTimeNsCached_ = 0;
};

// Less-than for sorting aggregates by compare(): false for equivalent ones.
bool OVAggregatedThreadAndDispatchQueueLess(const std::shared_ptr<OVAggregatedThreadAndDispatchQueue>& a,
                                            const std::shared_ptr<OVAggregatedThreadAndDispatchQueue>& b);
