#include "platform/linux/OVLinuxKernelServices.h"

#include "platform/linux/OVLinuxStackshot.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {
// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;
}  // namespace

uint64_t OVLinuxKernelServices::machAbsoluteTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void OVLinuxKernelServices::timebase(uint32_t& numer, uint32_t& denom) {
    // The tick counter is CLOCK_MONOTONIC in nanoseconds.
    numer = 1;
    denom = 1;
}

double OVLinuxKernelServices::wallTimeSinceReferenceDate() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) - kReferenceDateOffset + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool OVLinuxKernelServices::isProcessAlive(int32_t pid) {
    // kill(-1, 0) and kill(0, 0) address process groups, not one process.
    if (pid <= 0) return false;
    return kill(pid, 0) == 0;
}

int OVLinuxKernelServices::stackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t, uint16_t,
                                     uint32_t* bytesFilled) {
    // The flag word and the dispatch-queue serial offset have no Linux
    // meaning: threads carry no dispatch-queue serial numbers.
    return OVLinuxTakeStackshot(pid, buffer, bufferSize, bytesFilled);
}

OVLinuxKernelServices& OVLinuxKernelServices::shared() {
    // Deliberately never destroyed: other static destructors may still call it.
    static auto* services = new OVLinuxKernelServices();
    return *services;
}
