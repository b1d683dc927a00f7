// Conversions of the monotonic tick counter ("Mach absolute time") to seconds
// and nanoseconds, and of wall time to text. Mach-time seconds are seconds
// since boot, never wall-clock time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Seconds since 2001-01-01 00:00:00 UTC minus the Unix epoch.
inline constexpr double kOVReferenceDateUnixOffset = 978307200.0;

double OVMachTimeForMachAbsTime(uint64_t ticks);
double OVMachTimeGetCurrent();
// Takes a boxed tick count; an absent value counts as 0.
double OVMachTimeForNumberOfMachAbsTime(std::optional<uint64_t> ticks);
uint64_t MachToNano(uint64_t ticks);

// Current wall-clock time, seconds since the reference date.
double OVWallTimeGetCurrent();

// "%Y-%m-%d %T %z" in the local time zone for a reference-date time; an
// empty string when formatting fails.
std::string _CopyStringForTime(double secondsSinceReferenceDate);
