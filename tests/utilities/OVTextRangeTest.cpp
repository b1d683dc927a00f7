#include <gtest/gtest.h>

#include "support/OVFakeSymbolication.h"
#include "utilities/OVTextRange.h"

namespace {

constexpr OVSymRange kNoText{~0ULL, 0};

TEST(OVTextRange, SpansTheTextAndHeaderSegments) {
    OVFakeOwnerSpec spec;
    spec.name = "libexample.so";
    spec.segments = {
        {"__DATA", 0x9000, 0x1000},
        {"__TEXT", 0x1000, 0x4000},
        {"MACH_HEADER_MAIN", 0x800, 0x100},
        {"__TEXT_EXEC", 0x6000, 0x2000},
        {"__TEX", 0x0, 0x10},          // too short a prefix
        {"MACH_HEADE", 0x10, 0x10},
        {"__LINKEDIT", 0x20000, 0x1000},
    };
    spec.sections = {{"__TEXT", 0x100000, 0x10}};  // sections are not segments
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(spec)), (OVSymRange{0x800, 0x7800}));
}

TEST(OVTextRange, NoQualifyingSegmentGivesTheNullResult) {
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(nullptr), kNoText);
    OVFakeOwnerSpec spec;
    spec.segments = {{"__DATA", 0x9000, 0x1000}, {"__text", 0x1000, 0x10}};
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(spec)), kNoText);
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make({})), kNoText);
}

TEST(OVTextRange, RegionAtTheTopOfTheAddressSpaceDoesNotWrap) {
    OVFakeOwnerSpec spec;
    spec.segments = {{"__TEXT", 0xFFFFFFFFFFFF0000ULL, 0x20000}};
    EXPECT_EQ(KRSymbolOwnerGetRangeOfText_SP(OVFakeOwner::make(spec)),
              (OVSymRange{0xFFFFFFFFFFFF0000ULL, 0xFFFF}));
}

TEST(OVFakeSymbolication, LooksUpByAddressUUIDAndName) {
    OVFakeOwnerSpec spec;
    spec.name = "tool";
    spec.path = "/usr/bin/tool";
    spec.uuid = OVFakeUUIDBytes("00112233-4455-6677-8899-AABBCCDDEEFF");
    spec.segments = {{"__TEXT", 0x400000, 0x1000}};
    spec.symbols = {{0x400100, 0x20, "main"}};
    spec.sourceInfos = {{0x400100, 0x8, "main.c", 12, 3}};
    auto symbolicator = OVFakeSymbolicator::make({spec});
    OVFakeSymbolicationService service;
    service.setSymbolicatorForPid(42, symbolicator);
    OVScopedSymbolicationService installed(service);

    OVSymbolicatorRef s = OVSymbolication().createSymbolicatorForPid(42);
    ASSERT_TRUE(s);
    EXPECT_EQ(service.requestsForPid(42), 1);
    OVSymOwnerRef owner = s->ownerForAddress(0x400104);
    ASSERT_TRUE(owner);
    EXPECT_EQ(s->ownerForUUID(spec.uuid->data()), owner);
    EXPECT_EQ(s->ownerForName("tool"), owner);
    EXPECT_EQ(s->ownerForAddress(0x401000), nullptr);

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
