// The sample store: settings, target process, queries, tracked pids and the
// live-system entry points. Ingestion is in OVSampleTimeSeriesDataStoreIngestion.cpp
// and the symbol-handle cache in OVSampleTimeSeriesDataStoreSymbols.cpp.
#include "samples/OVSampleTimeSeriesDataStore.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/OVKernelServices.h"
#include "samples/OVSample.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "stackshot/OVStackshot.h"
#include "trackers/OVFanSpeed.h"
#include "trackers/OVGenealogyTracker.h"
#include "trackers/OVMountStatusTracker.h"
#include "utilities/OVSystemProbes.h"
#include "utilities/OVWorkQueue.h"

std::shared_ptr<OVSampleTimeSeriesDataStore> OVSampleTimeSeriesDataStore::init() {
    return std::make_shared<OVSampleTimeSeriesDataStore>(Token{});
}

OVSampleTimeSeriesDataStore::OVSampleTimeSeriesDataStore(Token)
    : genealogyTracker_(std::make_unique<OVGenealogyTracker>()),
      mountStatusTracker_(std::make_unique<OVMountStatusTracker>()) {
    _initSymbolServices();
}

OVSampleTimeSeriesDataStore::~OVSampleTimeSeriesDataStore() {
    // Queued sampling jobs hold a reference, so none is running any more.
    genealogyTracker_->stopTracking();
}

// ---------------------------------------------------------------- state

uint64_t OVSampleTimeSeriesDataStore::numSamples() const {
    std::lock_guard lock(samplesLock_);
    return samples_.size();
}

OVSampleTimeSeriesDataStore::SampleArray OVSampleTimeSeriesDataStore::samples() const {
    std::lock_guard lock(samplesLock_);
    return samples_;
}

std::map<int32_t, OVSampleTimeSeriesDataStore::InstanceArray> OVSampleTimeSeriesDataStore::processInstances() const {
    std::lock_guard lock(instancesLock_);
    return processInstances_;
}

// ---------------------------------------------------------------- target

std::shared_ptr<OVSampleTimeInsensitiveTaskData> OVSampleTimeSeriesDataStore::targetTask() {
    const int32_t target = targetProcessId();
    if (target < 0) return nullptr;
    std::lock_guard lock(instancesLock_);
    if (targetTask_ && targetTask_->pid() == target) return targetTask_;
    auto it = processInstances_.find(target);
    targetTask_ = (it != processInstances_.end() && !it->second.empty()) ? it->second.front() : nullptr;
    return targetTask_;
}

std::optional<std::string> OVSampleTimeSeriesDataStore::targetProcessName() {
    auto task = targetTask();
    if (!task) return std::nullopt;
    return task->name();
}

std::optional<std::string> OVSampleTimeSeriesDataStore::targetProcessAbsolutePath() {
    auto task = targetTask();
    if (!task) return std::nullopt;
    std::optional<std::string> path = task->mainBinaryPath();
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    return path;
}

std::optional<std::string> OVSampleTimeSeriesDataStore::targetProcessBundleName() {
    auto task = targetTask();
    if (!task) return std::nullopt;
    return task->bundleName();
}

// ---------------------------------------------------------------- queries

std::optional<OVSampleTimeSeriesDataStore::SampleArray>
OVSampleTimeSeriesDataStore::newArrayOfSamplesForTimeRangeWithMachStartTime(double start, double end) const {
    std::lock_guard lock(samplesLock_);
    // The guards use the first and last sample of the sorted array, not the
    // first- and last-added timestamps: stackshots may arrive out of order,
    // and a range between two out-of-order arrivals must still find what lies
    // inside it. An empty store has only the fields to go by (both 0).
    const double first = samples_.empty() ? startMachTimestamp() : samples_.front()->machTimestamp();
    const double last = samples_.empty() ? endMachTimestamp() : samples_.back()->machTimestamp();
    if (start <= first && end >= last) return samples_;
    if (start > end || end < first || start > last) return std::nullopt;
    auto lo = std::lower_bound(samples_.begin(), samples_.end(), start,
                               [](const std::shared_ptr<OVSample>& s, double t) { return s->machTimestamp() < t; });
    auto hi = std::upper_bound(lo, samples_.end(), end,
                               [](double t, const std::shared_ptr<OVSample>& s) { return t < s->machTimestamp(); });
    if (lo == hi) return std::nullopt;
    return SampleArray(lo, hi);
}

