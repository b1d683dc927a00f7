// The symbol data store's lookups against a table-driven symbolication
// service: live and stored resolution, caching by UUID, negative entries,
// text-length gating, the shared-cache range and the options.
#include <gtest/gtest.h>

#include "platform/OVKernelServices.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVLocatorSandbox.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolDataStore.h"

namespace {

// These UUIDs act as keys throughout: the first belongs to libA, the second to whatever other
// binary a test needs, and the third mostly to one that cannot be found.
const char* kLibUUID = "0A0A0A0A-1111-2222-3333-444444444444";
const char* kOtherUUID = "0B0B0B0B-1111-2222-3333-444444444444";
const char* kMissingUUID = "0C0C0C0C-1111-2222-3333-444444444444";

// libA: text of 0x1000 bytes at `base`, two functions and a source line.
OVFakeOwnerDesc libA(uint64_t base, std::optional<std::string> path = "/fake/libA.so") {
    OVFakeOwnerDesc d;
    d.name = "libA.so";
    d.path = std::move(path);
    d.uuid = OVFakeUUIDBytes(kLibUUID);
    d.baseAddress = base;
    // Data starts exactly where text ends, so offset 0x1000 is the first one outside the text yet
    // still inside the loaded image.
    d.segments = {{"__TEXT", base, 0x1000}, {"__DATA", base + 0x1000, 0x1000}};
    // With the base taken off, alpha covers 0x100 to 0x11f and beta 0x200 to 0x23f; the gaps
    // between them belong to no symbol.
    d.symbols = {{base + 0x100, 0x20, "alpha"}, {base + 0x200, 0x40, "beta"}};
    d.sourceInfos = {{base + 0x100, 0x8, "a.c", 3, 5}, {base + 0x108, 0x18, "a.c", 4, 1}};
    return d;
}

// Gives each test a sandboxed database and a fake service that knows libA by path and through two
// pids. Because the file and the processes hold the same symbols, tests tell the sources apart by
// counting requests, not by the names that come back.
class OVSymbolDataStoreTest : public ::testing::Test {
protected:
    OVSymbolDataStoreTest() : scoped_(service_) {
        // The file at its own virtual addresses (base 0), and two live
        // processes that loaded it at different addresses.
        service_.setSymbolicatorsForPath("/fake/libA.so", {OVFakeSymbolicator::make({libA(0)})});
        service_.setSymbolicatorForPid(4242, OVFakeSymbolicator::make({libA(0x10000)}));
        service_.setSymbolicatorForPid(4343, OVFakeSymbolicator::make({libA(0x50000)}));
    }

    // The returned task points at images_, so another call replaces the images that an earlier
    // task sees; use one task at a time. Its pid is one the fake service can answer for, so a
    // request count of zero proves that the process was not asked.
    OVSymbolLookupTask storedTask(uint64_t load, std::optional<std::string> path = "/fake/libA.so",
                                  const char* uuid = kLibUUID) {
        images_ = {OVStackshotImageInfo::initWithUUID(uuidForString(uuid), load, std::move(path))};
        OVSymbolLookupTask t;
        t.pid = 4242;
        t.imageInfos = &images_;
        return t;
    }

    // The order of these members matters. The service exists before scoped_ installs it and
    // outlives it, and the sandbox is destroyed last. Stores are locals of the test body, so they
    // are gone before any of these.
    OVScopedLocatorSandbox sandbox_;
    OVFakeSymbolicationService service_;
    OVScopedSymbolicationService scoped_;
    OVImageInfoList images_;
};

}  // namespace

