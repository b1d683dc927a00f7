/*
 * Joins a process instance to one record's counters and flags, reusing the instance's cached
 * counters object when the values match. That reuse is what lets the identity test at the end
 * recognise an unchanged task. The derived values mix both halves, such as the instance's cache
 * offset with the word size from the flags.
 */
#include "samples/OVSampleTaskData.h"

#include <cstdio>

#include "platform/OVSymbolicationService.h"
#include "stackshot/OVStackshotTask.h"
#include "utilities/OVUUID.h"

std::shared_ptr<OVSampleTaskData> OVSampleTaskData::initWithStackshotTask(
    const OVStackshotTask* task, std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance) {
    if (!task || !task->task_snap() || !instance) return nullptr;
    std::shared_ptr<const OVSampleTaskDataPrivateData> data = instance->cachedPrivateData();
    if (!data || !data->correspondsToTaskSnapshot(*task)) {
        data = OVSampleTaskDataPrivateData::initWithTaskSnapshot(task);
        instance->setCachedPrivateData(data);
    }
    // The instance is moved from here, so the caching above has to come first.
    return std::make_shared<OVSampleTaskData>(std::move(instance), std::move(data));
}

uint64_t OVSampleTaskData::sharedCacheStart() const {
    // The offset is added to a base chosen by word size: 0x1000000 in a 64-bit task gives
    // 0x7FFF71000000.
    return sharedCacheOffset() + (is64bitUser() ? 0x7FFF70000000ull : 0x90000000ull);
}

uint64_t OVSampleTaskData::sharedCacheLength() const { return is64bitUser() ? 0x8FE00000ull : 0x20000000ull; }

std::string OVSampleTaskData::architectureString() const {
    const bool is64 = pid() == 0 ? is64bitKernel() : is64bitUser();
    return OVSymbolication().architectureFamilyName(is64 ? 0x01000007 : 7, 3);
}

std::string OVSampleTaskData::description() const {
    const OVUUID* uuid = mainBinaryUuid();
    char tail[32];
    // The longest result is a space, "0x", 16 digits and the terminator, 20 bytes.
    std::snprintf(tail, sizeof tail, " %#llx", static_cast<unsigned long long>(mainBinaryOffset()));
    return name() + " [" + std::to_string(pid()) + "] " + (uuid ? uuid->string() : std::string("(null)")) + tail;
}

bool OVSampleTaskData::isSameAsTask(const OVSampleTaskData* other) const {
    if (!other) return false;
    return instance_ == other->instance_ && sampleThreadsArray_ == other->sampleThreadsArray_ &&
           donatingPids_ == other->donatingPids_ && privateData_ == other->privateData_;
}
