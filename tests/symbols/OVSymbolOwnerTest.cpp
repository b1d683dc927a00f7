/*
 * Checks how a symbol owner is built, searched, merged and described. The fixture tests work on
 * one owner with three current symbols and cover binary search, ordered insertion, duplicates, the
 * separate list of old symbols and concurrent use. The other tests feed fake service owners, made
 * from a descriptor that each test adjusts, through the init and incorporate calls and check which
 * name, path, version and text length come out. UUIDs are compared as pointers throughout, which
 * relies on equal bytes giving the same object.
 */
#include "symbols/OVSymbolOwner.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/OVFakeSymbolication.h"
#include "symbols/OVKRRefWrapper.h"

namespace {

// Fills all sixteen bytes with the seed. Calling it twice with one seed must return the same
// pointer, since the tests compare the results with EXPECT_EQ.
const OVUUID* testUUID(uint8_t seed) {
    std::array<uint8_t, 16> b{};
    b.fill(seed);
    return uuidForBytes(b.data());
}

const char* kDemoUUID = "40404040-4040-4040-4040-404040404040";

// The segments are deliberately out of address order: the header sits at the base but is listed
// last. The text ends at base + 0x4000, while the data starts at base + 0x10000 and must not
// stretch the text length.
OVFakeOwnerDesc demoDesc() {
    OVFakeOwnerDesc d;
    d.name = "libdemo.so";
    d.path = "/usr/lib/libdemo.so";
    d.version = "1.2";
    d.uuid = OVFakeUUIDBytes(kDemoUUID);
    d.baseAddress = 0x7f0000000000;
    d.segments = {{"__TEXT", 0x7f0000001000, 0x3000},
                  {"__DATA", 0x7f0000010000, 0x9000},
                  {"MACH_HEADER", 0x7f0000000000, 0x1000}};
    return d;
}

// The default argument is evaluated on each call, so every test gets its own fake and may change
// its descriptor freely.
std::shared_ptr<OVFakeOwner> serviceOwner(OVFakeOwnerDesc d = demoDesc()) { return OVFakeOwner::make(std::move(d)); }

class OVSymbolOwnerLookupTest : public ::testing::Test {
protected:
    // Leaves gaps between the symbols: [0x100, 0x120), [0x200, 0x210) and an empty one at 0x300.
    // The pointers kept are the ones addSymbol returns, which the tests then compare by identity.
    void SetUp() override {
        owner = OVSymbolOwner::initWithUUID(testUUID(1), "/opt/app/bin/demo");
        first = owner->addSymbol(OVSymbol::initWithName("first", 0x100, 0x20));
        second = owner->addSymbol(OVSymbol::initWithName("second", 0x200, 0x10));
        empty = owner->addSymbol(OVSymbol::initEmptySymbolWithOffsetIntoOwner(0x300));
    }
    std::shared_ptr<OVSymbolOwner> owner;
    std::shared_ptr<OVSymbol> first, second, empty;
};

TEST_F(OVSymbolOwnerLookupTest, BinarySearchFindsTheContainingSymbol) {
    struct Case {
        uint64_t offset;
        // Both edges of each range are probed. For 0x1ff the nearest lower start is the first
        // symbol, which ends at 0x120, so finding the closest start is not enough and the end has
        // to be checked too. The empty symbol answers for 0x300 alone.
        std::shared_ptr<OVSymbol> expected;
    } cases[] = {{0x0, nullptr},    {0x100, first},  {0x110, first}, {0x11f, first}, {0x120, nullptr},
                 {0x1ff, nullptr},  {0x200, second}, {0x210, nullptr}, {0x300, empty}, {0x301, nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(owner->symbolContainingOffsetIntoSymbolOwner(c.offset), c.expected) << std::hex << c.offset;
    }
}

TEST_F(OVSymbolOwnerLookupTest, AddingAtAnExistingOffsetReturnsTheExistingSymbol) {
    // Only the start offset decides what is a duplicate: the name and the length 0x80 both differ,
    // yet the stored symbol wins.
    auto duplicate = OVSymbol::initWithName("other", 0x200, 0x80);
    EXPECT_EQ(owner->addSymbol(duplicate), second);
    auto symbols = owner->copySymbols();
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_EQ(symbols[1], second);
    // Membership goes by object, not by offset, so the rejected symbol is not reported although
    // its offset is taken.
    EXPECT_FALSE(owner->containsSymbol(duplicate.get()));
    EXPECT_TRUE(owner->containsSymbol(second.get()));
    EXPECT_EQ(owner->addSymbol(nullptr), nullptr);
}

TEST_F(OVSymbolOwnerLookupTest, InsertionKeepsAscendingOrder) {
    // One insertion goes before all existing symbols and one between two of them. The binary
    // search depends on this order.
    owner->addSymbol(OVSymbol::initWithName("a", 0x50, 4));
    owner->addSymbol(OVSymbol::initWithName("b", 0x250, 4));
    std::vector<uint64_t> offsets;
    for (auto& s : owner->copySymbols()) offsets.push_back(s->offsetIntoOwner());
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0x50, 0x100, 0x200, 0x250, 0x300}));
}