TEST_F(OVSymbolDataStoreTest, LiveAddressesResolveAndShareOwnersAndSymbolsByUUID) {
    OVSymbolDataStore store;
    auto h = store.symbolHandleForAddressInLivingPid(0x10104, 4242);
    ASSERT_TRUE(h->hasSymbol());
    EXPECT_EQ(h->symbolName(), "alpha");
    EXPECT_EQ(h->symbolStartAddressInTask(), 0x10100u);
    EXPECT_EQ(h->symbolOwnerStartAddressInTask(), 0x10000u);
    EXPECT_EQ(h->symbolOwnerName(), "libA.so");
    EXPECT_EQ(h->sourceFileNameForAddress(0x10104), "a.c");
    EXPECT_EQ(h->sourceLineNumberForAddress(0x10104), 3u);
    EXPECT_EQ(h->sourceColumnNumberForAddress(0x10104), 5u);

    // The same binary in another process: the same owner and symbol objects.
    auto other = store.symbolHandleForAddressInLivingPid(0x5010c, 4343);
    // Pointer equality is meant here: owner and symbol are shared through the UUID, and just the
    // load address differs between the handles. 0x5010c is offset 0x10c, which falls in the second
    // line entry.
    EXPECT_EQ(other->owner(), h->owner());
    EXPECT_EQ(other->symbol(), h->symbol());
    EXPECT_EQ(other->symbolStartAddressInTask(), 0x50100u);
    EXPECT_EQ(other->sourceLineNumberForAddress(0x5010c), 4u);
    EXPECT_EQ(service_.requestsForPid(4242), 1);
    EXPECT_EQ(store.uuidToSymbolOwnerDictionary().size(), 1u);
}

TEST_F(OVSymbolDataStoreTest, StoredSamplesResolveFromTheBinaryOnDisk) {
    OVSymbolDataStore store;
    // The load address differs from that of process 4242, so a start address of 0x7000200 can only
    // come from this image list. The file has base 0, which makes offset 0x210 its own address as
    // well, inside beta.
    OVSymbolLookupTask task = storedTask(0x7000000);
    auto h = store.symbolHandleForAddress(0x7000210, task, false);
    EXPECT_EQ(h->symbolName(), "beta");
    EXPECT_EQ(h->symbolStartAddressInTask(), 0x7000200u);
    EXPECT_EQ(h->symbolOwnerPath(), "/fake/libA.so");
    EXPECT_EQ(h->symbolOwnerTextSegmentLength(), 0x1000u);
    // Below the lowest image, and past the text when not live: nothing.
    EXPECT_EQ(store.symbolHandleForAddress(0x6fff000, task, false), getEmptySymbolHandle());
    // The offset is 0x1000, equal to the text length and therefore the first one rejected.
    EXPECT_EQ(store.symbolHandleForAddress(0x7001000, task, false), getEmptySymbolHandle());
    EXPECT_EQ(service_.requestsForPid(4242), 0);
}

TEST_F(OVSymbolDataStoreTest, PastTheTextALiveTaskAsksTheProcess) {
    OVSymbolDataStore store;
    // Loaded at the same address as in live process 4242, so the image list and the process
    // describe the same layout.
    OVSymbolLookupTask task = storedTask(0x10000);
    // Offset 0x1000 is past the text: the live process answers (its data
    // segment holds no symbol, so only the owner is known).
    auto h = store.symbolHandleForAddress(0x11000, task, true);
    EXPECT_EQ(service_.requestsForPid(4242), 1);
    EXPECT_TRUE(h->hasSymbolOwner());
    EXPECT_FALSE(h->hasSymbol());
    // Inside the text a live task is resolved from the binary, no new ask.
    EXPECT_EQ(store.symbolHandleForAddress(0x10104, task, true)->symbolName(), "alpha");
    EXPECT_EQ(service_.requestsForPid(4242), 1);
}

TEST_F(OVSymbolDataStoreTest, UnknownTextLengthAcceptsAnyOffset) {
    // An owner from a stored file without text length: offsets far beyond
    // any text still go to the owner, never to the process.
    OVSymbolDataStore store;
    // Neither a path nor a text length is given, so the length stays unknown and cannot be used to
    // reject an offset.
    auto owner = OVSymbolOwner::initWithUUID(uuidForString(kOtherUUID), std::nullopt);
    auto far = OVSymbol::initWithName("far_away", 0x900000, 0x10);
    far->addSourceInfo(OVSymbolSourceInfo::initWithOffset(0x900000, 0x10, "far.c", 9, 1));
    owner->setOldSymbols({far});
    // Must be in place before the first lookup, which then finds the owner by UUID and needs
    // neither file nor process.
    store.setUuidToSymbolOwnerDictionary({{owner->uuid(), owner}});
    OVSymbolLookupTask task = storedTask(0x10000, std::nullopt, kOtherUUID);
    // 0x910004 minus 0x10000 is 0x900004, four bytes into far_away. The task is passed as live, so
    // the zero request count below shows that the process was really bypassed.
    auto h = store.symbolHandleForAddress(0x910004, task, true);
    EXPECT_EQ(h->symbolName(), "far_away");
    EXPECT_EQ(h->owner(), owner);
    EXPECT_EQ(service_.requestsForPid(4242), 0);
}

