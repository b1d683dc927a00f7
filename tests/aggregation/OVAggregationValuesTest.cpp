// Value-level pieces of the aggregation: options, the name order and the
// counted instructions of the per-executable tree.
#include "report/OVAggregatedInstruction.h"
#include "report/OVNameOrder.h"
#include "report/OVSampleAggregatorOptions.h"
#include "utilities/OVUUID.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Treats verbose as a view over a group of display flags: the setter writes the group, and the
// getter holds only while the flags are on.
TEST(OVSampleAggregatorOptionsTest, VerboseIsTheTenDisplayFlagsAndLeavesPrintFlagsAlone)
{
    OVSampleAggregatorOptions options;
    // The defaults are mixed, frame addresses on and idle work queue threads off, and one flag
    // that is off already makes verbose() false.
    EXPECT_FALSE(options.verbose());
    EXPECT_TRUE(options.displayFrameAddresses());
    EXPECT_FALSE(options.displayIdleWorkQueueThreads());

    options.setVerbose(true);
    EXPECT_TRUE(options.verbose());
    EXPECT_TRUE(options.displayIdleWorkQueueThreads());
    EXPECT_TRUE(options.displaySub1MsCpuTime());
    EXPECT_FALSE(options.printHeavyStacks());
    EXPECT_FALSE(options.headerOnly());
    EXPECT_FALSE(options.printSpinSignatureStack());

    // Any one display flag off makes it not verbose.
    options.setDisplayNonRunnableThreads(false);
    EXPECT_FALSE(options.verbose());

    // Clears the group instead of restoring defaults: frame addresses were on initially and are
    // off now.
    options.setVerbose(false);
    EXPECT_FALSE(options.displayFrameAddresses());
    EXPECT_FALSE(options.displaySymbolInformation());
}

// Pins the comparator's result for chosen pairs, each tried in both directions.
TEST(OVNameOrderTest, CaseInsensitiveWithDigitRunsByValue)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // The long digit runs exceed 64 bits, so converting runs to integers would not be enough. In
    // "file7b" against "file007a" the numbers tie despite the zeros, and the letters after them
    // decide.
    const Case cases[] = {
        {"proc2", "proc10", -1},
        {"proc10", "proc2", 1},
        {"Alpha", "alpha", 0},
        {"alpha", "Beta", -1},
        {"file007", "file7", 0},
        {"file7b", "file007a", 1},
        {"a", "ab", -1},
        {"", "a", -1},
        {"", "", 0},
        {"x99999999999999999999999", "x100000000000000000000000", -1},
        {"v1.10", "v1.9", 1},
        {"a1", "a_", -1},   // digits sort before '_' as their characters do
        {"a/", "a0", -1},   // and after '/'
        {"Zed", "_x", 1},   // letters compare folded to lower case
    };
    for (const Case& c : cases) {
        int r = OVCompareNamesNumerically(c.a, c.b);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1: a result of -8
        // becomes 0 - 1 = -1.
        int sign = (r > 0) - (r < 0);
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, and a tie must stay a tie.
        int back = OVCompareNamesNumerically(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

// std::sort has undefined behaviour when its comparator is not a strict weak ordering, so the
// rules are checked over all triples of the 22 names.
TEST(OVNameOrderTest, IsAStrictWeakOrderingOverMixedNames)
{
    // Names that differ as strings but tie, such as "a1" and "a01" or "a1b" and "a1B", give the
    // equivalence check below real cases.
    const std::vector<std::string> names = {"a", "A", "a0", "a00", "a1", "a01", "a10", "a9", "a_", "a/", "b", "B2",
                                            "b10", "b010", "10", "9", "", "Z", "_", "a1b", "a1B", "a01c"};
    auto less = [](const std::string& x, const std::string& y) { return OVCompareNamesNumerically(x, y) < 0; };
    for (const auto& x : names) {
        EXPECT_FALSE(less(x, x)) << x;
        for (const auto& y : names) {
            if (less(x, y)) {
                EXPECT_FALSE(less(y, x)) << x << " " << y;
            }
            for (const auto& z : names) {
                if (less(x, y) && less(y, z)) {
                    EXPECT_TRUE(less(x, z)) << x << " " << y << " " << z;
                }
                // Two names are equivalent when neither is less. This relation must be transitive
                // too; without that the comparator would be only a partial order.
                bool exy = !less(x, y) && !less(y, x);
                bool eyz = !less(y, z) && !less(z, y);
                if (exy && eyz) {
                    EXPECT_TRUE(!less(x, z) && !less(z, x)) << x << " " << y << " " << z;
                }
            }
        }
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), less);
    // Tied names may come out in any order because std::sort is not stable, so the check uses the
    // comparator and not a fixed sequence.
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), less));
}

