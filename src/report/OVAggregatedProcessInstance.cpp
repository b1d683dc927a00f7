/*
 * Folds one process's task records, taken in growing index order, into a gap-free record list and
 * a map of aggregates per queue and thread, then merges that map for printing. addSampleTask hands
 * a record's threads to addSampleThread and learns on the way which queues are concurrent and
 * which thread is the main one. combineStacks relies on both findings, so it belongs after the
 * last record. Facts such as pid and name are read from the first record, so they need at least
 * one.
 */
#include "report/OVAggregatedProcessInstance.h"

#include "report/OVAggregatedDispatchQueue.h"
#include "report/OVAggregatedMainThread.h"
#include "report/OVAggregatedThreadAndDispatchQueue.h"
#include "report/OVNameOrder.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolHandle.h"

#include <algorithm>

std::shared_ptr<OVAggregatedProcessInstance> OVAggregatedProcessInstance::initWithAggregator(
    OVProcessInstanceAggregator* aggregator, std::shared_ptr<const OVSampleTaskData> task, uint64_t index)
{
    if (!task)
        return nullptr;
    // The constructor gets no record here: addSampleTask below must find the list empty, or it
    // would not take index as the start of the range.
    auto instance = std::make_shared<OVAggregatedProcessInstance>(aggregator, nullptr);
    // An offset of 0 counts as unknown. Registering the handle now lists the main binary even if
    // no frame falls in it.
    if (task->mainBinaryOffset() != 0) {
        if (OVSampleTimeSeriesDataStore* store = instance->sampleStore()) {
            if (auto handle = store->symbolHandleForAddress(task->mainBinaryOffset(), task.get()))
                instance->updateBinaryLocationIfLower(handle);
        }
    }
    // Read before the next line moves task away.
    instance->mostRecentTimeSamplingOnlyMainThread_ = task->mostRecentTimeSamplingOnlyMainThread();
    instance->addSampleTask(std::move(task), index);
    return instance;
}

std::shared_ptr<OVAggregatedProcessInstance> OVAggregatedProcessInstance::initForIdentificationPurposesWithSampleTask(
    std::shared_ptr<const OVSampleTaskData> task)
{
    if (!task)
        return nullptr;
    return std::make_shared<OVAggregatedProcessInstance>(nullptr, std::move(task));
}

OVAggregatedProcessInstance::OVAggregatedProcessInstance(OVProcessInstanceAggregator* aggregator,
                                                         std::shared_ptr<const OVSampleTaskData> task)
    : OVAggregatedTask(aggregator), processInstanceAggregator_(aggregator)
{
    // With no record the list stays empty, and firstSampleTask() and the getters built on it must
    // wait for addSampleTask.
    if (task)
        sampleTasks_.push_back(std::move(task));
}

int32_t OVAggregatedProcessInstance::pid() const { return firstSampleTask().pid(); }
int32_t OVAggregatedProcessInstance::ppid() const { return firstSampleTask().ppid(); }
int32_t OVAggregatedProcessInstance::rpid() const { return firstSampleTask().rpid(); }
uint32_t OVAggregatedProcessInstance::uid() const { return firstSampleTask().uid(); }
std::string OVAggregatedProcessInstance::name() const { return firstSampleTask().name(); }
std::optional<std::string> OVAggregatedProcessInstance::mainBinaryPath() const
{
    return firstSampleTask().mainBinaryPath();
}
std::string OVAggregatedProcessInstance::architectureString() const { return firstSampleTask().architectureString(); }
uint64_t OVAggregatedProcessInstance::uniqueId() const { return firstSampleTask().uniqueId(); }
const OVUUID* OVAggregatedProcessInstance::mainBinaryUuid() const { return firstSampleTask().mainBinaryUuid(); }
uint64_t OVAggregatedProcessInstance::mainBinaryOffset() const { return firstSampleTask().mainBinaryOffset(); }
bool OVAggregatedProcessInstance::isUnresponsive() const { return firstSampleTask().isUnresponsive(); }
double OVAggregatedProcessInstance::timeOfLastResponse() const { return firstSampleTask().timeOfLastResponse(); }
bool OVAggregatedProcessInstance::usesSuddenTermination() const { return firstSampleTask().usesSuddenTermination(); }
bool OVAggregatedProcessInstance::allowsIdleExit() const { return firstSampleTask().allowsIdleExit(); }
bool OVAggregatedProcessInstance::isDirty() const { return firstSampleTask().isDirty(); }
bool OVAggregatedProcessInstance::workQueueExceededConstrainedThreadLimit() const
{
    return firstSampleTask().workQueueExceededConstrainedThreadLimit();
}
bool OVAggregatedProcessInstance::workQueueExceededTotalThreadLimit() const
{
    return firstSampleTask().workQueueExceededTotalThreadLimit();
}
bool OVAggregatedProcessInstance::isThirdParty() const { return firstSampleTask().isThirdParty(); }
std::string OVAggregatedProcessInstance::debugDescription() const { return firstSampleTask().description(); }

