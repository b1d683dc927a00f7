// All pairs of one serial dispatch queue, whichever threads ran it.
#pragma once

#include "report/OVAggregatedThreadAndDispatchQueue.h"

class OVAggregatedDispatchQueue : public OVAggregatedThreadAndDispatchQueue {
public:
    static std::shared_ptr<OVAggregatedDispatchQueue> initWithAggregatedTask(OVAggregatedProcessInstance* task,
                                                                             uint64_t dispatchQueueId);
    OVAggregatedDispatchQueue(OVAggregatedProcessInstance* task, uint64_t dispatchQueueId)
        : OVAggregatedThreadAndDispatchQueue(task, 0, dispatchQueueId) {}

    // Thread id: the first pair's, all ones once a second thread appears.
    void addStack(const OVAggregatedThreadAndDispatchQueue& pair) override;

protected:
    Kind kind() const override { return Kind::DispatchQueue; }
};
