// The 27-byte header the kernel puts in front of a stackshot it took on an
// interrupt or timer: CPU number, wall-clock time and power-state bits.
#pragma once

#include <cstdint>
#include <memory>

class OVMicrostackshotData {
public:
    // Decodes the header at the start of `bytes`; empty unless more than 26
    // bytes are there and they begin with the microstackshot magic.
    static std::shared_ptr<OVMicrostackshotData> initWithBuffer(const uint8_t* bytes, uint64_t length);
    // True when `bytes` starts with a microstackshot header.
    static bool bufferHasHeader(const uint8_t* bytes, uint64_t length);

    uint32_t cpuNumber() const { return cpuNumber_; }
    // Microseconds since the Unix epoch (seconds * 1,000,000 + microseconds,
    // wrapping modulo 2^64 like the unsigned fields it is made of).
    uint64_t timestampInUsUnix() const { return timestampInUsUnix_; }
    uint8_t microSnapshotFlags() const { return microSnapshotFlags_; }
    uint16_t systemStatsFlags() const { return systemStatsFlags_; }

    bool isInterruptRecord() const { return microSnapshotFlags_ & 0x01; }
    bool isTimerArmingRecord() const { return microSnapshotFlags_ & 0x02; }
    bool didInterruptUserMode() const { return microSnapshotFlags_ & 0x04; }
    bool didInterruptKernelMode() const { return !didInterruptUserMode(); }
    bool hasValidOnBatteryAndUserIdleFlags() const { return systemStatsFlags_ & 0x0001; }
    bool isUserIdle() const { return systemStatsFlags_ & 0x0002; }
    bool isOnBattery() const { return systemStatsFlags_ & 0x0004; }

    // The header's share of the powerstats summary: user idle, on battery,
    // valid bits and interrupted kernel mode.
    uint32_t powerstatsFlags() const;
    uint64_t bytesUsedInBuffer() const;

    OVMicrostackshotData(uint32_t cpuNumber, uint64_t timestampInUsUnix, uint8_t microSnapshotFlags,
                         uint16_t systemStatsFlags)
        : cpuNumber_(cpuNumber),
          timestampInUsUnix_(timestampInUsUnix),
          microSnapshotFlags_(microSnapshotFlags),
          systemStatsFlags_(systemStatsFlags) {}

private:
    uint32_t cpuNumber_;
    uint64_t timestampInUsUnix_;
    uint8_t microSnapshotFlags_;
    uint16_t systemStatsFlags_;
};
