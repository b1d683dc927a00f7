/*
 * Groups stored samples into one task per process instance through the base class, then answers
 * lookups by pid and timestamp index and puts the tasks in report order. Both filters fetch
 * samples from the store, replace the task set with an empty one and call setSamples, which has
 * the instances work out their time indexes once the base class has taken the samples. Pid lookups
 * go through a map of unowned pointers into the task set, rebuilt on demand when the set's
 * generation differs from the recorded one.
 */
#include "report/OVProcessInstanceAggregator.h"

#include "report/OVAggregatedProcessInstance.h"
#include "samples/OVSample.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"

#include <algorithm>

std::shared_ptr<OVProcessInstanceAggregator> OVProcessInstanceAggregator::initWithSampleStore(
    std::shared_ptr<OVSampleTimeSeriesDataStore> store)
{
    if (!store)
        return nullptr;
    return std::make_shared<OVProcessInstanceAggregator>(std::move(store));
}

OVProcessInstanceAggregator::OVProcessInstanceAggregator(std::shared_ptr<OVSampleTimeSeriesDataStore> store)
    : OVSampleAggregator(std::move(store))
{
}

bool OVProcessInstanceAggregator::hasTargetProcess() const
{
    // The public constructor accepts a null store, hence the first test. Pid 0 counts as a target;
    // a negative id means there is none.
    return sampleStore() && sampleStore()->targetProcessId() >= 0;
}

// Const lookups reach this and may rewrite the mutable map, so concurrent lookups on one
// aggregator need outside locking.
void OVProcessInstanceAggregator::rebuildPidIndexIfStale() const
{
    if (pidIndexGeneration_ == tasks().generation())
        return;
    instancesByPid_.clear();
    tasks().forEach([&](OVAggregatedTask& task) {
        if (auto* instance = dynamic_cast<OVAggregatedProcessInstance*>(&task))
            instancesByPid_[instance->pid()].push_back(instance);
    });
    for (auto& [pid, instances] : instancesByPid_) {
        // The binary search in processInstanceWithPid depends on this order by first index. The
        // unique id settles the order of instances that start at the same index.
        std::sort(instances.begin(), instances.end(), [](const auto* a, const auto* b) {
            if (a->firstTimestampIndex() != b->firstTimestampIndex())
                return a->firstTimestampIndex() < b->firstTimestampIndex();
            return a->uniqueId() < b->uniqueId();
        });
    }
    pidIndexGeneration_ = tasks().generation();
}

OVAggregatedProcessInstance* OVProcessInstanceAggregator::processInstanceWithPid(int32_t pid, uint64_t index) const
{
    rebuildPidIndexIfStale();
    auto found = instancesByPid_.find(pid);
    if (found == instancesByPid_.end())
        return nullptr;
    const auto& instances = found->second;
    // Among the instances that started at or before index, the latest one
    // that still covers it (an instance's range can outlast a successor's
    // start when its records reappear later).
    auto past = std::upper_bound(instances.begin(), instances.end(), index,
                                 [](uint64_t i, const auto* instance) { return i < instance->firstTimestampIndex(); });
    // With instances starting at 0, 5 and 9 and an index of 7, the search lands on 9 and the loop
    // tries 5, then 0. An index before the first start skips the loop and gives null.
    while (past != instances.begin()) {
        --past;
        if ((*past)->sampleTaskAtTimestampIndex(index))
            return *past;
    }
    return nullptr;
}

const OVSampleTaskData* OVProcessInstanceAggregator::sampleTaskWithPid(int32_t pid, uint64_t index) const
{
    OVAggregatedProcessInstance* instance = processInstanceWithPid(pid, index);
    return instance ? instance->sampleTaskAtTimestampIndex(index) : nullptr;
}

void OVProcessInstanceAggregator::filterToDisplayTimeIndexStart(uint64_t start, uint64_t end)
{
    // Printed numbers count from 1 while store indexes count from 0, so 3..5 selects indexes 2..4.
    // A start of 0 wraps to the largest uint64_t and is turned away by the range test below.
    uint64_t first = start - 1;
    uint64_t last = static_cast<uint32_t>(end - 1);
    uint64_t numSamples = sampleStore()->numSamples();
    if (first >= numSamples || last >= numSamples || last < first)
        return;
    auto samples = sampleStore()->newArrayOfSamplesForSampleIndexRangeStart(first, last);
    // Index 0 of the new aggregation is the sample printed as start, so after filtering to 3..5
    // the indexes 0..2 still print as 3, 4 and 5. This is set only after the range test, so a
    // rejected range leaves the old numbering in place.
    timestampsDisplayOffset_ = start;
    setTasks(OVAggregatedTaskSet());
    setSamples(samples ? *samples : std::vector<std::shared_ptr<OVSample>>());
}