TEST_F(OVSymbolOwnerLookupTest, OldSymbolsAreSearchedSeparately) {
    auto old = OVSymbol::initWithName("old", 0x400, 0x40);
    // Passed in descending order, 0x500 before 0x400, and the lookup below must still find the
    // right one.
    owner->setOldSymbols({OVSymbol::initWithName("older", 0x500, 4), old});
    EXPECT_EQ(owner->oldSymbolContainingOffsetIntoSymbolOwner(0x410), old);
    // Neither search looks into the other list, whereas containsSymbol accepts a symbol from the
    // old one as well.
    EXPECT_EQ(owner->symbolContainingOffsetIntoSymbolOwner(0x410), nullptr);
    EXPECT_EQ(owner->oldSymbolContainingOffsetIntoSymbolOwner(0x110), nullptr);
    EXPECT_TRUE(owner->containsSymbol(old.get()));
}

TEST_F(OVSymbolOwnerLookupTest, ConcurrentLookupsAndInsertionsAgree) {
    // Lookups from several threads while another adds symbols: no shared
    // probe, so every answer is the symbol truly containing the offset.
    std::vector<std::thread> threads;
    // Atomic because three reader threads may count a mismatch at the same time.
    std::atomic<int> wrong{0};
    threads.emplace_back([&] {
        // The new symbols run from 0x10000 to 0x17cf0, well above the fixture's, so the two
        // expected answers stay the same while the list grows under the readers.
        for (uint64_t i = 0; i < 2000; i++) owner->addSymbol(OVSymbol::initWithName("n", 0x10000 + i * 0x10, 8));
    });
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                if (owner->symbolContainingOffsetIntoSymbolOwner(0x110) != first) wrong++;
                if (owner->symbolContainingOffsetIntoSymbolOwner(0x208) != second) wrong++;
            }
        });
    }
    // The threads capture locals by reference, so they must be joined before the counter is read
    // and the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The 2000 inserted symbols plus the three from the fixture: no insertion was lost.
    EXPECT_EQ(owner->copySymbols().size(), 2003u);
}

TEST(OVSymbolOwnerTest, FromUUIDAndPath) {
    // A UUID is required here: without one the result is null, not an owner lacking a UUID.
    EXPECT_EQ(OVSymbolOwner::initWithUUID(nullptr, "/bin/x"), nullptr);
    auto o = OVSymbolOwner::initWithUUID(testUUID(2), "/opt/app/bin/demo");
    EXPECT_EQ(o->uuid(), testUUID(2));
    // The name is the last component of the path; without a path, as below, it stays unset.
    EXPECT_EQ(o->name(), "demo");
    EXPECT_EQ(o->path(), "/opt/app/bin/demo");
    EXPECT_TRUE(o->copySymbols().empty());
    EXPECT_FALSE(o->bundleIdentifier().has_value());
    auto noPath = OVSymbolOwner::initWithUUID(testUUID(2), std::nullopt);
    EXPECT_FALSE(noPath->name().has_value());
    EXPECT_FALSE(noPath->path().has_value());
}

