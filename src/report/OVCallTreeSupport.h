// Internal helpers shared by the call-tree printers.
#pragma once

#include "report/OVAggregatedProcessInstance.h"
#include "report/OVAggregatedThreadAndDispatchQueue.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleThreadData.h"

#include <vector>

// The frames of a thread record's stack, root first, into `out` (reused
// from call to call so a deep stack costs no allocation per sample).
inline void OVCollectStack(const OVSampleThreadData& thread, std::vector<const OVSampleFrame*>& out)
{
    out.clear();
    for (const OVSampleFrame* frame = thread.leafFrame().get(); frame; frame = frame->parentFrame())
        out.push_back(frame);
    std::reverse(out.begin(), out.end());
}

// Count width of the aggregate's trees.
int OVCallTreeCountWidth(const OVAggregatedThreadAndDispatchQueue& aggregate);
