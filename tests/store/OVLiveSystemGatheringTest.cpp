// Live-system facts of process instances and of the store, over fake kernel
// and application services, and against a real fixture process.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "OVTestFixtures.h"
#include "platform/OVApplicationServices.h"
#include "platform/OVKernelServices.h"
#include "platform/linux/OVLinuxKernelServices.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVLiveFixture.h"
#include "support/OVLocatorSandbox.h"
#include "support/OVStackshotBuilder.h"
#include "symbols/OVBinaryLocator.h"
#include "utilities/OVUUID.h"

namespace {

using Store = OVSampleTimeSeriesDataStore;
// Tests that need a second process use kPid + 1, so that it gets an instance of its own.
constexpr int32_t kPid = 4242;

// Process facts of a few made-up processes, keyed by pid.
struct FakeProcess {
    // The defaults describe a living process with a readable record. An empty optional makes the
    // matching FakeKernel call return false, as if the kernel refused the answer.
    bool alive = true;
    bool hasRecord = true;
    int32_t ppid = 1;
    uint32_t uid = 501;
    int32_t rpid = -1;
    std::optional<std::string> area;  // the argument area, NULs included
    std::optional<uint32_t> dirty;
    std::optional<uint32_t> workQueue;
};

// Answers from the processes map, which a test fills before it ingests a stackshot. A pid without
// an entry is not alive and has no record. Lookups check count() before using operator[], because
// operator[] alone would insert a default process that then counts as alive.
class FakeKernel : public OVKernelServices {
public:
    // The clock and its timebase both come from the real Linux service, so ticks and their
    // conversion belong together. Wall time is a fixed value.
    uint64_t machAbsoluteTime() override { return OVLinuxKernelServices::shared().machAbsoluteTime(); }
    void timebase(uint32_t& numer, uint32_t& denom) override { OVLinuxKernelServices::shared().timebase(numer, denom); }
    double wallTimeSinceReferenceDate() override { return 700000000.0; }
    bool isProcessAlive(int32_t pid) override { return processes.count(pid) && processes[pid].alive; }
    // No stackshot can be taken through this fake; the tests build theirs with shotOf and add them
    // to the store.
    int stackshot(int32_t, void*, uint64_t, uint32_t, uint16_t, uint32_t*) override { return ENOSYS; }
    // On failure the output arguments are left untouched, so the unknown values a test then sees,
    // such as a ppid of -1, do not come from here.
    bool processRecord(int32_t pid, int32_t& ppid, uint32_t& uid) override {
        if (!processes.count(pid) || !processes[pid].hasRecord) return false;
        ppid = processes[pid].ppid;
        uid = processes[pid].uid;
        return true;
    }
    int32_t responsiblePid(int32_t pid) override { return processes.count(pid) ? processes[pid].rpid : -1; }
    // The argument areas built in these tests are shorter than this, so none is cut by the limit.
    // Where a test wants an unterminated last string, it builds one itself.
    uint32_t maxArgumentAreaSize() override { return 256; }
    bool argumentArea(int32_t pid, char* buffer, size_t size, size_t* filled) override {
        // Counted before the lookup, so refused reads count too. A count of 0 thus proves that the
        // caller did not even ask.
        ++argumentReads;
        if (!processes.count(pid) || !processes[pid].area) return false;
        const std::string& a = *processes[pid].area;
        // Copies no more than the caller's buffer holds and reports the copied length. The area
        // contains NULs, so its end is known from this length and not from a terminator.
        const size_t n = std::min(a.size(), size);
        std::memcpy(buffer, a.data(), n);
        *filled = n;
        return true;
    }
    bool dirtyState(int32_t pid, uint32_t& flags) override {
        if (!processes.count(pid) || !processes[pid].dirty) return false;
        flags = *processes[pid].dirty;
        return true;
    }
    bool workQueueState(int32_t pid, uint32_t& state) override {
        if (!processes.count(pid) || !processes[pid].workQueue) return false;
        state = *processes[pid].workQueue;
        return true;
    }
    // hostReads grows with the kernel version, OS versions, hardware model, CPU count and module
    // listing, and shows whether a second gathering asks again. The two thread limits are not
    // counted.
    std::optional<std::string> kernelVersion() override { ++hostReads; return kernel; }
    bool osVersions(std::string& product, std::string& build) override {
        ++hostReads;
        product = "Debian GNU/Linux 12";
        build = "12.5";
        return true;
    }
    std::optional<std::string> hardwareModel() override { ++hostReads; return model; }
    uint32_t activeCPUCount() override { ++hostReads; return 6; }
    uint32_t workQueueSoftThreadLimit() override { return 64; }
    uint32_t workQueueHardThreadLimit() override { return 512; }
    std::optional<std::string> kernelModuleListing() override { ++hostReads; return std::string("ext4 1 0 - Live\n"); }

