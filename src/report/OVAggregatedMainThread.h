// All pairs of the process's main thread, whichever queues it ran.
#pragma once

#include "report/OVAggregatedThreadAndDispatchQueue.h"

class OVAggregatedMainThread : public OVAggregatedThreadAndDispatchQueue {
public:
    static std::shared_ptr<OVAggregatedMainThread> initWithAggregatedTask(OVAggregatedProcessInstance* task,
                                                                          uint64_t threadId);
    OVAggregatedMainThread(OVAggregatedProcessInstance* task, uint64_t threadId)
        : OVAggregatedThreadAndDispatchQueue(task, threadId, kOVMainThreadNoQueueYet) {}

    bool isMainThread() const override { return true; }
    // Queue id: the first pair's, all ones once a second queue appears.
    void addStack(const OVAggregatedThreadAndDispatchQueue& pair) override;
    // "Main thread %#llx %lld"
    std::string debugDescription() const override;

protected:
    Kind kind() const override { return Kind::MainThread; }
};
