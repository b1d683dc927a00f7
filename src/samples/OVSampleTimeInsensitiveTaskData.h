// One process instance: everything that stays fixed while the process lives
// (pid, unique id, names, paths, image list, live-system facts), kept once
// however many samples the instance has, plus the instance's frame tree and
// the objects its next sample may share with its latest one.
//
// Locking: the instance lock (`instanceLock()`) serialises the live-system
// gathering. The text fields, the image list and the shared-cache facts sit
// behind a separate field lock taken only inside the accessors, so a
// gatherer that holds the instance lock can still call them. Scalar facts are
// atomics. The frame tree has one writer at a time (the store's ingestion);
// see OVSampleFrame.h for how readers stay safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "samples/OVSampleFrame.h"
#include "samples/OVSampleTaskDataPrivateData.h"

class OVStackshotTask;
class OVStackshotImageInfo;
class OVSampleTaskData;
class OVSampleTimeSeriesDataStore;
class OVUUID;

// The user id that stands for "unknown" (-314 as a signed 32-bit value).
inline constexpr uint32_t kOVUnknownUid = 4294966982u;

class OVSampleTimeInsensitiveTaskData {
public:
    using ImageInfos = std::shared_ptr<std::vector<std::shared_ptr<OVStackshotImageInfo>>>;
    using PidSet = std::shared_ptr<const std::set<int32_t>>;

    // Pid, unique id, name, shared cache and image list from the record; the
    // live-system facts start unknown. A null record fails.
    static std::shared_ptr<OVSampleTimeInsensitiveTaskData> initWithStackshotTask(const OVStackshotTask* task);
    explicit OVSampleTimeInsensitiveTaskData(const OVStackshotTask& task);
    OVSampleTimeInsensitiveTaskData(const OVSampleTimeInsensitiveTaskData&) = delete;
    OVSampleTimeInsensitiveTaskData& operator=(const OVSampleTimeInsensitiveTaskData&) = delete;

    int32_t pid() const { return pid_; }
    uint64_t uniqueId() const { return uniqueId_; }
    // The kernel's short name at first; possibly the full name later.
    std::string name() const;
    void setName(std::string name);
    // The application's display name when it differs from `name`.
    std::optional<std::string> bundleName() const;
    void setBundleName(std::optional<std::string> bundleName);
    std::optional<std::string> mainBinaryPath() const;
    void setMainBinaryPath(std::optional<std::string> path);

    const OVUUID* sharedCacheUuid() const;
    uint64_t sharedCacheOffset() const;
    // Sorted by ascending load address; null when the record had no images.
    ImageInfos imageInfos() const;
    // Replaces the image list (sorted by the caller) and the shared cache, as
    // a loader of stored samples does.
    void setImageInfos(ImageInfos imageInfos);
    void setSharedCache(const OVUUID* uuid, uint64_t offset);

    // The executable's UUID: null without images; the first image (lowest
    // load address) for every pid but 0, whose kernel is the last image.
    const OVUUID* mainBinaryUuid() const;
    // The first image's load address (for pid 0 too); 0 without images.
    uint64_t mainBinaryOffset() const;

    // Whether a task record belongs to this process instance: same pid and
    // unique id, and the same main binary (or, while either side has no
    // images, a name that begins with the record's short name). A record
    // that brings the first image list is adopted.
    bool correspondsToStackshotTask(const OVStackshotTask& task);

    // Live-system facts (unknown until gathered or loaded).
    int32_t ppid() const { return ppid_.load(std::memory_order_relaxed); }
    void setPpid(int32_t v) { ppid_.store(v, std::memory_order_relaxed); }
    int32_t rpid() const { return rpid_.load(std::memory_order_relaxed); }
    void setRpid(int32_t v) { rpid_.store(v, std::memory_order_relaxed); }
    uint32_t uid() const { return uid_.load(std::memory_order_relaxed); }
    void setUid(uint32_t v) { uid_.store(v, std::memory_order_relaxed); }
    bool isUnresponsive() const { return isUnresponsive_.load(std::memory_order_relaxed); }
    void setIsUnresponsive(bool v) { isUnresponsive_.store(v, std::memory_order_relaxed); }
    double timeOfLastResponse() const { return timeOfLastResponse_.load(std::memory_order_relaxed); }
    void setTimeOfLastResponse(double v) { timeOfLastResponse_.store(v, std::memory_order_relaxed); }
    bool usesSuddenTermination() const { return usesSuddenTermination_.load(std::memory_order_relaxed); }
    void setUsesSuddenTermination(bool v) { usesSuddenTermination_.store(v, std::memory_order_relaxed); }
    bool allowsIdleExit() const { return allowsIdleExit_.load(std::memory_order_relaxed); }
    void setAllowsIdleExit(bool v) { allowsIdleExit_.store(v, std::memory_order_relaxed); }
    bool isDirty() const { return isDirty_.load(std::memory_order_relaxed); }
    void setIsDirty(bool v) { isDirty_.store(v, std::memory_order_relaxed); }
    bool workQueueExceededConstrainedThreadLimit() const { return wqConstrained_.load(std::memory_order_relaxed); }
    void setWorkQueueExceededConstrainedThreadLimit(bool v) { wqConstrained_.store(v, std::memory_order_relaxed); }
    bool workQueueExceededTotalThreadLimit() const { return wqTotal_.load(std::memory_order_relaxed); }
    void setWorkQueueExceededTotalThreadLimit(bool v) { wqTotal_.store(v, std::memory_order_relaxed); }
    bool isThirdParty() const { return isThirdParty_.load(std::memory_order_relaxed); }
    void setIsThirdParty(bool v) { isThirdParty_.store(v, std::memory_order_relaxed); }
    // The once-only non-time-critical gathering has run.
    bool hasGatheredNonTimeCriticalInfo() const { return gatheredNonTimeCritical_.load(std::memory_order_acquire); }
    void setHasGatheredNonTimeCriticalInfo(bool v) { gatheredNonTimeCritical_.store(v, std::memory_order_release); }

