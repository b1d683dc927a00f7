// Kernel services the library calls: the clock, process liveness and the
// stackshot facility. Further process, memory and host operations join this
// interface as the code that needs them is built.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    // --- Process facts. Defaults report failure, so fakes implement only
    // what a test needs.

    // Parent pid and real user id of a live process.
    virtual bool processRecord(int32_t pid, int32_t& ppid, uint32_t& uid) {
        (void)pid; (void)ppid; (void)uid;
        return false;
    }
    // Pid of the process responsible for `pid`; -1 when unknown.
    virtual int32_t responsiblePid(int32_t pid) { (void)pid; return -1; }
    // Largest argument area argumentArea() fills.
    virtual uint32_t maxArgumentAreaSize() { return 0; }
    // The argument area: the executable path as a NUL-terminated string, then
    // the arguments after the program name, each NUL-terminated. Writes at
    // most `size` bytes, always terminated; sets *filled. False on failure.
    virtual bool argumentArea(int32_t pid, char* buffer, size_t size, size_t* filled) {
        (void)pid; (void)buffer; (void)size;
        if (filled) *filled = 0;
        return false;
    }
    // Sudden-termination flag word (bit 0 tracked, bit 1 idle exit, bit 2 dirty).
    virtual bool dirtyState(int32_t pid, uint32_t& flags) { (void)pid; (void)flags; return false; }
    // Work-queue state word (bit 0 constrained limit hit, bit 1 total limit hit).
    virtual bool workQueueState(int32_t pid, uint32_t& state) { (void)pid; (void)state; return false; }

    // --- Host facts; empty/0 when unknown.
    virtual std::optional<std::string> kernelVersion() { return std::nullopt; }
    // Product version (e.g. "Debian GNU/Linux 12") and the finer build version.
    virtual bool osVersions(std::string& product, std::string& build) { (void)product; (void)build; return false; }
    virtual std::optional<std::string> hardwareModel() { return std::nullopt; }
    virtual uint32_t activeCPUCount() { return 0; }
    virtual uint32_t workQueueSoftThreadLimit() { return 0; }
    virtual uint32_t workQueueHardThreadLimit() { return 0; }
    // Listing of loaded kernel modules.
    virtual std::optional<std::string> kernelModuleListing() { return std::nullopt; }

    // --- Process listing. Return 0, or an errno value on failure.
    // The largest number of processes the system allows.
    virtual int maxProcessCount(uint32_t& count) { (void)count; return ENOSYS; }
    // The pids of every process now, at most `maxCount` of them.
    virtual int listAllPids(std::vector<int32_t>& pids, uint32_t maxCount) {
        (void)pids; (void)maxCount;
        return ENOSYS;
    }
};

// The services in use: the Linux backend unless a test installed another.
OVKernelServices& OVKernel();

// Installs `services` (not owned; must outlive its use), or the Linux backend
// again for null. Meant for tests; values cached under run-once guards (the
// timebase) keep what they read first.
void OVSetKernelServices(OVKernelServices* services);
