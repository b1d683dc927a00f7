/*
 * Checks a buffer for the microstackshot header and decodes it into plain values that keep no
 * pointer into the buffer, then folds the state bits into a powerstats mask.
 */
#include "stackshot/OVMicrostackshotData.h"

#include "stackshot/OVStackshotFormat.h"

bool OVMicrostackshotData::bufferHasHeader(const uint8_t* bytes, uint64_t length) {
    // The null and length tests must come before the load. Requiring all 27 bytes here also lets
    // initWithBuffer read its last field, at bytes 25 and 26, without another check.
    return bytes && length >= kOVMicrostackshotHeaderSize && OVLoadLE<uint32_t>(bytes) == kOVMicrostackshotMagic;
}

std::shared_ptr<OVMicrostackshotData> OVMicrostackshotData::initWithBuffer(const uint8_t* bytes, uint64_t length) {
    if (!bufferHasHeader(bytes, length)) return nullptr;
    uint64_t seconds = OVLoadLE<uint64_t>(bytes + OVMicrostackshotOffset::seconds);
    uint64_t micros = OVLoadLE<uint64_t>(bytes + OVMicrostackshotOffset::microseconds);
    return std::make_shared<OVMicrostackshotData>(OVLoadLE<uint32_t>(bytes + OVMicrostackshotOffset::cpuNumber),
                                                  seconds * 1000000u + micros,
                                                  bytes[OVMicrostackshotOffset::microSnapshotFlags],
                                                  OVLoadLE<uint16_t>(bytes + OVMicrostackshotOffset::systemStatsFlags));
}

uint32_t OVMicrostackshotData::powerstatsFlags() const {
    uint32_t flags = 0;
    if (isUserIdle()) flags |= kOVPowerstatsUserIdle;
    if (isOnBattery()) flags |= kOVPowerstatsOnBattery;
    if (hasValidOnBatteryAndUserIdleFlags()) flags |= kOVPowerstatsValidBatteryIdle;
    // Derived from the absence of the user-mode bit, so a header whose flags are all zero still
    // yields 0x80.
    if (didInterruptKernelMode()) flags |= kOVPowerstatsInterruptedKernel;
    return flags;
}

uint64_t OVMicrostackshotData::bytesUsedInBuffer() const { return kOVMicrostackshotHeaderSize; }
