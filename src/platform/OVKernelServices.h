// Kernel services the library calls: the clock, process liveness and the
// stackshot facility. Further process, memory and host operations join this
// interface as the code that needs them is built.
#pragma once

#include <cstdint>

class OVKernelServices {
public:
    virtual ~OVKernelServices() = default;

    // Monotonic tick counter ("Mach absolute time") and its timebase: ticks
    // times numer / denom gives nanoseconds.
    virtual uint64_t machAbsoluteTime() = 0;
    virtual void timebase(uint32_t& numer, uint32_t& denom) = 0;

    // Wall-clock time in seconds since 2001-01-01 00:00:00 UTC.
    virtual double wallTimeSinceReferenceDate() = 0;

    // True when a null signal can be delivered to the process.
    virtual bool isProcessAlive(int32_t pid) = 0;

    // Fills `buffer` with a stackshot of `pid` (-1: every process) in the
    // stackshot buffer format. Returns 0 and sets *bytesFilled on success, or
    // an errno value (ENOSPC when the buffer is too small; nothing partial is
    // handed out). `flags` and `dispatchQueueSerialOffset` are passed through
    // as the caller gives them.
    virtual int stackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t flags,
                          uint16_t dispatchQueueSerialOffset, uint32_t* bytesFilled) = 0;
};

// The services in use: the Linux backend unless a test installed another.
OVKernelServices& OVKernel();

// Installs `services` (not owned; must outlive its use), or the Linux backend
// again for null. Meant for tests; values cached under run-once guards (the
// timebase) keep what they read first.
void OVSetKernelServices(OVKernelServices* services);
