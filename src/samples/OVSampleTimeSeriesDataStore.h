// The sample store: turns each stackshot into one sample, keeps the samples
// sorted by Mach time and one process instance per process lifetime, shares
// unchanged task, thread and frame objects between consecutive samples,
// answers time and index queries, and fronts the symbol data store with a
// per-(pid, address) cache of symbol handles.
//
// Locks, always taken in this order (never the reverse):
//   ingestion lock  -> process-instance lock | sample-array lock | fan-speed lock
//                      | tracked-pid lock | symbol-cache lock
// The ingestion lock admits one stackshot at a time, so the frame trees, the
// thread reuse and the most-recent-task links have one writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Holds everything one sampling session gathers and hands out copies of it. Live pids go in
// through the tracked set, sampleTrackedPidsNow turns each into a queued job, and that job takes a
// stackshot and passes it to addStackshot, so samples arrive from worker threads while other
// threads query. Each group of shared state has its own lock, and array getters return copies of
// shared pointers, so a caller can walk a result without a lock while ingestion goes on. Settings
// are single atomics, whereas report annotations and live facts are plain fields that rely on the
// caller to keep writes and reads apart. A caller that wants the queued samples calls
// waitForQueuedSampling before it queries.
class OVStackshot;
class OVStackshotTask;
class OVSample;
class OVSampleTaskData;
class OVSampleThreadData;
class OVSampleTimeInsensitiveTaskData;
class OVSampleFrameIterator;
class OVSymbolHandle;
class OVSymbolDataStore;
class OVBinaryLocator;
class OVFanSpeed;
class OVGenealogyTracker;
class OVMountStatusTracker;
class OVStackshotImageInfo;
class OVUUID;

// The base class supplies shared_from_this, which throws std::bad_weak_ptr for an object that no
// shared pointer owns. It is also not usable while the constructor runs, so nothing started from
// there may ask for a reference to the store.
class OVSampleTimeSeriesDataStore : public std::enable_shared_from_this<OVSampleTimeSeriesDataStore> {
public:
    using SampleArray = std::vector<std::shared_ptr<OVSample>>;
    using InstanceArray = std::vector<std::shared_ptr<OVSampleTimeInsensitiveTaskData>>;
    using SymbolHandleCache = std::unordered_map<std::string, std::shared_ptr<OVSymbolHandle>>;

    // Stores are always owned by a shared pointer (made with init()): queued
    // sampling jobs keep the store alive through shared_from_this.
    struct Token {
        // Being explicit, this stops a bare {} from turning into a Token, so a caller has to name
        // the type to get past init(). The store's constructor itself must stay public because
        // std::make_shared calls it from outside the class.
        explicit Token() = default;
    };
    static std::shared_ptr<OVSampleTimeSeriesDataStore> init();
    explicit OVSampleTimeSeriesDataStore(Token);
    // Defined in the source file because the unique pointers below point to types that are only
    // declared here, and deleting them needs the full types. A queued job can hold the last
    // reference, so this may run on a worker thread. It stops genealogy tracking even when
    // doneSamplingLiveSystem already did, so stopTracking gets called twice in that case.
    ~OVSampleTimeSeriesDataStore();
    OVSampleTimeSeriesDataStore(const OVSampleTimeSeriesDataStore&) = delete;
    OVSampleTimeSeriesDataStore& operator=(const OVSampleTimeSeriesDataStore&) = delete;