const OVSampleTaskData* OVAggregatedProcessInstance::sampleTaskAtTimestampIndex(uint64_t index) const
{
    // The first test keeps the unsigned subtraction from wrapping. With a first index of 10 and 3
    // records, 10 to 12 are found and 13 gives null.
    if (index < firstTimestampIndex_ || index - firstTimestampIndex_ >= sampleTasks_.size())
        return nullptr;
    return sampleTasks_[index - firstTimestampIndex_].get();
}

uint64_t OVAggregatedProcessInstance::hash() const { return uniqueId(); }

bool OVAggregatedProcessInstance::isEqual(const OVAggregatedTask& otherTask) const
{
    const auto* other = dynamic_cast<const OVAggregatedProcessInstance*>(&otherTask);
    if (!other)
        return false;
    if (uniqueId() != other->uniqueId())
        return false;
    // The same unique id with another main binary is another instance. The binary decides only if
    // both sides know their offset; otherwise the names do.
    if (mainBinaryOffset() != 0 && other->mainBinaryOffset() != 0) {
        if (mainBinaryOffset() != other->mainBinaryOffset())
            return false;
        // UUIDs are uniqued: identity is equality, and two absent ones match.
        return mainBinaryUuid() == other->mainBinaryUuid();
    }
    return name() == other->name();
}

int OVAggregatedProcessInstance::compare(const OVAggregatedTask& otherTask) const
{
    const auto* other = dynamic_cast<const OVAggregatedProcessInstance*>(&otherTask);
    if (!other)
        return 0;
    // Instances that share a name still need a fixed order, so the unique id breaks the tie.
    if (int r = OVCompareNamesNumerically(name(), other->name()); r != 0)
        return r;
    if (uniqueId() != other->uniqueId())
        return uniqueId() < other->uniqueId() ? -1 : 1;
    return 0;
}