TEST(OVSymbolOwnerTest, FromServiceOwner) {
    EXPECT_EQ(OVSymbolOwner::initWithKRSymbolOwnerRef(nullptr), nullptr);
    auto kr = serviceOwner();
    auto o = OVSymbolOwner::initWithKRSymbolOwnerRef(kr);
    EXPECT_EQ(o->uuid(), uuidForString(kDemoUUID));
    EXPECT_EQ(o->name(), "libdemo.so");
    EXPECT_EQ(o->path(), "/usr/lib/libdemo.so");
    EXPECT_EQ(o->binaryVersion(), "1.2");
    // Header at +0 (0x1000) and text at +0x1000 (0x3000): span 0x4000; data ignored.
    EXPECT_EQ(o->textSegmentLength(), 0x4000u);
    // A path given by the caller takes precedence over the one the service owner reports.
    EXPECT_EQ(OVSymbolOwner::initWithKRSymbolOwnerRef(kr, "/given")->path(), "/given");
}

TEST(OVSymbolOwnerTest, TextLengthCountsFromTheBase) {
    // An ELF binary: a read-only segment first, the executable one after it.
    // Offsets count from the base, so the text reaches to its end.
    auto d = demoDesc();
    d.segments = {{"__DATA_CONST", 0x7f0000000000, 0x1000}, {"__TEXT", 0x7f0000001000, 0x325}};
    // The text starts at +0x1000 and is 0x325 long, so it ends at +0x1325. Its size alone would
    // give 0x325 and cut off the offsets at the end.
    EXPECT_EQ(OVSymbolOwner::textSegmentLengthOfKRSymbolOwner(serviceOwner(d)), 0x1325u);
}

// Having no text segment and having no owner both give zero, so callers get no separate sign of
// failure.
TEST(OVSymbolOwnerTest, TextLengthIsZeroWithoutTextSegments) {
    auto d = demoDesc();
    d.segments = {{"__DATA", 0x7f0000010000, 0x9000}};
    auto kr = serviceOwner(d);
    EXPECT_EQ(OVSymbolOwner::textSegmentLengthOfKRSymbolOwner(kr), 0u);
    EXPECT_EQ(OVSymbolOwner::textSegmentLengthOfKRSymbolOwner(nullptr), 0u);
}

// The path of a debug file does not locate the binary, so it is dropped and the owner's path stays
// unset. A path supplied by the caller is used instead.
TEST(OVSymbolOwnerTest, DebugSymbolBundlePathIsNeverTaken) {
    auto d = demoDesc();
    d.isDsym = true;
    d.path = "/usr/lib/debug/.build-id/40/4142.debug";
    auto dsym = serviceOwner(d);
    EXPECT_FALSE(OVSymbolOwner::initWithKRSymbolOwnerRef(dsym)->path().has_value());

    auto wrapped = OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(dsym);
    EXPECT_FALSE(wrapped->path().has_value());
    // Going through the wrapper must not bring the debug path back.
    EXPECT_FALSE(OVSymbolOwner::initWithOVKRSymbolOwner(wrapped.get())->path().has_value());

    auto withBinaryPath = OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(dsym, "/usr/lib/libdemo.so");
    EXPECT_EQ(withBinaryPath->path(), "/usr/lib/libdemo.so");
    EXPECT_EQ(OVSymbolOwner::initWithOVKRSymbolOwner(withBinaryPath.get())->path(), "/usr/lib/libdemo.so");
}

TEST(OVSymbolOwnerTest, DebugSymbolFileTakesTheBinarysName) {
    // Debug files are stored under their build-id: their own file name is a
    // hex string, so the binary's path names the owner when it is known.
    auto d = demoDesc();
    d.isDsym = true;
    d.name = "4142.debug";
    d.path = "/usr/lib/debug/.build-id/40/4142.debug";
    auto dsym = serviceOwner(d);
    // With no binary path to draw on, the debug file's own name is kept.
    EXPECT_EQ(OVSymbolOwner::initWithKRSymbolOwnerRef(dsym)->name(), "4142.debug");
    EXPECT_EQ(OVSymbolOwner::initWithKRSymbolOwnerRef(dsym, "/usr/lib/libdemo.so")->name(), "libdemo.so");
    // Incorporating follows the same naming rule as init. The owner starts without a name, so
    // there is a gap to fill.
    auto o = OVSymbolOwner::initWithUUID(testUUID(3), std::nullopt);
    o->incorporateDataFromKRSymbolOwner(dsym, "/usr/lib/libdemo.so");
    EXPECT_EQ(o->name(), "libdemo.so");
}