    std::map<int32_t, FakeProcess> processes;
    std::optional<std::string> kernel = std::string("Linux 6.1.0 #1 SMP");
    std::optional<std::string> model = std::string("A model name that is longer than thirty-one characters");
    std::atomic<int> argumentReads{0};
    int hostReads = 0;
};

class FakeApplications : public OVApplicationServices {
public:
    std::optional<OVApplicationBundle> applicationBundleForExecutable(const std::string& path) override {
        auto it = bundles.find(path);
        if (it == bundles.end()) return std::nullopt;
        return it->second;
    }
    std::optional<OVInfoDictionary> propertyListAtPath(const std::string& path) override {
        auto it = plists.find(path);
        if (it == plists.end()) return std::nullopt;
        return it->second;
    }
    // The probe is recorded on the calling thread, before the reply thread starts, so tests can
    // check it without waiting. The reply values are read later on that detached thread: set them
    // before ingesting, and keep this object alive until the answer is in.
    void isAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply) override {
        probes.push_back({pid, uid});
        // Answered on another thread, after the gathering has returned.
        std::thread([reply = std::move(reply), this] {
            reply(replied, responsive, lastResponse);
            // Counted after the reply has run, so once waitForAnswers sees the count, the instance
            // already holds the result.
            answered.fetch_add(1);
        }).detach();
    }
    // Polls every 2 ms, up to 500 times, so it gives up after about a second and returns false.
    // With n = 0 it returns true at once.
    bool waitForAnswers(int n) {
        for (int i = 0; i < 500 && answered.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return answered.load() >= n;
    }

    std::map<std::string, OVApplicationBundle> bundles;
    std::map<std::string, OVInfoDictionary> plists;
    std::vector<std::pair<int32_t, uint32_t>> probes;
    bool replied = false, responsive = true;
    double lastResponse = 0;
    std::atomic<int> answered{0};
};

// Builds an argument area in which each string ends in a NUL, including the last: {"a", "b"} gives
// the four bytes a, NUL, b, NUL.
std::string area(std::initializer_list<const char*> strings) {
    std::string a;
    for (const char* s : strings) {
        a += s;
        a.push_back('\0');
    }
    return a;
}

// One task with one thread, serialized and read back through the normal reader. The single user
// frame 0x100401000 lies 0x1000 into an image loaded at 0x100400000, the address the tests use for
// a main binary.
std::shared_ptr<OVStackshot> shotOf(int32_t pid, const std::string& name, std::vector<OVStackshotBuilderImage> images = {}) {
    OVStackshotBuilderTask task;
    task.pid = pid;
    task.uniqueId = 77;
    task.name = name;
    task.images = std::move(images);
    OVStackshotBuilderThread thread;
    thread.userFrames = {0x100401000};
    OVStackshotBuilder b;
    b.task(task).thread(thread);
    return OVStackshot::initWithTraceData(b.build(), 1, 1);
}

class LiveGathering : public testing::Test {
protected:
    void SetUp() override {
        // The fakes are installed before the store is created, so that what it asks for already
        // comes from them.
        OVSetKernelServices(&kernel_);
        OVSetApplicationServices(&apps_);
        store_ = Store::init();
        store_->setShouldPreemptivelyCacheSymbolicators(false);
    }
    void TearDown() override {
        // Replies still in flight write into instances held weakly; wait so
        // they never outlive the fakes.
        apps_.waitForAnswers(static_cast<int>(apps_.probes.size()));
        // The store goes first, while the services it uses are still installed; the service
        // pointers are cleared before the fakes they point to are destroyed with the fixture.
        store_.reset();
        OVSetApplicationServices(nullptr);
        OVSetKernelServices(nullptr);
    }
    // Adds one stackshot and returns the newest instance of the pid, or nullptr if the store has
    // none. Live facts that are read during ingestion must therefore be in the fakes before this
    // call.
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> ingest(int32_t pid, const std::string& name,
                                                            std::vector<OVStackshotBuilderImage> images = {}) {
        store_->addStackshot(shotOf(pid, name, std::move(images)));
        auto instances = store_->processInstances();
        if (!instances.count(pid) || instances[pid].empty()) return nullptr;
        return instances[pid].back();
    }