void OVAggregatedProcessInstance::addSampleTask(std::shared_ptr<const OVSampleTaskData> task, uint64_t index)
{
    if (!task)
        return;
    if (sampleTasks_.empty()) {
        firstTimestampIndex_ = index;
    } else {
        // The index the next record should have. With a first index of 10 and 3 records it is 13:
        // index 12 is dropped, 13 is appended, and 15 first repeats record 12 for 13 and 14.
        uint64_t next = firstTimestampIndex_ + sampleTasks_.size();
        // Indexes only grow. A record for an index this instance already
        // covers (the same samples folded in a second time) would misalign
        // every later lookup, so it is left out.
        if (index < next)
            return;
        // Repeat the last record over a gap, so every index of the range
        // has a record.
        if (index > next) {
            // The repeats share one record and bypass the counters below, so countSuspended_ and
            // countTerminated_ count only records passed in.
            std::shared_ptr<const OVSampleTaskData> last = sampleTasks_.back();
            sampleTasks_.insert(sampleTasks_.end(), index - next, last);
        }
    }

    if (task->suspendCount() > 0)
        ++countSuspended_;
    if (task->isTerminatedSnapshot())
        ++countTerminated_;
    // Marks the cached sum as stale; cpuTimeNs() recomputes it on the next call.
    cpuTimeNsCached_ = 0;

    // Taken before task is moved into the list.
    std::shared_ptr<const ThreadList> threads = task->sampleThreadsArray();
    sampleTasks_.push_back(std::move(task));

    // A record without threads leaves this at UINT64_MAX. The last step then sets mainThreadId_ to
    // UINT64_MAX too, which ends the search for a main thread for good.
    uint64_t lowestThreadId = UINT64_MAX;
    queuesInSample_.clear();
    if (threads) {
        for (const auto& thread : *threads) {
            if (!thread)
                continue;
            addSampleThread(thread, index);
            // Queue 0 means no queue. Were it collected, two threads without a queue would make it
            // look concurrent.
            if (uint64_t queue = thread->dispatchQueueId(); queue != 0)
                queuesInSample_.push_back(queue);
            if (mainThreadId_ != UINT64_MAX)
                lowestThreadId = std::min(lowestThreadId, thread->threadId());
        }
    }
    // A queue that two threads of one sample run is concurrent.
    if (queuesInSample_.size() > 1) {
        // Sorting puts equal ids side by side: 7, 5, 7 becomes 5, 7, 7, and the neighbour test
        // reports 7.
        std::sort(queuesInSample_.begin(), queuesInSample_.end());
        for (size_t i = 1; i < queuesInSample_.size(); ++i) {
            if (queuesInSample_[i] == queuesInSample_[i - 1]) {
                if (!concurrentDispatchQueueIds_)
                    concurrentDispatchQueueIds_ = std::make_unique<std::unordered_set<uint64_t>>();
                concurrentDispatchQueueIds_->insert(queuesInSample_[i]);
            }
        }
    }
    // Replaced only after the loop, because a pair that opens a new run in addSampleThread reads
    // the earlier list for the CPU time its thread had already used.
    threadsInPreviousSample_ = std::move(threads);

    // The main thread is the lowest thread id of the first sample, for as
    // long as every sample's lowest id is that one.
    if (mainThreadId_ != UINT64_MAX) {
        // Lowest ids of 100, 100 and 90 give 100, 100, then UINT64_MAX, which is never left again.
        if (mainThreadId_ == 0)
            mainThreadId_ = lowestThreadId;
        else if (mainThreadId_ != lowestThreadId)
            mainThreadId_ = UINT64_MAX;
    }
}

void OVAggregatedProcessInstance::addSampleThread(std::shared_ptr<const OVSampleThreadData> thread, uint64_t index)
{
    if (!thread)
        return;
    // A thread that changes queue gets one pair per queue; combineStacks later joins those of the
    // main thread.
    OVStackKey key{thread->dispatchQueueId(), thread->threadId()};
    auto it = stacks_.find(key);
    if (it == stacks_.end()) {
        // The pair is given this instance so that it can reach the previous sample's threads, the
        // aggregator and the store.
        auto pair = OVAggregatedThreadAndDispatchQueue::initWithAggregatedTask(this, key.threadId, key.dispatchQueueId);
        it = stacks_.emplace(key, std::move(pair)).first;
    }
    it->second->addSampleThread(std::move(thread), index);
}

void OVAggregatedProcessInstance::combineStacks()
{
    // A second pass would build new aggregates out of ones already merged.
    if (combinedStacks_)
        return;
    combinedStacks_ = true;
    if (pid() == 0)
        return;
    // The main thread goes first: it takes its pairs out of the map whatever their queues, and the
    // queue step then passes over the new aggregate because isMainThread() is true.
    _combineMainThreadStacks();
    _combineSerialDispatchQueueStacks();
}

void OVAggregatedProcessInstance::_combineMainThreadStacks()
{
    // Neither value is a thread id: 0 is not yet known, and UINT64_MAX is no stable main thread.
    if (mainThreadId_ == 0 || mainThreadId_ == UINT64_MAX)
        return;
    auto main = OVAggregatedMainThread::initWithAggregatedTask(this, mainThreadId_);
    for (auto it = stacks_.begin(); it != stacks_.end();) {
        if (it->second->threadId() == mainThreadId_) {
            main->addStack(*it->second);
            // erase returns the next valid iterator, so the loop never advances from a removed
            // entry.
            it = stacks_.erase(it);
        } else {
            ++it;
        }
    }
    // Stored after the loop, since an insertion may rehash the map and invalidate the iterator. If
    // the main thread had a pair without a queue, it used this same key and is erased by now.
    stacks_[OVStackKey{0, mainThreadId_}] = std::move(main);
}

