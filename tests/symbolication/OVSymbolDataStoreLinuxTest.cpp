// The symbol data store on real binaries: a live fixture process, stored
// samples of it, a binary that is gone with only its debug file left, the
// download tool (a local script: nothing can reach the network), and the
// `orvane symbolicate` command, checked against nm and addr2line.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "OVSymbolicationOracles.h"
#include "platform/linux/OVLinuxDebugFileFinder.h"
#include "platform/linux/OVLinuxDebugSymbolLocator.h"
#include "support/OVLocatorSandbox.h"
#include "support/OVToolRunner.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolDataStore.h"

namespace {

// Falls back to the path as given when it can't be resolved. Paths must be resolved before
// OVLiveFixture::mappingStart sees them, because it compares them with the text of /proc/PID/maps
// character for character.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// An address to look up and the function expected there. The pointer refers into the vector given
// to probesOf, which must outlive the probes and must not be resized meanwhile.
struct Probe {
    uint64_t fileAddress;
    const OVFixtureFunction* function;
};

// Takes the first, middle and last byte of each function, so an off-by-one at either end shows up.
// Address 0x1000 with size 0x20 gives 0x1000, 0x1010 and 0x101f. A size of 0 would put the last
// probe before the function; OVFixtureFunctions leaves such symbols out.
std::vector<Probe> probesOf(const std::vector<OVFixtureFunction>& functions) {
    std::vector<Probe> out;
    for (const OVFixtureFunction& f : functions)
        for (uint64_t at : {f.address, f.address + f.size / 2, f.address + f.size - 1}) out.push_back({at, &f});
    return out;
}

// Checks handles for the probes (at `bias` + file address) against nm and addr2line.
void expectHandlesAgree(const std::string& unstripped, uint64_t bias,
                        const std::function<std::shared_ptr<OVSymbolHandle>(uint64_t)>& resolve) {
    std::vector<OVFixtureFunction> functions = OVFixtureFunctions(unstripped);
    // A failed nm gives an empty list, and the loop below would then pass without checking
    // anything. A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_GE(functions.size(), 4u);
    std::vector<Probe> probes = probesOf(functions);
    std::vector<uint64_t> addresses;
    for (const Probe& p : probes) addresses.push_back(p.fileAddress);
    // The tools read the file, so they get the addresses without the bias. The answers come back
    // in probe order, and the loop relies on that when it uses one index for both vectors.
    std::vector<OVLine> lines = OVAddr2Line(unstripped, addresses);
    ASSERT_EQ(lines.size(), probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
        // With a bias of 0x400000, file address 0x1139 is looked up as 0x401139, and the symbol's
        // start is expected with the same bias added.
        const uint64_t a = probes[i].fileAddress + bias;
        SCOPED_TRACE(probes[i].function->name + " +" + std::to_string(probes[i].fileAddress - probes[i].function->address));
        std::shared_ptr<OVSymbolHandle> h = resolve(a);
        ASSERT_TRUE(h->hasSymbol());
        EXPECT_EQ(h->symbolName(), probes[i].function->name);
        EXPECT_EQ(h->symbolStartAddressInTask(), probes[i].function->address + bias);
        EXPECT_EQ(h->symbolLength(), probes[i].function->size);
        if (lines[i].line == 0) continue;
        ASSERT_TRUE(h->hasSourceInformationForAddress(a));
        // Only base names are compared, since OVAddr2Line has already dropped the directories from
        // its side.
        EXPECT_EQ(baseName(h->sourceFileNameForAddress(a).value_or("")), lines[i].file);
        EXPECT_EQ(h->sourceLineNumberForAddress(a), lines[i].line);
        EXPECT_EQ(h->sourceColumnNumberForAddress(a), lines[i].column);
    }
}

// Saves the settings of the shared finder and locator and puts them back when it goes out of
// scope, also when a failed ASSERT returns early. Construct it before the first setter call, or
// the changed values are the ones restored and they leak into later tests in the same process.
class DebugSetup {
public:
    DebugSetup()
        : roots_(OVLinuxDebugFileFinder::shared().buildIdDirectories()),
          caches_(OVLinuxDebugFileFinder::shared().cacheDirectories()),
          tool_(OVLinuxDebugSymbolLocator::shared().downloadToolPath()),
          timeout_(OVLinuxDebugSymbolLocator::shared().downloadTimeout()) {}
    ~DebugSetup() {
        OVLinuxDebugFileFinder::shared().setBuildIdDirectories(roots_);
        OVLinuxDebugFileFinder::shared().setCacheDirectories(caches_);
        OVLinuxDebugSymbolLocator::shared().setDownloadToolPath(tool_);
        OVLinuxDebugSymbolLocator::shared().setDownloadTimeout(timeout_);
    }

private:
    std::vector<std::string> roots_, caches_;
    std::string tool_;
    std::chrono::milliseconds timeout_;
};

// Packs the leading 16 bytes of a build-id into a UUID: "0123..." starts with the bytes 0x01,
// 0x23. Of 40 digits the last 8 are ignored, and an id of fewer than 32 digits leaves the
// remaining bytes 0. Digits that aren't hexadecimal make stoul throw.
const OVUUID* uuidOfBuildIdHex(const std::string& hex) {
    uint8_t bytes[16] = {};
    for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return uuidForBytes(bytes);
}

// The orvane command (the oracles' tool runner has the same name).
OVToolResult runOrvane(const std::vector<std::string>& args) {
    // The cast picks the overload that returns an OVToolResult. A plain call with one argument
    // would also match the oracles' OVRunTool, whose second parameter can be omitted.
    return static_cast<OVToolResult (*)(const std::vector<std::string>&)>(&OVRunTool)(args);
}

}  // namespace