    // ---- Settings (read by ingestion on other threads: atomics) ----
    bool expectsLiveProcesses() const { return expectsLiveProcesses_.load(std::memory_order_relaxed); }
    // Relaxed order is enough as long as each setting stands alone: another thread may see two
    // settings change in a different order than they were set. A setting that must become visible
    // together with other data would need stronger ordering.
    void setExpectsLiveProcesses(bool v) { expectsLiveProcesses_.store(v, std::memory_order_relaxed); }
    bool shouldPreemptivelyCacheSymbolicators() const { return shouldPreemptivelyCacheSymbolicators_.load(std::memory_order_relaxed); }
    void setShouldPreemptivelyCacheSymbolicators(bool v) { shouldPreemptivelyCacheSymbolicators_.store(v, std::memory_order_relaxed); }
    bool sampleOnlyMainThreads() const { return sampleOnlyMainThreads_.load(std::memory_order_relaxed); }
    void setSampleOnlyMainThreads(bool v) { sampleOnlyMainThreads_.store(v, std::memory_order_relaxed); }
    bool shouldGatherModroster() const { return shouldGatherModroster_.load(std::memory_order_relaxed); }
    void setShouldGatherModroster(bool v) { shouldGatherModroster_.store(v, std::memory_order_relaxed); }
    bool sanitizePaths() const { return sanitizePaths_.load(std::memory_order_relaxed); }
    void setSanitizePaths(bool v) { sanitizePaths_.store(v, std::memory_order_relaxed); }
    bool omitThirdPartyProcessStacks() const { return omitThirdPartyProcessStacks_.load(std::memory_order_relaxed); }
    void setOmitThirdPartyProcessStacks(bool v) { omitThirdPartyProcessStacks_.store(v, std::memory_order_relaxed); }
    int32_t targetProcessId() const { return targetProcessId_.load(std::memory_order_relaxed); }
    // Does not touch the cached target task. targetTask compares the cached task's pid with this
    // value on each call, so a new target takes effect at the next lookup.
    void setTargetProcessId(int32_t v) { targetProcessId_.store(v, std::memory_order_relaxed); }
    uint64_t targetThreadId() const { return targetThreadId_.load(std::memory_order_relaxed); }
    void setTargetThreadId(uint64_t v) { targetThreadId_.store(v, std::memory_order_relaxed); }
    double timeWhenTransitionedToSamplingAllProcesses() const { return timeWhenTransitionedToSamplingAllProcesses_.load(std::memory_order_relaxed); }
    void setTimeWhenTransitionedToSamplingAllProcesses(double v) { timeWhenTransitionedToSamplingAllProcesses_.store(v, std::memory_order_relaxed); }
    double attemptedSamplingInterval() const { return attemptedSamplingInterval_.load(std::memory_order_relaxed); }
    void setAttemptedSamplingInterval(double v) { attemptedSamplingInterval_.store(v, std::memory_order_relaxed); }

    // Forwarded to the symbol data store, which keeps them.
    bool shouldReportSymbolInformation() const;
    void setShouldReportSymbolInformation(bool v);
    bool shouldDiscoverUncachedInformation() const;
    void setShouldDiscoverUncachedInformation(bool v);
    bool shouldUseLoreseekToFindBinaries() const;
    void setShouldUseLoreseekToFindBinaries(bool v);

    // ---- Report annotations (set by the caller before reporting) ----
    uint32_t cpuPercent() const { return cpuPercent_; }
    void setCpuPercent(uint32_t v) { cpuPercent_ = v; }
    uint32_t cpuDuration() const { return cpuDuration_; }
    void setCpuDuration(uint32_t v) { cpuDuration_ = v; }
    uint32_t wakeupsPerSec() const { return wakeupsPerSec_; }
    void setWakeupsPerSec(uint32_t v) { wakeupsPerSec_ = v; }
    uint32_t wakeupsDuration() const { return wakeupsDuration_; }
    void setWakeupsDuration(uint32_t v) { wakeupsDuration_ = v; }
    const std::optional<std::string>& event() const { return event_; }
    // The getter returns a reference into the store, not a copy. Setting a new value while another
    // thread reads, or while a caller still holds that reference's contents, is a data race or
    // leaves stale data, since no lock covers these annotations.
    void setEvent(std::optional<std::string> v) { event_ = std::move(v); }
    const std::optional<std::string>& eventNote() const { return eventNote_; }
    void setEventNote(std::optional<std::string> v) { eventNote_ = std::move(v); }
    const std::optional<std::string>& signature() const { return signature_; }
    void setSignature(std::optional<std::string> v) { signature_ = std::move(v); }
    double extraDuration() const { return extraDuration_; }
    void setExtraDuration(double v) { extraDuration_ = v; }
    const std::optional<std::string>& durationNote() const { return durationNote_; }
    void setDurationNote(std::optional<std::string> v) { durationNote_ = std::move(v); }
    const std::optional<std::string>& stepsNote() const { return stepsNote_; }
    void setStepsNote(std::optional<std::string> v) { stepsNote_ = std::move(v); }

