// Linux backend of the kernel services.
#pragma once

#include "platform/OVKernelServices.h"

// Answers clock, liveness and stackshot queries through Linux system calls, handing the capture
// itself to OVLinuxTakeStackshot. The class adds no data members of its own, and shared() gives
// each caller the same instance.
class OVLinuxKernelServices final : public OVKernelServices {
public:
    // Nanoseconds of CLOCK_MONOTONIC, so 2 s and 5 ns read as 2000000005; timebase() has to stay
    // 1/1 for as long as this unit holds.
    uint64_t machAbsoluteTime() override;
    void timebase(uint32_t& numer, uint32_t& denom) override;
    double wallTimeSinceReferenceDate() override;
    bool isProcessAlive(int32_t pid) override;
    int stackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t flags,
                  uint16_t dispatchQueueSerialOffset, uint32_t* bytesFilled) override;

    // Process and host facts from /proc, /sys, /etc and uname
    // (OVLinuxProcessInfo.cpp).
    bool processRecord(int32_t pid, int32_t& ppid, uint32_t& uid) override;
    uint32_t maxArgumentAreaSize() override;
    bool argumentArea(int32_t pid, char* buffer, size_t size, size_t* filled) override;
    std::optional<std::string> kernelVersion() override;
    bool osVersions(std::string& product, std::string& build) override;
    std::optional<std::string> hardwareModel() override;
    uint32_t activeCPUCount() override;
    std::optional<std::string> kernelModuleListing() override;
    int maxProcessCount(uint32_t& count) override;
    int listAllPids(std::vector<int32_t>& pids, uint32_t maxCount) override;

    static OVLinuxKernelServices& shared();
};