TEST(OVSymbolDataStoreLinux, LiveFixtureAndItsStoredSamplesAgreeWithNmAndAddr2line) {
    OVScopedLocatorSandbox sandbox;
    // The mapping lookup and the owner path check below both need the resolved path.
    std::string exe = realPath(OVSymbFixture("symb_fixture"));
    OVLiveFixture fixture(exe);
    ASSERT_TRUE(fixture.ready());
    const uint64_t base = fixture.mappingStart(exe);
    // mappingStart returns 0 when it finds no mapping of the file; used as a bias, that would turn
    // every later check into a misleading failure.
    ASSERT_NE(base, 0u);
    OVSymbolDataStore store;
    const int32_t pid = fixture.pid();
    expectHandlesAgree(exe, base, [&](uint64_t a) { return store.symbolHandleForAddressInLivingPid(a, pid); });

    // The images the process has now, then resolved as a stored sample in a
    // fresh store (the process is not asked).
    OVImageInfoListRef images = store.copyImageInfosForLivingPid(pid);
    ASSERT_TRUE(images);
    ASSERT_GE(images->size(), 2u);
    // The list has to be ordered by load address; equal neighbours are accepted.
    for (size_t i = 1; i < images->size(); ++i) EXPECT_LE((*images)[i - 1]->loadAddress(), (*images)[i]->loadAddress());
    OVSymbolLookupTask task;
    task.pid = pid;
    // A plain pointer: `images` keeps the list alive and has to outlast the lookups made with this
    // task.
    task.imageInfos = images.get();
    OVSymbolDataStore stored;
    expectHandlesAgree(exe, base, [&](uint64_t a) { return stored.symbolHandleForAddress(a, task, false); });
    EXPECT_EQ(stored.symbolHandleForAddress(base + OVFixtureFunctions(exe)[0].address, task, false)->symbolOwnerPath(), exe);
}

