/*
 * Turns kernel ticks into seconds or nanoseconds, and reference-date seconds into local time text.
 * Both tick conversions read the timebase ratio once, on first use, and keep it for the life of
 * the process. Seconds go through a double scale, while nanoseconds stay in integer arithmetic.
 */
#include "utilities/OVTime.h"

#include <cmath>
#include <ctime>
#include <mutex>

#include "platform/OVKernelServices.h"

namespace {

double timebaseScale() {
    static std::once_flag once;
    static double scale = 1e-9;
    std::call_once(once, [] {
        uint32_t numer = 1, denom = 1;
        OVKernel().timebase(numer, denom);
        if (denom == 0) denom = 1;
        scale = static_cast<double>(numer) * 1e-9 / static_cast<double>(denom);
    });
    return scale;
}

}  // namespace

double OVMachTimeForMachAbsTime(uint64_t ticks) { return static_cast<double>(ticks) * timebaseScale(); }

double OVMachTimeGetCurrent() { return OVMachTimeForMachAbsTime(OVKernel().machAbsoluteTime()); }

double OVMachTimeForNumberOfMachAbsTime(std::optional<uint64_t> ticks) {
    double s = static_cast<double>(ticks.value_or(0)) * timebaseScale();
    return s > 0 ? s : 0.0;
}

uint64_t MachToNano(uint64_t ticks) {
    static std::once_flag once;
    static uint32_t numer = 1, denom = 1;
    std::call_once(once, [] {
        OVKernel().timebase(numer, denom);
        // Resetting both makes the ratio 1, so ticks then pass through unchanged.
        if (denom == 0) numer = denom = 1;
    });
    if (numer == denom) return ticks;
    // Multiplying first keeps the fraction until the end: 10 ticks at 125/3 give 1250 / 3 = 416,
    // where dividing first would give 375.
    return ticks * numer / denom;
}

double OVWallTimeGetCurrent() { return OVKernel().wallTimeSinceReferenceDate(); }

std::string _CopyStringForTime(double secondsSinceReferenceDate) {
    double unixSeconds = secondsSinceReferenceDate + kOVReferenceDateUnixOffset;
    // Converting a double outside the range of time_t is undefined; such
    // times (and NaN) have no text.
    if (!(std::fabs(unixSeconds) < 0x1p62)) return {};
    time_t t = static_cast<time_t>(unixSeconds);
    tm parts{};
    if (!localtime_r(&t, &parts)) return {};
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %T %z", &parts);
    if (n == 0) return {};
    return std::string(buf, n);
}
