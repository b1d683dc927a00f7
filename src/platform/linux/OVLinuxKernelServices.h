// Linux backend of the kernel services.
#pragma once

#include "platform/OVKernelServices.h"

class OVLinuxKernelServices final : public OVKernelServices {
public:
    uint64_t machAbsoluteTime() override;
    void timebase(uint32_t& numer, uint32_t& denom) override;
    double wallTimeSinceReferenceDate() override;
    bool isProcessAlive(int32_t pid) override;
    int stackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t flags,
                  uint16_t dispatchQueueSerialOffset, uint32_t* bytesFilled) override;

    static OVLinuxKernelServices& shared();
};