TEST(OVSymbolDataStoreLinux, AGoneBinaryResolvesFromItsDebugFileByUUID) {
    OVScopedLocatorSandbox sandbox;
    DebugSetup setup;
    std::string unstripped = OVSymbFixture("symb_fixture");
    std::string hex = OVReadelfBuildId(unstripped);
    ASSERT_EQ(hex.size(), 40u);  // a 20-byte build-id: the UUID has only 16
    const OVUUID* uuid = uuidOfBuildIdHex(hex);
    OVLinuxDebugFileFinder::shared().setCacheDirectories({});

    // No debug tree: nothing but the UUID is known.
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({});
    // The load address equals the bias used in the checks below, so file address 0x1139 is asked
    // for as 0x401139.
    OVImageInfoList images = {OVStackshotImageInfo::initWithUUID(uuid, 0x400000)};
    OVSymbolLookupTask task;
    task.pid = 1234;
    task.imageInfos = &images;
    {
        // This store lives only in this block. The lookups after the debug tree is set use another
        // one, so nothing kept from this miss can influence them.
        OVSymbolDataStore store;
        EXPECT_FALSE(store.symbolHandleForAddress(0x400000 + OVFixtureFunctions(unstripped)[0].address, task, false)->hasSymbol());
    }
    // The same UUID and addresses now have to resolve; the debug tree is the only thing that
    // changed.
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({OVSymbFixture("debugroot")});
    OVSymbolDataStore store;
    expectHandlesAgree(unstripped, 0x400000, [&](uint64_t a) { return store.symbolHandleForAddress(a, task, false); });
    auto h = store.symbolHandleForAddress(0x400000 + OVFixtureFunctions(unstripped)[0].address, task, false);
    // Both sides are pointers, so this asks for the very same OVUUID object, not merely for equal
    // bytes.
    EXPECT_EQ(h->symbolOwnerUUID(), uuid);
    EXPECT_FALSE(h->symbolOwnerPath());  // a debug file's path is not the binary's
}

TEST(OVSymbolDataStoreLinux, ALiveBinaryFoundThroughItsDebugFileKeepsItsOwnName) {
    // A stripped binary whose symbols come from a debug file (stored under
    // its build-id): while its process runs, the owner takes the name and
    // path of the mapped binary, not those of the debug file.
    OVScopedLocatorSandbox sandbox;
    DebugSetup setup;
    // With no cache directories, the debug tree set next is the only configured place for the
    // symbols to come from.
    OVLinuxDebugFileFinder::shared().setCacheDirectories({});
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({OVSymbFixture("debugroot")});
    std::string exe = realPath(OVSymbFixture("symb_fixture_stripped"));
    OVLiveFixture fixture(exe);
    ASSERT_TRUE(fixture.ready());
    const uint64_t base = fixture.mappingStart(exe);
    ASSERT_NE(base, 0u);
    // Read from the stripped binary itself, so the lookup succeeds only if the debug file is
    // stored under that same build-id.
    const OVUUID* uuid = uuidOfBuildIdHex(OVReadelfBuildId(exe));
    // The image list of a stackshot: UUID and load address, no path.
    OVImageInfoList images = {OVStackshotImageInfo::initWithUUID(uuid, base)};
    OVSymbolLookupTask task;
    task.pid = fixture.pid();
    task.imageInfos = &images;
    OVSymbolDataStore store;
    const std::string unstripped = OVSymbFixture("symb_fixture");
    // The function address comes from the unstripped twin, because nm has no fixture functions to
    // list in the stripped file. The last argument is true here, unlike in the stored-sample
    // lookups, so the running process may be consulted.
    auto h = store.symbolHandleForAddress(base + OVFixtureFunctions(unstripped)[0].address, task, true);
    ASSERT_TRUE(h->hasSymbol());
    EXPECT_EQ(h->symbolOwnerName(), "symb_fixture_stripped");
    EXPECT_EQ(h->symbolOwnerPath(), exe);
}

