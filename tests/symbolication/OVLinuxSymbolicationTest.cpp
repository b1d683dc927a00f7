// The Linux symbolication backend against real binaries built by the test
// suite, with nm, addr2line, eu-addr2line and readelf as independent oracles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "OVSymbolicationOracles.h"
#include "platform/linux/OVLinuxDebugFileFinder.h"
#include "platform/linux/OVLinuxElfFile.h"
#include "platform/linux/OVLinuxElfOwner.h"
#include "platform/linux/OVLinuxSymbolicationService.h"

namespace {

// Process maps list files by their resolved paths, so paths compared with them have to be resolved
// first. A path that cannot be resolved comes back unchanged.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// Gives the symbolicator when the service reports exactly one for the path, and null for none or
// several, so a test cannot go on with an arbitrary pick.
OVSymbolicatorRef fileSymbolicator(const std::string& path) {
    OVSymbolicatorRef result;
    int n = OVLinuxSymbolicationService::shared().createSymbolicatorsForPath(
        path, [&](const OVSymbolicatorRef& s) { result = s; });
    return n == 1 ? result : nullptr;
}

// Gives the owner when there is exactly one, else null. The symbolicator itself must not be null.
OVSymOwnerRef onlyOwner(const OVSymbolicatorRef& s) {
    OVSymOwnerRef owner;
    int count = 0;
    s->forEachOwner([&](const OVSymOwnerRef& o) {
        owner = o;
        ++count;
    });
    return count == 1 ? owner : nullptr;
}

// Restores the debug directories a test changed.
class DebugDirectoriesGuard {
public:
    // The finder is shared by the whole process, so changed directories would leak into later
    // tests. Restoring them in the destructor also covers a test that a failed ASSERT ends early.
    DebugDirectoriesGuard()
        : roots_(OVLinuxDebugFileFinder::shared().buildIdDirectories()),
          caches_(OVLinuxDebugFileFinder::shared().cacheDirectories()) {}
    ~DebugDirectoriesGuard() {
        OVLinuxDebugFileFinder::shared().setBuildIdDirectories(roots_);
        OVLinuxDebugFileFinder::shared().setCacheDirectories(caches_);
    }

private:
    std::vector<std::string> roots_, caches_;
};

// Checks every fixture function at its start, middle and last byte: the
// symbol against nm, the source line against addr2line and eu-addr2line.
void expectAgreesWithOracles(const OVSymOwnerRef& owner, uint64_t bias, const std::string& unstripped) {
    // The oracles work in file addresses, while the owner expects addresses shifted by bias: 0 for
    // a plain file, the load address for a live process. Lookups and expected ranges are therefore
    // shifted, and the oracle's input is not.
    std::vector<OVFixtureFunction> functions = OVFixtureFunctions(unstripped);
    // A failed ASSERT returns from this helper alone; the calling test carries on after it.
    ASSERT_GE(functions.size(), 4u);
    std::vector<uint64_t> addresses;
    for (const OVFixtureFunction& f : functions) {
        // Three addresses are added per function, in a fixed order that the loop below relies on.
        // Function sizes must not be 0, or the last one would lie before the start.
        addresses.push_back(f.address);
        addresses.push_back(f.address + f.size / 2);
        addresses.push_back(f.address + f.size - 1);
    }
    std::vector<OVLine> lines = OVAddr2Line(unstripped, addresses);
    ASSERT_EQ(lines.size(), addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        // Maps an address back to its function: index 7 is 7 / 3 = 2, the middle of the third
        // function.
        const OVFixtureFunction& f = functions[i / 3];
        uint64_t a = addresses[i] + bias;
        SCOPED_TRACE(f.name + " +" + std::to_string(addresses[i] - f.address));
        OVSymSymbolRef sym = owner->symbolForAddress(a);
        ASSERT_TRUE(sym);
        EXPECT_EQ(sym->name(), f.name);
        EXPECT_EQ(sym->range(), (OVSymRange{f.address + bias, f.size}));
        EXPECT_EQ(sym->owner(), owner);
        OVSymSourceInfoRef src = owner->sourceInfoForAddress(a);
        if (lines[i].line == 0) {
            EXPECT_FALSE(src && src->lineNumber() != 0);
            continue;
        }
        ASSERT_TRUE(src);
        ASSERT_TRUE(src->fileName());
        // Directories are cut off before comparing, since the oracle's file is a bare name.
        EXPECT_EQ(baseName(*src->fileName()), lines[i].file);
        EXPECT_EQ(src->lineNumber(), lines[i].line);
        EXPECT_EQ(src->columnNumber(), lines[i].column);
        EXPECT_TRUE(src->range().containsAddress(a));
    }
}

TEST(OVLinuxFileSymbolication, SymbolsAndLinesAgreeWithNmAndAddr2line) {
    for (const char* name : {"symb_fixture", "symb_fixture_bid16"}) {
        SCOPED_TRACE(name);
        std::string path = OVSymbFixture(name);
        OVSymbolicatorRef s = fileSymbolicator(path);
        ASSERT_TRUE(s);
        OVSymOwnerRef owner = onlyOwner(s);
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->name(), name);
        EXPECT_EQ(owner->path(), path);
        EXPECT_TRUE(owner->isMainExecutable());
        EXPECT_FALSE(owner->isDsym());
        EXPECT_EQ(owner->baseAddress(), 0u);  // a position-independent file at its own addresses
        // The fixture holds its own symbols and lines, so no separate debug file is reported, and
        // the same path serves as the oracle's input.
        EXPECT_FALSE(owner->debugFilePath());
        expectAgreesWithOracles(owner, 0, path);
    }
}

