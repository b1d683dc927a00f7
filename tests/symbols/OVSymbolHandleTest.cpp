/*
 * Checks what a symbol handle reports about addresses in a task. A handle joins a symbol, whose
 * position is an offset into its owner, with the address where that owner is loaded, so a lookup
 * subtracts the load address and searches the symbol's source entries by offset. The fixture
 * builds an owner, a symbol and a handle before each test. The tests then cover plain properties,
 * range limits, the shared empty handle, the ranking of two handles, storing a symbol in its
 * owner, and the debug text.
 */
#include "symbols/OVSymbolHandle.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/OVFakeSymbolication.h"

namespace {

// The same seed has to give the same pointer each time, because the tests compare UUIDs by
// address.
const OVUUID* testUUID(uint8_t seed) {
    std::array<uint8_t, 16> b{};
    b.fill(seed);
    return uuidForBytes(b.data());
}

// Builds the expected prefix with the same %p formatting on the spot, since the pointers change
// from run to run.
std::string identities(const void* h, const void* s, const void* o) {
    char buf[96];
    snprintf(buf, sizeof buf, "<%p,%p,%p>", h, s, o);
    return buf;
}

// An owner loaded at 0x100000000 with "work" at +0x1234 (0x40 long) and a
// line-table entry for +0x1240..+0x1247.
struct HandleFixture : ::testing::Test {
    // The second source entry has length 0 and no file name; it is there to prove that such an
    // entry never counts as source information.
    void SetUp() override {
        owner = OVSymbolOwner::initWithUUID(testUUID(9), "/usr/bin/demo");
        owner->setTextSegmentLength(0x10000);
        symbol = OVSymbol::initWithName("work", 0x1234, 0x40);
        symbol->addSourceInfo(OVSymbolSourceInfo::initWithOffset(0x1240, 8, "work.c", 42, 7));
        symbol->addSourceInfo(OVSymbolSourceInfo::initWithOffset(0x1250, 0, std::nullopt, 0, 0));
        handle = OVSymbolHandle::initWithSymbol(symbol, kStart, owner);
    }
    // Above the 32-bit range, so an address cut to 32 bits anywhere would fail the comparisons.
    static constexpr uint64_t kStart = 0x100000000;
    std::shared_ptr<OVSymbolOwner> owner;
    std::shared_ptr<OVSymbol> symbol;
    std::shared_ptr<OVSymbolHandle> handle;
};

TEST_F(HandleFixture, Properties) {
    EXPECT_EQ(handle->symbolStartAddressInTask(), 0x100001234u);
    EXPECT_EQ(handle->symbolOwnerStartAddressInTask(), kStart);
    EXPECT_TRUE(handle->hasSymbolOwner());
    EXPECT_TRUE(handle->hasSymbol());
    EXPECT_EQ(handle->symbolName(), "work");
    EXPECT_EQ(handle->symbolLength(), 0x40u);
    // No name was set on the owner; "demo" is the last component of its path.
    EXPECT_EQ(handle->symbolOwnerName(), "demo");
    EXPECT_EQ(handle->symbolOwnerUUID(), testUUID(9));
    EXPECT_EQ(handle->symbolOwnerPath(), "/usr/bin/demo");
    EXPECT_EQ(handle->symbolOwnerTextSegmentLength(), 0x10000u);
}

// The line entry covers 0x1240 to 0x1247, so 0x1248 is the first miss. 0x1234 is the symbol's own
// start but has no line entry, 0x1274 is one past its end (0x1234 + 0x40), and address 0 lies
// below the load address.
TEST_F(HandleFixture, SourceInformationOnlyInsideTheSymbolAndNeverFromEmptyInfos) {
    struct Case {
        uint64_t address;
        bool has;
    } cases[] = {{kStart + 0x1240, true},  {kStart + 0x1247, true}, {kStart + 0x1248, false},
                 {kStart + 0x1250, false}, {kStart + 0x1234, false}, {kStart + 0x1274, false},
                 {kStart + 0x1000, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(handle->hasSourceInformationForAddress(c.address), c.has) << std::hex << c.address;
    EXPECT_EQ(handle->sourceFileNameForAddress(kStart + 0x1244), "work.c");
    EXPECT_EQ(handle->sourceLineNumberForAddress(kStart + 0x1244), 42u);
    EXPECT_EQ(handle->sourceColumnNumberForAddress(kStart + 0x1244), 7u);
    EXPECT_FALSE(handle->sourceFileNameForAddress(kStart + 0x1248).has_value());
    EXPECT_EQ(handle->sourceLineNumberForAddress(kStart + 0x1248), 0u);
}

// The range is half open: with length 0x10000 the last offset inside is 0xFFFF. Length 0 means
// unknown and contains nothing here, whereas the symbol store's lookup accepts any offset in that
// case.
TEST_F(HandleFixture, OwnerContainmentRejectsEverythingForAnUnknownTextLength) {
    EXPECT_TRUE(handle->symbolOwnerContainsAddress(kStart));
    EXPECT_TRUE(handle->symbolOwnerContainsAddress(kStart + 0xFFFF));
    EXPECT_FALSE(handle->symbolOwnerContainsAddress(kStart + 0x10000));
    EXPECT_FALSE(handle->symbolOwnerContainsAddress(kStart - 1));
    owner->setTextSegmentLength(0);
    EXPECT_FALSE(handle->symbolOwnerContainsAddress(kStart));
    EXPECT_FALSE(handle->symbolOwnerContainsAddress(0x1234));
    EXPECT_FALSE(getEmptySymbolHandle()->symbolOwnerContainsAddress(0));
}

TEST_F(HandleFixture, EmptyHandleIsSharedAndKnowsNothing) {
    const auto& empty = getEmptySymbolHandle();
    EXPECT_EQ(empty, getEmptySymbolHandle());
    EXPECT_FALSE(empty->hasSymbolOwner());
    EXPECT_FALSE(empty->hasSymbol());
    EXPECT_FALSE(empty->symbolName().has_value());
    EXPECT_FALSE(empty->symbolOwnerName().has_value());
    EXPECT_EQ(empty->symbolOwnerUUID(), nullptr);
    EXPECT_EQ(empty->symbolOwnerTextSegmentLength(), 0u);
    EXPECT_EQ(empty->symbolStartAddressInTask(), 0u);
    EXPECT_FALSE(empty->hasSourceInformationForAddress(0));
    EXPECT_FALSE(empty->addToPersistentCache());
    // Null symbol and owner are printed as null pointers, and the address is shown as given
    // because there is no load address to relate it to.
    EXPECT_EQ(empty->debugDescriptionForAddress(0x10), identities(empty.get(), nullptr, nullptr) + " ??? [0x10]");
}

TEST_F(HandleFixture, RichnessOrder) {
    // Lies in the line entry, so handles using the fixture's symbol have source information here
    // and those using plainSymbol do not.
    uint64_t a = kStart + 0x1244;
    auto unnamedOwner = OVSymbolOwner::initWithUUID(testUUID(9), std::nullopt);  // no name, no path
    auto plainSymbol = OVSymbol::initWithName("work", 0x1234, 0x40);             // no source infos
    // Covers 0x1000 to 0x13ff and therefore also holds the tested address; the symbol starting
    // later, at 0x1234, is taken as the closer match.
    auto earlier = OVSymbol::initWithName("outer", 0x1000, 0x400);
    auto unnamed = OVSymbol::initWithName(std::nullopt, 0x1234, 0x40);
    auto noOwner = OVSymbolHandle::initWithSymbol(symbol, kStart, nullptr);
    auto poorerOwner = OVSymbolHandle::initWithSymbol(symbol, kStart, unnamedOwner);
    auto noSource = OVSymbolHandle::initWithSymbol(plainSymbol, kStart, owner);
    auto earlierSymbol = OVSymbolHandle::initWithSymbol(earlier, kStart, owner);
    auto unnamedSymbol = OVSymbolHandle::initWithSymbol(unnamed, kStart, owner);
    auto ownerOnly = OVSymbolHandle::initWithSymbol(nullptr, kStart, owner);
    // The rows follow the order of precedence: owner first, then source information, then the
    // later symbol start, then a name. Rows for a later rule use noSource, so that source
    // information cannot settle them earlier. The raw pointers stay valid because the shared
    // pointers above outlive the loop.
    struct Case {
        const char* what;
        const OVSymbolHandle* a;
        const OVSymbolHandle* b;
        int expected;
    } cases[] = {
        {"null other", handle.get(), nullptr, 1},
        {"same object", handle.get(), handle.get(), 0},
        {"owner beats none", handle.get(), noOwner.get(), 1},
        {"none loses to owner", noOwner.get(), handle.get(), -1},
        {"richer owner decides", handle.get(), poorerOwner.get(), 1},
        {"source info decides", handle.get(), noSource.get(), 1},
        {"missing source info loses", noSource.get(), handle.get(), -1},
        {"later symbol start", noSource.get(), earlierSymbol.get(), 1},
        {"named symbol", noSource.get(), unnamedSymbol.get(), 1},
        {"unnamed symbol", unnamedSymbol.get(), noSource.get(), -1},
        {"no symbol of its own", ownerOnly.get(), noSource.get(), 0},
        {"both without owner", noOwner.get(), getEmptySymbolHandle().get(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a->compareInfoRichnessToSymbolHandle(c.b, a), c.expected) << c.what;
}

TEST_F(HandleFixture, AddToPersistentCacheKeepsOneSymbolPerOffset) {
    EXPECT_TRUE(handle->addToPersistentCache());
    EXPECT_TRUE(handle->addToPersistentCache());  // the very object is already there
    // Starts at the same offset as the stored symbol but has another name and length. The offset
    // alone decides, so the first symbol stays and the rival is refused.
    auto rival = OVSymbolHandle::initWithSymbol(OVSymbol::initWithName("rival", 0x1234, 8), kStart, owner);
    EXPECT_FALSE(rival->addToPersistentCache());
    EXPECT_EQ(owner->symbolContainingOffsetIntoSymbolOwner(0x1240), symbol);
    // Symbols are stored in the owner, so a handle without one has nowhere to put its symbol.
    EXPECT_FALSE(OVSymbolHandle::initWithSymbol(symbol, kStart, nullptr)->addToPersistentCache());
}

TEST_F(HandleFixture, DebugDescriptions) {
    std::string ids = identities(handle.get(), symbol.get(), owner.get());
    // Distances are printed in decimal: 0x1244 is 16 past the symbol start 0x1234 and 4676 past
    // the owner's start.
    EXPECT_EQ(handle->debugDescriptionForAddress(kStart + 0x1244),
              ids + " work + 16 (work.c:42,7 in demo + 4676) [0x100001244]");
    // 0x1260 is still in the symbol, 44 bytes in, but has no line entry, so just the owner and its
    // offset appear in the brackets.
    EXPECT_EQ(handle->debugDescriptionForAddress(kStart + 0x1260), ids + " work + 44 (demo + 4704) [0x100001260]");

    auto noLineColumn = OVSymbol::initWithName("f", 0x10, 0x10);
    noLineColumn->addSourceInfo(OVSymbolSourceInfo::initWithOffset(0x10, 4, "f.c", 0, 5));
    // With neither name nor path, the owner is shown by its UUID in angle brackets.
    auto uuidOwner = OVSymbolOwner::initWithUUID(testUUID(10), std::nullopt);
    auto h = OVSymbolHandle::initWithSymbol(noLineColumn, 0x1000, uuidOwner);
    EXPECT_EQ(h->debugDescriptionForAddress(0x1010), identities(h.get(), noLineColumn.get(), uuidOwner.get()) +
                                                         " f + 0 (f.c in <" + testUUID(10)->string() +
                                                         "> + 16) [0x1010]");
}

}  // namespace
