/*
 * Keeps a task's registry of binary images, so that an image is shown at one load address
 * throughout, and supplies throwing base versions of the methods subclasses must override.
 */
#include "report/OVAggregatedTask.h"

#include "report/OVSampleAggregator.h"
#include "symbols/OVSymbolHandle.h"
#include "utilities/OVException.h"
#include "utilities/OVUUID.h"

OVSampleTimeSeriesDataStore* OVAggregatedTask::sampleStore() const
{
    return aggregator_ ? aggregator_->sampleStore() : nullptr;
}

int OVAggregatedTask::compare(const OVAggregatedTask&) const
{
    throw OVException("Missing override of +[OVAggregatedTask compare:]", "");
}

void OVAggregatedTask::printToStream(FILE*)
{
    throw OVException("Missing override of +[OVAggregatedTask printToStream:]", "");
}

void OVAggregatedTask::addSampleTask(std::shared_ptr<const OVSampleTaskData>, uint64_t)
{
    throw OVException("Missing override of +[OVAggregatedTask addSampleTask:atTimestampIndex]", "");
}

uint64_t OVAggregatedTask::displayedBaseAddressForBinaryImage(const std::shared_ptr<const OVSymbolHandle>& handle,
                                                              bool)
{
    if (!handle)
        return 0;
    // Without an owner there is no image to list, so nothing is registered.
    if (!handle->hasSymbolOwner())
        return handle->symbolOwnerStartAddressInTask();

    BinaryImageKey key{BinaryImageKey::StartAddress, handle->symbolOwnerStartAddressInTask(), {}};
    // UUID objects are uniqued, so the pointer itself can serve as the key.
    if (const OVUUID* uuid = handle->symbolOwnerUUID())
        key = {BinaryImageKey::UUID, reinterpret_cast<uintptr_t>(uuid), {}};
    else if (auto path = handle->symbolOwnerPath())
        key = {BinaryImageKey::Text, 0, std::string(*path)};
    else if (auto name = handle->symbolOwnerName())
        key = {BinaryImageKey::Text, 0, std::string(*name)};

    // An existing entry is left alone: after a first handle at 0x5000, one at 0x4000 for the same
    // image still yields 0x5000.
    auto [it, inserted] = binaryImages_.try_emplace(std::move(key), handle);
    return it->second->symbolOwnerStartAddressInTask();
}