TEST(OVSymbolOwnerTest, IncorporateFillsOnlyWhatIsMissing) {
    auto o = OVSymbolOwner::initWithUUID(testUUID(3), std::nullopt);
    // Set beforehand to differ from the service's 1.2, so an overwrite would show.
    o->setBinaryVersion("9.9");
    auto kr = serviceOwner();
    o->incorporateDataFromKRSymbolOwner(kr, std::nullopt);
    EXPECT_EQ(o->name(), "libdemo.so");
    EXPECT_EQ(o->path(), "/usr/lib/libdemo.so");
    EXPECT_EQ(o->binaryVersion(), "9.9");
    EXPECT_EQ(o->textSegmentLength(), 0x4000u);
    EXPECT_EQ(o->uuid(), testUUID(3));

    // The text length is always recomputed; a known path stays.
    auto d = demoDesc();
    // The text now starts at the base and is 0x3000 long. The stored length drops from 0x4000, so
    // the new value replaces the old one even when it is smaller.
    d.segments = {{"__TEXT", 0x7f0000000000, 0x3000}};
    o->incorporateDataFromKRSymbolOwner(serviceOwner(d), "/elsewhere");
    EXPECT_EQ(o->textSegmentLength(), 0x3000u);
    EXPECT_EQ(o->path(), "/usr/lib/libdemo.so");
}

// Only the presence of a field counts, not its value: two full owners with different UUIDs and
// paths compare as 0. A UUID alone beats a name, but when both sides have a UUID the name decides,
// so the UUID-only owner loses to the full one.
TEST(OVSymbolOwnerTest, RichnessComparesUUIDThenNameThenPath) {
    auto uuidOnly = OVSymbolOwner::initWithUUID(testUUID(4), std::nullopt);
    // Default-constructed because initWithUUID returns null when there is no UUID.
    auto nameOnly = std::make_shared<OVSymbolOwner>();
    nameOnly->setName("x");
    auto nameAndPath = std::make_shared<OVSymbolOwner>();
    nameAndPath->setName("x");
    nameAndPath->setPath("/x");
    auto full = OVSymbolOwner::initWithUUID(testUUID(4), "/x");
    auto full2 = OVSymbolOwner::initWithUUID(testUUID(5), "/y");
    struct Case {
        const OVSymbolOwner* a;
        const OVSymbolOwner* b;
        int expected;
    } cases[] = {
        {uuidOnly.get(), nameOnly.get(), 1},   {nameOnly.get(), uuidOnly.get(), -1},
        {nameAndPath.get(), nameOnly.get(), 1}, {nameOnly.get(), nameAndPath.get(), -1},
        {full.get(), full2.get(), 0},           {full.get(), full.get(), 0},
        {nameOnly.get(), nullptr, 1},           {uuidOnly.get(), full.get(), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a->compareInfoRichnessToSymbolOwner(c.b), c.expected);
}

TEST(OVSymbolOwnerTest, DescriptionText) {
    auto o = OVSymbolOwner::initWithUUID(testUUID(6), "/bin/tool");
    o->setTextSegmentLength(4096);
    EXPECT_EQ(o->debugDescription(), "<" + testUUID(6)->string() + "> (4096) tool");
    // Each missing part has its own placeholder, and an unset text length prints as 0.
    auto anon = std::make_shared<OVSymbolOwner>();
    EXPECT_EQ(anon->debugDescription(), "<(null)> (0) UNKNOWN");
}

TEST(OVKRRefWrapperTest, HoldsAReferenceAndNullMeansNegativeAnswer) {
    // Observes the service object without keeping it alive, so expiry shows exactly when the last
    // strong reference goes.
    std::weak_ptr<OVFakeOwner> watch;
    std::shared_ptr<OVKRSymbolOwnerWrapper> wrapper;
    {
        auto kr = serviceOwner();
        watch = kr;
        wrapper = OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(kr);
    }
    // The local reference has gone out of scope, so the wrapper alone keeps the object alive.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(wrapper->path(), "/usr/lib/libdemo.so");
    wrapper.reset();
    EXPECT_TRUE(watch.expired());

    // Wrapping null gives a real object whose isNull is true, so a negative answer can be held
    // like any other result.
    auto negative = OVKRSymbolicatorWrapper::initWithKRRef(nullptr);
    EXPECT_TRUE(negative->isNull());
    EXPECT_EQ(negative->krRef(), nullptr);
    EXPECT_FALSE(OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(nullptr)->path().has_value());
}

}  // namespace