    // ---- Live facts (filled by the live-system gathering or an archive) ----
    const std::optional<std::string>& modroster() const { return modroster_; }
    // These facts follow the same rule as the annotations above: plain fields, no lock, getters
    // that return references. Fill them before other threads read them.
    void setModroster(std::optional<std::string> v) { modroster_ = std::move(v); }
    const std::optional<std::string>& kernelVersion() const { return kernelVersion_; }
    void setKernelVersion(std::optional<std::string> v) { kernelVersion_ = std::move(v); }
    const std::optional<std::string>& osProductVersion() const { return osProductVersion_; }
    void setOsProductVersion(std::optional<std::string> v) { osProductVersion_ = std::move(v); }
    const std::optional<std::string>& osBuildVersion() const { return osBuildVersion_; }
    void setOsBuildVersion(std::optional<std::string> v) { osBuildVersion_ = std::move(v); }
    const std::optional<std::string>& machineArchitecture() const { return machineArchitecture_; }
    void setMachineArchitecture(std::optional<std::string> v) { machineArchitecture_ = std::move(v); }
    uint32_t workQueueSoftThreadLimit() const { return workQueueSoftThreadLimit_; }
    void setWorkQueueSoftThreadLimit(uint32_t v) { workQueueSoftThreadLimit_ = v; }
    uint32_t workQueueHardThreadLimit() const { return workQueueHardThreadLimit_; }
    void setWorkQueueHardThreadLimit(uint32_t v) { workQueueHardThreadLimit_ = v; }
    const std::optional<std::string>& hardwareModel() const { return hardwareModel_; }
    void setHardwareModel(std::optional<std::string> v) { hardwareModel_ = std::move(v); }
    uint32_t numActiveCPUs() const { return numActiveCPUs_; }
    void setNumActiveCPUs(uint32_t v) { numActiveCPUs_ = v; }
    const std::optional<std::string>& targetProcessBundleVersion() const { return targetProcessBundleVersion_; }
    void setTargetProcessBundleVersion(std::optional<std::string> v) { targetProcessBundleVersion_ = std::move(v); }
    const std::optional<std::string>& targetProcessBundleShortVersion() const { return targetProcessBundleShortVersion_; }
    void setTargetProcessBundleShortVersion(std::optional<std::string> v) { targetProcessBundleShortVersion_ = std::move(v); }
    const std::optional<std::string>& targetProcessBundleBuildVersion() const { return targetProcessBundleBuildVersion_; }
    void setTargetProcessBundleBuildVersion(std::optional<std::string> v) { targetProcessBundleBuildVersion_ = std::move(v); }
    const std::optional<std::string>& targetProcessBundleProjectName() const { return targetProcessBundleProjectName_; }
    void setTargetProcessBundleProjectName(std::optional<std::string> v) { targetProcessBundleProjectName_ = std::move(v); }
    const std::optional<std::string>& targetProcessBundleSourceVersion() const { return targetProcessBundleSourceVersion_; }
    void setTargetProcessBundleSourceVersion(std::optional<std::string> v) { targetProcessBundleSourceVersion_ = std::move(v); }
    const std::optional<std::string>& targetProcessCommerceAppID() const { return targetProcessCommerceAppID_; }
    void setTargetProcessCommerceAppID(std::optional<std::string> v) { targetProcessCommerceAppID_ = std::move(v); }
    const std::optional<std::string>& targetProcessCommerceExternalID() const { return targetProcessCommerceExternalID_; }
    void setTargetProcessCommerceExternalID(std::optional<std::string> v) { targetProcessCommerceExternalID_ = std::move(v); }