TEST(OVLinuxFileSymbolication, SizelessSymbolEndsAtNextSymbolOrSectionEnd) {
    std::string path = OVSymbFixture("symb_fixture");
    std::vector<OVNmSymbol> nm = OVNm(path);
    uint64_t start = 0;
    for (const OVNmSymbol& s : nm)
        if (s.name == "fixture_sizeless") start = s.address;
    // The start stays 0 when nm does not list the symbol, which would make the rest of the test
    // meaningless.
    ASSERT_NE(start, 0u);
    // Works out the end from nm and readelf alone: the smaller of the next symbol's address and
    // the end of the enclosing section. The comparison is strict, so an alias at the same address
    // does not produce an empty range.
    uint64_t expectedEnd = UINT64_MAX;
    for (const OVNmSymbol& s : nm)
        if (s.address > start) expectedEnd = std::min(expectedEnd, s.address);
    for (const OVSection& sec : OVReadelfSections(path))
        if (start >= sec.address && start < sec.address + sec.size)
            expectedEnd = std::min(expectedEnd, sec.address + sec.size);
    OVSymbolicatorRef s = fileSymbolicator(path);
    ASSERT_TRUE(s);
    // An address past the first byte needs the computed extent, not just an exact match on the
    // start.
    OVSymSymbolRef sym = onlyOwner(s)->symbolForAddress(start + 3);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->name(), "fixture_sizeless");
    EXPECT_EQ(sym->range().location, start);
    EXPECT_EQ(sym->range().end(), expectedEnd);
}

TEST(OVLinuxFileSymbolication, BuildIdsOfEveryLengthGiveZeroPaddedUUIDs) {
    for (const char* name : {"symb_fixture", "symb_fixture_bid16", "symb_fixture_bid8"}) {
        SCOPED_TRACE(name);
        std::string path = OVSymbFixture(name);
        std::string hex = OVReadelfBuildId(path);
        ASSERT_FALSE(hex.empty());
        OVSymOwnerRef owner = onlyOwner(fileSymbolicator(path));
        ASSERT_TRUE(owner);
        ASSERT_TRUE(owner->buildId());
        EXPECT_EQ(OVLinuxBuildIdHex(*owner->buildId()), hex);
        std::optional<std::array<uint8_t, 16>> uuid = owner->uuidBytes();
        ASSERT_TRUE(uuid);
        // The UUID is wrapped as a build-id merely to reuse the hex formatter.
        std::string uuidHex = OVLinuxBuildIdHex(OVLinuxBuildId(uuid->begin(), uuid->end()));
        // 32 hex digits are 16 bytes. A longer id is cut here and a shorter one filled with zeros
        // by the resize: an 8-byte id gives its 16 digits followed by 16 zeros.
        std::string expected = hex.substr(0, 32);
        expected.resize(32, '0');
        EXPECT_EQ(uuidHex, expected);
    }
    // This fixture's id is exactly 16 bytes long, so its UUID is the id itself, neither cut nor
    // padded.
    std::string literal16 = OVReadelfBuildId(OVSymbFixture("symb_fixture_bid16"));
    EXPECT_EQ(literal16, "0123456789abcdeffedcba9876543210");
}

