// User-stack unwinding of one live process with libdwfl, from registers and
// stack bytes captured while its threads were stopped.
//
// One unwinder per process instance (pid + start time + executable) is kept
// in a small process-wide cache, so repeated stackshots reuse the reported
// modules and their loaded call-frame information. The modules are
// re-reported when the file-backed mappings change (dlopen, dlclose) and the
// whole state is rebuilt when the process execs.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/OVLinuxImageList.h"
#include "platform/linux/OVLinuxProcFacts.h"

struct Dwfl;

// What was read from one thread while it was stopped.
struct OVLinuxThreadCapture {
    pid_t tid = 0;
    bool haveRegisters = false;
    user_regs_struct regs{};
    uint64_t stackStart = 0;     // address of stack[0]
    std::vector<uint8_t> stack;  // bytes from the stack pointer upwards
};

class OVLinuxUnwinder {
public:
    // The cached unwinder of a process instance, created when missing. Null
    // when `pid` has no readable identity.
    static std::shared_ptr<OVLinuxUnwinder> forProcess(pid_t pid, uint64_t startTime);
    // Drops every cached unwinder (tests; memory pressure).
    static void clearCache();

    ~OVLinuxUnwinder();
    OVLinuxUnwinder(const OVLinuxUnwinder&) = delete;
    OVLinuxUnwinder& operator=(const OVLinuxUnwinder&) = delete;

    // Serialises use of one unwinder; hold it around refresh/images/unwind.
    std::mutex& mutex() { return mutex_; }

    // Brings modules and images up to date with the process's mappings.
    void refresh(const std::string& mapsText, const std::vector<OVLinuxMapsEntry>& maps);
    const std::vector<OVLinuxImage>& images() const { return images_; }
    bool is64Bit() const { return is64Bit_; }

    // Appends the user frames of a captured thread, innermost first: the
    // exact pc, then return addresses as they were found on the stack.
    // Uses call-frame information, and the frame-pointer chain when that
    // yields at most two frames.
    void unwind(const OVLinuxThreadCapture& capture, std::vector<uint64_t>& frames, size_t maxFrames);

    // Counters for tests and benchmarks.
    uint64_t moduleReports() const { return moduleReports_; }

private:
    OVLinuxUnwinder(pid_t pid, uint64_t startTime, uint64_t exeDev, uint64_t exeIno, bool is64Bit);
    bool ensureDwfl();
    // Appends return addresses along the frame-pointer chain starting at
    // `fp`, a frame record at or above `sp`.
    void walkFramePointers(const OVLinuxThreadCapture& capture, uint64_t fp, uint64_t sp,
                           std::vector<uint64_t>& frames, size_t maxFrames);
    bool isExecutable(uint64_t address) const;

    friend struct OVLinuxUnwinderAccess;

    std::mutex mutex_;
    pid_t pid_;
    uint64_t startTime_;
    uint64_t exeDev_;
    uint64_t exeIno_;
    bool is64Bit_;
    Dwfl* dwfl_ = nullptr;
    bool attached_ = false;
    std::string mapsText_;
    std::string fileMapsSignature_;
    std::vector<OVLinuxImage> images_;
    std::vector<std::pair<uint64_t, uint64_t>> executableRanges_;  // sorted [start, end)
    uint64_t moduleReports_ = 0;
    uint64_t lastUse_ = 0;
    // The thread being unwound, for the libdwfl callbacks.
    const OVLinuxThreadCapture* current_ = nullptr;
};
