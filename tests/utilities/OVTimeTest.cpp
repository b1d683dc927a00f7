/*
 * Checks the conversion of seconds since 2001-01-01 UTC to text, and of clock ticks to seconds and
 * nanoseconds. The text depends on the process time zone, so that test sets it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "utilities/OVTime.h"

namespace {

TEST(OVTime, CopyStringForTimeInUTC) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ before any time is formatted.
    tzset();
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "2001-01-01 00:00:00 +0000"},
        {1.9, "2001-01-01 00:00:01 +0000"},  // truncated to whole seconds
        {-978307200.0, "1970-01-01 00:00:00 +0000"},
        {760000000.0, "2025-01-31 07:06:40 +0000"},
        {NAN, ""},
        {INFINITY, ""},
        {1e300, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_CopyStringForTime(c.seconds), c.text) << c.seconds;
}

TEST(OVTime, TicksToSecondsAndNanoseconds) {
    // The Linux clock counts nanoseconds: timebase 1/1.
    EXPECT_EQ(MachToNano(123456789ULL), 123456789ULL);
    EXPECT_DOUBLE_EQ(OVMachTimeForMachAbsTime(2'500'000'000ULL), 2.5);
    EXPECT_DOUBLE_EQ(OVMachTimeForNumberOfMachAbsTime(3'000'000'000ULL), 3.0);
    EXPECT_EQ(OVMachTimeForNumberOfMachAbsTime(std::nullopt), 0.0);
    // The declarators are evaluated left to right, so b is read after a and a monotonic clock
    // cannot give less.
    double a = OVMachTimeGetCurrent(), b = OVMachTimeGetCurrent();
    EXPECT_GT(a, 0.0);
    EXPECT_GE(b, a);
}

}  // namespace