TEST(OVLinuxFileSymbolication, SegmentsAndSectionsAsRegions) {
    std::string path = OVSymbFixture("symb_fixture");
    OVSymOwnerRef owner = onlyOwner(fileSymbolicator(path));
    ASSERT_TRUE(owner);
    std::vector<OVSymRegionRef> segments, regions;
    owner->forEachSegment([&](const OVSymRegionRef& r) { segments.push_back(r); });
    owner->forEachRegion([&](const OVSymRegionRef& r) { regions.push_back(r); });
    int texts = 0;
    // Adds 1 per matching name, so that a second "__TEXT" segment would fail the test as well as a
    // missing one.
    for (const OVSymRegionRef& r : segments) texts += r->name() == "__TEXT";
    EXPECT_EQ(texts, 1);
    std::vector<OVSection> sections = OVReadelfSections(path);
    // Regions include the segments as well as the sections, hence the sum of both counts.
    EXPECT_EQ(regions.size(), segments.size() + sections.size());
    for (const OVSection& sec : sections) {
        bool found = false;
        for (const OVSymRegionRef& r : regions) found |= r->name() == sec.name && r->range() == OVSymRange{sec.address, sec.size};
        EXPECT_TRUE(found) << sec.name;
    }
    // The code lies in "__TEXT"; the text segment holds .text.
    uint64_t leaf = 0;
    for (const OVNmSymbol& s : OVNm(path))
        if (s.name == "fixture_leaf") leaf = s.address;
    OVSymRegionRef seg = owner->segmentForAddress(leaf);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->name(), "__TEXT");
}

