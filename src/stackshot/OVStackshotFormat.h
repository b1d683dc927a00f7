// Layout of kernel stackshot buffers: record magics, field offsets and the
// little-endian loads every cursor reads them with. Records are packed with no
// alignment, so every load goes through memcpy; nothing is ever reinterpreted
// in place.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Loads an unsigned or signed integer stored little-endian at `p`. The caller
// has checked that sizeof(T) bytes are there.
template <class T>
inline T OVLoadLE(const uint8_t* p) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U value;
    std::memcpy(&value, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) {
        U swapped = 0;
        for (unsigned i = 0; i < sizeof(U); ++i) swapped = U((swapped << 8) | ((value >> (8 * i)) & 0xFF));
        value = swapped;
    }
    return static_cast<T>(value);
}

// Microstackshot header: present when the buffer is longer than 26 bytes and
// starts with this magic.
inline constexpr uint32_t kOVMicrostackshotMagic = 0x31C54011;
inline constexpr uint64_t kOVMicrostackshotHeaderSize = 27;
namespace OVMicrostackshotOffset {
inline constexpr uint64_t cpuNumber = 4;
inline constexpr uint64_t seconds = 8;
inline constexpr uint64_t microseconds = 16;
inline constexpr uint64_t microSnapshotFlags = 24;
inline constexpr uint64_t systemStatsFlags = 25;
}  // namespace OVMicrostackshotOffset

// Task record: a 293-byte fixed part, the image list, the donation list.
inline constexpr uint32_t kOVStackshotTaskMagic = 0xDECAFBAD;
inline constexpr uint64_t kOVStackshotTaskFixedSize = 293;
namespace OVTaskOffset {
inline constexpr uint64_t pid = 4;
inline constexpr uint64_t uniqueId = 8;
inline constexpr uint64_t sharedCacheUUID = 32;
inline constexpr uint64_t sharedCacheOffset = 48;
inline constexpr uint64_t imageCount = 56;
inline constexpr uint64_t suspendCount = 60;
inline constexpr uint64_t taskSize = 64;
inline constexpr uint64_t faults = 68;
inline constexpr uint64_t pageins = 72;
inline constexpr uint64_t cowFaults = 76;
inline constexpr uint64_t taskFlags = 80;
inline constexpr uint64_t name = 100;
inline constexpr uint64_t nameSize = 17;
inline constexpr uint64_t latencyQos = 125;
inline constexpr uint64_t donationCount = 289;
inline constexpr uint64_t imageList = 293;
}  // namespace OVTaskOffset

// Image-info entries: load address then a 16-byte UUID.
inline constexpr uint64_t kOVImageInfo64Size = 24;
inline constexpr uint64_t kOVImageInfo32Size = 20;

// Task flag bits (the word at task offset 80).
inline constexpr uint32_t kOVTaskFlag64BitUser = 0x0001;
inline constexpr uint32_t kOVTaskFlag64BitKernel = 0x0002;
inline constexpr uint32_t kOVTaskFlagResourceFlagged = 0x0004;
inline constexpr uint32_t kOVTaskFlagTerminatedSnapshot = 0x0008;
inline constexpr uint32_t kOVTaskFlagPidSuspended = 0x0010;
inline constexpr uint32_t kOVTaskFlagFrozen = 0x0020;
inline constexpr uint32_t kOVTaskFlagMarlowBG = 0x0040;
inline constexpr uint32_t kOVTaskFlagMarlowExtBG = 0x0080;
inline constexpr uint32_t kOVTaskFlagVisible = 0x0100;
inline constexpr uint32_t kOVTaskFlagNonVisible = 0x0200;
inline constexpr uint32_t kOVTaskFlagForeground = 0x0400;
inline constexpr uint32_t kOVTaskFlagBoosted = 0x0800;
inline constexpr uint32_t kOVTaskFlagSuppressed = 0x1000;
inline constexpr uint32_t kOVTaskFlagTimerThrottled = 0x2000;

// Thread record: a 311-byte fixed part, an optional 8-byte dispatch-queue
// serial number, the kernel frames, the user frames.
inline constexpr uint32_t kOVStackshotThreadMagic = 0xFEEDFACE;
inline constexpr uint64_t kOVStackshotThreadFixedSize = 311;
namespace OVThreadOffset {
inline constexpr uint64_t kernelFrameCount = 4;
inline constexpr uint64_t userFrameCount = 8;
inline constexpr uint64_t waitEvent = 12;
inline constexpr uint64_t continuation = 20;
inline constexpr uint64_t threadId = 28;
inline constexpr uint64_t userTime = 36;
inline constexpr uint64_t systemTime = 44;
inline constexpr uint64_t runState = 52;
inline constexpr uint64_t basePriority = 56;
inline constexpr uint64_t scheduledPriority = 60;
inline constexpr uint64_t schedulerFlags = 64;
inline constexpr uint64_t threadFlags = 68;
inline constexpr uint64_t qos = 69;
inline constexpr uint64_t ioTier = 70;
inline constexpr uint64_t dispatchQueueSerial = 311;
}  // namespace OVThreadOffset

// Thread flag bits (the byte at thread offset 68).
inline constexpr uint8_t kOVThreadFlag64BitUser = 0x01;
inline constexpr uint8_t kOVThreadFlag64BitKernel = 0x02;
inline constexpr uint8_t kOVThreadFlagHasDispatchSerial = 0x04;
inline constexpr uint8_t kOVThreadFlagNoFramePointers = 0x08;
inline constexpr uint8_t kOVThreadFlagMarlowBG = 0x10;
inline constexpr uint8_t kOVThreadFlagPassiveIO = 0x20;
inline constexpr uint8_t kOVThreadFlagSuspended = 0x40;

// Powerstats summary bits computed by the cursors.
inline constexpr uint32_t kOVPowerstatsBackground = 0x01;
inline constexpr uint32_t kOVPowerstatsForeground = 0x02;
inline constexpr uint32_t kOVPowerstatsUserIdle = 0x04;
inline constexpr uint32_t kOVPowerstatsOnBattery = 0x08;
inline constexpr uint32_t kOVPowerstatsValidBatteryIdle = 0x10;
inline constexpr uint32_t kOVPowerstatsSuppressed = 0x20;
inline constexpr uint32_t kOVPowerstatsInterruptedKernel = 0x80;
