// Ingestion: one stackshot becomes one sample. Unchanged threads, thread
// arrays, private data, task data and donor sets are shared by reference with
// the previous sample of the same process instance; only threads that used
// CPU time have their stacks walked into the instance's frame tree.
#include <algorithm>

#include "samples/OVSample.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleFrameIterator.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "trackers/OVGenealogyTracker.h"

// A task record read in this stackshot whose task data is not settled yet:
// the donor sets are only known once every task has been read.
struct OVSampleTimeSeriesDataStore::TaskInProgress {
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance;
    std::shared_ptr<OVSampleTaskData> task;
};

std::shared_ptr<OVSampleTimeInsensitiveTaskData> OVSampleTimeSeriesDataStore::timeInsensitiveTaskDataForStackshotTask(
    const OVStackshotTask* task) {
    if (!task) return nullptr;
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> created;
    {
        std::lock_guard lock(instancesLock_);
        InstanceArray& array = processInstances_[task->pid()];
        if (!array.empty()) {
            if (array.back()->correspondsToStackshotTask(*task)) return array.back();
            // Exec or pid reuse: a new instance replaces the current one.
            array.back()->setDidExec(true);
        }
        created = OVSampleTimeInsensitiveTaskData::initWithStackshotTask(task);
        if (!created) return nullptr;
        array.push_back(created);
    }
    if (shouldPreemptivelyCacheSymbolicators()) _asynchronouslyCacheSymbolicatorForPid(created->pid());
    // Parent, user, responsible process and arguments vanish with the
    // process: read them now. Outside the dictionary lock, so /proc reads do
    // not hold up target lookups; the ingestion lock still admits one writer.
    if (expectsLiveProcesses()) created->_gatherTimeCriticalAuxiliaryInfoFromLiveSystem();
    return created;
}

void OVSampleTimeSeriesDataStore::addStackshot(const std::shared_ptr<OVStackshot>& stackshot) {
    if (!stackshot) return;
    std::lock_guard ingestion(ingestionLock_);
    std::shared_ptr<OVSample> sample = OVSample::initWithStackshot(stackshot.get());
    if (!sample) return;

    bool first;
    {
        std::lock_guard lock(samplesLock_);
        first = samples_.empty();
    }
    if (first) {
        startMachTimestamp_.store(stackshot->machTimestamp(), std::memory_order_release);
        startWallTimestamp_.store(stackshot->wallTimestamp(), std::memory_order_release);
        if (expectsLiveProcesses()) genealogyTracker_->trackGlobally();
    }
    endMachTimestamp_.store(stackshot->machTimestamp(), std::memory_order_release);
    endWallTimestamp_.store(stackshot->wallTimestamp(), std::memory_order_release);

    OVSampleFrameIterator frames;
    std::map<int32_t, std::set<int32_t>> donations;
    std::vector<TaskInProgress> tasks;
    stackshot->iterateTasks([&](const OVStackshotTask& task) { addTask(task, *sample, frames, donations, tasks); });

    // Donor sets: a receiving task's set is the identical object of the
    // previous sample while its members stay the same.
    for (auto& [receiver, donors] : donations) {
        std::shared_ptr<const std::set<int32_t>> set;
        for (auto& t : tasks) {
            if (t.task->pid() != receiver) continue;
            if (!set) {
                auto cached = t.instance->cachedDonatingPids();
                if (cached && *cached == donors) {
                    set = std::move(cached);
                } else {
                    set = std::make_shared<const std::set<int32_t>>(std::move(donors));
                    t.instance->setCachedDonatingPids(set);
                }
            }
            t.task->setDonatingPids(set);
        }
    }

    // Only now, with the donors attached to the new task data, is it compared
    // with the instance's previous one. Comparing first and attaching later
    // would write this stackshot's donors into the earlier sample whenever the
    // earlier task data was reused.
    for (auto& t : tasks) {
        std::shared_ptr<OVSampleTaskData> previous = t.instance->mostRecentTask();
        if (previous && t.task->isSameAsTask(previous.get())) {
            t.task = std::move(previous);
        } else {
            t.instance->setMostRecentTask(t.task);
        }
        sample->addSampleTask(t.task);
    }

    std::lock_guard lock(samplesLock_);
    // After every sample of a smaller or equal time: equal times keep the
    // order of arrival.
    const double t = sample->machTimestamp();
    auto at = std::upper_bound(samples_.begin(), samples_.end(), t,
                               [](double time, const std::shared_ptr<OVSample>& s) { return time < s->machTimestamp(); });
    samples_.insert(at, std::move(sample));
}