    // The order matters, because members are destroyed in reverse. scopedSymbols_ refers to
    // symbols_ and must come after it, and the store comes last so that it is gone before the
    // services.
    FakeKernel kernel_;
    FakeApplications apps_;
    OVFakeSymbolicationService symbols_;
    OVScopedSymbolicationService scopedSymbols_{symbols_};
    OVScopedLocatorSandbox sandbox_;
    std::shared_ptr<Store> store_;
};

TEST_F(LiveGathering, NamesFromTheArgumentArea) {
    struct Case {
        const char* shortName;
        std::string area;
        const char* name;
    };
    // For java the name comes from the arguments. -jar takes the next string without directory and
    // extension, so /opt/app/Server.jar gives Server, but a bare .jar stays whole. -cp also
    // consumes its value, other options are skipped, and the first remaining string is the main
    // class. With nothing to choose, java remains. For other programs the file name replaces the
    // short name, here cut to 15 characters, and each byte that is not valid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"java", area({"/usr/lib/jvm/bin/java", "-Xmx1g", "-jar", "/opt/app/Server.jar"}), "Server"},
        {"java", area({"/usr/lib/jvm/bin/java", "-cp", "/opt/lib/*", "org.example.Main", "x"}), "org.example.Main"},
        {"java", area({"/usr/lib/jvm/bin/java", "-Dx=1", "org.example.Main"}), "org.example.Main"},
        {"java", area({"/usr/bin/java", "-jar", "x.jar"}), "x"},
        {"java", area({"/usr/bin/java", "-jar", ".jar"}), ".jar"},
        {"java", area({"/usr/bin/java", "-jar"}), "java"},
        // The last string is cut before its terminator: it is not looked at.
        {"java", area({"/usr/bin/java", "-X:y"}) + "Unterminated", "java"},
        {"a-daemon-with-a", area({"/usr/sbin/a-daemon-with-a-long-name", "--flag"}), "a-daemon-with-a-long-name"},
        {"tool", area({"/usr/bin/tool\xff\xfe", "x"}), "tool\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // A new pid for each case, so that no case finds an instance named by the one before.
    int32_t pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.processes[pid].area = c.area;
        auto instance = ingest(pid, c.shortName);
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->name(), c.name);
        // c_str() ends at the first NUL, so this compares with the first string alone. The path
        // keeps its raw bytes: for the tool case only the name has replacement characters.
        EXPECT_EQ(instance->mainBinaryPath(), std::string(c.area.c_str()));
        ++pid;
    }
}

