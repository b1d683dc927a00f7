/*
 * Gathers the samples of a thread on a dispatch queue into runs of consecutive timestamp indexes,
 * and derives count, CPU time, idleness and print order from them. addSampleThread extends the
 * last run or opens a new one, so samples must arrive in index order. mergeRunsAndPriorities later
 * joins the runs of several pairs into one aggregate. The owning process instance supplies the
 * previous sample's threads, the aggregator and the symbol store.
 */
#include "report/OVAggregatedThreadAndDispatchQueue.h"

#include "report/OVAggregatedProcessInstance.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolHandle.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

uint64_t cpuTimeOf(const OVSampleThreadData& t) { return t.userTimeInNs() + t.systemTimeInNs(); }

}  // namespace

std::shared_ptr<OVAggregatedThreadAndDispatchQueue> OVAggregatedThreadAndDispatchQueue::initWithAggregatedTask(
    OVAggregatedProcessInstance* task, uint64_t threadId, uint64_t dispatchQueueId)
{
    return std::make_shared<OVAggregatedThreadAndDispatchQueue>(task, threadId, dispatchQueueId);
}

std::shared_ptr<OVAggregatedThreadAndDispatchQueue>
OVAggregatedThreadAndDispatchQueue::initForIdentificationPurposesWithThreadId(uint64_t threadId,
                                                                             uint64_t dispatchQueueId)
{
    // With no task, aggregator() and sampleStore() give null, so only questions that need neither
    // can be answered in full.
    return std::make_shared<OVAggregatedThreadAndDispatchQueue>(nullptr, threadId, dispatchQueueId);
}

OVProcessInstanceAggregator* OVAggregatedThreadAndDispatchQueue::aggregator() const
{
    return aggregatedTask_ ? aggregatedTask_->processInstanceAggregator() : nullptr;
}

OVSampleTimeSeriesDataStore* OVAggregatedThreadAndDispatchQueue::sampleStore() const
{
    return aggregatedTask_ ? aggregatedTask_->sampleStore() : nullptr;
}

uint64_t OVAggregatedThreadAndDispatchQueue::firstTimestampIndex() const
{
    return runs_.empty() ? 0 : runs_.front()->firstTimestampIndex();
}

uint64_t OVAggregatedThreadAndDispatchQueue::lastTimestampIndex() const
{
    // The result 0 can also mean index 0; count() tells the two apart.
    if (runs_.empty() || runs_.back()->count() == 0)
        return 0;
    return runs_.back()->endTimestampIndex() - 1;
}

uint32_t OVAggregatedThreadAndDispatchQueue::count() const
{
    uint64_t total = 0;
    for (const auto& run : runs_)
        total += run->count();
    return static_cast<uint32_t>(total);
}

void OVAggregatedThreadAndDispatchQueue::addSampleThread(std::shared_ptr<const OVSampleThreadData> thread,
                                                         uint64_t index)
{
    if (!thread)
        return;
    cpuTimeNsCached_ = 0;
    int32_t priority = thread->currentScheduledPriority();
    minPriority_ = std::min(minPriority_, priority);
    maxPriority_ = std::max(maxPriority_, priority);

    // The end index is one past the last sample. A run over 4 to 6 ends at 7, so a sample at 7
    // extends it and one at 9 opens a new run.
    if (!runs_.empty() && index == runs_.back()->endTimestampIndex()) {
        runs_.back()->addSampleThread(std::move(thread));
        return;
    }

    // A new run. CPU time used before sampling began, or before the thread
    // was last seen, is not counted in it; a thread that appeared during
    // sampling has all its time counted.
    uint64_t previousCpuTimeNs = 0;
    // At index 0 there is no earlier sample, so the thread's own time so far becomes the baseline.
    if (index == 0) {
        previousCpuTimeNs = cpuTimeOf(*thread);
    } else if (aggregatedTask_) {
        if (const auto& previous = aggregatedTask_->threadsInPreviousSample()) {
            for (const auto& candidate : *previous) {
                // Matched by thread id alone, so a thread that has just changed queue starts from
                // the time it had reached on the old one.
                if (candidate && candidate->threadId() == thread->threadId()) {
                    previousCpuTimeNs = cpuTimeOf(*candidate);
                    break;
                }
            }
        }
    }
    auto run = OVContiguousThreadArray::initWithTimestampIndex(index, previousCpuTimeNs);
    run->addSampleThread(std::move(thread));
    runs_.push_back(std::move(run));
}

void OVAggregatedThreadAndDispatchQueue::mergeRunsAndPriorities(const OVAggregatedThreadAndDispatchQueue& pair)
{
    runs_.insert(runs_.end(), pair.runs_.begin(), pair.runs_.end());
    // Runs 0-3 and 8-9 merged with 4-7 become 0-3, 4-7, 8-9. The index getters need this order, as
    // they read only the front and back runs.
    std::stable_sort(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
        return a->firstTimestampIndex() < b->firstTimestampIndex();
    });
    minPriority_ = std::min(minPriority_, pair.minPriority_);
    maxPriority_ = std::max(maxPriority_, pair.maxPriority_);
    cpuTimeNsCached_ = 0;
}

void OVAggregatedThreadAndDispatchQueue::addStack(const OVAggregatedThreadAndDispatchQueue& pair)
{
    mergeRunsAndPriorities(pair);
}