TEST(OVSymbolDataStoreLinux, TheDownloadToolRunsOnlyWhenAllowedAndIsBounded) {
    OVScopedLocatorSandbox sandbox;
    DebugSetup setup;
    // Both local sources are emptied, so that an owner found below can only have come through the
    // tool.
    OVLinuxDebugFileFinder::shared().setBuildIdDirectories({});
    OVLinuxDebugFileFinder::shared().setCacheDirectories({});
    std::string unstripped = OVSymbFixture("symb_fixture_bid16");
    std::string hex = OVReadelfBuildId(unstripped);
    // This id is exactly 16 bytes, so the UUID holds all of it and the tool can be given the
    // complete build-id, as checked below.
    ASSERT_EQ(hex, "0123456789abcdeffedcba9876543210");
    const OVUUID* uuid = uuidOfBuildIdHex(hex);
    // A stand-in for the tool: records its arguments, prints the file.
    std::string log = sandbox.directory() + "/args";
    std::string tool = sandbox.writeFile(
        "fetch", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + log + "\necho " + realPath(unstripped) + "\n", 0755);
    OVLinuxDebugSymbolLocator::shared().setDownloadToolPath(tool);

    // The log is written only by the script, so its absence afterwards shows that the tool was not
    // started.
    EXPECT_EQ(CreateDsymSymbolOwnerForUUID(uuid, false), nullptr);
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "ran although not allowed";

    OVSymOwnerRef owner = CreateDsymSymbolOwnerForUUID(uuid, true);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->isDsym());
    std::ifstream in(log);
    // The script writes one argument per line, so the first two lines are its first two arguments.
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "debuginfo");
    EXPECT_EQ(b, hex);

    // What the tool prints must be the binary's file.
    OVLinuxDebugSymbolLocator::shared().setDownloadToolPath(
        sandbox.writeFile("liar", "#!/bin/sh\necho " + realPath(OVSymbFixture("symb_fixture")) + "\n", 0755));
    // The printed file exists and has symbols, but carries another build-id. As the same UUID was
    // found just before, this also requires that the earlier success isn't simply returned again.
    EXPECT_EQ(CreateDsymSymbolOwnerForUUID(uuid, true), nullptr);

    // A hung tool is killed at the time limit.
    OVLinuxDebugSymbolLocator::shared().setDownloadToolPath(sandbox.writeFile("hang", "#!/bin/sh\nexec sleep 60\n", 0755));
    // The bound checked below is far above 200 ms to allow for a slow machine, yet below the
    // script's 60 seconds, so waiting for the sleep to finish would fail the test.
    OVLinuxDebugSymbolLocator::shared().setDownloadTimeout(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CreateDsymSymbolOwnerForUUID(uuid, true), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// ------------------------------------------------------------ the command

TEST(OVSymbolicateCommand, FileAddressesAgreeWithNmAndAddr2line) {
    OVScopedLocatorSandbox sandbox;
    std::string exe = realPath(OVSymbFixture("symb_fixture"));
    std::vector<OVFixtureFunction> functions = OVFixtureFunctions(exe);
    std::vector<Probe> probes = probesOf(functions);
    // Naming the sandbox's database lets the end of the test read back what the command recorded
    // there.
    std::vector<std::string> args = {"symbolicate", "--locator-database", sandbox.database(), "--file", exe};
    std::vector<uint64_t> addresses;
    for (const Probe& p : probes) {
        char hexText[32];
        // Written without a 0x prefix; the JSON test passes one with it, so both spellings are
        // covered.
        snprintf(hexText, sizeof hexText, "%llx", static_cast<unsigned long long>(p.fileAddress));
        args.push_back(hexText);
        addresses.push_back(p.fileAddress);
    }
    std::vector<OVLine> lines = OVAddr2Line(exe, addresses);
    OVToolResult r = runOrvane(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream out(r.out);
    std::string uuidText = uuidOfBuildIdHex(OVReadelfBuildId(exe))->string();
    // The command has to print one line per address, in argument order.
    for (size_t i = 0; i < probes.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        char expected[512];
        // The offset is decimal while the address is hexadecimal: 0x1145 in a function at 0x1139
        // ends in "+ 12".
        snprintf(expected, sizeof expected, "0x%llx symb_fixture <%s> %s + %llu",
                 static_cast<unsigned long long>(probes[i].fileAddress), uuidText.c_str(),
                 probes[i].function->name.c_str(),
                 static_cast<unsigned long long>(probes[i].fileAddress - probes[i].function->address));
        std::string want = expected;
        // The source part is expected only where addr2line knows a line; otherwise the output must
        // end after the offset.
        if (lines[i].line != 0)
            want += " (" + lines[i].file + ":" + std::to_string(lines[i].line) + ":" + std::to_string(lines[i].column) + ")";
        // The file is printed as the debug information names it (a full path).
        std::string got = line;
        // Cuts the directories out of the source part: " (/src/dir/x.c:12:3)" becomes "
        // (x.c:12:3)". The slash has to lie after the parenthesis, so the text before it stays
        // untouched.
        size_t open = got.find(" (");
        if (open != std::string::npos) {
            size_t slash = got.rfind('/');
            if (slash != std::string::npos && slash > open) got = got.substr(0, open + 2) + got.substr(slash + 1);
        }
        EXPECT_EQ(got, want);
    }
    // The file was offered to the binary locator's (sandboxed) database.
    EXPECT_NE(sandbox.readDatabase().find(uuidText), std::string::npos);
}

TEST(OVSymbolicateCommand, JsonHasEveryKeyWithNullForTheUnknown) {
    OVScopedLocatorSandbox sandbox;
    std::string exe = realPath(OVSymbFixture("symb_fixture"));
    // A copy, because the vector is a temporary that is gone at the end of this statement; a
    // reference into it would dangle.
    const OVFixtureFunction leaf = OVFixtureFunctions(exe)[0];
    char known[32];
    // One byte past the start, so symbolStart has to differ from the address asked for.
    snprintf(known, sizeof known, "0x%llx", static_cast<unsigned long long>(leaf.address + 1));
    OVToolResult r = runOrvane({"symbolicate", "--locator-database", sandbox.database(), "--json", "--file", exe,
                                known, "ffffffffff00"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.size(), 2u);
    const char* keys[] = {"address", "owner", "ownerPath", "uuid", "ownerStart", "symbol",
                          "symbolStart", "symbolLength", "file", "line", "column"};
    for (const auto& o : doc)
        for (const char* k : keys) EXPECT_TRUE(o.contains(k)) << k;
    EXPECT_EQ(doc[0]["symbol"], leaf.name);
    EXPECT_EQ(doc[0]["symbolStart"], leaf.address);
    EXPECT_EQ(doc[0]["symbolLength"], leaf.size);
    EXPECT_EQ(doc[0]["ownerPath"], exe);
    EXPECT_TRUE(doc[0]["line"].is_number());
    // The second address belongs to no symbol or owner. Its keys must still be there, holding
    // null, with only the address filled in.
    for (const char* k : keys)
        if (std::string(k) != "address") {
            EXPECT_TRUE(doc[1][k].is_null()) << k;
        }
}

TEST(OVSymbolicateCommand, LiveProcessAndBadInput) {
    OVScopedLocatorSandbox sandbox;
    std::string exe = realPath(OVSymbFixture("symb_fixture"));
    OVLiveFixture fixture(exe);
    ASSERT_TRUE(fixture.ready());
    const OVFixtureFunction leaf = OVFixtureFunctions(exe)[0];
    char address[32];
    // Mapping start plus file address gives the address in the process; the extra 2 has to
    // reappear as the printed offset.
    snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(fixture.mappingStart(exe) + leaf.address + 2));
    OVToolResult live = runOrvane({"symbolicate", "--locator-database", sandbox.database(), "--pid",
                                   std::to_string(fixture.pid()), address});
    ASSERT_EQ(live.exitStatus, 0) << live.err;
    EXPECT_NE(live.out.find(" " + leaf.name + " + 2"), std::string::npos) << live.out;

    std::string db = sandbox.database();
    // Arguments that must be refused, each with a piece of the expected message. Seventeen
    // hexadecimal digits don't fit in 64 bits, and 999999999 is above the highest process id Linux
    // hands out.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--file", exe, "12zz"}, "not a hexadecimal address: 12zz"},
        {{"--file", exe, "0x"}, "not a hexadecimal address: 0x"},
        {{"--file", exe, "12345678901234567"}, "not a hexadecimal address"},
        {{"--file", "/etc/hostname", "10"}, "not an ELF file"},
        {{"--file", sandbox.directory() + "/none", "10"}, "cannot open"},
        {{"--pid", "999999999", "10"}, "no process with id"},
        {{"--pid", "12ab", "10"}, "invalid process id"},
        {{"--kernel", "--file", exe, "10"}, "exactly one of"},
        {{"--file", exe}, "at least one ADDRESS"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"symbolicate", "--locator-database", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        OVToolResult r = runOrvane(args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline: the error is a single line, with no usage text or second message
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}
