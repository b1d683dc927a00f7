/*
 * Pins the text that the byte, address and page formatters and the footprint line builder produce.
 * The size tests are tables of inputs placed on either side of each unit change, compared with
 * literal strings. The line tests compare against one literal layout and against printfReference,
 * which rebuilds the same line with snprintf, using formattedBytes for its size fields. A change
 * in the size text therefore shows up in the literal tables, not in that comparison.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "utilities/OVFormatting.h"

namespace {

// Each unit is kept until the value reaches 10 of the next one. kB drops the fraction: 10485759 /
// 1024 is 10239.99 and prints 10239. MB and GB print two decimals unless the single-precision
// quotient is integral, so 11010048 / 1048576 = 10.5 gives "10.50 MB". The largest input rounds to
// 2^64, and 2^64 / 2^30 = 17179869184.
TEST(OVFormatting, FormattedBytesBoundariesAndSinglePrecision) {
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0  B"},
        {10239, "10239  B"},
        {10240, "10 kB"},
        {10485759, "10239 kB"},
        {10485760, "10 MB"},
        {10485761, "10.00 MB"},          // not integral: two decimals even when they read .00
        {11010048, "10.50 MB"},
        {16777217, "16 MB"},             // single precision rounds it to 16 MiB exactly
        {10737418239ULL, "10240 MB"},    // rounds up to 10 GiB but stays in the MB range
        {10737418240ULL, "10 GB"},
        {15032385536ULL, "14 GB"},
        {15569256448ULL, "14.50 GB"},
        {std::numeric_limits<uint64_t>::max(), "17179869184 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formattedBytes(c.bytes), c.text) << c.bytes;
}

// Same ranges as the integer form, but plain bytes keep one decimal and negative values stay in
// the B range whatever their size would suggest.
TEST(OVFormatting, FormattedBytesDouble) {
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {
        {0.0, "0.0  B"},
        {-5.0, "-5.0  B"},
        {10239.9, "10239.9  B"},
        {10240.0, "10 kB"},
        {20479.0, "19 kB"},
        {10485759.9, "10239 kB"},
        {10485760.0, "10 MB"},
        {16777217.0, "16 MB"},
        {15569256448.0, "14.50 GB"},
        {1e300, "inf GB"},  // beyond single precision: no undefined narrowing
    };
    for (const auto& c : cases) EXPECT_EQ(formattedBytesDouble(c.bytes), c.text) << c.bytes;
}

TEST(OVFormatting, SignedBytesAddressesAndPages) {
    EXPECT_EQ(formattedSignedBytes(-2048), "-2048  B");
    EXPECT_EQ(formattedSignedBytes(0), "+0  B");
    EXPECT_EQ(formattedSignedBytes(20480), "+20 kB");
    // The magnitude 2^63 does not fit in int64_t, so it has to be formed unsigned; 2^63 / 2^30 =
    // 8589934592.
    EXPECT_EQ(formattedSignedBytes(std::numeric_limits<int64_t>::min()), "-8589934592 GB");

    EXPECT_EQ(formattedAddress(0), "0x0");
    EXPECT_EQ(formattedAddress(0x7fff5fbff000ULL), "0x7fff5fbff000");
    EXPECT_EQ(formattedAddress(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff");

    EXPECT_EQ(pagesToBytes(3, 4096), "12 kB");
    // The product is close to 2^46, so a 32-bit multiplication would lose the high bits.
    EXPECT_EQ(pagesToBytes(0xFFFFFFFFu, 16384), formattedBytes(0xFFFFFFFFULL * 16384));
    EXPECT_EQ(pagesToBytesDefault(4096), formattedBytes(4096ULL * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))));
}

// printf itself is the reference for the two formats the line is made of.
std::string printfReference(const std::string& name, uint64_t bytes, bool showSwapped, uint64_t swapped,
                            uint32_t level) {
    char first[512], whole[1024];
    std::snprintf(first, sizeof first, " %*s%10s %*s%s", static_cast<int>(2 * level), "",
                  formattedBytes(bytes).c_str(), 10, "", name.c_str());
    if (!showSwapped) return first;
    std::string s = "(" + formattedBytes(swapped) + " swapped)";
    // A negative width passed to %*s means left-justified in the absolute width, so a first part
    // longer than 59 still gets blanks.
    std::snprintf(whole, sizeof whole, "%s %*s%20s", first, 59 - static_cast<int>(std::string(first).size()), "",
                  s.c_str());
    return whole;
}

TEST(OVFormatting, LevelFormattedString) {
    // 1 + 2 blanks, "2048  B" right-aligned in 10, 1 + 10 blanks, the name:
    // 29 columns, so 59 - 29 = 30 blanks follow the separating blank.
    const std::string first = std::string(6, ' ') + "2048  B" + std::string(11, ' ') + "Total";
    EXPECT_EQ(levelFormattedString("Total", 2048, false, 0, 1), first);
    EXPECT_EQ(levelFormattedString("Total", 2048, true, 20480, 1),
              first + std::string(31, ' ') + std::string(5, ' ') + "(20 kB swapped)");

    const std::string longName(60, 'n');  // 59 - L is negative: padded by its absolute value
    struct Case {
        std::string name;
        uint64_t bytes;
        bool showSwapped;
        uint64_t swapped;
        uint32_t level;
    } cases[] = {
        {"Kernel Memory", 123456789, false, 0, 1},
        {"Total footprint", 15569256448ULL, true, 10485760, 0},
        {"With Others", 10240, true, 0, 2},
        {longName, 1, true, 99999999999ULL, 3},
        {"", 0, true, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(levelFormattedString(c.name, c.bytes, c.showSwapped, c.swapped, c.level),
                  printfReference(c.name, c.bytes, c.showSwapped, c.swapped, c.level))
            << c.name;

    // At level 3 the first part is 88 long, so the blank field is 29 wide.
    std::string line = levelFormattedString(longName, 1, true, 0, 3);
    EXPECT_EQ(line.size(), 88u + 1 + 29 + 20);
}

// Doubling this level would overflow 32 bits; the indentation stops at kOVMaxFormattedLevel
// instead, so the line length stays predictable.
TEST(OVFormatting, LevelIndentationIsBounded) {
    std::string line = levelFormattedString("x", 0, false, 0, 0xFFFFFFFFu);
    EXPECT_EQ(line.size(), 1 + 2 * kOVMaxFormattedLevel + 10 + 1 + 10 + 1);
}

}  // namespace
