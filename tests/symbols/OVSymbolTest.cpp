/*
 * Checks a symbol's range, its ordered list of source infos, the comparisons, and the conversion
 * from service objects. A symbol's start and a source info's start are both offsets into the
 * owner, while the lookup sourceInfoWithOffsetIntoSymbol takes an offset into the symbol, so the
 * tests place symbols away from zero to keep the two apart. Service objects use absolute
 * addresses, which are reduced by the owner's base on the way in. Missing service data becomes an
 * empty object, not a null pointer.
 */
#include "symbols/OVSymbol.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/OVFakeSymbolication.h"

namespace {

// Keeps the stored order, so a comparison checks the sorting as well as the contents.
std::vector<uint64_t> offsetsOf(const OVSymbol& s) {
    std::vector<uint64_t> out;
    for (auto& i : s.copySourceInfos()) out.push_back(i->offsetIntoSymbolOwner());
    return out;
}

// The offset is into the owner, not into the symbol. The line number serves to tell apart two
// infos with the same start.
std::shared_ptr<OVSymbolSourceInfo> info(uint64_t offset, uint64_t length, uint32_t line = 1) {
    return OVSymbolSourceInfo::initWithOffset(offset, length, "f.c", line, 0);
}

TEST(OVSymbolTest, ContainmentEndIsExclusiveAndEmptySymbolContainsOnlyItsOffset) {
    auto s = OVSymbol::initWithName("f", 0x100, 0x20);
    auto empty = OVSymbol::initEmptySymbolWithOffsetIntoOwner(0x300);
    struct Case {
        const OVSymbol* symbol;
        uint64_t offset;
        bool contained;
    } cases[] = {
        {s.get(), 0xff, false},   {s.get(), 0x100, true},  {s.get(), 0x11f, true},
        {s.get(), 0x120, false},  {empty.get(), 0x300, true}, {empty.get(), 0x2ff, false},
        {empty.get(), 0x301, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.symbol->containsOffsetIntoSymbolOwner(c.offset), c.contained) << std::hex << c.offset;
    }
    EXPECT_TRUE(empty->isEmptySymbol());
    EXPECT_FALSE(s->isEmptySymbol());
}

TEST(OVSymbolTest, SymbolAtTheTopOfTheAddressSpaceDoesNotWrap) {
    // Start plus length is exactly 2^64 and wraps to 0. A check of the form offset < start +
    // length would therefore reject UINT64_MAX, although it is the symbol's last byte.
    auto s = OVSymbol::initWithName("top", UINT64_MAX - 0xf, 0x10);
    EXPECT_TRUE(s->containsOffsetIntoSymbolOwner(UINT64_MAX));
    EXPECT_FALSE(s->containsOffsetIntoSymbolOwner(0));
}

TEST(OVSymbolTest, SourceInfosKeptDescendingAndUniqueByStart) {
    auto s = OVSymbol::initWithName("f", 0, 0x100);
    EXPECT_FALSE(s->hasAnySourceInfo());
    auto at20 = info(0x20, 4);
    // Added in mixed order, so the list has to sort on insertion: the last one belongs between the
    // first two.
    s->addSourceInfo(info(0x10, 4));
    s->addSourceInfo(info(0x30, 4));
    s->addSourceInfo(at20);
    EXPECT_EQ(offsetsOf(*s), (std::vector<uint64_t>{0x30, 0x20, 0x10}));
    // Same start but a different length and line: the info added first stays, as the pointer check
    // below confirms.
    s->addSourceInfo(info(0x20, 8, 99));
    EXPECT_EQ(offsetsOf(*s), (std::vector<uint64_t>{0x30, 0x20, 0x10}));
    EXPECT_EQ(s->sourceInfoWithOffsetIntoSymbol(0x20), at20);
    EXPECT_TRUE(s->hasAnySourceInfo());
}

TEST(OVSymbolTest, SourceInfoLookupCoversItsRangeOnly) {
    // Symbol at 0x100; a length-4 info at owner offset 0x120 answers for
    // symbol offsets 0x20..0x23. An empty info answers only for its start.
    auto s = OVSymbol::initWithName("f", 0x100, 0x100);
    auto four = info(0x120, 4);
    auto empty = info(0x140, 0);
    s->addSourceInfo(four);
    s->addSourceInfo(empty);
    struct Case {
        uint64_t offsetIntoSymbol;
        std::shared_ptr<OVSymbolSourceInfo> expected;
    } cases[] = {{0x1f, nullptr}, {0x20, four}, {0x23, four}, {0x24, nullptr},
                 {0x40, empty},   {0x41, nullptr}, {0x0, nullptr}};
    // The symbol's start is added before matching: 0x23 becomes 0x123, the last byte of the first
    // info, and 0x24 becomes 0x124, just past it.
    for (const auto& c : cases) {
        EXPECT_EQ(s->sourceInfoWithOffsetIntoSymbol(c.offsetIntoSymbol), c.expected) << std::hex << c.offsetIntoSymbol;
    }
}

// The start offset is compared first, so an unnamed symbol at 0x80 beats a named one at 0x40. At
// equal starts having a name wins, but two different names tie.
TEST(OVSymbolTest, RichnessPrefersLaterStartThenName) {
    auto named = OVSymbol::initWithName("f", 0x40, 0x10);
    auto unnamed = OVSymbol::initWithName(std::nullopt, 0x40, 0x10);
    auto later = OVSymbol::initWithName(std::nullopt, 0x80, 0x10);
    auto otherNamed = OVSymbol::initWithName("g", 0x40, 0x10);
    struct Case {
        const OVSymbol* a;
        const OVSymbol* b;
        int expected;
    } cases[] = {
        {named.get(), nullptr, 1},         {named.get(), named.get(), 0},     {named.get(), unnamed.get(), 1},
        {unnamed.get(), named.get(), -1},  {later.get(), named.get(), 1},     {named.get(), later.get(), -1},
        {named.get(), otherNamed.get(), 0}, {unnamed.get(), unnamed.get(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a->compareInfoRichnessToSymbol(c.b), c.expected);
    EXPECT_EQ(named->compareToSymbol(*later), -1);
    EXPECT_EQ(later->compareToSymbol(*named), 1);
    // Ordering looks at the start offset, and a name does not break the tie as it does for
    // richness.
    EXPECT_EQ(named->compareToSymbol(*unnamed), 0);
}

TEST(OVSymbolTest, CopySourceInfoTakesOnlyOverlappingRanges) {
    auto from = OVSymbol::initWithName("old", 0x0, 0x1000);
    from->addSourceInfo(info(0x0F0, 0x10));   // ends at 0x100: touches, no overlap
    from->addSourceInfo(info(0x0F8, 0x10));   // straddles the start
    from->addSourceInfo(info(0x180, 0x4));    // inside
    from->addSourceInfo(info(0x200, 0x4));    // starts at the end: outside
    // The target covers [0x100, 0x200). The info at 0x0F8 ends at 0x108 and so shares eight bytes
    // with it.
    auto to = OVSymbol::initWithName("new", 0x100, 0x100);
    to->copySourceInfoFromSymbol(*from);
    // The straddling info keeps its start at 0x0F8, before the symbol begins; it is not moved up
    // to 0x100.
    EXPECT_EQ(offsetsOf(*to), (std::vector<uint64_t>{0x180, 0x0F8}));
}

TEST(OVSymbolTest, FromServiceSymbolOffsetsAreRelativeToTheOwnerBase) {
    OVFakeOwnerDesc d;
    d.baseAddress = 0x400000;
    d.symbols = {{0x401230, 0x40, "main"}};
    auto owner = OVFakeOwner::make(d);
    // The address asked for lies in the middle of the symbol, yet the offset is that of its start:
    // 0x401230 - 0x400000 = 0x1230.
    auto s = OVSymbol::initWithKRSymbolRef(owner->symbolForAddress(0x401240));
    EXPECT_EQ(s->offsetIntoOwner(), 0x1230u);
    EXPECT_EQ(s->length(), 0x40u);
    EXPECT_EQ(s->name(), "main");
    EXPECT_FALSE(s->hasAnySourceInfo());

    // A null reference still gives a usable symbol, empty and at offset 0.
    auto none = OVSymbol::initWithKRSymbolRef(nullptr);
    EXPECT_TRUE(none->isEmptySymbol());
    EXPECT_EQ(none->offsetIntoOwner(), 0u);
    EXPECT_FALSE(none->name().has_value());
}

TEST(OVSymbolTest, SourceInfoFromServiceStartsAtTheAskedOffsetAndEndsWithTheLine) {
    OVFakeOwnerDesc d;
    d.baseAddress = 0x1000;
    // In owner offsets this line covers [0x100, 0x110). Asking at 0x104 leaves 0x110 - 0x104 = 0xC
    // bytes.
    d.sourceInfos = {{0x1100, 0x10, "a.c", 12, 3}};
    auto owner = OVFakeOwner::make(d);
    auto found = OVSymbolSourceInfo::initWithKRSymbolOwner(owner, 0x104);
    EXPECT_EQ(found->offsetIntoSymbolOwner(), 0x104u);
    EXPECT_EQ(found->length(), 0xCu);  // to the end of the line's range, not past it
    EXPECT_EQ(found->sourceFileName(), "a.c");
    EXPECT_EQ(found->sourceFileLineNumber(), 12u);
    EXPECT_EQ(found->sourceFileColumnNumber(), 3u);
    EXPECT_FALSE(found->coversOffset(0x110));
    EXPECT_TRUE(found->coversOffset(0x10F));

    // When no line matches, the empty info still records the offset asked for.
    auto missing = OVSymbolSourceInfo::initWithKRSymbolOwner(owner, 0x200);
    EXPECT_TRUE(missing->isEmptySourceInfo());
    EXPECT_EQ(missing->offsetIntoSymbolOwner(), 0x200u);
    EXPECT_TRUE(OVSymbolSourceInfo::initWithKRSymbolOwner(nullptr, 5)->isEmptySourceInfo());
}

TEST(OVSymbolTest, DescriptionTexts) {
    // Offsets are printed in decimal, so 0x20 appears as 32, and a range is printed as start and
    // exclusive end.
    EXPECT_EQ(info(0x20, 0)->debugDescription(), "No source info (+ 32)");
    EXPECT_EQ(OVSymbolSourceInfo::initWithOffset(0x20, 4, "x.c", 7, 2)->debugDescription(), "x.c:7,2 32-36");
    EXPECT_EQ(OVSymbolSourceInfo::initWithOffset(0x20, 4, std::nullopt, 7, 2)->debugDescription(),
              "(null):7,2 32-36");

    auto s = OVSymbol::initWithName("f", 0x100, 0x20);
    s->addSourceInfo(OVSymbolSourceInfo::initWithOffset(0x104, 4, "x.c", 7, 2));
    char identity[32];
    // The text contains the object's address, which changes from run to run, so the expected
    // prefix is built from the live pointer.
    snprintf(identity, sizeof identity, "<%p>", static_cast<const void*>(s.get()));
    // Two kinds of offset appear here: + 4 counts from the symbol's start, while 260-264 are
    // offsets into the owner.
    EXPECT_EQ(s->debugDescriptionForOffsetIntoOwner(0x104), std::string(identity) + " f + 4 (x.c:7,2 260-264)");
    // The info covers only [0x104, 0x108), so at 0x110 the source part is left out.
    EXPECT_EQ(s->debugDescriptionForOffsetIntoOwner(0x110), std::string(identity) + " f + 16");
    auto anon = OVSymbol::initEmptySymbolWithOffsetIntoOwner(0x10);
    snprintf(identity, sizeof identity, "<%p>", static_cast<const void*>(anon.get()));
    EXPECT_EQ(anon->debugDescriptionForOffsetIntoOwner(0x10), std::string(identity) + " ??? + 0");
}

TEST(OVSymbolTest, Version1FixupShiftsTheOffset) {
    auto i = info(0x8, 4);
    i->fixupOffsetFromVersion1WithSymbolOffsetIntoSymbolOwner(0x1A0);
    // The symbol's offset is added to the stored one, 0x1A0 + 0x8 = 0x1A8, which turns an offset
    // into the symbol into one into the owner.
    EXPECT_EQ(i->offsetIntoSymbolOwner(), 0x1A8u);
}

}  // namespace
