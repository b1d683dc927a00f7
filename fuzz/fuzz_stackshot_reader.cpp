// Feeds arbitrary bytes to the stackshot reader and walks every task, thread
// and frame, touching every accessor. Any read outside the buffer, overflow
// or hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stackshot/OVStackshot.h"

namespace {

volatile uint64_t gSink;

void touchThread(const OVStackshotThread& th) {
    uint64_t s = th.kernelFrameCount() + th.userFrameCount() + th.waitEvent() + th.continuation() + th.threadId() +
                 th.userTime() + th.systemTime() + uint64_t(th.runState()) + uint64_t(th.basePriority()) +
                 uint64_t(th.scheduledPriority()) + uint64_t(th.schedulerFlags()) + th.threadFlags() +
                 uint64_t(th.qos()) + th.ioTier() + th.is64bitUser() + th.is64bitKernel() + th.hasFramePointers() +
                 th.isMarlowBG() + th.isPassiveIO() + th.isSuspended() + th.hasDispatchQueue() + th.dispatchQueueId() +
                 th.hasKernelContinuation() + th.kernelFrameSize() + th.userFrameSize() +
                 th.kernelFramesOffsetFromHeaderStart() + th.userFramesOffsetFromHeaderStart() +
                 th.isFromMicrostackshot() + th.powerstatsFlags() + th.bytesUsedInBuffer();
    // The block walk and the step-by-step iterator must yield the same frames.
    std::vector<ov_stack_frame> walked;
    th.iterateFrames([&](const ov_stack_frame* f) {
        s += f->address + f->isKernel + f->is64bit;
        walked.push_back(*f);
    });
    auto it = OVStackshotFrameIterator::initWithThreadSnapshot(&th, th.firstFrame());
    if (it) {
        ov_stack_frame frame;
        size_t index = 0;
        do {
            it->getCurrentFrame(&frame);
            s += frame.address + it->frameIndex() + it->currentFrameIsKernel();
            if (index >= walked.size() || walked[index].address != frame.address ||
                walked[index].isKernel != frame.isKernel || walked[index].is64bit != frame.is64bit)
                __builtin_trap();
            ++index;
        } while (it->moveToNextFrame());
        if (index != walked.size()) __builtin_trap();
    }
    gSink = gSink + s;
}

void touchTask(const OVStackshotTask& t) {
    uint64_t s = uint64_t(t.pid()) + t.uniqueId() + t.sharedCacheUUIDBytes()[15] + t.hasSharedCache() +
                 t.sharedCacheOffset() + t.numImageInfos() + t.numDonationReceivingPids() + uint64_t(t.suspendCount()) +
                 uint64_t(t.taskSize()) + uint64_t(t.faults()) + uint64_t(t.pageins()) + uint64_t(t.cowFaults()) +
                 t.taskFlags() + t.latencyQos() + t.name().size() + t.is64bitUser() + t.is64bitKernel() +
                 t.isTaskResourceFlagged() + t.isTerminatedSnapshot() + t.isPidSuspended() + t.isFrozen() +
                 t.isMarlowBG() + t.isMarlowExtBG() + t.isVisible() + t.isNonVisible() + t.isForeground() +
                 t.isBoosted() + t.isSuppressed() + t.isTimerThrottled() + t.imageInfoSize() +
                 t.isFromMicrostackshot() + t.powerstatsFlags() + t.bytesUsedByHeader();
    for (char c : t.name()) s += uint8_t(c);
    OVStackshotImageEntry main = t.mainBinary();
    s += main.loadAddress + main.uuid[0];
    if (auto infos = t.copyImageInfos())
        for (const auto& info : *infos) s += info->loadAddress() + info->debugDescription().size();
    if (auto pids = t.copyDonationReceivingPids())
        for (int32_t pid : *pids) s += uint64_t(pid);
    // Measure first on every other task, so both orders of the cache run.
    if (s & 1) s += t.bytesUsedByThreads();
    t.iterateThreads(touchThread);
    s += t.bytesUsedInBuffer();
    gSink = gSink + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so ASan sees any read past the end.
    auto stackshot = OVStackshot::initWithTraceData(std::vector<uint8_t>(data, data + size), 0.0, 0.0);
    if (!stackshot) return 0;
    if (auto header = stackshot->microstackshotData())
        gSink = gSink + header->cpuNumber() + header->timestampInUsUnix() + header->powerstatsFlags() +
                header->isInterruptRecord() + header->isTimerArmingRecord() + header->didInterruptUserMode() +
                header->isUserIdle() + header->isOnBattery() + header->hasValidOnBatteryAndUserIdleFlags();
    // Any double can come out of a damaged header: take its bits, not a
    // conversion that is undefined outside the integer range.
    double wall = stackshot->wallTimestamp();
    uint64_t wallBits;
    std::memcpy(&wallBits, &wall, sizeof wallBits);
    gSink = gSink + wallBits;
    stackshot->iterateTasks(touchTask);
    // A walk that skips the threads must land on the same records.
    stackshot->iterateTasks([](const OVStackshotTask& t) { gSink = gSink + uint64_t(t.pid()); });
    return 0;
}
