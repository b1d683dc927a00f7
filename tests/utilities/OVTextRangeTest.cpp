/*
 * Tests the computation of an owner's text range and the fake symbolication objects that such
 * tests are built on. Descriptions of segments, symbols and source lines are turned into fake
 * owners, which are then queried directly or through a symbolicator installed for one pid. The
 * address lookups treat a range as start plus length with the end excluded.
 */
#include <gtest/gtest.h>

#include "support/OVFakeSymbolication.h"
#include "utilities/OVTextRange.h"

namespace {

// The no-text result: the highest address as start and a length of zero.
constexpr OVSymRange kNoText{~0ULL, 0};

// Segments qualify by name prefix and need not be in address order. The result runs from the
// lowest start, 0x800, to the highest end, 0x6000 + 0x2000 = 0x8000, so its length is 0x7800 and
// the gaps are included.
TEST(OVTextRange, SpansTheTextAndHeaderSegments) {
    OVFakeOwnerDesc desc;
    desc.name = "libexample.so";
    desc.segments = {
        {"__DATA", 0x9000, 0x1000},
        {"__TEXT", 0x1000, 0x4000},
        {"MACH_HEADER_MAIN", 0x800, 0x100},
        {"__TEXT_EXEC", 0x6000, 0x2000},
        {"__TEX", 0x0, 0x10},          // too short a prefix
        {"MACH_HEADE", 0x10, 0x10},
        {"__LINKEDIT", 0x20000, 0x1000},
    };
    desc.sections = {{"__TEXT", 0x100000, 0x10}};  // sections are not segments
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(desc)), (OVSymRange{0x800, 0x7800}));
}

TEST(OVTextRange, NoQualifyingSegmentGivesTheNullResult) {
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(nullptr), kNoText);
    OVFakeOwnerDesc desc;
    // The prefix match is case-sensitive, so "__text" does not count.
    desc.segments = {{"__DATA", 0x9000, 0x1000}, {"__text", 0x1000, 0x10}};
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(desc)), kNoText);
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make({})), kNoText);
}

TEST(OVTextRange, RegionAtTheTopOfTheAddressSpaceDoesNotWrap) {
    OVFakeOwnerDesc desc;
    // Start plus length would wrap to 0x10000. The end is held at the highest address instead,
    // which leaves a length of 0xFFFF.
    desc.segments = {{"__TEXT", 0xFFFFFFFFFFFF0000ULL, 0x20000}};
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(desc)),
              (OVSymRange{0xFFFFFFFFFFFF0000ULL, 0xFFFF}));
}

TEST(OVFakeSymbolication, LooksUpByAddressUUIDAndName) {
    OVFakeOwnerDesc desc;
    desc.name = "tool";
    desc.path = "/usr/bin/tool";
    desc.uuid = OVFakeUUIDBytes("00112233-4455-6677-8899-AABBCCDDEEFF");
    desc.segments = {{"__TEXT", 0x400000, 0x1000}};
    desc.symbols = {{0x400100, 0x20, "main"}};
    desc.sourceInfos = {{0x400100, 0x8, "main.c", 12, 3}};
    auto symbolicator = OVFakeSymbolicator::make({desc});
    OVFakeSymbolicationService service;
    service.setSymbolicatorForPid(42, symbolicator);
    // OVSymbolication() reaches the fake service only while this object is in scope; service is
    // declared first and so outlives it.
    OVScopedSymbolicationService installed(service);

    OVSymbolicatorRef s = OVSymbolication().createSymbolicatorForPid(42);
    ASSERT_TRUE(s);
    EXPECT_EQ(service.requestsForPid(42), 1);
    OVSymOwnerRef owner = s->ownerForAddress(0x400104);
    ASSERT_TRUE(owner);
    EXPECT_EQ(s->ownerForUUID(desc.uuid->data()), owner);
    EXPECT_EQ(s->ownerForName("tool"), owner);
    // The segment covers 0x400000 to 0x400FFF, so this is the first address outside it.
    EXPECT_EQ(s->ownerForAddress(0x401000), nullptr);

    // Last byte of the symbol: 0x400100 + 0x20 - 1.
    OVSymSymbolRef symbol = owner->symbolForAddress(0x40011F);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->name(), "main");
    EXPECT_EQ(symbol->owner(), owner);
    EXPECT_EQ(owner->symbolForAddress(0x400120), nullptr);
    OVSymSourceInfoRef source = owner->sourceInfoForAddress(0x400107);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->fileName(), "main.c");
    EXPECT_EQ(source->lineNumber(), 12u);
    EXPECT_EQ(owner->sourceInfoForAddress(0x400108), nullptr);
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(owner), (OVSymRange{0x400000, 0x1000}));
}

}  // namespace
