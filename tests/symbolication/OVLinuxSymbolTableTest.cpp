// The symbol table's fixed rules: alias choice, extents of sizeless symbols,
// and lookups at the edges.
#include <gtest/gtest.h>

#include "platform/linux/OVLinuxSymbolTable.h"

namespace {

using Candidate = OVLinuxSymbolTable::Candidate;

// Turns a miss into a visible name, so a failed lookup shows up as a text mismatch and not as a
// null dereference.
std::string nameAt(const OVLinuxSymbolTable& t, uint64_t address) {
    const OVLinuxSymbolTable::Entry* e = t.lookup(address);
    return e ? std::string(t.nameOf(*e)) : std::string("<none>");
}

TEST(OVLinuxSymbolTable, AliasRulePrefersGlobalThenShortestThenLexicographic) {
    struct Case {
        std::vector<Candidate> aliases;
        const char* expected;
    };
    // The rules apply in order. In the second row "x" is the shortest name but loses for being
    // local; in the third "alfa" and "beta" tie on length, so the spelling decides.
    const Case cases[] = {
        {{{0x100, 16, "a_local", false}, {0x100, 16, "the_global", true}}, "the_global"},
        {{{0x100, 16, "longer_global", true}, {0x100, 16, "short_g", true}, {0x100, 16, "x", false}}, "short_g"},
        {{{0x100, 16, "beta", true}, {0x100, 16, "alfa", true}, {0x100, 16, "gamma", true}}, "alfa"},
        {{{0x100, 16, "zz", false}, {0x100, 16, "aa", false}}, "aa"},
    };
    for (const Case& c : cases) {
        std::vector<Candidate> candidates = c.aliases;
        // The input order must not matter.
        std::reverse(candidates.begin(), candidates.end());
        OVLinuxSymbolTable table(candidates, {});
        EXPECT_EQ(nameAt(table, 0x100), c.expected);
        // Aliases collapse into one entry per address.
        ASSERT_EQ(table.entries().size(), 1u);
    }
}

TEST(OVLinuxSymbolTable, SizelessSymbolsExtendToNextSymbolOrSectionEnd) {
    std::vector<Candidate> candidates = {
        {0x1000, 0, "first_sizeless", true},
        {0x1040, 0x10, "sized", true},
        {0x1080, 0, "last_in_section", true},
        {0x3000, 0, "in_other_section", true},
    };
    // Sections are given as start and end, not start and size. Without them last_in_section would
    // reach to 0x3000, across the gap between the sections.
    OVLinuxSymbolTable table(candidates, {{0x1000, 0x1100}, {0x3000, 0x3010}});
    const auto& e = table.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].end, 0x1040u);  // next symbol
    EXPECT_EQ(e[1].end, 0x1050u);  // own size
    EXPECT_EQ(e[2].end, 0x1100u);  // section end comes before the next symbol
    EXPECT_EQ(e[3].end, 0x3010u);  // last symbol: its section end
    // Ends are exclusive: "sized" covers 0x1040 to 0x104f.
    EXPECT_EQ(nameAt(table, 0x1050), "<none>");  // gap after a sized symbol
    EXPECT_EQ(nameAt(table, 0x10ff), "last_in_section");
    EXPECT_EQ(nameAt(table, 0x1100), "<none>");
    EXPECT_EQ(nameAt(table, 0xfff), "<none>");
}

TEST(OVLinuxSymbolTable, AliasWithoutSizeTakesSizeOfAnotherAlias) {
    std::vector<Candidate> candidates = {{0x10, 0, "g", true}, {0x10, 0x20, "local_sized", false}};
    OVLinuxSymbolTable table(candidates, {});
    ASSERT_EQ(table.entries().size(), 1u);
    // Name and size can come from different aliases: the global "g" wins the name, and 0x10 + 0x20
    // gives the end.
    EXPECT_EQ(table.entries()[0].end, 0x30u);
    EXPECT_EQ(nameAt(table, 0x2f), "g");
}

TEST(OVLinuxSymbolTable, EnclosingSymbolFoundPastANestedOne) {
    std::vector<Candidate> candidates = {{0x100, 0x100, "outer", true}, {0x120, 0x10, "inner", false}};
    OVLinuxSymbolTable table(candidates, {});
    EXPECT_EQ(nameAt(table, 0x125), "inner");
    // The closest start below 0x150 is "inner", but that ended at 0x130, so the lookup has to go
    // further back to "outer", which ends at 0x200.
    EXPECT_EQ(nameAt(table, 0x150), "outer");
    EXPECT_EQ(nameAt(table, 0x200), "<none>");
}

TEST(OVLinuxSymbolTable, EmptyAndUnnamedInput) {
    std::vector<Candidate> none;
    OVLinuxSymbolTable empty(none, {});
    EXPECT_EQ(empty.lookup(0), nullptr);
    std::vector<Candidate> unnamed = {{0x10, 4, "", true}};
    OVLinuxSymbolTable table(unnamed, {});
    EXPECT_TRUE(table.entries().empty());
    // A size reaching past the end of the address space is clamped.
    std::vector<Candidate> huge = {{~0ull - 4, 100, "top", true}};
    // Unclamped, the end would wrap around to 95, below the start, and the lookup would miss.
    OVLinuxSymbolTable top(huge, {});
    EXPECT_EQ(nameAt(top, ~0ull - 1), "top");
}

}  // namespace