TEST_F(OVSymbolDataStoreTest, AnUnknownBinaryIsLookedForOnce) {
    OVSymbolDataStore store;
    OVSymbolLookupTask task = storedTask(0x20000, "/fake/missing.so", kMissingUUID);
    // The failed search is kept as an owner that carries just the UUID. The second lookup, at
    // another offset of the same image, finds that owner and does not go back to the file.
    auto first = store.symbolHandleForAddress(0x20010, task, false);
    auto second = store.symbolHandleForAddress(0x20400, task, false);
    // An owner with only the UUID, no path, and an empty symbol.
    ASSERT_TRUE(first->hasSymbolOwner());
    EXPECT_EQ(first->symbolOwnerUUID(), uuidForString(kMissingUUID));
    EXPECT_FALSE(first->symbolOwnerPath());
    EXPECT_FALSE(second->hasSymbol());
    EXPECT_EQ(service_.requestsForPath("/fake/missing.so"), 1);
    // The lower-level lookup has to honour the remembered failure too: it returns null and the
    // request count stays at 1.
    EXPECT_EQ(store._OVKRSymbolOwnerForImageUUID(uuidForString(kMissingUUID), "/fake/missing.so", -1), nullptr);
    EXPECT_EQ(service_.requestsForPath("/fake/missing.so"), 1);
}

TEST_F(OVSymbolDataStoreTest, WithoutSymbolInformationOffsetsAreNotComputed) {
    OVSymbolDataStore store;
    // Set before any lookup, so that no owner or symbol has been cached with full information.
    store.setShouldReportSymbolInformation(false);
    OVSymbolLookupTask task = storedTask(0x7000000);
    // Offset 0x210 would be beta. The owner is still identified, but the symbol is an empty one at
    // offset 0. Although the task is passed as live, no symbolicator is requested for its pid.
    auto h = store.symbolHandleForAddress(0x7000210, task, true);
    ASSERT_TRUE(h->hasSymbolOwner());
    ASSERT_TRUE(h->symbol());
    EXPECT_TRUE(h->symbol()->isEmptySymbol());
    EXPECT_EQ(h->symbol()->offsetIntoOwner(), 0u);
    EXPECT_EQ(store.krSymbolicatorForPid(4242), nullptr);
    EXPECT_EQ(store.symbolHandleForAddressInLivingPid(0x10104, 4242), getEmptySymbolHandle());
    EXPECT_EQ(service_.requestsForPid(4242), 0);
}

