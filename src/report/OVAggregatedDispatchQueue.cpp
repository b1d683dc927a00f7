/*
 * Folds pairs into one queue aggregate, merging runs and priorities before the thread id: threads
 * 5 and 5 leave 5, while 5 and 7 leave kOVMultiple from then on.
 */
#include "report/OVAggregatedDispatchQueue.h"

std::shared_ptr<OVAggregatedDispatchQueue> OVAggregatedDispatchQueue::initWithAggregatedTask(
    OVAggregatedProcessInstance* task, uint64_t dispatchQueueId)
{
    return std::make_shared<OVAggregatedDispatchQueue>(task, dispatchQueueId);
}

void OVAggregatedDispatchQueue::addStack(const OVAggregatedThreadAndDispatchQueue& pair)
{
    mergeRunsAndPriorities(pair);
    if (threadId() == 0)
        setThreadId(pair.threadId());
    else if (threadId() != kOVMultiple && threadId() != pair.threadId())
        setThreadId(kOVMultiple);
}