TEST_F(LiveGathering, ProcessFactsAndTheirUnknowns) {
    // The reference stays valid when a second process is added below, because inserting into a
    // std::map does not move existing entries.
    FakeProcess& p = kernel_.processes[kPid];
    p.ppid = 17;
    p.uid = 1000;
    p.rpid = 16;
    p.area = area({"/usr/bin/worker", "-v"});
    // 0x7 sets the tracking bit 0x1 and the two state bits. The second process has 0x6, the same
    // state bits without tracking, and reports all three facts as false.
    p.dirty = 0x7;
    // Only the bit for the total thread limit is set, so the constrained limit must read false;
    // mixing up the two bits would fail one of the checks below.
    p.workQueue = 0x2;
    apps_.replied = true;
    apps_.responsive = false;
    apps_.lastResponse = 12.5;
    auto instance = ingest(kPid, "worker");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->ppid(), 17);
    EXPECT_EQ(instance->uid(), 1000u);
    EXPECT_EQ(instance->rpid(), 16);
    EXPECT_TRUE(instance->usesSuddenTermination());
    EXPECT_TRUE(instance->isDirty());
    EXPECT_TRUE(instance->allowsIdleExit());
    EXPECT_FALSE(instance->workQueueExceededConstrainedThreadLimit());
    EXPECT_TRUE(instance->workQueueExceededTotalThreadLimit());
    ASSERT_EQ(apps_.probes.size(), 1u);
    // The probe carries the uid from the process record. That is why the second process, which has
    // no record, is not probed and the count stays at 1.
    EXPECT_EQ(apps_.probes[0], std::make_pair(kPid, 1000u));
    // The reply arrives on another thread, so the responsiveness facts may be checked only after
    // this wait.
    ASSERT_TRUE(apps_.waitForAnswers(1));
    EXPECT_TRUE(instance->isUnresponsive());
    EXPECT_EQ(instance->timeOfLastResponse(), 12.5);

    // Not tracked for sudden termination: the other dirty bits do not count.
    // No process record: unknown parent and user, and no probe.
    FakeProcess& q = kernel_.processes[kPid + 1];
    q.hasRecord = false;
    q.area = area({"/usr/bin/other"});
    q.dirty = 0x6;
    auto other = ingest(kPid + 1, "other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ppid(), -1);
    EXPECT_EQ(other->uid(), kOVUnknownUid);
    EXPECT_FALSE(other->usesSuddenTermination());
    EXPECT_FALSE(other->isDirty());
    EXPECT_FALSE(other->allowsIdleExit());
    EXPECT_EQ(apps_.probes.size(), 1u);
}

TEST_F(LiveGathering, NoReplyLeavesTheProcessResponsive) {
    kernel_.processes[kPid].area = area({"/usr/bin/worker"});
    apps_.replied = false;
    apps_.lastResponse = 99;  // not used without a reply
    auto instance = ingest(kPid, "worker");
    // Without this wait the checks below would also pass when the answer simply had not arrived
    // yet.
    ASSERT_TRUE(apps_.waitForAnswers(1));
    EXPECT_FALSE(instance->isUnresponsive());
    EXPECT_EQ(instance->timeOfLastResponse(), 0);
}

TEST_F(LiveGathering, AProcessThatExecutedAnotherProgramKeepsOnlyItsStackshotFacts) {
    FakeProcess& p = kernel_.processes[kPid];
    // The file name Other does not match the stackshot's name Viewer, and no image vouches for the
    // path. The argument area is taken to be that of a later program, so gathering stops there:
    // path, dirty state, work queue state and probe are all left out.
    p.area = area({"/Applications/Other", "x"});
    p.dirty = 0x7;
    p.workQueue = 0x3;
    p.ppid = 9;
    auto instance = ingest(kPid, "Viewer");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->mainBinaryPath(), std::nullopt);
    EXPECT_EQ(instance->name(), "Viewer");
    EXPECT_EQ(instance->ppid(), 9);  // read before the argument area
    EXPECT_FALSE(instance->usesSuddenTermination());
    EXPECT_FALSE(instance->workQueueExceededConstrainedThreadLimit());
    EXPECT_TRUE(apps_.probes.empty());
}