TEST(OVAggregatedInstructionTest, KernelFlagMakesTheKernelSubclass)
{
    const OVUUID* uuid = uuidForString("11111111-2222-3333-4444-555555555555");
    auto kernel = OVAggregatedInstruction::initWithUUID(uuid, 0x40, true);
    auto user = OVAggregatedInstruction::initWithUUID(uuid, 0x40, false);
    EXPECT_TRUE(kernel->isKernel());
    // The flag selects the dynamic type of the object, which the cast makes visible.
    EXPECT_NE(dynamic_cast<OVAggregatedKernelInstruction*>(kernel.get()), nullptr);
    EXPECT_FALSE(user->isKernel());
    // Comparing pointers is enough, since UUIDs are uniqued.
    EXPECT_EQ(kernel->binaryUuid(), uuid);
    EXPECT_EQ(kernel->offsetInBinary(), 0x40u);

    // A kernel instruction is of the user instruction's class, not the
    // reverse; a set needs both, so the two stay distinct members.
    EXPECT_TRUE(kernel->isEqual(*user));
    EXPECT_FALSE(user->isEqual(*kernel));
    OVAggregatedInstructionSet set;
    set.insert(kernel);
    set.insert(user);
    // A separate object equal to user, so it is not added: three inserts leave two members.
    set.insert(OVAggregatedInstruction::initWithUUID(uuid, 0x40, false));
    EXPECT_EQ(set.size(), 2u);
}

TEST(OVAggregatedInstructionTest, EqualityNeedsSameOffsetAndSameOrAbsentUUID)
{
    const OVUUID* a = uuidForString("11111111-2222-3333-4444-555555555555");
    // 0x21 and 0x11 share their low four bits, so both UUIDs land in bucket 0x111 and are told
    // apart only by the comparison of all bytes.
    const OVUUID* b = uuidForString("21111111-2222-3333-4444-555555555555");
    OVAggregatedInstruction x(a, 8);
    EXPECT_TRUE(x.isEqual(OVAggregatedInstruction(a, 8)));
    EXPECT_FALSE(x.isEqual(OVAggregatedInstruction(a, 9)));
    EXPECT_FALSE(x.isEqual(OVAggregatedInstruction(b, 8)));
    // An absent UUID matches another absent one but not a real one, even at the same offset.
    EXPECT_FALSE(x.isEqual(OVAggregatedInstruction(nullptr, 8)));
    EXPECT_TRUE(OVAggregatedInstruction(nullptr, 8).isEqual(OVAggregatedInstruction(nullptr, 8)));
    // Equal instructions need equal hashes, or a hashed container could keep both.
    EXPECT_EQ(x.hash(), OVAggregatedInstruction(a, 8).hash());
}

TEST(OVAggregatedInstructionTest, OrderByCountThenUUIDPresenceThenLargerUUIDFirst)
{
    const OVUUID* low = uuidForString("11111111-2222-3333-4444-555555555555");
    // The first byte is above 0x7F, so comparing bytes as signed values would put this UUID below
    // the other and fail the checks on UUID order.
    const OVUUID* high = uuidForString("F1111111-2222-3333-4444-555555555555");
    auto make = [](const OVUUID* u, uint64_t offset, uint32_t count) {
        OVAggregatedInstruction i(u, offset);
        i.setCount(count);
        return i;
    };
    EXPECT_LT(make(low, 0, 1).compare(make(low, 0, 2)), 0);
    EXPECT_GT(make(nullptr, 0, 3).compare(make(high, 0, 2)), 0);
    // With counts tied, an instruction that has a UUID orders before one without.
    EXPECT_LT(make(low, 0, 2).compare(make(nullptr, 0, 2)), 0);
    // Two absent UUIDs tie, and the offsets 1 and 5 do not break the tie. A result of 0 is
    // therefore weaker than isEqual, which does look at offsets.
    EXPECT_EQ(make(nullptr, 1, 2).compare(make(nullptr, 5, 2)), 0);
    EXPECT_LT(make(high, 0, 2).compare(make(low, 0, 2)), 0);
    EXPECT_GT(make(low, 0, 2).compare(make(high, 0, 2)), 0);
    // Equal counts and UUIDs compare 0 whatever the offsets.
    EXPECT_EQ(make(low, 0x10, 4).compare(make(low, 0x99, 4)), 0);
}

}  // namespace