    // ---- Read-only state ----
    // Mach/wall time of the first stackshot added and of the latest added
    // (in arrival order, whatever their times).
    double startMachTimestamp() const { return startMachTimestamp_.load(std::memory_order_acquire); }
    // May be smaller than the start time, because both follow arrival: stackshots arriving with
    // times 20 and then 10 give start 20 and end 10. Range queries therefore take their bounds
    // from the sorted array and use these fields only when it is empty.
    double endMachTimestamp() const { return endMachTimestamp_.load(std::memory_order_acquire); }
    double startWallTimestamp() const { return startWallTimestamp_.load(std::memory_order_acquire); }
    double endWallTimestamp() const { return endWallTimestamp_.load(std::memory_order_acquire); }
    uint64_t numSamples() const;
    // A snapshot of the sample array, sorted by ascending Mach time.
    SampleArray samples() const;
    // The store keeps ownership of this and the next two objects. The raw pointers are good only
    // while the caller also keeps the store alive.
    OVMountStatusTracker* mountStatusTracker() const { return mountStatusTracker_.get(); }
    OVGenealogyTracker* genealogyTracker() const { return genealogyTracker_.get(); }
    OVSymbolDataStore* symbolDataStore() const { return symbolDataStore_.get(); }
    // A snapshot of the per-pid process instances (creation order per pid).
    std::map<int32_t, InstanceArray> processInstances() const;

    // ---- Target process ----
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> targetTask();
    std::optional<std::string> targetProcessName();
    // Gives null not only without a target task but also when the recorded path is missing, empty
    // or does not start with '/', so a result can be used as a file path without checking its
    // form.
    std::optional<std::string> targetProcessAbsolutePath();
    std::optional<std::string> targetProcessBundleName();

    // ---- Ingestion ----
    void addStackshot(const std::shared_ptr<OVStackshot>& stackshot);
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> timeInsensitiveTaskDataForStackshotTask(const OVStackshotTask* task);

    // ---- Queries (results belong to the caller; nullopt is "null") ----
    std::optional<SampleArray> newArrayOfSamplesForTimeRangeWithMachStartTime(double machStartTime, double machEndTime) const;
    // Both ends are inclusive. With samples in Mach order whose wall times are 10, 5 and 12, the
    // range 4 to 10 returns the first two, which a binary search could miss because the clock went
    // back. Null means nothing matched; an empty array comes back only from an empty store whose 0
    // timestamps lie inside the range.
    std::optional<SampleArray> newArrayOfSamplesForTimeRangeWithWallClockStartTime(double wallStartTime, double wallEndTime) const;
    // The end index is included: with 5 samples, 1 to 3 returns three of them, while 3 to 5
    // returns null because 5 is past the last index. Nothing is clamped, so an empty store gives
    // null for every range.
    std::optional<SampleArray> newArrayOfSamplesForSampleIndexRangeStart(uint64_t start, uint64_t end) const;
    // Walks the measurements in order and stops once the best one so far is at or after the time.
    // With measurements at 10 and 20, time 17 gives 20 and time 15 gives 10, as a tie keeps the
    // earlier one. Null when there are no measurements.
    std::shared_ptr<OVFanSpeed> fanSpeedClosestToMachTime(double machTime) const;
    // Appends a measurement (measurement order is taken to be time order).
    void addFanSpeed(std::shared_ptr<OVFanSpeed> fanSpeed);
    std::vector<std::shared_ptr<OVFanSpeed>> fanSpeeds() const;

    // ---- Tracked pids ----
    void addPidToSampledPids(int32_t pid);
    // The name is resolved once, at the time of the call, so a process started later under the
    // same name is not tracked until this is called again. A null name changes nothing, but a name
    // without a match still creates the tracked set, left empty if no pid was added before. /proc
    // is scanned before the lock is taken, so a slow scan does not hold up other users of the set.
    void addPidsWithNameToSampledPids(const std::optional<std::string>& name);
    // Queues one stackshot job per live tracked pid on the shared concurrent
    // queue and forgets dead pids.
    void sampleTrackedPidsNow();
    // Blocks until every job queued by sampleTrackedPidsNow has finished.
    void waitForQueuedSampling();
    // Null means nobody has asked for particular pids yet; an empty set means somebody did but
    // none is left, for instance after the dead ones were dropped.
    std::optional<std::set<int32_t>> trackedPids() const;