TEST_F(LiveGathering, AScriptRunByItsInterpreterKeepsItsPathAndName) {
    // The kernel names a script after itself; the executable is the
    // interpreter, which is the stackshot's main binary.
    const auto interpreter = OVTestUUIDBytes(0x77);
    // The fake symbolicator says which binary is at the interpreter's path. Its UUID and base
    // address match the image passed to ingest, which is what lets the path be accepted although
    // python3.11 and backup-job are different names.
    OVFakeOwnerDesc owner;
    owner.name = "python3.11";
    owner.path = "/usr/bin/python3.11";
    owner.uuid = interpreter;
    owner.baseAddress = 0x100400000;
    owner.segments = {{"__TEXT", 0x100400000, 0x10000}};
    owner.isMainExecutable = true;
    symbols_.setSymbolicatorsForPath("/usr/bin/python3.11", {OVFakeSymbolicator::make({owner})});
    FakeProcess& p = kernel_.processes[kPid];
    p.area = area({"/usr/bin/python3.11", "/opt/tools/backup-job"});
    p.dirty = 0x1;
    auto instance = ingest(kPid, "backup-job", {{0x100400000, interpreter}});
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->mainBinaryPath(), "/usr/bin/python3.11");
    EXPECT_EQ(instance->name(), "backup-job");
    EXPECT_TRUE(instance->usesSuddenTermination());  // gathering went on

    // Another binary at that path: the process executed something else.
    kernel_.processes[kPid + 1].area = area({"/usr/bin/python3.11"});
    // Same path and load address, but UUID 0x78 where the file has 0x77. Neither the name nor the
    // binary matches, so the path is dropped and the stackshot's name stays.
    auto other = ingest(kPid + 1, "other-job", {{0x100400000, OVTestUUIDBytes(0x78)}});
    EXPECT_EQ(other->mainBinaryPath(), std::nullopt);
    EXPECT_EQ(other->name(), "other-job");
}

TEST_F(LiveGathering, KernelTaskDeadProcessesAndStoredSamples) {
    // The fake has no entry for pid 0, so the uid of 0 does not come from a process record.
    auto kernelTask = ingest(0, "kernel_task");
    ASSERT_TRUE(kernelTask);
    EXPECT_EQ(kernelTask->uid(), 0u);
    EXPECT_EQ(kernelTask->ppid(), -1);
    EXPECT_EQ(kernelTask->rpid(), -1);
    EXPECT_EQ(kernel_.argumentReads, 0);

    // The argument area is readable on purpose: the process counts as gone because it is not
    // alive, and its path must stay unknown all the same.
    kernel_.processes[kPid].alive = false;
    kernel_.processes[kPid].area = area({"/usr/bin/gone"});
    auto gone = ingest(kPid, "gone");
    EXPECT_EQ(gone->uid(), kOVUnknownUid);
    EXPECT_EQ(gone->mainBinaryPath(), std::nullopt);

    // Samples from a file describe processes of another time: nothing is read.
    store_->setExpectsLiveProcesses(false);
    kernel_.processes[kPid + 1].area = area({"/usr/bin/stored"});
    auto stored = ingest(kPid + 1, "stored");
    EXPECT_EQ(stored->uid(), kOVUnknownUid);
    // The count covers the whole test, so neither the kernel task, the dead process nor the stored
    // sample led to a read.
    EXPECT_EQ(kernel_.argumentReads, 0);
}