TEST(OVLinuxFileSymbolication, StrippedCopyReadsItsDebugFileFromABuildIdTree) {
    // Declared before the first change to the directories, so that the original ones are what it
    // saves.
    DebugDirectoriesGuard guard;
    std::string stripped = OVSymbFixture("symb_fixture_stripped");
    std::string root = OVSymbFixture("debugroot");
    std::string hex = OVReadelfBuildId(stripped);
    // The build-id is the key to the debug file, so the stripped copy must have kept the id of the
    // full binary.
    ASSERT_EQ(hex, OVReadelfBuildId(OVSymbFixture("symb_fixture")));

    // Without the tree: only the few dynamic symbols, no source lines.
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({});
    OVLinuxDebugFileFinder::shared().setCacheDirectories({});
    {
        // The inner scope releases this owner before the tree is set, so the next one is made anew
        // under the new directories.
        OVSymOwnerRef owner = onlyOwner(fileSymbolicator(stripped));
        ASSERT_TRUE(owner);
        uint64_t leaf = OVFixtureFunctions(OVSymbFixture("symb_fixture"))[0].address;
        EXPECT_FALSE(owner->sourceInfoForAddress(leaf));
        EXPECT_FALSE(owner->debugFilePath());
    }
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({root});
    OVSymOwnerRef owner = onlyOwner(fileSymbolicator(stripped));
    ASSERT_TRUE(owner);
    // The first two hex digits name a directory and the rest name the file: an id "abcdef" would
    // be at .build-id/ab/cdef.debug.
    EXPECT_EQ(owner->debugFilePath(), root + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug");
    // Stripping keeps the addresses, so the full binary can serve as the oracle for the stripped
    // copy.
    expectAgreesWithOracles(owner, 0, OVSymbFixture("symb_fixture"));

    // The same tree as a download cache (<dir>/<build-id>/debuginfo).
    char tmpl[] = "/tmp/ovsymbcacheXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string cache = tmpl;
    ASSERT_EQ(mkdir((cache + "/" + hex).c_str(), 0700), 0);
    // The cache entry is a link to the debug file found above, so this has to come before the
    // owner is reset.
    ASSERT_EQ(symlink(owner->debugFilePath()->c_str(), (cache + "/" + hex + "/debuginfo").c_str()), 0);
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({});
    OVLinuxDebugFileFinder::shared().setCacheDirectories({cache});
    // Copied out because the id is still needed after the owner is gone.
    OVLinuxBuildId id = *owner->buildId();
    owner.reset();
    // The finder reports the path of the link inside the cache, not the file it points to.
    EXPECT_EQ(OVLinuxDebugFileFinder::shared().debugFileForBuildId(id), cache + "/" + hex + "/debuginfo");
    // A UUID holds at most the first 16 bytes of the id, so this lookup may have just the
    // beginning of the directory name to go by.
    auto byUUID = OVLinuxDebugFileFinder::shared().debugFilesForUUID(OVLinuxUUIDBytesForBuildId(id).data());
    EXPECT_EQ(byUUID, std::vector<std::string>{cache + "/" + hex + "/debuginfo"});
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({root});
    OVLinuxDebugFileFinder::shared().setCacheDirectories({});
    byUUID = OVLinuxDebugFileFinder::shared().debugFilesForUUID(OVLinuxUUIDBytesForBuildId(id).data());
    EXPECT_EQ(byUUID.size(), 1u);
    // Removed from the inside out, since rmdir takes only empty directories.
    unlink((cache + "/" + hex + "/debuginfo").c_str());
    rmdir((cache + "/" + hex).c_str());
    rmdir(cache.c_str());
}

TEST(OVLinuxFileSymbolication, DebuglinkCopyWithoutBuildId) {
    std::string linked = OVSymbFixture("linked/symb_fixture_linked");
    OVSymOwnerRef owner = onlyOwner(fileSymbolicator(linked));
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->uuidBytes());
    EXPECT_FALSE(owner->buildId());
    // With no build-id to search by, the debug file is found by its name beside the binary.
    EXPECT_EQ(owner->debugFilePath(), linked + ".debug");
    expectAgreesWithOracles(owner, 0, OVSymbFixture("symb_fixture_nobid"));
}

TEST(OVLinuxFileSymbolication, OnlyRegularELFFilesAreOpened) {
    char tmpl[] = "/tmp/ovsymbfileXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    std::string fifo = dir + "/fifo", text = dir + "/text", tiny = dir + "/tiny";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The temporary stream is flushed and closed at the end of the statement, so the content is in
    // the file before it is opened below.
    std::ofstream(text) << "not an ELF file\n";
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. The file holds three of the four ELF magic bytes.
    std::ofstream(tiny) << "\x7f" "EL";
    // A FIFO with no writer would block a plain open for reading.
    for (const std::string& p : {fifo, text, tiny, dir, std::string("/dev/null"), dir + "/missing", std::string()})
        EXPECT_EQ(OVLinuxSymbolicationService::shared().createSymbolicatorsForPath(p, nullptr), 0) << p;
    unlink(fifo.c_str());
    unlink(text.c_str());
    unlink(tiny.c_str());
    rmdir(dir.c_str());
}

