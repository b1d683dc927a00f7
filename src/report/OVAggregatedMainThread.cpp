/*
 * Folds the main thread's pairs into one aggregate, whichever queue each ran on. The queue id
 * starts as a placeholder, and addStack settles it pair by pair.
 */
#include "report/OVAggregatedMainThread.h"

#include <cinttypes>
#include <cstdio>

std::shared_ptr<OVAggregatedMainThread> OVAggregatedMainThread::initWithAggregatedTask(
    OVAggregatedProcessInstance* task, uint64_t threadId)
{
    return std::make_shared<OVAggregatedMainThread>(task, threadId);
}

void OVAggregatedMainThread::addStack(const OVAggregatedThreadAndDispatchQueue& pair)
{
    mergeRunsAndPriorities(pair);
    // Pairs on queues 5, 5 and 7 give 5, 5, then kOVMultiple, which no later pair changes.
    if (dispatchQueueId() == kOVMainThreadNoQueueYet)
        setDispatchQueueId(pair.dispatchQueueId());
    else if (dispatchQueueId() != kOVMultiple && dispatchQueueId() != pair.dispatchQueueId())
        setDispatchQueueId(kOVMultiple);
}

std::string OVAggregatedMainThread::debugDescription() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "Main thread %#" PRIx64 " %" PRId64, threadId(),
                  static_cast<int64_t>(dispatchQueueId()));
    return buffer;
}