void OVAggregatedProcessInstance::_combineSerialDispatchQueueStacks()
{
    // The pairs of serial queues, grouped by queue. Visiting them in key
    // order makes the combined aggregates independent of hash-table layout;
    // the result is the same as walking the map in any order, since runs are
    // re-sorted by first index and the thread id only records "one" or
    // "several".
    using Entry = std::pair<OVStackKey, std::shared_ptr<OVAggregatedThreadAndDispatchQueue>>;
    // Collected first and merged afterwards, so the map is not changed while it is being walked.
    // Each entry shares ownership of its pair.
    std::vector<Entry> serial;
    for (const auto& [key, pair] : stacks_) {
        uint64_t queue = pair->dispatchQueueId();
        // Threads without a queue stay apart, and so do those of concurrent queues, whose runs
        // could overlap in time.
        if (!pair->isMainThread() && queue != 0 && !isConcurrentDispatchQueue(queue))
            serial.emplace_back(key, pair);
    }
    std::sort(serial.begin(), serial.end(), [](const Entry& a, const Entry& b) {
        // Sorting by queue first makes each queue's pairs adjacent, which the grouping loop below
        // depends on.
        if (a.second->dispatchQueueId() != b.second->dispatchQueueId())
            return a.second->dispatchQueueId() < b.second->dispatchQueueId();
        return a.first.threadId < b.first.threadId;
    });
    size_t i = 0;
    while (i < serial.size()) {
        uint64_t queue = serial[i].second->dispatchQueueId();
        auto combined = OVAggregatedDispatchQueue::initWithAggregatedTask(this, queue);
        size_t j = i;
        for (; j < serial.size() && serial[j].second->dispatchQueueId() == queue; ++j) {
            combined->addStack(*serial[j].second);
            // The entry in serial still owns the pair, so only the map slot goes away here.
            stacks_.erase(serial[j].first);
        }
        // Pairs {5, 100} and {5, 200} are replaced by {5, 0}. Thread id 0 in the key marks the
        // whole queue.
        stacks_[OVStackKey{queue, 0}] = std::move(combined);
        i = j;
    }
}

std::vector<std::shared_ptr<OVAggregatedThreadAndDispatchQueue>> OVAggregatedProcessInstance::sortedStacks() const
{
    std::vector<std::shared_ptr<OVAggregatedThreadAndDispatchQueue>> sorted;
    sorted.reserve(stacks_.size());
    for (const auto& [key, pair] : stacks_)
        sorted.push_back(pair);
    // The map has no defined order, so the printed order comes from this sort alone.
    std::sort(sorted.begin(), sorted.end(), OVAggregatedThreadAndDispatchQueueLess);
    return sorted;
}

uint64_t OVAggregatedProcessInstance::cpuTimeNs() const
{
    // 0 means not computed. A computed total of 0 is stored as UINT64_MAX and turned back on
    // return, so an instance without CPU time is not summed again on each call.
    if (cpuTimeNsCached_ == 0) {
        bool sub1Ms = processInstanceAggregator_ && processInstanceAggregator_->displaySub1MsCpuTime();
        uint64_t sum = 0;
        for (const auto& [key, pair] : stacks_) {
            if (pair->isProcessorIdleThread())
                continue;
            uint64_t ns = pair->cpuTimeNs();
            // The limit applies to each aggregate, not to the sum: 1,000,000 ns counts and 999,999
            // does not, so two aggregates of 600,000 ns add nothing unless sub1Ms is set.
            if (ns > 999999 || sub1Ms)
                sum += ns;
        }
        cpuTimeNsCached_ = sum == 0 ? UINT64_MAX : sum;
    }
    return cpuTimeNsCached_ == UINT64_MAX ? 0 : cpuTimeNsCached_;
}

void OVAggregatedProcessInstance::calculateTimeIndexes()
{
    // A time of 0.0 means there was no main-thread-only sampling to look up, and the index keeps
    // its initial 0.
    if (mostRecentTimeSamplingOnlyMainThread_ != 0.0 && processInstanceAggregator_)
        timestampIndexWhenTransitionedToSamplingAllThreads_ =
            processInstanceAggregator_->firstTimestampIndexAfterMachTime(mostRecentTimeSamplingOnlyMainThread_);
}