    // ---- Live system ----
    void gatherOccasionalLiveDataForMachTime(double machTime);
    // Only ends genealogy tracking. It does not wait for queued stackshot jobs, which may still
    // add samples afterwards; waitForQueuedSampling does that.
    void doneSamplingLiveSystem();

    // ---- Symbols ----
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddress(uint64_t address, const OVSampleTaskData* task);
    // The two overloads differ only in the pointer type, so passing a plain nullptr does not
    // compile; a caller without a task has to cast it to one of the types.
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddress(uint64_t address, const OVSampleTimeInsensitiveTaskData* kernelTask);
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddressInLivingPid(uint64_t address, int32_t pid);
    std::shared_ptr<OVSymbolHandle> cachedSymbolHandleForAddress(uint64_t address, int32_t pid) const;
    std::shared_ptr<OVSymbolHandle> symbolHandleForOffset(uint64_t offset, const OVUUID* uuid, const OVSampleTaskData* task);
    // The live-system gathering passes offset 0 to learn the path of a main binary, and pid -1
    // when the process has executed another program, since the pid then no longer stands for the
    // binary being looked up. It checks the handle for null before using it.
    std::shared_ptr<OVSymbolHandle> symbolHandleForOffsetForPid(uint64_t offset, const OVUUID* uuid, int32_t pid);
    // The live-system gathering calls this only for an instance that has no image list and did not
    // exec, because after an exec the pid's images belong to a different program.
    std::shared_ptr<std::vector<std::shared_ptr<OVStackshotImageInfo>>> copyImageInfosForPid(int32_t pid);
    void cacheSymbolInformationForAllSymbols();
    void flushAllSymbolicators();
    void flushCachedSymbolicatorForTask(const OVSampleTaskData* task);
    void flushAllCachedSymbolInformation();
    // The cache as saved with the store, and the restored cache of a load.
    SymbolHandleCache symbolHandleCache() const;
    void setOldSymbolHandleCache(std::optional<SymbolHandleCache> cache);

    // "%d %llx": pid in decimal, address in lower-case hex without prefix.
    static std::string symbolHandleCacheKey(int32_t pid, uint64_t address);
    // Pids of the running processes whose executable name equals `name`.
    static std::optional<std::vector<uint64_t>> _pidsForName(const std::string& name);

private:
    struct TaskInProgress;
    void addTask(const OVStackshotTask& task, OVSample& sample, OVSampleFrameIterator& frames,
                 std::map<int32_t, std::set<int32_t>>& donations, std::vector<TaskInProgress>& tasks);
    // Only declared here, so the template can be instantiated only in a source file that also sees
    // its definition. A call from elsewhere compiles but may fail to link.
    template <class Lookup>
    std::shared_ptr<OVSymbolHandle> symbolHandleForKey(const std::string& key, uint64_t address, Lookup&& lookup);
    std::shared_ptr<OVSymbolHandle> cachedHandle(const std::string& key) const;
    std::shared_ptr<OVSymbolHandle> oldHandle(const std::string& key) const;
    void storeHandle(const std::string& key, const std::shared_ptr<OVSymbolHandle>& handle);
    void _asynchronouslyCacheSymbolicatorForPid(int32_t pid);
    // Makes the symbol data store and takes the shared binary locator.
    void _initSymbolServices();

    // Serialises ingestion (and whole-store symbolication).
    std::mutex ingestionLock_;

    // Guards the instance map and the cached target task together. It is not recursive, so the
    // targetProcess getters call targetTask without holding it.
    mutable std::mutex instancesLock_;
    // Each pid has a list because a pid can be used by several processes in turn. targetTask takes
    // the front, which is the oldest instance.
    std::map<int32_t, InstanceArray> processInstances_;
    // A cache that counts only while its pid equals the target pid. A failed lookup stores null,
    // so the next call searches again and finds a target whose first stackshot came later.
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> targetTask_;

    mutable std::mutex samplesLock_;
    // Must stay sorted by Mach time: the Mach range query cuts it with a binary search and reads
    // its bounds from the front and back.
    SampleArray samples_;