std::optional<OVSampleTimeSeriesDataStore::SampleArray>
OVSampleTimeSeriesDataStore::newArrayOfSamplesForTimeRangeWithWallClockStartTime(double start, double end) const {
    std::lock_guard lock(samplesLock_);
    if (samples_.empty()) {
        const double first = startWallTimestamp(), last = endWallTimestamp();
        if (start <= first && end >= last) return SampleArray{};
        return std::nullopt;
    }
    if (start > end) return std::nullopt;
    // The samples are sorted by Mach time; wall time need not grow with it
    // (the clock can be set), so the whole array is filtered rather than cut
    // at the first later sample. A range covering every sample returns them
    // all, and a range with nothing inside returns null, as for Mach time.
    SampleArray out;
    for (const auto& s : samples_) {
        const double t = s->wallTimestamp();
        if (t >= start && t <= end) out.push_back(s);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<OVSampleTimeSeriesDataStore::SampleArray>
OVSampleTimeSeriesDataStore::newArrayOfSamplesForSampleIndexRangeStart(uint64_t start, uint64_t end) const {
    std::lock_guard lock(samplesLock_);
    if (end < start || end >= samples_.size()) return std::nullopt;
    return SampleArray(samples_.begin() + static_cast<ptrdiff_t>(start),
                       samples_.begin() + static_cast<ptrdiff_t>(end) + 1);
}

std::shared_ptr<OVFanSpeed> OVSampleTimeSeriesDataStore::fanSpeedClosestToMachTime(double t) const {
    std::lock_guard lock(fanSpeedsLock_);
    std::shared_ptr<OVFanSpeed> candidate;
    for (const auto& s : fanSpeeds_) {
        // Ties go to the earlier measurement.
        if (!(candidate && std::abs(candidate->machTimesamp() - t) <= std::abs(s->machTimesamp() - t)))
            candidate = s;
        if (candidate->machTimesamp() >= t) break;
    }
    return candidate;
}

void OVSampleTimeSeriesDataStore::addFanSpeed(std::shared_ptr<OVFanSpeed> fanSpeed) {
    if (!fanSpeed) return;
    std::lock_guard lock(fanSpeedsLock_);
    fanSpeeds_.push_back(std::move(fanSpeed));
}

std::vector<std::shared_ptr<OVFanSpeed>> OVSampleTimeSeriesDataStore::fanSpeeds() const {
    std::lock_guard lock(fanSpeedsLock_);
    return fanSpeeds_;
}

// ---------------------------------------------------------------- tracked pids

void OVSampleTimeSeriesDataStore::addPidToSampledPids(int32_t pid) {
    std::lock_guard lock(trackedPidsLock_);
    if (!trackedPids_) trackedPids_.emplace();
    trackedPids_->insert(pid);
}

void OVSampleTimeSeriesDataStore::addPidsWithNameToSampledPids(const std::optional<std::string>& name) {
    if (!name) return;
    auto pids = _pidsForName(*name);
    std::lock_guard lock(trackedPidsLock_);
    // Adding by name creates the set as well: asking to sample a process by
    // name is as clear a request as asking by pid.
    if (!trackedPids_) trackedPids_.emplace();
    if (!pids) return;
    for (uint64_t pid : *pids) trackedPids_->insert(static_cast<int32_t>(pid));
}

std::optional<std::set<int32_t>> OVSampleTimeSeriesDataStore::trackedPids() const {
    std::lock_guard lock(trackedPidsLock_);
    return trackedPids_;
}

void OVSampleTimeSeriesDataStore::sampleTrackedPidsNow() {
    std::lock_guard lock(trackedPidsLock_);
    if (!trackedPids_) return;
    // Each job owns a reference to the store, so the store outlives it even
    // when the caller lets go of the store meanwhile. Stores are only made by
    // init(), so the reference always exists.
    std::shared_ptr<OVSampleTimeSeriesDataStore> self = shared_from_this();
    std::vector<int32_t> dead;
    for (int32_t pid : *trackedPids_) {
        if (!_is_alive(pid)) {
            dead.push_back(pid);
            continue;
        }
        {
            std::lock_guard l(queuedSamplingLock_);
            ++queuedSamplingJobs_;
        }
        boost::asio::post(OVDefaultPriorityConcurrentQueue(), [self, pid] {
            // A failing request adds nothing, and nothing escapes the job: a
            // worker thread has nobody to report to.
            try {
                if (auto stackshot = OVStackshot::initWithPid(pid)) self->addStackshot(stackshot);
            } catch (...) {
            }
            std::lock_guard l(self->queuedSamplingLock_);
            if (--self->queuedSamplingJobs_ == 0) self->queuedSamplingDone_.notify_all();
        });
    }
    for (int32_t pid : dead) trackedPids_->erase(pid);
}

void OVSampleTimeSeriesDataStore::waitForQueuedSampling() {
    std::unique_lock l(queuedSamplingLock_);
    queuedSamplingDone_.wait(l, [this] { return queuedSamplingJobs_ == 0; });
}

std::optional<std::vector<uint64_t>> OVSampleTimeSeriesDataStore::_pidsForName(const std::string& name) {
    // The process table on Linux is /proc. A process is named after the last
    // path component of the first string of its argument area (not the
    // 15-character kernel name); pid 0 would be "kernel_task" but is not
    // listed in /proc.
    std::vector<uint64_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return std::nullopt;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string first;
        if (!in || !std::getline(in, first, '\0') || first.empty()) continue;
        const size_t slash = first.rfind('/');
        const std::string procName = slash == std::string::npos ? first : first.substr(slash + 1);
        if (procName == name) pids.push_back(static_cast<uint64_t>(pid));
    }
    closedir(dir);
    if (pids.empty()) return std::nullopt;
    std::sort(pids.begin(), pids.end());
    return pids;
}

// ---------------------------------------------------------------- live system

void OVSampleTimeSeriesDataStore::gatherOccasionalLiveDataForMachTime(double machTime) {
    addFanSpeed(OVFanSpeed::initWithMachTime(machTime));
    mountStatusTracker_->takeCurrentMountStatusForMachTime(machTime);
}

void OVSampleTimeSeriesDataStore::doneSamplingLiveSystem() { genealogyTracker_->stopTracking(); }