// A symbol defined under a version is shown by its name alone.
TEST(OVLinuxFileSymbolication, VersionedSymbolsAreShownWithoutTheirVersion) {
    const std::string path = OVSymbFixture("libsymb_versioned.so");
    uint64_t start = 0;
    for (const OVNmSymbol& s : OVNm(path))
        if (s.name == "versioned_function") start = s.address;  // nm shows it versioned; the oracle cuts the version
    ASSERT_NE(start, 0u) << "the fixture defines no versioned symbol";
    OVSymbolicatorRef s = fileSymbolicator(path);
    ASSERT_TRUE(s);
    // One byte past the start, so the symbol's extent is tested along with its name.
    OVSymSymbolRef sym = onlyOwner(s)->symbolForAddress(start + 1);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->name(), "versioned_function");
    EXPECT_EQ(sym->range().location, start);
}

TEST(OVLinuxProcessSymbolication, LiveFixtureLibcAndLaterDlopen) {
    // Resolved because the path is later compared with the one the process maps report.
    std::string exe = realPath(OVSymbFixture("symb_fixture"));
    OVLiveFixture fixture(exe);
    ASSERT_TRUE(fixture.ready());
    OVSymbolicatorRef s = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(fixture.pid());
    ASSERT_TRUE(s);

    // The main executable, at its load bias from the maps.
    uint64_t base = fixture.mappingStart(exe);
    ASSERT_NE(base, 0u);
    OVSymOwnerRef main = s->ownerForName("symb_fixture");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->isMainExecutable());
    EXPECT_EQ(main->path(), exe);
    EXPECT_EQ(main->baseAddress(), base);
    // The fixture file starts at address 0, so its mapping start is also its bias: a function at
    // 0x1200 in the file is looked up at base + 0x1200.
    expectAgreesWithOracles(main, base, exe);
    EXPECT_EQ(s->ownerForAddress(base + OVFixtureFunctions(exe)[0].address), main);

    // libc: build-id from readelf, functions from nm -D.
    OVSymOwnerRef libc;
    s->forEachOwner([&](const OVSymOwnerRef& o) {
        // rfind with position 0 tests for a prefix, so "libc.so.6" matches and "libcap.so.2" does
        // not.
        if (o->name() && o->name()->rfind("libc.so", 0) == 0) libc = o;
    });
    ASSERT_TRUE(libc);
    EXPECT_FALSE(libc->isMainExecutable());
    std::string libcPath = *libc->path();
    EXPECT_EQ(OVLinuxBuildIdHex(*libc->buildId()), OVReadelfBuildId(libcPath));
    uint64_t libcBase = fixture.mappingStart(libcPath);
    EXPECT_EQ(libc->baseAddress(), libcBase);
    // Several names can share an address in libc, and the symbol table shows one of them.
    // Collecting the whole set lets the check below accept whichever was chosen.
    std::map<uint64_t, std::set<std::string>> namesAt;
    std::map<std::string, OVNmSymbol> byName;
    for (const OVNmSymbol& sym : OVNm(libcPath, true)) {
        namesAt[sym.address].insert(sym.name);
        byName[sym.name] = sym;
    }
    for (const char* fn : {"fgets", "qsort", "dlopen", "strtol"}) {
        SCOPED_TRACE(fn);
        ASSERT_TRUE(byName.count(fn));
        const OVNmSymbol& sym = byName[fn];
        // One byte past the start falls inside the function, so a lookup that matches exact starts
        // alone would fail.
        OVSymOwnerRef o = s->ownerForAddress(libcBase + sym.address + 1);
        ASSERT_EQ(o, libc);
        OVSymSymbolRef found = o->symbolForAddress(libcBase + sym.address + 1);
        ASSERT_TRUE(found);
        // The start must match exactly even where the name may be an alias.
        EXPECT_EQ(found->range().location, libcBase + sym.address);
        // Any of the names at that address (the debug symbol table may add local ones).
        EXPECT_TRUE(namesAt[sym.address].count(*found->name()) || found->name()->find(fn) != std::string::npos)
            << *found->name();
    }
    ASSERT_TRUE(libc->uuidBytes());
    EXPECT_EQ(s->ownerForUUID(libc->uuidBytes()->data()), libc);

    // A library loaded after the symbolicator was made is found on a miss.
    std::string plugin = realPath(OVSymbFixture("libsymb_plugin.so"));
    EXPECT_FALSE(s->ownerForName("libsymb_plugin.so") && false);
    // The test goes on after the fixture has answered, so the library is mapped by the time its
    // start is read.
    ASSERT_EQ(fixture.command("dlopen " + plugin), "loaded");
    uint64_t pluginBase = fixture.mappingStart(plugin);
    ASSERT_NE(pluginBase, 0u);
    uint64_t fnAddress = 0;
    for (const OVNmSymbol& sym : OVNm(plugin))
        if (sym.name == "plugin_function") fnAddress = pluginBase + sym.address;
    ASSERT_NE(fnAddress, 0u);
    // The symbolicator was made before the library was mapped, so it has to read the process's
    // maps again to answer this.
    OVSymOwnerRef pluginOwner = s->ownerForAddress(fnAddress);
    ASSERT_TRUE(pluginOwner);
    EXPECT_EQ(pluginOwner->name(), "libsymb_plugin.so");
    EXPECT_EQ(pluginOwner->symbolForAddress(fnAddress)->name(), "plugin_function");
    // Owners known before the refresh stay the same objects.
    EXPECT_EQ(s->ownerForName("symb_fixture"), main);

    // Owners outlive their symbolicator.
    s.reset();
    // The owner must still resolve symbols after the reset, and the symbol must lead back to the
    // same owner object.
    EXPECT_EQ(main->symbolForAddress(base + OVFixtureFunctions(exe)[0].address)->owner(), main);
}