    // While no sample exists these zeros serve as the range bounds: a query from 0 to 100 returns
    // an empty array, and one from 5 to 100 returns null.
    std::atomic<double> startMachTimestamp_{0};
    std::atomic<double> endMachTimestamp_{0};
    std::atomic<double> startWallTimestamp_{0};
    std::atomic<double> endWallTimestamp_{0};

    mutable std::mutex fanSpeedsLock_;
    // Kept in the order added and never sorted here. fanSpeedClosestToMachTime stops early on the
    // strength of that order, so a late measurement with an older time could be passed over.
    std::vector<std::shared_ptr<OVFanSpeed>> fanSpeeds_;

    std::unique_ptr<OVGenealogyTracker> genealogyTracker_;
    std::unique_ptr<OVMountStatusTracker> mountStatusTracker_;
    std::shared_ptr<OVBinaryLocator> binaryLocator_;
    std::shared_ptr<OVSymbolDataStore> symbolDataStore_;

    // A shared mutex lets several threads look up handles at once, while changes to the cache need
    // it exclusively.
    mutable std::shared_mutex symbolCacheLock_;
    // The pid is part of the key because the same address can hold different code in two
    // processes. Pid 42 and address 0x1F00 give "42 1f00".
    SymbolHandleCache symbolHandleCache_;
    std::optional<SymbolHandleCache> oldSymbolHandleCache_;

    // sampleTrackedPidsNow holds this for its whole pass and takes queuedSamplingLock_ inside it,
    // so code holding that lock must not take this one. The jobs are posted, never run inline, so
    // ingestion does not start under this lock.
    mutable std::mutex trackedPidsLock_;
    // Dead pids are gathered in a separate list and erased after the loop, since erasing the
    // current element would break the iteration.
    std::optional<std::set<int32_t>> trackedPids_;
    std::mutex queuedSamplingLock_;
    std::condition_variable queuedSamplingDone_;
    // Raised before a job is posted, so a waiter cannot see 0 while a job is still about to start.
    // Each job lowers it even when its stackshot throws; a missed decrement would block
    // waitForQueuedSampling forever. The count spans all passes: two passes over 3 live pids can
    // bring it to 6.
    uint64_t queuedSamplingJobs_ = 0;

    std::atomic<bool> expectsLiveProcesses_{true};
    std::atomic<bool> shouldPreemptivelyCacheSymbolicators_{true};
    std::atomic<bool> sampleOnlyMainThreads_{false};
    std::atomic<bool> shouldGatherModroster_{true};
    std::atomic<bool> sanitizePaths_{false};
    std::atomic<bool> omitThirdPartyProcessStacks_{false};
    std::atomic<double> timeWhenTransitionedToSamplingAllProcesses_{0};
    // The default has to be negative because 0 is a real pid here; targetTask treats any negative
    // value as no target.
    std::atomic<int32_t> targetProcessId_{-1};
    std::atomic<uint64_t> targetThreadId_{0};
    std::atomic<double> attemptedSamplingInterval_{0};

    uint32_t cpuPercent_ = 0, cpuDuration_ = 0, wakeupsPerSec_ = 0, wakeupsDuration_ = 0;
    std::optional<std::string> event_, eventNote_, signature_;
    double extraDuration_ = 0;
    std::optional<std::string> durationNote_, stepsNote_;

    std::optional<std::string> modroster_, kernelVersion_, osProductVersion_, osBuildVersion_, machineArchitecture_;
    uint32_t workQueueSoftThreadLimit_ = 0, workQueueHardThreadLimit_ = 0;
    std::optional<std::string> hardwareModel_;
    uint32_t numActiveCPUs_ = 0;
    std::optional<std::string> targetProcessBundleVersion_, targetProcessBundleShortVersion_,
        targetProcessBundleBuildVersion_, targetProcessBundleProjectName_, targetProcessBundleSourceVersion_,
        targetProcessCommerceAppID_, targetProcessCommerceExternalID_;

    // Scratch of the ingestion (guarded by the ingestion lock).
    std::vector<std::shared_ptr<OVSampleThreadData>> newThreads_;
};
