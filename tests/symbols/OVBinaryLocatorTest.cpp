/*
 * Checks the table that maps binary UUIDs to file paths and is shared by its clients through one
 * reference-counted locator. Most tests set up a sandbox, take the shared locator inside it, and
 * then query the locator or the database text it left behind. The database is written when the
 * last retained pointer goes away, so the inner blocks and reset() calls decide when a save
 * happens. The last two tests call a static staleness check that needs no locator, one with a fake
 * symbolication service and one with a lowered descriptor limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

#include "support/OVFakeSymbolication.h"
#include "support/OVLocatorSandbox.h"
#include "symbols/OVBinaryLocator.h"

namespace {

const OVUUID* U(const char* text) { return uuidForString(text); }

const char* kU1 = "11111111-2222-3333-4444-555555555555";
const char* kU2 = "22222222-2222-3333-4444-555555555555";
const char* kU3 = "33333333-2222-3333-4444-555555555555";

// Nothing is escaped and the closing tags are always appended, so a body that stops inside an
// element yields a badly nested document rather than a short one.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string entry(const char* uuid, const std::string& value) {
    return std::string("<key>") + uuid + "</key>" + value + "\n";
}

}  // namespace

TEST(OVBinaryLocator, PlainCreationIsRefused) {
    try {
        OVBinaryLocator locator;
        // Reached only when the constructor does not throw; without it the test would pass with no
        // exception at all.
        FAIL() << "constructed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You must call getRetainedSharedBinaryLocator");
    }
}

TEST(OVBinaryLocator, SharedInstanceIsSavedOnceAtTheLastRelease) {
    OVScopedLocatorSandbox sandbox;
    // The counter is static and so may already have been raised by earlier tests in this process;
    // the checks compare with this starting value instead of zero.
    long writes = OVBinaryLocator::databaseWriteCount();
    auto a = OVBinaryLocator::getRetainedSharedBinaryLocator();
    auto b = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(OVBinaryLocator::sharedClientCount(), 2);
    EXPECT_TRUE(a->addURL("/usr/lib/libfoo.so", U(kU1)));
    EXPECT_FALSE(a->addURL("/usr/lib/other.so", U(kU1)));  // first location stays
    a.reset();
    // One of the two clients still holds the locator, so the change stays in memory here.
    EXPECT_EQ(OVBinaryLocator::databaseWriteCount(), writes);
    b.reset();
    EXPECT_EQ(OVBinaryLocator::databaseWriteCount(), writes + 1);
    EXPECT_EQ(OVBinaryLocator::sharedClientCount(), 0);

    // A later client loads the file again; not dirty, so no write.
    auto c = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(c->urlForUUID(U(kU1)), "/usr/lib/libfoo.so");
    EXPECT_FALSE(c->isDirty());
    c.reset();
    EXPECT_EQ(OVBinaryLocator::databaseWriteCount(), writes + 1);
}

TEST(OVBinaryLocator, NetworkAndUnusablePathsBecomeUnsavedMarkers) {
    // The text has the layout of Linux mountinfo: the fifth field is the mount point and the word
    // after the dash is the file system type. The local xfs mount sits inside the nfs4 one, so the
    // deepest mount that contains a path has to decide. The \040 is the octal escape for a space
    // and must be decoded before paths are compared.
    OVScopedLocatorSandbox sandbox(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
        "41 40 8:2 / /mnt/share/local rw - xfs /dev/sdb1 rw\n"
        "42 22 0:51 / /srv/my\\040files rw - cifs //host/f rw\n");
    EXPECT_TRUE(OVBinaryLocator::pathIsOnLocalVolume("/usr/lib/x.so"));
    EXPECT_FALSE(OVBinaryLocator::pathIsOnLocalVolume("/mnt/share/lib/x.so"));
    EXPECT_TRUE(OVBinaryLocator::pathIsOnLocalVolume("/mnt/share/local/x.so"));
    EXPECT_TRUE(OVBinaryLocator::pathIsOnLocalVolume("/mnt/shared/x.so"));  // a prefix, not the mount
    EXPECT_FALSE(OVBinaryLocator::pathIsOnLocalVolume("/srv/my files/x.so"));
    {
        auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
        // The refusal still leaves an entry for the UUID, which is why the good local path for the
        // same UUID is turned down two steps later.
        EXPECT_FALSE(locator->addURL("/mnt/share/lib/x.so", U(kU1)));
        EXPECT_FALSE(locator->urlForUUID(U(kU1)));
        EXPECT_FALSE(locator->addURL("/usr/lib/x.so", U(kU1)));  // the marker is an entry
        EXPECT_FALSE(locator->addURL("relative/x.so", U(kU2)));
        EXPECT_FALSE(locator->removeURLForUUID(U(kU1)));  // markers are not locations
        EXPECT_TRUE(locator->addURL("/usr/lib/y.so", U(kU3)));
    }
    // Read after the block has released the locator, because the file is written at that point. Of
    // the three UUIDs just the one with a usable path may appear in it.
    std::string saved = sandbox.readDatabase();
    EXPECT_NE(saved.find(kU3), std::string::npos);
    EXPECT_EQ(saved.find(kU1), std::string::npos);
    EXPECT_EQ(saved.find(kU2), std::string::npos);
}

TEST(OVBinaryLocator, LoadingSkipsValuesThatAreNotUsablePaths) {
    OVScopedLocatorSandbox sandbox;
    // One good entry stands among an integer value, a relative path and a key that is no UUID. The
    // bad ones must be passed over without losing the good one.
    sandbox.writeFile("UUIDToBinaryLocations",
                      plist(entry(kU1, "<string>/usr/lib/good.so</string>") + entry(kU2, "<integer>7</integer>") +
                            entry(kU3, "<string>relative.so</string>") +
                            entry("not-a-uuid", "<string>/usr/lib/bad.so</string>")));
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(U(kU1)), "/usr/lib/good.so");
    EXPECT_FALSE(locator->urlForUUID(U(kU2)));
    EXPECT_FALSE(locator->urlForUUID(U(kU3)));
}

TEST(OVBinaryLocator, DamagedDatabaseIsAnEmptyDictionary) {
    // Three kinds of damage: text that is no property list, a binary plist header followed by
    // junk, and XML whose string element is still open when the dict is closed.
    for (const std::string& text : {std::string("garbage"), std::string("bplist00\xff\xff"),
                                    plist(entry(kU1, "<string>/a"))}) {
        OVScopedLocatorSandbox sandbox;
        sandbox.writeFile("UUIDToBinaryLocations", text);
        // Declared after the sandbox and so destroyed before it, which keeps the release of the
        // locator inside the sandbox's lifetime.
        auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
        EXPECT_FALSE(locator->urlForUUID(U(kU1)));
    }
}

TEST(OVBinaryLocator, SavingMergesWithWhatOthersSavedMeanwhile) {
    OVScopedLocatorSandbox sandbox;
    sandbox.writeFile("UUIDToBinaryLocations", plist(entry(kU3, "<string>/usr/lib/three.so</string>")));
    {
        auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
        ASSERT_EQ(locator->urlForUUID(U(kU3)), "/usr/lib/three.so");  // loaded now
        EXPECT_TRUE(locator->addURL("/usr/lib/one.so", U(kU1)));
        // The removal has to be remembered as a change of its own: the file read at saving time
        // lists this UUID again, and a plain union would bring it back. The merged result is
        // one.so and two.so without three.so.
        EXPECT_TRUE(locator->removeURLForUUID(U(kU3)));
        // Another process saves its own entry before this one lets go.
        sandbox.writeFile("UUIDToBinaryLocations", plist(entry(kU2, "<string>/usr/lib/two.so</string>") +
                                                         entry(kU3, "<string>/usr/lib/three.so</string>")));
    }
    auto again = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(again->urlForUUID(U(kU1)), "/usr/lib/one.so");
    EXPECT_EQ(again->urlForUUID(U(kU2)), "/usr/lib/two.so");
    EXPECT_FALSE(again->urlForUUID(U(kU3)));
}

TEST(OVBinaryLocator, OwnersAreRecordedOnlyWithUUIDAndAbsolutePath) {
    OVScopedLocatorSandbox sandbox;
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    struct Case {
        std::optional<std::string> path;
        bool hasUUID;
        bool recorded;
    } cases[] = {{"/usr/lib/a.so", true, true}, {"/usr/lib/a.so", false, false},
                 {std::nullopt, true, false},   {"a.so", true, false}, {"[vdso]", true, false}};
    int n = 0;
    for (const Case& c : cases) {
        // A new UUID for each case keeps an entry from one case out of the next. The counter
        // supplies the twelfth digit of the last group, so the scheme holds for at most ten cases.
        std::string text = "AAAAAAAA-0000-0000-0000-00000000000" + std::to_string(n++);
        OVFakeOwnerDesc desc;
        desc.path = c.path;
        if (c.hasUUID) desc.uuid = OVFakeUUIDBytes(text.c_str());
        EXPECT_EQ(locator->addURLForKRSymbolOwner(OVFakeOwner::make(desc)), c.recorded) << text;
        EXPECT_EQ(locator->urlForUUID(U(text.c_str())).has_value(), c.recorded) << text;
    }
}

TEST(OVBinaryLocator, OnlyMissingOrDifferentFilesAreStale) {
    OVScopedLocatorSandbox sandbox;
    OVFakeSymbolicationService service;
    OVScopedSymbolicationService scoped(service);
    const OVUUID* uuid = U(kU1);
    OVFakeOwnerDesc desc;
    desc.uuid = uuid->bytes();
    std::string same = sandbox.writeFile("same", "x");
    std::string other = sandbox.writeFile("other", "x");
    // The fake service decides which UUID a path holds; the file content "x" plays no part, but
    // the files must exist on disk.
    service.setSymbolicatorsForPath(same, {OVFakeSymbolicator::make({desc})});
    desc.uuid = U(kU2)->bytes();
    service.setSymbolicatorsForPath(other, {OVFakeSymbolicator::make({desc})});

    EXPECT_FALSE(OVBinaryLocator::locationIsStaleForUUID(same, uuid));
    EXPECT_TRUE(OVBinaryLocator::locationIsStaleForUUID(other, uuid));
    EXPECT_TRUE(OVBinaryLocator::locationIsStaleForUUID(sandbox.directory() + "/missing", uuid));
    // Going below a regular file fails with ENOTDIR instead of ENOENT, and this has to count as
    // missing too.
    EXPECT_TRUE(OVBinaryLocator::locationIsStaleForUUID(same + "/below-a-file", uuid));
    EXPECT_TRUE(OVBinaryLocator::locationIsStaleForUUID(sandbox.directory(), uuid));  // a directory
}

TEST(OVBinaryLocator, ATransientOpenFailureIsNotStale) {
    OVScopedLocatorSandbox sandbox;
    std::string file = sandbox.writeFile("binary", "x");
    // No descriptor left: the file cannot be opened now, but it is there.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number. With that number as the soft limit no further
    // descriptor can be opened: if dup gives 5, then 0 to 4 are taken and 5 is out of range. The
    // hard limit is left alone so that the soft one can be raised again.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool stale = OVBinaryLocator::locationIsStaleForUUID(file, U(kU1));
    // The limit is restored before the result is checked, so that reporting a failure does not run
    // short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(stale);
}