// The range runs from 0x6000000 up to 0x8000000 and so covers libA at 0x7000000. Address 0x7000104
// can thus be read as shared cache or as offset 0x104 of libA, and whether a name comes back shows
// which reading won. In the third case the range wins, nothing is found for it, and the lookup
// does not fall back to the image.
TEST_F(OVSymbolDataStoreTest, SharedCacheRangeCountsOnlyForTasksWithASharedCache) {
    struct Case {
        const char* what;
        int32_t pid;
        bool hasSharedCache;
        bool resolves;  // through the task's own images
    } cases[] = {
        {"no shared cache: the range is ignored", 4242, false, true},
        {"the kernel never uses the range", 0, true, true},
        {"a shared cache whose side file is missing", 4242, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store per case, so that an owner cached by one case cannot answer for the next.
        OVSymbolDataStore store;
        OVSymbolLookupTask task = storedTask(0x7000000);
        task.pid = c.pid;
        task.sharedCacheUUID = c.hasSharedCache ? uuidForString(kOtherUUID) : nullptr;
        task.sharedCacheStart = 0x6000000;
        task.sharedCacheLength = 0x2000000;
        auto h = store.symbolHandleForAddress(0x7000104, task, false);
        EXPECT_EQ(h->symbolName().has_value(), c.resolves);
    }
}

TEST_F(OVSymbolDataStoreTest, SymbolicatorsAreCachedPerPidWithNegativeEntries) {
    OVSymbolDataStore store;
    // A pid without a symbolicator is remembered as null, so the second call makes no request.
    EXPECT_EQ(store.krSymbolicatorForPid(9999), nullptr);
    EXPECT_EQ(store.krSymbolicatorForPid(9999), nullptr);
    EXPECT_EQ(service_.requestsForPid(9999), 1);
    auto s = store.krSymbolicatorForPid(4242);
    EXPECT_EQ(store.krSymbolicatorForPid(4242), s);
    // Dropping one pid leads to the second request for 4242, and emptying the whole cache to the
    // third. Emptying it also forgets the failure for 9999, which is then asked about a second
    // time.
    store.flushCachedSymbolicatorForPid(4242);
    store.krSymbolicatorForPid(4242);
    store.flushSymbolicatorCache();
    store.krSymbolicatorForPid(4242);
    store.krSymbolicatorForPid(9999);
    EXPECT_EQ(service_.requestsForPid(4242), 3);
    EXPECT_EQ(service_.requestsForPid(9999), 2);
}

TEST_F(OVSymbolDataStoreTest, ImageInfosOfALiveProcessAreSortedAndFeedTheLocator) {
    // The low image is registered after the high one, so the result shows that the list is sorted
    // by load address and not kept in service order. Of the four owners two are left out: the one
    // without a UUID and the shared cache.
    OVFakeOwnerDesc noUUID, shared, high = libA(0x90000), low = libA(0x1000, "/fake/low.so");
    noUUID.name = "anon";
    shared.uuid = OVFakeUUIDBytes(kMissingUUID);
    shared.isSharedCache = true;
    low.uuid = OVFakeUUIDBytes(kOtherUUID);
    service_.setSymbolicatorForPid(77, OVFakeSymbolicator::make({high, noUUID, shared, low}));
    {
        OVSymbolDataStore store;
        auto infos = store.copyImageInfosForLivingPid(77);
        ASSERT_TRUE(infos);
        ASSERT_EQ(infos->size(), 2u);
        EXPECT_EQ((*infos)[0]->loadAddress(), 0x1000u);
        EXPECT_EQ((*infos)[0]->imageUUID(), uuidForString(kOtherUUID));
        EXPECT_EQ((*infos)[1]->path(), "/fake/libA.so");
        // An unknown pid gives null and not an empty list, so callers must check before using the
        // result.
        EXPECT_EQ(store.copyImageInfosForLivingPid(9999), nullptr);
    }
    // Saved when the store, the locator's last client, went away.
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(uuidForString(kOtherUUID)), "/fake/low.so");
    EXPECT_EQ(locator->urlForUUID(uuidForString(kLibUUID)), "/fake/libA.so");
}

TEST_F(OVSymbolDataStoreTest, TheLocatorFindsBinariesOfStoredSamples) {
    // A stored image without path: found through the locator, whose entry
    // for a file that no longer exists is dropped.
    std::string real = sandbox_.writeFile("libA.so", "elf");
    // The service has to know the sandbox path, since that is the path the locator will hand out.
    // The file itself was created because a location that does not exist counts as stale.
    service_.setSymbolicatorsForPath(real, {OVFakeSymbolicator::make({libA(0, real)})});
    {
        // The block releases the locator and so saves both entries before the store is created.
        // The second path, gone.so, is never created on disk.
        auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
        ASSERT_TRUE(locator->addURL(real, uuidForString(kLibUUID)));
        ASSERT_TRUE(locator->addURL(sandbox_.directory() + "/gone.so", uuidForString(kMissingUUID)));
    }
    OVSymbolDataStore store;
    OVSymbolLookupTask task = storedTask(0x40000, std::nullopt);
    EXPECT_EQ(store.symbolHandleForAddress(0x40204, task, false)->symbolName(), "beta");
    // This replaces images_ under the same store. The locator offers the missing file, the lookup
    // yields no symbol, and the outdated entry is gone afterwards while the good one stays.
    task = storedTask(0x40000, std::nullopt, kMissingUUID);
    EXPECT_FALSE(store.symbolHandleForAddress(0x40204, task, false)->hasSymbol());
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(uuidForString(kLibUUID)), real);
    EXPECT_FALSE(locator->urlForUUID(uuidForString(kMissingUUID)));
}

