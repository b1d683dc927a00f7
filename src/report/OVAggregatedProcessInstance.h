// One process instance of a hang/CPU report: the task records of one
// process lifetime (an exec starts a new instance), one per timestamp index
// of its range, and its threads grouped by (dispatch queue, thread).
#pragma once

#include "report/OVAggregatedTask.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class OVAggregatedThreadAndDispatchQueue;
class OVProcessInstanceAggregator;
class OVSampleThreadData;
class OVUUID;

// Key of the stack map. Both ids are kept whole, so ids of 2^32 and above
// never collide (a queue id packed into the upper half of one word would).
struct OVStackKey {
    uint64_t dispatchQueueId;
    uint64_t threadId;
    bool operator==(const OVStackKey&) const = default;
};
struct OVStackKeyHash {
    size_t operator()(const OVStackKey& k) const
    {
        uint64_t h = k.threadId ^ (k.dispatchQueueId * 0x9E3779B97F4A7C15ULL);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

class OVAggregatedProcessInstance : public OVAggregatedTask {
public:
    using ThreadList = std::vector<std::shared_ptr<OVSampleThreadData>>;
    using StackMap =
        std::unordered_map<OVStackKey, std::shared_ptr<OVAggregatedThreadAndDispatchQueue>, OVStackKeyHash>;

    // The instance starting with the record at index (already folded in).
    static std::shared_ptr<OVAggregatedProcessInstance> initWithAggregator(
        OVProcessInstanceAggregator* aggregator, std::shared_ptr<const OVSampleTaskData> task, uint64_t index);
    // A probe holding only the record: no aggregator, no stacks.
    static std::shared_ptr<OVAggregatedProcessInstance> initForIdentificationPurposesWithSampleTask(
        std::shared_ptr<const OVSampleTaskData> task);

    OVAggregatedProcessInstance(OVProcessInstanceAggregator* aggregator, std::shared_ptr<const OVSampleTaskData> task);

    OVProcessInstanceAggregator* processInstanceAggregator() const { return processInstanceAggregator_; }

    // Facts of the instance, read from its first record.
    const OVSampleTaskData& firstSampleTask() const { return *sampleTasks_.front(); }
    int32_t pid() const;
    int32_t ppid() const;
    int32_t rpid() const;
    uint32_t uid() const;
    std::string name() const;
    std::optional<std::string> mainBinaryPath() const;
    std::string architectureString() const;
    uint64_t uniqueId() const;
    const OVUUID* mainBinaryUuid() const;
    uint64_t mainBinaryOffset() const;
    bool isUnresponsive() const;
    double timeOfLastResponse() const;
    bool usesSuddenTermination() const;
    bool allowsIdleExit() const;
    bool isDirty() const;
    bool workQueueExceededConstrainedThreadLimit() const;
    bool workQueueExceededTotalThreadLimit() const;
    bool isThirdParty() const;
    std::string debugDescription() const;

    uint32_t count() const { return static_cast<uint32_t>(sampleTasks_.size()); }
    uint64_t firstTimestampIndex() const { return firstTimestampIndex_; }
    uint64_t lastTimestampIndex() const { return firstTimestampIndex_ + sampleTasks_.size() - 1; }
    // The record at index, or null outside the instance's range.
    const OVSampleTaskData* sampleTaskAtTimestampIndex(uint64_t index) const;
    const std::vector<std::shared_ptr<const OVSampleTaskData>>& sampleTasks() const { return sampleTasks_; }

    uint32_t countSuspended() const { return countSuspended_; }
    uint32_t countTerminated() const { return countTerminated_; }
    // Queues seen on two or more threads in one sample; null until the first.
    const std::unordered_set<uint64_t>* concurrentDispatchQueueIds() const { return concurrentDispatchQueueIds_.get(); }
    bool isConcurrentDispatchQueue(uint64_t queueId) const
    {
        return concurrentDispatchQueueIds_ && concurrentDispatchQueueIds_->count(queueId) != 0;
    }
    const std::shared_ptr<const ThreadList>& threadsInPreviousSample() const { return threadsInPreviousSample_; }
    void setThreadsInPreviousSample(std::shared_ptr<const ThreadList> threads)
    {
        threadsInPreviousSample_ = std::move(threads);
    }
    uint64_t timestampIndexWhenTransitionedToSamplingAllThreads() const
    {
        return timestampIndexWhenTransitionedToSamplingAllThreads_;
    }
    double mostRecentTimeSamplingOnlyMainThread() const { return mostRecentTimeSamplingOnlyMainThread_; }
    // 0 = not yet known; all ones = no stable main thread.
    uint64_t mainThreadId() const { return mainThreadId_; }
    bool combinedStacks() const { return combinedStacks_; }
    const StackMap& stacks() const { return stacks_; }

    // The unique id.
    uint64_t hash() const override;
    // Same unique id and same main binary (or, without one, same name).
    bool isEqual(const OVAggregatedTask& other) const override;
    // By name (case-insensitive, digit runs by value), then unique id.
    int compare(const OVAggregatedTask& other) const override;

    // Appends the record at index (repeating the last record over a gap)
    // and folds its threads in. A record for an index already covered is
    // ignored: indexes only grow.
    void addSampleTask(std::shared_ptr<const OVSampleTaskData> task, uint64_t index) override;
    void addSampleThread(std::shared_ptr<const OVSampleThreadData> thread, uint64_t index);

    // Once, before printing: merges the main thread's pairs into one
    // aggregate and each serial queue's pairs into one. Never for pid 0.
    void combineStacks();
    // The stack map's aggregates sorted by their compare().
    std::vector<std::shared_ptr<OVAggregatedThreadAndDispatchQueue>> sortedStacks() const;

    // CPU time of the instance's threads (processor-idle threads excluded;
    // threads under 1 ms only with displaySub1MsCpuTime), cached.
    uint64_t cpuTimeNs() const;
    // Finds the index from which all threads were sampled.
    void calculateTimeIndexes();

    // The instance's part of the report (printed by OVReportPrinter and
    // OVCallTreePrinter): header, stacks and binary images.
    void printToStream(FILE* stream) override;
    void printHeaderToStream(FILE* stream);
    void printStacksToStream(FILE* stream);
    bool _shouldDisplayStacks() const;

private:
    void _combineMainThreadStacks();
    void _combineSerialDispatchQueueStacks();

    OVProcessInstanceAggregator* processInstanceAggregator_;
    StackMap stacks_;
    std::vector<std::shared_ptr<const OVSampleTaskData>> sampleTasks_;
    uint64_t firstTimestampIndex_ = 0;
    std::unique_ptr<std::unordered_set<uint64_t>> concurrentDispatchQueueIds_;
    std::shared_ptr<const ThreadList> threadsInPreviousSample_;
    double mostRecentTimeSamplingOnlyMainThread_ = 0.0;
    uint64_t timestampIndexWhenTransitionedToSamplingAllThreads_ = 0;
    uint64_t mainThreadId_ = 0;
    bool combinedStacks_ = false;
    uint32_t countSuspended_ = 0;
    uint32_t countTerminated_ = 0;
    mutable uint64_t cpuTimeNsCached_ = 0;
    // Queue ids of the record being folded; kept to avoid an allocation per
    // record.
    std::vector<uint64_t> queuesInSample_;
};
