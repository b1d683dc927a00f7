/*
 * Compares report text character for character with literal expectations. Most helpers print to a
 * FILE*, so the tests run them inside capture() and check the returned string; the count width,
 * the interval text and the UTF-8 truncation are called directly. The cases cover the small
 * formatters first, then call-tree lines, then whole header lines with values missing. Spacing,
 * blank lines and line ends are part of each expected string, so a change of layout shows up here
 * as a failure. The tests share no state and can run in any order.
 */
#include "report/OVReportFormatting.h"
#include "report/OVReportHeaderLines.h"

#include "OVReportTestSupport.h"

#include <gtest/gtest.h>

using ov_report_test::capture;

namespace {

// Digits are cut, not rounded: 999999 ns with 3 decimals gives 0.000s, while 1000000 ns gives
// 0.001s. With 0 decimals both the point and the unit letter disappear, so 1234567890 ns prints as
// a bare 1.
TEST(OVReportFormatting, SecondsTruncateToTheRequestedDecimals)
{
    struct Case {
        uint64_t ns;
        unsigned decimals;
        const char* text;
    } cases[] = {
        {1234567890ULL, 3, "1.234s"},
        {1234567890ULL, 9, "1.234567890s"},
        {1234567890ULL, 0, "1"},
        {1234567890ULL, 12, "1.234567890s"},  // more than 9 decimals act as 9
        {1000000ULL, 3, "0.001s"},
        {999999ULL, 3, "0.000s"},
        {5000000000ULL, 1, "5.0s"},
        {0, 3, "0.000s"},
    };
    for (const Case& c : cases) {
        int written = 0;
        std::string text = capture([&](FILE* f) { written = fprintf_seconds(f, c.ns, c.decimals); });
        EXPECT_EQ(c.text, text) << c.ns << " ns, " << c.decimals << " decimals";
        // The return value has to equal the number of characters written, unit letter included.
        EXPECT_EQ(static_cast<int>(text.size()), written);
    }
}

// The bundle identifier and its parentheses vanish together when it is absent, and an absent name
// becomes UNKNOWN. The pid in brackets stays in all forms.
TEST(OVReportFormatting, TaskNameWithAndWithoutNameAndBundle)
{
    EXPECT_EQ("Finder (com.example.finder) [12]",
              capture([](FILE* f) { OVPrintTaskName(f, std::string("Finder"), std::string("com.example.finder"), 12); }));
    EXPECT_EQ("UNKNOWN [7]", capture([](FILE* f) { OVPrintTaskName(f, std::nullopt, std::nullopt, 7); }));
    // A name that looks like a format is printed as it stands.
    EXPECT_EQ("%s%n [1]", capture([](FILE* f) { OVPrintTaskName(f, std::string("%s%n"), std::nullopt, 1); }));
}

// The width is not the digit count: 10 has two digits but gets width 1, and 1000 has four but gets
// 3. Just above a power of ten it grows, as 11 gives 2. Zero, which has no logarithm, gives 0 like
// 1 does.
TEST(OVReportFormatting, CountWidthIsTheCeilingOfTheDecimalLogarithm)
{
    struct Case {
        uint64_t samples;
        int width;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {10, 1}, {11, 2}, {100, 2}, {101, 3}, {1000, 3}, {1001, 4}, {500, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(c.width, OVCountWidthForSampleCount(c.samples)) << c.samples;
}

// Below 20 the blanks fill up to column 20, so 13 gives 7. Nonzero multiples of 20 get a full 20
// blanks, and 0 gets none. Other widths past 20 give the remainder of a division by 20: 25 and 45
// both give 5.
TEST(OVReportFormatting, HeaderSpacingPadsToTwentyColumnStops)
{
    struct Case {
        int width;
        size_t blanks;
    } cases[] = {{0, 0}, {1, 19}, {13, 7}, {19, 1}, {20, 20}, {25, 5}, {40, 20}, {45, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.blanks, ' '), capture([&](FILE* f) { printHeaderSpacingToStream(f, c.width); }))
            << c.width;
}

TEST(OVReportFormatting, HeaderKeysFillSeventeenColumnsAndLongerKeysAreWrittenWhole)
{
    EXPECT_EQ("PID:             42\n", capture([](FILE* f) { OVPrintHeaderLine(f, "PID: ", "42"); }));
    EXPECT_EQ("Architecture:    ???\n",
              capture([](FILE* f) { OVPrintHeaderLine(f, "Architecture: ", std::optional<std::string>()); }));
    // This key is already past 17 columns, so no padding is added and its own trailing blank
    // separates it from the value.
    EXPECT_EQ("Dispatch Thread Hard Limit Reached: x",
              capture([](FILE* f) {
                  OVPrintHeaderKey(f, "Dispatch Thread Hard Limit Reached: ");
                  fputs("x", f);
              }));
}

// The arguments after the stream are indentation, count width, count, kernel mark, text and state.
// With indentation 4 and width 3, the count 3 follows four blanks, is left-aligned in three
// columns, and two more blanks precede the text.
TEST(OVReportFormatting, CallTreeLineLayout)
{
    // Indentation, kernel marker, count column, state and sample range.
    EXPECT_EQ("    3    main (a + 1) [0x10]\n",
              capture([](FILE* f) { fprintf_state_frame(f, 4, 3, 3, false, "main (a + 1) [0x10]", 0); }));
    // The kernel mark takes the last column of the indentation, so marked and unmarked lines stay
    // aligned. The state is a bit set: 1 is suspended, 2 is running, and 3 prints both with
    // running first.
    EXPECT_EQ(" *12  k (running)\n", capture([](FILE* f) { fprintf_state_frame(f, 2, 2, 12, true, "k", 2); }));
    EXPECT_EQ("  1  s (suspended)\n", capture([](FILE* f) { fprintf_state_frame(f, 2, 0, 1, false, "s", 1); }));
    EXPECT_EQ("  1  s (running, suspended)\n",
              capture([](FILE* f) { fprintf_state_frame(f, 2, 1, 1, false, "s", 3); }));
    // A count wider than its column is not cut.
    EXPECT_EQ("  1000  d\n", capture([](FILE* f) { fprintf_state_frame(f, 2, 2, 1000, false, "d", 0); }));
    // Indentation 0 still gives one blank.
    EXPECT_EQ("  5  d\n", capture([](FILE* f) { fprintf_state_frame(f, 0, 1, 5, false, "d", 0); }));

    // The last argument is the index of the final sample, and the start follows from the count:
    // 500 - 500 + 1 = 1 gives 1-500. A count of 1 prints the single index without a dash.
    EXPECT_EQ("  500  f 1-500\n", capture([](FILE* f) { fprintf_timeline_frame(f, 2, 3, 500, false, "f", 500); }));
    EXPECT_EQ("  1  f 5\n", capture([](FILE* f) { fprintf_timeline_frame(f, 2, 0, 1, false, "f", 5); }));
    EXPECT_EQ("    2  leaf (running) 4-5\n",
              capture([](FILE* f) { fprintf_timeline_state_frame(f, 4, 1, 2, false, "leaf", 2, 5); }));
    // An end before the start writes no range.
    EXPECT_EQ("  0  f\n", capture([](FILE* f) { fprintf_timeline_frame(f, 2, 1, 0, false, "f", 3); }));

    // Deep trees: exactly indent - 1 blanks before the mark at every depth,
    // also past any fixed run of blanks the lines are built from.
    for (int indent : {1, 2, 3, 64, 130, 299, 300, 301, 302, 1001}) {
        // Seven samples ending at 9 start at 9 - 7 + 1 = 3, hence the range 3-9.
        const std::string expected = std::string(static_cast<size_t>(indent - 1), ' ') + "*7  k 3-9\n";
        EXPECT_EQ(expected, capture([&](FILE* f) { fprintf_timeline_frame(f, indent, 1, 7, true, "k", 9); }))
            << indent;
    }
}

// The interval is rounded to whole nanoseconds first, then written in the largest unit that leaves
// no fraction. So 0.0015 s becomes 1500us rather than 1.5ms, and 2.0000000014 s needs nanoseconds.
TEST(OVReportFormatting, SamplingIntervalUnits)
{
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0.01, "10ms"},    {0.0015, "1500us"}, {1.0, "1s"},    {2.5e-7, "250ns"}, {0.001, "1ms"},
        // Rounded to the nearest nanosecond: 65 us is 64999.99... ns in binary.
        {65e-6, "65us"},   {0.3, "300ms"},     {1e-9, "1ns"},  {2.0000000014, "2000000001ns"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, OVSamplingIntervalText(c.seconds)) << c.seconds;
}

// The limits hold the step count, the count for target-only sampling, the count for main-thread
// sampling, and headerOnly. When both kinds apply, the main-thread count is the one printed: {10,
// 4, 2} says 2 samples. A target-only count equal to the step count, as in {10, 10, 3}, reads as
// if it were 0.
TEST(OVReportHeaderLines, StepsLineForms)
{
    struct Case {
        double interval;
        std::optional<std::string> note;
        OVStepsLimits limits;
        const char* text;
    } cases[] = {
        {0.01, std::nullopt, {100, 0, 0, false}, "Steps:           100 (10ms sampling interval)\n\n"},
        {0, std::nullopt, {3, 0, 0, false}, "Steps:           3\n\n"},
        {0, std::string("note"), {3, 0, 0, false}, "Steps:           3 (note)\n\n"},
        {0.01, std::string("note"), {3, 0, 0, false}, "Steps:           3 (10ms sampling interval, note)\n\n"},
        {0.01, std::nullopt, {10, 4, 0, false},
         "Steps:           10 (10ms sampling interval, sampled only the target process for 4 samples)\n\n"},
        {0.01, std::nullopt, {10, 4, 2, false},
         "Steps:           10 (10ms sampling interval, sampled only the main thread of the target process for 2 "
         "samples)\n\n"},
        {0, std::nullopt, {10, 0, 3, false}, "Steps:           10 (sampled only main threads for 3 samples)\n\n"},
        {0, std::nullopt, {10, 10, 3, false}, "Steps:           10 (sampled only main threads for 3 samples)\n\n"},
        // Under headerOnly the partial-sampling text is left out.
        {0, std::nullopt, {10, 4, 0, true}, "Steps:           10\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, capture([&](FILE* f) { OVPrintStepsLine(f, c.interval, c.note, c.limits); }));
}

// The difference is last minus first and appears from 100 rpm in either direction: 1250 - 1200 =
// 50 is dropped, 1100 - 1200 = -100 is kept. With one speed known, that speed is printed alone.
TEST(OVReportHeaderLines, FanSpeedShowsTheDifferenceFromOneHundredRpm)
{
    EXPECT_EQ("Fan speed:       1200 rpm\n\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, 1200, 1250); }));
    EXPECT_EQ("Fan speed:       1200 rpm (+200)\n\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, 1200, 1400); }));
    EXPECT_EQ("Fan speed:       1200 rpm (-100)\n\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, 1200, 1100); }));
    EXPECT_EQ("Fan speed:       900 rpm\n\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, std::nullopt, 900); }));
    EXPECT_EQ("Fan speed:       900 rpm\n\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, 900, std::nullopt); }));
    // Without any speed the blank line that closes the block is still written.
    EXPECT_EQ("\n", capture([](FILE* f) { OVPrintFanSpeedLine(f, std::nullopt, std::nullopt); }));
}

TEST(OVReportHeaderLines, EventThreadWakeupsAndDurationLines)
{
    EXPECT_EQ("Event:           hang (note)\n",
              capture([](FILE* f) { OVPrintEventLine(f, std::string("hang"), std::string("note")); }));
    EXPECT_EQ("Event:           ??? (note)\n",
              capture([](FILE* f) { OVPrintEventLine(f, std::nullopt, std::string("note")); }));
    EXPECT_EQ("", capture([](FILE* f) { OVPrintEventLine(f, std::nullopt, std::nullopt); }));

    // A thread id of 0 suppresses the line. A percentage of 0 drops the whole parenthesis even
    // when a duration is given, and a duration of 0 drops just the "over" part.
    EXPECT_EQ("Thread:          0x1f (85% cpu over 10 seconds)\n",
              capture([](FILE* f) { OVPrintTargetThreadLine(f, 0x1f, 85, 10); }));
    EXPECT_EQ("Thread:          0x1f (85% cpu)\n", capture([](FILE* f) { OVPrintTargetThreadLine(f, 0x1f, 85, 0); }));
    EXPECT_EQ("Thread:          0x1f\n", capture([](FILE* f) { OVPrintTargetThreadLine(f, 0x1f, 0, 7); }));
    EXPECT_EQ("", capture([](FILE* f) { OVPrintTargetThreadLine(f, 0, 85, 7); }));

    EXPECT_EQ("Wakeups:         150 wakeups per second for 20 seconds\n",
              capture([](FILE* f) { OVPrintWakeupsLine(f, 150, 20); }));
    EXPECT_EQ("", capture([](FILE* f) { OVPrintWakeupsLine(f, 0, 20); }));

    const std::optional<std::string> none;
    EXPECT_EQ("Duration:        1.50s\n", capture([&](FILE* f) { OVPrintDurationLine(f, 1.5, none, none); }));
    EXPECT_EQ("Duration:        1.50s (n, u)\n",
              capture([&](FILE* f) { OVPrintDurationLine(f, 1.5, std::string("n"), std::string("u")); }));
    EXPECT_EQ("Duration:        1.50s (u)\n",
              capture([&](FILE* f) { OVPrintDurationLine(f, 1.5, none, std::string("u")); }));
    // A duration of 0 is still printed when there is a note to carry.
    EXPECT_EQ("Duration:        0.00s (n)\n",
              capture([&](FILE* f) { OVPrintDurationLine(f, 0, std::string("n"), none); }));
    // Without a duration the unresponsive text is not printed either.
    EXPECT_EQ("", capture([&](FILE* f) { OVPrintDurationLine(f, 0, none, std::string("u")); }));
}

TEST(OVReportHeaderLines, DateBlock)
{
    EXPECT_EQ("Date/Time:       2024-01-02 03:04:05 +0000\n"
              "OS Version:      12.1 (Build 21C52)\n"
              "Architecture:    x86_64\n"
              "Report Version:  21\n",
              capture([](FILE* f) {
                  OVPrintDateBlock(f, std::string("2024-01-02 03:04:05 +0000"), std::string("12.1"),
                                   std::string("21C52"), std::string("x86_64"));
              }));
    // The literal is split before the closing parenthesis because two question marks followed by )
    // form a trigraph, which older language modes replace with a bracket.
    EXPECT_EQ("OS Version:      ??? (Build ???" ")\n"
              "Architecture:    ???\n"
              "Report Version:  21\n",
              capture([](FILE* f) { OVPrintDateBlock(f, std::nullopt, std::nullopt, std::nullopt, std::nullopt); }));
}

} // namespace

TEST(OVReportFormatting, Utf8TruncationNeverSplitsACharacter)
{
    // The limit counts bytes, not characters. The three-byte sign after "a" ends at byte 4, so a
    // limit of 3 removes it entirely instead of keeping two of its bytes. Its literal is split
    // before "b" because b is a hex digit and would join the escape.
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"ab\xC3\xA9", 3, "ab"},             // é would be cut after its first byte
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC" "b", 3, "a"},       // a three-byte sign
        {"short", 255, "short"},
    };
    for (Case& c : cases) {
        // Truncation works in place, so a copy is cut and the original remains for the failure
        // message.
        std::string text = c.text;
        OVTruncateUTF8(text, c.max);
        EXPECT_EQ(c.expected, text) << c.text;
    }
}