void OVProcessInstanceAggregator::filterToMachTimeRangeStart(double start, double end)
{
    // Numbering restarts here: the first sample of the time range prints as 1, wherever it lay in
    // the store.
    timestampsDisplayOffset_ = 1;
    auto samples = sampleStore()->newArrayOfSamplesForTimeRangeWithMachStartTime(start, end);
    setTasks(OVAggregatedTaskSet());
    setSamples(samples ? *samples : std::vector<std::shared_ptr<OVSample>>());
}

void OVProcessInstanceAggregator::setSamples(const std::vector<std::shared_ptr<OVSample>>& samples)
{
    // The base call comes first because the steps below work on the samples and tasks it sets up.
    OVSampleAggregator::setSamples(samples);
    // Cleared on each call so that an index from an earlier sample set does not linger. It stays 0
    // when the store reports a transition time of 0.0.
    timestampIndexWhenTransitionedToSamplingAllProcesses_ = 0;
    double transition = sampleStore()->timeWhenTransitionedToSamplingAllProcesses();
    if (transition != 0.0)
        timestampIndexWhenTransitionedToSamplingAllProcesses_ = firstTimestampIndexAfterMachTime(transition);
    tasks().forEach([](OVAggregatedTask& task) {
        if (auto* instance = dynamic_cast<OVAggregatedProcessInstance*>(&task))
            instance->calculateTimeIndexes();
    });
}

// Hook for the base class: it makes the tasks OVAggregatedProcessInstance objects, the type that
// the pid map, setSamples and sortedTasks cast to. The instance receives this aggregator as a
// plain pointer.
std::shared_ptr<OVAggregatedTask> OVProcessInstanceAggregator::newAggregatedTaskForSampleTask(
    std::shared_ptr<const OVSampleTaskData> task, uint64_t index)
{
    return OVAggregatedProcessInstance::initWithAggregator(this, std::move(task), index);
}

std::shared_ptr<OVAggregatedTask> OVProcessInstanceAggregator::newAggregatedTaskForIdentificationPurposesWithSampleTask(
    std::shared_ptr<const OVSampleTaskData> task)
{
    return OVAggregatedProcessInstance::initForIdentificationPurposesWithSampleTask(std::move(task));
}

bool OVProcessInstanceAggregator::taskPrecedes(const OVAggregatedProcessInstance& x,
                                               const OVAggregatedProcessInstance& y) const
{
    // Groups: the target's instances, other processes, the kernel. Within
    // the target's group by first appearance; elsewhere by name and unique
    // id. Equivalent instances answer false both ways, as sorting requires.
    auto group = [this](const OVAggregatedProcessInstance& i) {
        // Tested before the kernel check, so a target with pid 0 lands in the first group and not
        // the last.
        if (hasTargetProcess() && i.pid() == sampleStore()->targetProcessId())
            return 0;
        return i.pid() == 0 ? 2 : 1;
    };
    int gx = group(x);
    int gy = group(y);
    if (gx != gy)
        return gx < gy;
    if (gx == 0 && x.firstTimestampIndex() != y.firstTimestampIndex())
        return x.firstTimestampIndex() < y.firstTimestampIndex();
    if (int r = x.compare(y); r != 0)
        return r < 0;
    // Same name and unique id (an exec): the earlier instance first.
    return x.firstTimestampIndex() < y.firstTimestampIndex();
}

std::vector<std::shared_ptr<OVAggregatedTask>> OVProcessInstanceAggregator::sortedTasks() const
{
    std::vector<std::shared_ptr<OVAggregatedTask>> sorted = tasks().allObjects();
    // Sorts a copy, leaving the task set's own order alone. The sort is stable, so instances that
    // taskPrecedes finds equivalent keep their order from allObjects().
    std::stable_sort(sorted.begin(), sorted.end(), [this](const auto& a, const auto& b) {
        const auto* x = dynamic_cast<const OVAggregatedProcessInstance*>(a.get());
        const auto* y = dynamic_cast<const OVAggregatedProcessInstance*>(b.get());
        if (!x || !y)
            return false;
        return taskPrecedes(*x, *y);
    });
    return sorted;
}