void OVSampleTimeSeriesDataStore::addTask(const OVStackshotTask& record, OVSample& sample,
                                          OVSampleFrameIterator& frames,
                                          std::map<int32_t, std::set<int32_t>>& donations,
                                          std::vector<TaskInProgress>& tasks) {
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance = timeInsensitiveTaskDataForStackshotTask(&record);
    if (!instance) return;
    std::shared_ptr<OVSampleTaskData> task = OVSampleTaskData::initWithStackshotTask(&record, instance);
    if (!task) return;

    if (auto receivers = record.copyDonationReceivingPids())
        for (int32_t receiver : *receivers) donations[receiver].insert(record.pid());

    const bool onlyMain = sampleOnlyMainThreads();
    if (onlyMain) instance->setMostRecentTimeSamplingOnlyMainThread(sample.machTimestamp());

    std::shared_ptr<OVSampleTaskData> previousTask = instance->mostRecentTask();
    OVSampleTaskData::ThreadArray previous = previousTask ? previousTask->sampleThreadsArray() : nullptr;
    const size_t n = previous ? previous->size() : 0;
    size_t cursor = 0;
    bool first = true;
    bool unchanged = true;
    bool skippedAny = false;
    newThreads_.clear();
    const bool taskSuspended = task->suspendCount() > 0;

    record.iterateThreads([&](const OVStackshotThread& thread) {
        if (onlyMain && !first) return;
        first = false;
        const bool suspended = taskSuspended || thread.isSuspended();
        const uint64_t tid = thread.threadId();

        // Find the thread in the previous array from the cursor on. Threads
        // passed on the way are skipped for good; a thread not found leaves
        // the cursor where it was (a new thread does not make every later
        // thread lose its match).
        const OVSampleThreadData* match = nullptr;
        for (size_t c = cursor; c < n; ++c) {
            if ((*previous)[c]->threadId() == tid) {
                if (c != cursor) skippedAny = true;
                match = (*previous)[c].get();
                cursor = c + 1;
                break;
            }
        }

        std::shared_ptr<OVSampleFrame> leaf;
        if (match) {
            const auto& q = (*previous)[cursor - 1];
            if (q->userTimeInNs() + q->systemTimeInNs() == thread.userTime() + thread.systemTime()) {
                if (q->dispatchQueueId() == thread.dispatchQueueId() && q->ioTier() == thread.ioTier() &&
                    q->threadQos() == static_cast<uint32_t>(static_cast<int32_t>(thread.qos())) && q->staticPriority() == thread.basePriority() &&
                    q->currentScheduledPriority() == thread.scheduledPriority() &&
                    q->ss_flags() == thread.threadFlags() && q->isSuspended() == suspended) {
                    newThreads_.push_back(q);
                    return;
                }
                // Same CPU time: the stack is taken as unchanged, not walked.
                leaf = q->leafFrame();
            }
        }
        unchanged = false;
        if (!leaf) {
            frames.setStackshotThread(&thread);
            leaf = instance->addStack(frames);
            frames.setStackshotThread(nullptr);
        }
        std::shared_ptr<OVSampleThreadData> data =
            thread.isFromMicrostackshot() ? OVSamplePowerstatsThreadData::initWithStackshotThread(&thread, leaf)
                                          : OVSampleThreadData::initWithStackshotThread(&thread, leaf);
        if (!data) return;
        if (suspended) data->setIsSuspended(true);
        newThreads_.push_back(std::move(data));
    });

    if (previous && unchanged && !skippedAny && cursor == n) {
        task->setSampleThreadsArray(previous);
    } else {
        task->setSampleThreadsArray(
            std::make_shared<const std::vector<std::shared_ptr<OVSampleThreadData>>>(newThreads_));
    }
    newThreads_.clear();
    tasks.push_back({std::move(instance), std::move(task)});
}