TEST_F(OVSymbolDataStoreTest, OffsetsInABinaryOfAPid) {
    OVSymbolDataStore store;
    // A pid below -1 counts as -1: the process is never asked, and a binary
    // known only to it stays unresolved.
    auto none = store.symbolHandleForOffsetWithBinaryOffsetInTask(0x204, uuidForString(kLibUUID), 0x30000, -7);
    EXPECT_FALSE(none->hasSymbol());
    EXPECT_EQ(service_.requestsForPid(-7) + service_.requestsForPid(-1), 0);

    // Another store, a live pid: the process knows the binary by UUID.
    OVSymbolDataStore live;
    // The symbol start is the binary's load address plus beta's offset, 0x10000 + 0x200 = 0x10200.
    auto h = live.symbolHandleForOffsetWithBinaryOffsetInTask(0x204, uuidForString(kLibUUID), 0x10000, 4242);
    EXPECT_EQ(h->symbolName(), "beta");
    EXPECT_EQ(h->symbolStartAddressInTask(), 0x10200u);
    // With a live pid the value resolves as an address in that process: 0x10104 is 0x104 past the
    // load address, inside alpha. As an offset into libA it would lie far beyond the text.
    EXPECT_EQ(live.symbolHandleForOffset(0x10104, uuidForString(kLibUUID), 4242)->symbolName(), "alpha");
    // Without a UUID there is no binary to search, so the shared empty handle comes back even
    // though a pid is given.
    EXPECT_EQ(live.symbolHandleForOffset(0x104, nullptr, 4242), getEmptySymbolHandle());
}

namespace {

// Lists a fixed set of pids; everything else is the real clock.
class ListingKernel final : public OVKernelServices {
public:
    uint64_t machAbsoluteTime() override { return 0; }
    void timebase(uint32_t& numer, uint32_t& denom) override { numer = denom = 1; }
    double wallTimeSinceReferenceDate() override { return 0; }
    bool isProcessAlive(int32_t) override { return true; }
    int stackshot(int32_t, void*, uint64_t, uint32_t, uint16_t, uint32_t*) override { return ENOSYS; }
    // Reports room for more pids than the list below holds, so the caller has to go by the size of
    // the returned vector and not by this count.
    int maxProcessCount(uint32_t& count) override {
        count = 8;
        return 0;
    }
    int listAllPids(std::vector<int32_t>& pids, uint32_t maxCount) override {
        pids = {0, 1, 4242, 4343};
        // Keeps to the caller's limit, as a listing into a fixed buffer would.
        if (pids.size() > maxCount) pids.resize(maxCount);
        ++listings;
        return 0;
    }
    // Counts the calls to listAllPids; the test uses it to show that the second store triggers no
    // new listing.
    int listings = 0;
};

}  // namespace