bool OVAggregatedThreadAndDispatchQueue::isSingleStack() const
{
    if (runs_.empty())
        return false;
    const OVSampleThreadData* first = runs_.front()->sampleThreadAtTimestampIndex(runs_.front()->firstTimestampIndex());
    if (!first)
        return false;
    // The first sample's leaf is the reference for every run, the first run included, since later
    // samples in it may differ.
    const OVSampleFrame* leaf = first->leafFrame().get();
    for (const auto& run : runs_) {
        if (!run->isSingleStackWithLeafFrame(leaf))
            return false;
    }
    return true;
}

bool OVAggregatedThreadAndDispatchQueue::isProcessorIdleThread() const
{
    // Only the first run is asked; it speaks for the whole aggregate.
    return !runs_.empty() && runs_.front()->isProcessorIdleThread();
}

bool OVAggregatedThreadAndDispatchQueue::isIdleWorkQueueThread() const
{
    if (runs_.empty())
        return false;
    uint64_t index = runs_.front()->firstTimestampIndex();
    const OVSampleThreadData* first = runs_.front()->sampleThreadAtTimestampIndex(index);
    const OVSampleFrame* leaf = first ? first->leafFrame().get() : nullptr;
    // An idle work-queue thread is parked in the kernel, so a user leaf rules it out without a
    // symbol lookup.
    if (!leaf || !leaf->isKernel())
        return false;

    OVProcessInstanceAggregator* agg = aggregator();
    if (!agg)
        return false;
    // Once one idle thread has been recognised, its leaf address is known to the aggregator, and
    // later threads need only this comparison. 0 means none has been found yet.
    if (agg->idleWorkQueueFrameAddress() != 0)
        return leaf->address() == agg->idleWorkQueueFrameAddress();

    OVSampleTimeSeriesDataStore* store = sampleStore();
    if (!store)
        return false;
    std::shared_ptr<const OVSymbolHandle> handle;
    // The kernel's record for the same index is preferred for symbolication; without one, the
    // living pid 0, the kernel's own, is asked.
    if (const OVSampleTaskData* kernel = agg->kernelSampleTaskAtTimestampIndex(index))
        handle = store->symbolHandleForAddress(leaf->symbolicationAddress(), kernel);
    else
        handle = store->symbolHandleForAddressInLivingPid(leaf->symbolicationAddress(), 0);
    if (!handle)
        return false;
    const auto& name = handle->symbolName();
    if (!name || *name != "wq_unpark_continue")
        return false;
    // Saved for the whole aggregator, so the lookup by name is not repeated for other threads.
    agg->setIdleWorkQueueFrameAddress(leaf->address());
    return true;
}

uint64_t OVAggregatedThreadAndDispatchQueue::cpuTimeNs() const
{
    // UINT64_MAX stands for a computed total of 0, because 0 itself means the sum is stale.
    if (cpuTimeNsCached_ == 0) {
        uint64_t sum = 0;
        for (const auto& run : runs_)
            sum += run->cpuTimeNs();
        cpuTimeNsCached_ = sum == 0 ? UINT64_MAX : sum;
    }
    return cpuTimeNsCached_ == UINT64_MAX ? 0 : cpuTimeNsCached_;
}

// Not symmetric: with equal ids, a main-thread aggregate accepts a plain pair as equal, but the
// plain pair does not accept the main-thread aggregate.
bool OVAggregatedThreadAndDispatchQueue::isEqual(const OVAggregatedThreadAndDispatchQueue& other) const
{
    // Being of the other's class: a plain pair accepts every kind, a
    // subclass only its own kind.
    if (other.kind() != Kind::Pair && other.kind() != kind())
        return false;
    return threadId_ == other.threadId_ && dispatchQueueId_ == other.dispatchQueueId_;
}

int OVAggregatedThreadAndDispatchQueue::compare(const OVAggregatedThreadAndDispatchQueue& other) const
{
    // The main thread sorts ahead of everything, however few samples it has.
    if (isMainThread() || other.isMainThread()) {
        if (isMainThread() && other.isMainThread())
            return 0;
        return isMainThread() ? -1 : 1;
    }
    // More samples come first: 9 before 4. The ids matter only on a tie.
    uint32_t a = count();
    uint32_t b = other.count();
    if (a != b)
        return a > b ? -1 : 1;
    if (dispatchQueueId_ == other.dispatchQueueId_) {
        if (threadId_ == other.threadId_)
            return 0;
        return threadId_ < other.threadId_ ? -1 : 1;
    }
    // On equal counts, a pair with a queue precedes one without, although 0 is the smaller number.
    if ((dispatchQueueId_ == 0) != (other.dispatchQueueId_ == 0))
        return dispatchQueueId_ != 0 ? -1 : 1;
    return dispatchQueueId_ < other.dispatchQueueId_ ? -1 : 1;
}

std::string OVAggregatedThreadAndDispatchQueue::debugDescription() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "Thread %#" PRIx64 " / DispatchQueue %" PRIu64, threadId_, dispatchQueueId_);
    return buffer;
}

bool OVAggregatedThreadAndDispatchQueueLess(const std::shared_ptr<OVAggregatedThreadAndDispatchQueue>& a,
                                            const std::shared_ptr<OVAggregatedThreadAndDispatchQueue>& b)
{
    // Strictly less, so equal aggregates give false both ways, as std::sort requires.
    return a->compare(*b) < 0;
}