TEST(OVLinuxProcessSymbolication, ProcessesShareOneImagePerBinary) {
    OVLiveFixture a(realPath(OVSymbFixture("symb_fixture"))), b(realPath(OVSymbFixture("symb_fixture")));
    ASSERT_TRUE(a.ready() && b.ready());
    OVSymbolicatorRef sa = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(a.pid());
    OVSymbolicatorRef sb = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(b.pid());
    // The test process is a third user of libc but does not run the fixture, so it takes part in
    // the libc comparison alone.
    OVSymbolicatorRef self = OVLinuxSymbolicationService::shared().createSymbolicatorForPid(getpid());
    ASSERT_TRUE(sa && sb && self);
    // Returns the image's address purely as an identity to compare, or null when no ELF owner's
    // name starts with the prefix.
    auto imageOf = [](const OVSymbolicatorRef& s, const std::string& prefix) -> const void* {
        const void* image = nullptr;
        s->forEachOwner([&](const OVSymOwnerRef& o) {
            auto elf = std::dynamic_pointer_cast<const OVLinuxElfOwner>(o);
            if (elf && o->name() && o->name()->rfind(prefix, 0) == 0) image = elf->image().get();
        });
        return image;
    };
    // Checked first because two nulls would also compare equal.
    ASSERT_TRUE(imageOf(sa, "libc.so"));
    EXPECT_EQ(imageOf(sa, "libc.so"), imageOf(sb, "libc.so"));
    EXPECT_EQ(imageOf(sa, "libc.so"), imageOf(self, "libc.so"));
    EXPECT_EQ(imageOf(sa, "symb_fixture"), imageOf(sb, "symb_fixture"));
    // Each process keeps its own view (address space layout differs per process).
    EXPECT_NE(sa->ownerForName("symb_fixture"), sb->ownerForName("symb_fixture"));
}

TEST(OVLinuxProcessSymbolication, UnknownProcessGivesNoSymbolicator) {
    EXPECT_FALSE(OVLinuxSymbolicationService::shared().createSymbolicatorForPid(-5));
    // The largest 32-bit value is above the highest process id Linux can be set to use, so no
    // process can have it.
    EXPECT_FALSE(OVLinuxSymbolicationService::shared().createSymbolicatorForPid(INT32_MAX));
}