// The fill happens once for the whole process, so this test needs to be the first in its process
// to trigger it.
TEST_F(OVSymbolDataStoreTest, PreFillFromTheLiveSystemRunsOncePerProcess) {
    ListingKernel kernel;
    // The kernel object is a local whose address is registered here, so it has to be unregistered
    // before the test returns. The checks in between are EXPECTs, which do not leave the function
    // early.
    OVSetKernelServices(&kernel);
    OVFakeOwnerDesc k;
    k.name = "kernel";
    k.uuid = OVFakeUUIDBytes(kOtherUUID);
    k.baseAddress = 0xffffffff81000000;
    k.segments = {{"__TEXT", 0xffffffff81000000, 0x1000000}};
    k.symbols = {{0xffffffff81000100, 0x40, "schedule"}};
    service_.setKernelSymbolicator(OVFakeSymbolicator::make({k}));
    {
        OVSymbolDataStore store;
        store._populateKRSymbolOwnerCacheWithLivingProcesses();
        auto owners = store.uuidToSymbolOwnerDictionary();
        // Pids 4242 and 4343 both map libA and share one owner by UUID, and the kernel is the
        // second. Pid 1 is asked but has no symbolicator, so it adds nothing.
        EXPECT_EQ(owners.size(), 2u);
        EXPECT_TRUE(owners.count(uuidForString(kLibUUID)));
        EXPECT_EQ(owners[uuidForString(kOtherUUID)]->name(), "kernel");
        EXPECT_EQ(service_.requestsForPid(4242), 1);
        EXPECT_EQ(service_.requestsForPid(1), 1);
        // A stored sample of the kernel now resolves from the registered owner.
        OVImageInfoList images = {OVStackshotImageInfo::initWithUUID(uuidForString(kOtherUUID), 0xffffffff81000000)};
        OVSymbolLookupTask task;
        task.pid = 0;
        task.imageInfos = &images;
        // The address is 0x110 past the kernel base, 0x10 into schedule. The image has no path, so
        // the owner registered by the fill has to answer.
        EXPECT_EQ(store.symbolHandleForAddress(0xffffffff81000110, task, false)->symbolName(), "schedule");
    }
    // Process-wide: a second store is not filled again.
    OVSymbolDataStore second;
    second._populateKRSymbolOwnerCacheWithLivingProcesses();
    // This other entry point must respect the same once-only rule; the listing count below covers
    // both calls.
    second.makeSureKernelBinaryLocationsAreKnown();
    EXPECT_TRUE(second.uuidToSymbolOwnerDictionary().empty());
    EXPECT_EQ(kernel.listings, 1);
    OVSetKernelServices(nullptr);
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(uuidForString(kLibUUID)), "/fake/libA.so");
}

namespace {

// Task classes as the sample layer shapes them: one with the shared-cache
// range, one (a process instance) without.
struct SampledTask {
    int32_t pid() const { return 4242; }
    const OVUUID* sharedCacheUUID() const { return nullptr; }
    uint64_t sharedCacheOffset() const { return 0; }
    uint64_t sharedCacheStart() const { return 0x7000000; }
    uint64_t sharedCacheLength() const { return 0x1000000; }
    std::shared_ptr<OVImageInfoList> imageInfos() const { return infos; }
    std::shared_ptr<OVImageInfoList> infos;
};

// Spells the shared-cache accessor differently, returns the images by reference and has no range
// accessors at all; a lookup taking this type has to compile and work without them.
struct ProcessInstance {
    int32_t pid() const { return 4242; }
    const OVUUID* sharedCacheUuid() const { return nullptr; }
    const OVImageInfoList& imageInfos() const { return infos; }
    OVImageInfoList infos;
};

}  // namespace

// Both tasks hold the same image, so 0x7000104 gives alpha through one and 0x7000204 gives beta
// through the other.
TEST_F(OVSymbolDataStoreTest, AnyTaskShapeCanBeLookedUpIn) {
    OVSymbolDataStore store;
    auto image = OVStackshotImageInfo::initWithUUID(uuidForString(kLibUUID), 0x7000000, std::string("/fake/libA.so"));
    SampledTask sampled{std::make_shared<OVImageInfoList>(OVImageInfoList{image})};
    ProcessInstance instance{{image}};
    EXPECT_EQ(store.symbolHandleForAddress(0x7000104, &sampled, false)->symbolName(), "alpha");
    EXPECT_EQ(store.symbolHandleForAddress(0x7000204, &instance, false)->symbolName(), "beta");
    // A bare nullptr would not say which task type is meant, hence the cast. A null task gives the
    // shared empty handle.
    EXPECT_EQ(store.symbolHandleForAddress(0x7000204, static_cast<const ProcessInstance*>(nullptr), false),
              getEmptySymbolHandle());
}
