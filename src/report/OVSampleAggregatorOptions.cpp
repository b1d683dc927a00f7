/*
 * Treats the ten display flags as one switch: setVerbose() writes the same value to each and
 * verbose() joins them with &&, so both lists must name the same flags.
 */
#include "report/OVSampleAggregatorOptions.h"

// One cleared flag is enough for false, so a default-built object is not verbose.
bool OVSampleAggregatorOptions::verbose() const
{
    return displayFrameAddresses_ && displayStateChangesOnIdleThreads_ && displaySub1MsCpuTime_ &&
           displayProcessFirstLastTimes_ && displayOffsetsFromUnnamedSymbols_ && displaySymbolInformation_ &&
           displayBinaryImageAddresses_ && displayBinaryImagesLackingNameOrPath_ && displayNonRunnableThreads_ &&
           displayIdleWorkQueueThreads_;
}

void OVSampleAggregatorOptions::setVerbose(bool v)
{
    displayFrameAddresses_ = v;
    displayStateChangesOnIdleThreads_ = v;
    displaySub1MsCpuTime_ = v;
    displayProcessFirstLastTimes_ = v;
    displayOffsetsFromUnnamedSymbols_ = v;
    displaySymbolInformation_ = v;
    displayBinaryImageAddresses_ = v;
    displayBinaryImagesLackingNameOrPath_ = v;
    displayNonRunnableThreads_ = v;
    displayIdleWorkQueueThreads_ = v;
}
