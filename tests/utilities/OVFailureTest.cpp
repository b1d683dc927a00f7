/*
 * Checks the text that assert_fail leaves in the global crash_string, the exit status of
 * abortSafely, and the timestamped log lines on stderr. assert_fail returns to its caller, so one
 * test can call it repeatedly, and each call replaces the previous text. The logging test installs
 * a hand-moved clock through the global kernel services and has to remove it again before it
 * returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/OVKernelServices.h"
#include "utilities/OVFailure.h"

namespace {

TEST(OVFailure, AssertFailWritesTheCrashString) {
    assert_fail("count > 0", "OVThing.cpp", 42, "count was %d in %s", -3, "load");
    EXPECT_STREQ(crash_string, "Assertion Failed count > 0 OVThing.cpp:42 count was -3 in load");

    assert_fail("x", "f.cpp", 1, "%s", "");
    // The space after the line number belongs to the prefix, so it remains when the message is
    // empty or null.
    EXPECT_STREQ(crash_string, "Assertion Failed x f.cpp:1 ");
    assert_fail(nullptr, nullptr, 7, nullptr);
    EXPECT_STREQ(crash_string, "Assertion Failed (null) (null):7 ");
}

TEST(OVFailure, AssertFailTruncatesToTheBuffer) {
    std::string longMessage(3000, 'm');
    assert_fail("e", "f", 1, "%s", longMessage.c_str());
    // The text is cut to 1023 characters, followed by the terminator.
    EXPECT_EQ(std::strlen(crash_string), 1023u);
    EXPECT_EQ(std::string(crash_string, 22), "Assertion Failed e f:1");

    // A prefix that fills the buffer leaves no room for the message.
    std::string longExpression(2000, 'x');
    assert_fail(longExpression.c_str(), "f", 1, "MESSAGE");
    EXPECT_EQ(std::strlen(crash_string), 1023u);
    EXPECT_EQ(std::string(crash_string).find("MESSAGE"), std::string::npos);

    // "Assertion Failed " + expr + " f:1 " is 22 + |expr| long: 1022 leaves
    // one character of the message.
    std::string expr(1000, 'y');
    assert_fail(expr.c_str(), "f", 1, "MESSAGE");
    EXPECT_EQ(std::strlen(crash_string), 1023u);
    // Index 1022 is the last character before the terminator.
    EXPECT_EQ(crash_string[1022], 'M');
}

TEST(OVFailureDeathTest, AbortSafelyExitsWithStatusOne) {
    // Re-executes the test binary for the child instead of only forking, which avoids trouble with
    // threads already running in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abortSafely(), testing::ExitedWithCode(1), "");
}

// A clock the test moves by hand; timebase 1/1 like the Linux backend.
class ManualClock final : public OVKernelServices {
public:
    // Starts away from zero, so the first line reads 0.000 only if the start time is subtracted.
    uint64_t now = 5'000'000'000ULL;
    uint64_t machAbsoluteTime() override { return now; }
    void timebase(uint32_t& numer, uint32_t& denom) override { numer = denom = 1; }
    double wallTimeSinceReferenceDate() override { return 0; }
    bool isProcessAlive(int32_t) override { return false; }
    int stackshot(int32_t, void*, uint64_t, uint32_t, uint16_t, uint32_t*) override { return -1; }
};

TEST(OVFailure, LogTimestampCountsFromTheFirstCall) {
    ManualClock clock;
    OVSetKernelServices(&clock);

    testing::internal::CaptureStderr();
    int first = _OVLogTimestamp("started %d\n", 1);
    // 1.0004 seconds, which prints as 1.000. The next step brings it to 1.2504, shown as 1.250.
    clock.now += 1'000'400'000ULL;
    int second = _OVLogTimestamp("one second later %s\n", "ok");
    clock.now += 250'000'000ULL;
    int third = _OVLogTimestamp("no line end");
    std::string text = testing::internal::GetCapturedStderr();
    // The clock is a local object, so the global pointer must be cleared before it goes out of
    // scope.
    OVSetKernelServices(nullptr);

    EXPECT_EQ(text, "0.000 started 1\n1.000 one second later ok\n1.250 no line end");
    // The return value counts the timestamp too: six characters for "0.000 " plus ten for the
    // message with its line end.
    EXPECT_EQ(first, 16);
    EXPECT_EQ(second, 26);
    EXPECT_EQ(third, 17);
}

}  // namespace
