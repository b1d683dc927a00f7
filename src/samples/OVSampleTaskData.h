// One task in one sample: the process instance it belongs to, its counters
// (shared with earlier samples while unchanged), its threads and the pids
// that donate importance to it. Immutable once the store has finished the
// stackshot; the store fills the threads and donors before it publishes the
// sample.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "samples/OVSampleTaskDataPrivateData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"

class OVStackshotTask;
class OVSampleThreadData;
class OVUUID;

class OVSampleTaskData {
public:
    using ThreadArray = std::shared_ptr<const std::vector<std::shared_ptr<OVSampleThreadData>>>;
    using PidSet = OVSampleTimeInsensitiveTaskData::PidSet;
    using ImageInfos = OVSampleTimeInsensitiveTaskData::ImageInfos;

    // The task data of `task` within `instance`. The private data is the
    // instance's cached object when it matches the record, else a new one
    // that becomes the cached object. Either null fails.
    static std::shared_ptr<OVSampleTaskData> initWithStackshotTask(
        const OVStackshotTask* task, std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance);
    OVSampleTaskData(std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance,
                     std::shared_ptr<const OVSampleTaskDataPrivateData> privateData)
        : instance_(std::move(instance)), privateData_(std::move(privateData)) {}
    OVSampleTaskData(const OVSampleTaskData&) = delete;
    OVSampleTaskData& operator=(const OVSampleTaskData&) = delete;

    // In stackshot order; may be the identical array of an earlier sample.
    const ThreadArray& sampleThreadsArray() const { return sampleThreadsArray_; }
    void setSampleThreadsArray(ThreadArray threads) { sampleThreadsArray_ = std::move(threads); }
    const std::shared_ptr<OVSampleTimeInsensitiveTaskData>& timeInsensitiveTaskData() const { return instance_; }
    const std::shared_ptr<const OVSampleTaskDataPrivateData>& privateData() const { return privateData_; }
    const PidSet& donatingPids() const { return donatingPids_; }
    void setDonatingPids(PidSet pids) { donatingPids_ = std::move(pids); }

    // From the process instance.
    int32_t pid() const { return instance_->pid(); }
    int32_t ppid() const { return instance_->ppid(); }
    int32_t rpid() const { return instance_->rpid(); }
    uint32_t uid() const { return instance_->uid(); }
    std::string name() const { return instance_->name(); }
    std::optional<std::string> bundleName() const { return instance_->bundleName(); }
    uint64_t uniqueId() const { return instance_->uniqueId(); }
    ImageInfos imageInfos() const { return instance_->imageInfos(); }
    const OVUUID* mainBinaryUuid() const { return instance_->mainBinaryUuid(); }
    const OVUUID* sharedCacheUUID() const { return instance_->sharedCacheUuid(); }
    uint64_t mainBinaryOffset() const { return instance_->mainBinaryOffset(); }
    uint64_t sharedCacheOffset() const { return instance_->sharedCacheOffset(); }
    std::optional<std::string> mainBinaryPath() const { return instance_->mainBinaryPath(); }
    bool isUnresponsive() const { return instance_->isUnresponsive(); }
    double timeOfLastResponse() const { return instance_->timeOfLastResponse(); }
    bool usesSuddenTermination() const { return instance_->usesSuddenTermination(); }
    bool allowsIdleExit() const { return instance_->allowsIdleExit(); }
    bool isDirty() const { return instance_->isDirty(); }
    bool workQueueExceededConstrainedThreadLimit() const {
        return instance_->workQueueExceededConstrainedThreadLimit();
    }
    bool workQueueExceededTotalThreadLimit() const { return instance_->workQueueExceededTotalThreadLimit(); }
    bool isThirdParty() const { return instance_->isThirdParty(); }
    double mostRecentTimeSamplingOnlyMainThread() const { return instance_->mostRecentTimeSamplingOnlyMainThread(); }

    // From the private data.
    int32_t suspendCount() const { return privateData_->suspendCount(); }
    int32_t taskSizeInPages() const { return privateData_->taskSizeInPages(); }
    int32_t numberOfPageFaults() const { return privateData_->numberOfPageFaults(); }
    int32_t numberOfCopyOnWritePageFaults() const { return privateData_->numberOfCopyOnWritePageFaults(); }
    int32_t numberOfPageIns() const { return privateData_->numberOfPageIns(); }
    uint32_t latency_qos() const { return privateData_->latencyQos(); }
    uint32_t ss_flags() const { return privateData_->ss_flags(); }
    bool is64bitUser() const { return privateData_->is64bitUser(); }
    bool is64bitKernel() const { return privateData_->is64bitKernel(); }
    bool isTaskResourceFlagged() const { return privateData_->isTaskResourceFlagged(); }
    bool isTerminatedSnapshot() const { return privateData_->isTerminatedSnapshot(); }
    bool isPidSuspended() const { return privateData_->isPidSuspended(); }
    bool isFrozen() const { return privateData_->isFrozen(); }
    bool isMarlowBG() const { return privateData_->isMarlowBG(); }
    bool isMarlowExtBG() const { return privateData_->isMarlowExtBG(); }
    bool isVisible() const { return privateData_->isVisible(); }
    bool isNonVisible() const { return privateData_->isNonVisible(); }
    bool isForeground() const { return privateData_->isForeground(); }
    bool isBoosted() const { return privateData_->isBoosted(); }
    bool isSuppressed() const { return privateData_->isSuppressed(); }
    bool isTimerThrottled() const { return privateData_->isTimerThrottled(); }

    // The shared cache's address range for the task's word size.
    uint64_t sharedCacheStart() const;
    uint64_t sharedCacheLength() const;
    // The architecture family name of the task (64- or 32-bit x86), from the
    // symbolication service. The kernel task's width is its kernel flag.
    std::string architectureString() const;
    // "%@ [%d] %@ %#llx": name, pid, main-binary UUID, main-binary offset.
    std::string description() const;
    std::string debugDescription() const { return description(); }

    // The identical instance, thread array, donor set (two nulls count as
    // identical) and private data; false for null.
    bool isSameAsTask(const OVSampleTaskData* other) const;

private:
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance_;
    std::shared_ptr<const OVSampleTaskDataPrivateData> privateData_;
    ThreadArray sampleThreadsArray_;
    PidSet donatingPids_;
};