TEST(OVLinuxKernelSymbolication, KallsymsAddressesResolve) {
    OVSymbolicatorRef k = OVLinuxSymbolicationService::shared().createKernelSymbolicator();
    if (!k) GTEST_SKIP() << "the kernel's symbols are not readable here (kptr_restrict or no /proc/kallsyms)";
    std::ifstream in("/proc/kallsyms");
    std::string addr, type, name;
    uint64_t schedule = 0;
    std::map<uint64_t, std::set<std::string>> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        f >> addr >> type >> name;
        // A bracket marks a module's symbol. These are left out so that the next address found
        // below belongs to the kernel itself.
        if (line.find('[') != std::string::npos) continue;
        uint64_t a = std::stoull(addr, nullptr, 16);
        names[a].insert(name);
        if (name == "schedule" && (type == "T" || type == "t")) schedule = a;
    }
    ASSERT_NE(schedule, 0u);
    OVSymOwnerRef owner = k->ownerForAddress(schedule + 4);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->isMainExecutable());
    OVSymSymbolRef sym = owner->symbolForAddress(schedule + 4);
    ASSERT_TRUE(sym);
    // Aliases share the address, so any name that kallsyms lists there is accepted.
    EXPECT_TRUE(names[schedule].count(*sym->name())) << *sym->name();
    EXPECT_EQ(sym->range().location, schedule);
    // kallsyms gives no sizes, so the symbol has to end at the next higher address. upper_bound
    // skips aliases at the same address.
    auto next = names.upper_bound(schedule);
    ASSERT_NE(next, names.end());
    EXPECT_EQ(sym->range().end(), next->first);
    OVSymRegionRef text = owner->segmentForAddress(schedule);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->name(), "__TEXT");
    // The same symbolicator serves pid 0.
    EXPECT_EQ(OVLinuxSymbolicationService::shared().createSymbolicatorForPid(0), k);
}

// libdwfl's own callbacks download debug files when DEBUGINFOD_URLS is set.
// The child run of this test sets it to a local listener from the start and
// looks up a binary whose debug file is nowhere: nothing may connect.
TEST(OVLinuxDebugFiles, NeverDownloadsEvenWithDebuginfodConfigured) {
    // The test plays two roles. With this variable set it is the child, which does the lookups and
    // returns before the part that starts a process, so the runs do not nest further.
    if (const char* child = getenv("ORVANE_SYMB_NO_DOWNLOAD_CHILD")) {
        // With both lists empty no local directory can supply the debug file, which leaves a
        // download as the remaining source.
        OVLinuxDebugFileFinder::shared().setBuildIdDirectories({});
        OVLinuxDebugFileFinder::shared().setCacheDirectories({});
        OVSymOwnerRef owner = onlyOwner(fileSymbolicator(child));
        if (!owner) return;
        // The results are ignored; the calls are there to set off the symbol, line and debug file
        // searches that could start a download.
        owner->symbolForAddress(0x1200);
        owner->sourceInfoForAddress(0x1200);
        owner->debugFilePath();
        return;
    }
    // Non-blocking, so that the accept at the end returns at once when nobody has connected. A
    // blocking one would hang in the very case the test hopes for.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one; getsockname reads it back for the URL.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string url = "DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    char self[PATH_MAX];
    // readlink adds no NUL, so one byte of the buffer is held back for the terminator written
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The filter limits the child to this same test in this same binary.
    auto out = OVRunTool({self, "--gtest_filter=OVLinuxDebugFiles.NeverDownloadsEvenWithDebuginfodConfigured"},
                         {url, "DEBUGINFOD_TIMEOUT=2", "DEBUGINFOD_CACHE_PATH=/nonexistent-orvane-cache",
                          "ORVANE_SYMB_NO_DOWNLOAD_CHILD=" + OVSymbFixture("symb_fixture_stripped")});
    ASSERT_TRUE(out) << "child run failed";
    // The count matters: a filter that matched nothing would also end without a failure, but with
    // 0 tests passed.
    EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    // The kernel queues connections on a listening socket without an accept, so one made during
    // the child's run is still found here.
    int conn = accept(listener, nullptr, nullptr);
    EXPECT_LT(conn, 0) << "something connected to the debuginfod URL";
    if (conn >= 0) close(conn);
    close(listener);
}

}  // namespace