TEST_F(LiveGathering, ThirdPartyStateFollowsTheBundle) {
    struct Case {
        const char* path;
        std::optional<OVApplicationBundle> bundle;
        bool thirdParty;
    };
    // Without a bundle a program is not third party, wherever it lies. With one, the location
    // under /usr/libexec is enough to rule it out whatever the identifier, and so is the
    // identifier of the Mail case under /opt. A bundle elsewhere without an identifier counts as
    // third party.
    const Case cases[] = {
        {"/opt/plain/tool", std::nullopt, false},
        {"/usr/libexec/Helper.app/Contents/bin/Helper", OVApplicationBundle{"/usr/libexec/Helper.app", {}, "x.y", {}, {}}, false},
        {"/opt/Editor.app/Contents/bin/Editor", OVApplicationBundle{"/opt/Editor.app", {}, "org.editor", {}, {}}, true},
        {"/opt/Mail.app/Contents/bin/Mail", OVApplicationBundle{"/opt/Mail.app", {}, "halden.mail", {}, {}}, false},
        {"/opt/Bare.app/Contents/bin/Bare", OVApplicationBundle{"/opt/Bare.app", {}, {}, {}, {}}, true},
    };
    int32_t pid = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        const std::string file = path.substr(path.rfind('/') + 1);
        kernel_.processes[pid].area = area({c.path});
        // Bundles are looked up by the path of the executable and not by that of the bundle, so
        // the key is the full path from the argument area.
        if (c.bundle) apps_.bundles[c.path] = *c.bundle;
        ingest(pid, file);
        ++pid;
    }
    // Bundles are read in this later pass and not during ingestion, so one call after the loop
    // serves all the pids. The second loop counts from 200 again to pair each case with its
    // instance.
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    auto instances = store_->processInstances();
    pid = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(instances.at(pid).back()->isThirdParty(), c.thirdParty);
        ++pid;
    }
}

TEST_F(LiveGathering, TargetBundleFactsAndTheBundleName) {
    kernel_.processes[kPid].area = area({"/opt/Editor.app/Contents/bin/editor"});
    OVApplicationBundle bundle{"/opt/Editor.app", std::string("Text Editor"), std::string("org.editor"),
                               OVInfoValue(std::string("2.1")), OVInfoValue(int64_t(2100))};
    apps_.bundles["/opt/Editor.app/Contents/bin/editor"] = bundle;
    // This property list lies in the bundle's Contents directory and supplies the build version
    // and project name. Integers come back as text: 7 becomes "7", and the bundle version 2100
    // becomes "2100".
    apps_.plists["/opt/Editor.app/Contents/version.plist"] = {
        {"BuildVersion", OVInfoValue(int64_t(7))}, {"ProjectName", OVInfoValue(std::string("Editor"))}};
    auto instance = ingest(kPid, "editor");
    // The target must be set before the gathering, which fills the store's bundle fields from the
    // target's bundle. The old source version is there to show that a key absent from the property
    // list clears the field.
    store_->setTargetProcessId(kPid);
    store_->setTargetProcessBundleSourceVersion("stale");
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    EXPECT_EQ(instance->bundleName(), "Text Editor");
    EXPECT_EQ(store_->targetProcessBundleShortVersion(), "2.1");
    EXPECT_EQ(store_->targetProcessBundleVersion(), "2100");
    EXPECT_EQ(store_->targetProcessBundleBuildVersion(), "7");
    EXPECT_EQ(store_->targetProcessBundleProjectName(), "Editor");
    EXPECT_EQ(store_->targetProcessBundleSourceVersion(), std::nullopt);  // cleared, not in the file
    EXPECT_EQ(store_->targetProcessCommerceAppID(), std::nullopt);

    // Gathered once per instance: a changed bundle is not read again.
    apps_.bundles["/opt/Editor.app/Contents/bin/editor"].displayName = "Renamed";
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    EXPECT_EQ(instance->bundleName(), "Text Editor");
}