    bool didExec() const { return didExec_.load(std::memory_order_relaxed); }
    void setDidExec(bool v) { didExec_.store(v, std::memory_order_relaxed); }
    double mostRecentTimeSamplingOnlyMainThread() const {
        return mostRecentTimeSamplingOnlyMainThread_.load(std::memory_order_relaxed);
    }
    void setMostRecentTimeSamplingOnlyMainThread(double v) {
        mostRecentTimeSamplingOnlyMainThread_.store(v, std::memory_order_relaxed);
    }

    // Reads the facts that vanish with the process (parent, user, path, full
    // name, ...) and those that stay (bundle, third-party state), from the
    // live system. Defined with the live-system gathering; both hold the
    // instance lock.
    void _gatherTimeCriticalAuxiliaryInfoFromLiveSystem();
    void _gatherNonTimeCriticalAuxiliaryInfoFromLiveSystemWndSampleTimeSeriesDataStore(
        OVSampleTimeSeriesDataStore* store);
    std::mutex& instanceLock() const { return instanceLock_; }

    // The objects the next sample may share with the latest one.
    std::shared_ptr<const OVSampleTaskDataPrivateData> cachedPrivateData() const;
    void setCachedPrivateData(std::shared_ptr<const OVSampleTaskDataPrivateData> data);
    PidSet cachedDonatingPids() const;
    void setCachedDonatingPids(PidSet pids);
    // The task data of the latest sample. Not owned (the task data owns the
    // instance): empty once that task data is gone.
    std::shared_ptr<OVSampleTaskData> mostRecentTask() const;
    void setMostRecentTask(const std::shared_ptr<OVSampleTaskData>& task);

    // Inserts the stack (`stack.iterateFrames(fn)` yielding frames outermost
    // first, such as an `OVSampleFrameIterator`) into the instance's frame
    // tree and returns an owning reference to its leaf; null when the stack
    // yields nothing. Equal stacks give the identical leaf. One writer at a
    // time.
    template <class Stack>
    std::shared_ptr<OVSampleFrame> addStack(Stack& stack) {
        return OVSampleFrameArena::share(arena_, OVSampleFrame::addStack(&stack, &rootFrames_, *arena_));
    }
    // The roots of the frame tree (read under their lock by copyRootFrames).
    const OVSampleFrameSet& rootFrames() const { return rootFrames_; }
    std::vector<OVSampleFrame*> copyRootFrames() const;
    // The storage of the frame tree; the tree lives as long as the instance
    // or any leaf reference does.
    const std::shared_ptr<OVSampleFrameArena>& frameArena() const { return arena_; }

    // "%@ [%d]": name and pid.
    std::string debugDescription() const;

private:
    const int32_t pid_;
    const uint64_t uniqueId_;

    mutable std::mutex fieldsLock_;
    std::string name_;
    std::optional<std::string> bundleName_;
    std::optional<std::string> mainBinaryPath_;
    const OVUUID* sharedCacheUuid_ = nullptr;
    uint64_t sharedCacheOffset_ = 0;
    ImageInfos imageInfos_;

    std::atomic<int32_t> ppid_{-1};
    std::atomic<int32_t> rpid_{-1};
    std::atomic<uint32_t> uid_{kOVUnknownUid};
    std::atomic<bool> isUnresponsive_{false};
    std::atomic<double> timeOfLastResponse_{0};
    std::atomic<bool> usesSuddenTermination_{false};
    std::atomic<bool> allowsIdleExit_{false};
    std::atomic<bool> isDirty_{false};
    std::atomic<bool> wqConstrained_{false};
    std::atomic<bool> wqTotal_{false};
    std::atomic<bool> isThirdParty_{false};
    std::atomic<bool> gatheredNonTimeCritical_{false};
    std::atomic<bool> didExec_{false};
    std::atomic<double> mostRecentTimeSamplingOnlyMainThread_{0};

    mutable std::mutex instanceLock_;

    mutable std::mutex cacheLock_;
    std::shared_ptr<const OVSampleTaskDataPrivateData> cachedPrivateData_;
    PidSet cachedDonatingPids_;
    std::weak_ptr<OVSampleTaskData> mostRecentTask_;

    std::shared_ptr<OVSampleFrameArena> arena_;
    OVSampleFrameSet rootFrames_;
};