TEST_F(LiveGathering, ExecutableLocationIsRecordedOnlyWhenTheFileIsThatBinary) {
    const auto uuidBytes = OVTestUUIDBytes(0xC3);
    const auto otherBytes = OVTestUUIDBytes(0xD4);
    const OVUUID* uuid = uuidForBytes(uuidBytes.data());
    OVFakeOwnerDesc owner;
    owner.name = "server";
    owner.path = "/opt/app/server";
    owner.uuid = uuidBytes;
    owner.baseAddress = 0x100400000;
    owner.segments = {{"__TEXT", 0x100400000, 0x10000}};
    owner.isMainExecutable = true;
    // The path /opt/app/server leads to a binary with the same UUID as the image in the stackshot,
    // 0xC3, so its location may be recorded.
    symbols_.setSymbolicatorsForPath("/opt/app/server", {OVFakeSymbolicator::make({owner})});
    OVFakeOwnerDesc replaced = owner;
    replaced.uuid = otherBytes;
    symbols_.setSymbolicatorsForPath("/opt/app/client", {OVFakeSymbolicator::make({replaced})});

    kernel_.processes[kPid].area = area({"/opt/app/server"});
    ingest(kPid, "server", {{0x100400000, uuidBytes}});
    // The client's path now holds another build of the program.
    kernel_.processes[kPid + 1].area = area({"/opt/app/client"});
    // The image has UUID 0xE5 while the file at the path has 0xD4. The file name fits, but
    // recording the path would send later lookups for 0xE5 to a different binary.
    ingest(kPid + 1, "client", {{0x100400000, OVTestUUIDBytes(0xE5)}});
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(uuid), "/opt/app/server");
    EXPECT_EQ(locator->urlForUUID(uuidForBytes(OVTestUUIDBytes(0xE5).data())), std::nullopt);
}

TEST_F(LiveGathering, ExecutableFoundThroughTheSymbolDataStoreWhenThePathIsUnknown) {
    const auto uuidBytes = OVTestUUIDBytes(0xF6);
    OVFakeOwnerDesc owner;
    owner.name = "found-daemon";
    owner.path = "/usr/sbin/found-daemon";
    owner.uuid = uuidBytes;
    owner.baseAddress = 0x100400000;
    owner.segments = {{"__TEXT", 0x100400000, 0x10000}};
    owner.isMainExecutable = true;
    // Registered by pid and not by path, since no path is known at this point. The owner's UUID
    // and base address match the image in the stackshot.
    symbols_.setSymbolicatorForPid(kPid, OVFakeSymbolicator::make({owner}));
    kernel_.processes[kPid].area = std::nullopt;  // the argument area cannot be read
    auto instance = ingest(kPid, "found-daemo", {{0x100400000, uuidBytes}});
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->mainBinaryPath(), std::nullopt);
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    // The instance returned by ingest is updated in place: the path comes from the symbol data,
    // and the file name then replaces the cut-off name found-daemo.
    EXPECT_EQ(instance->mainBinaryPath(), "/usr/sbin/found-daemon");
    EXPECT_EQ(instance->name(), "found-daemon");
}

TEST_F(LiveGathering, MachineFactsAreReadOnceAndKeptWhenPresent) {
    // Set before gathering, so the fake's own kernel version must not overwrite it; the remaining
    // fields are empty and get filled.
    store_->setKernelVersion("from an archive");
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    EXPECT_EQ(store_->kernelVersion(), "from an archive");
    EXPECT_EQ(store_->osProductVersion(), "Debian GNU/Linux 12");
    EXPECT_EQ(store_->osBuildVersion(), "12.5");
    // The model is cut to 31 characters, so the 54-character name from the fake ends in "longer
    // tha".
    EXPECT_EQ(store_->hardwareModel(), std::string("A model name that is longer than thirty-one characters").substr(0, 31));
    EXPECT_EQ(store_->numActiveCPUs(), 6u);
    EXPECT_EQ(store_->workQueueSoftThreadLimit(), 64u);
    EXPECT_EQ(store_->workQueueHardThreadLimit(), 512u);
    EXPECT_EQ(store_->modroster(), "ext4 1 0 - Live\n");
    EXPECT_TRUE(store_->machineArchitecture().has_value());
    // Taken after the first gathering. An unchanged count shows that the second one asked for none
    // of the counted facts again.
    const int reads = kernel_.hostReads;
    store_->gatherNonTimeCriticalDataFromLiveSystem();
    EXPECT_EQ(kernel_.hostReads, reads);

    // With one of the two versions present, neither is read.
    auto partial = Store::init();
    // The product and build versions are read as a pair. Filling in only the absent one could
    // combine the versions of two different systems.
    partial->setOsBuildVersion("kept");
    partial->gatherOsVersions();
    EXPECT_EQ(partial->osProductVersion(), std::nullopt);
    EXPECT_EQ(partial->osBuildVersion(), "kept");

    // No listing wanted; an empty kernel version is not a version.
    auto quiet = Store::init();
    quiet->setShouldGatherModroster(false);
    // The kernel call succeeds but returns an empty string, which must leave the version unset. A
    // new store is needed, because the first one already has a version.
    kernel_.kernel = std::string();
    quiet->gatherNonTimeCriticalDataFromLiveSystem();
    EXPECT_EQ(quiet->modroster(), std::nullopt);
    EXPECT_EQ(quiet->kernelVersion(), std::nullopt);
}

// The Linux backends against a real child process and the machine itself.
TEST(LiveGatheringLinux, FactsOfARealProcessAndOfTheMachine) {
    std::string why;
    // Where ptrace is not permitted the test is skipped with the reason, since it needs a
    // stackshot of a running process.
    if (!OVPtraceAvailable(why)) GTEST_SKIP() << "no live stackshots here: " << why;
    OVScopedLocatorSandbox sandbox;
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"2", "3"});
    ASSERT_TRUE(fixture);
    auto store = Store::init();
    store->setTargetProcessId(fixture->pid());
    store->addPidToSampledPids(fixture->pid());
    store->sampleTrackedPidsNow();
    // Sampling runs from a queue, so the number of samples and the target's instance are reliable
    // only after this wait.
    store->waitForQueuedSampling();
    ASSERT_EQ(store->numSamples(), 1u);
    auto instance = store->targetTask();
    ASSERT_TRUE(instance);
    // The fixture is started by this test, so its parent is the test process itself and both run
    // under the same user.
    EXPECT_EQ(instance->ppid(), getpid());
    EXPECT_EQ(instance->uid(), getuid());
    EXPECT_EQ(instance->mainBinaryPath(), std::string(ORVANE_FIXTURE_THREADS_FP));
    EXPECT_EQ(instance->name(), "ov_fixture_threads_fp");  // longer than the kernel's 15 characters

    store->doneSamplingLiveSystem();
    store->gatherNonTimeCriticalDataFromLiveSystem();
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    ASSERT_TRUE(store->kernelVersion());
    // The version text contains more than the release, so it is searched for the release reported
    // by uname and not compared for equality.
    EXPECT_NE(store->kernelVersion()->find(u.release), std::string::npos);
    EXPECT_EQ(store->numActiveCPUs(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::ifstream osRelease("/etc/os-release");
    // Some systems have no such file; the product version is then not checked.
    if (osRelease) {
        EXPECT_TRUE(store->osProductVersion());
    }
    std::ifstream modules("/proc/modules");
    std::stringstream listing;
    listing << modules.rdbuf();
    // The listing can be absent or empty, for instance on a kernel without loadable modules. Only
    // a listing with content is compared, and then byte for byte.
    if (!listing.str().empty()) {
        EXPECT_EQ(store->modroster(), listing.str());
    }
    // The executable's location is known by its build-id.
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    EXPECT_EQ(locator->urlForUUID(instance->mainBinaryUuid()), std::string(ORVANE_FIXTURE_THREADS_FP));
}

}  // namespace
