// The report header and the process-instance headers printed from sample
// stores, and the order of a process's sections.
#include "OVReportFixture.h"

#include "report/OVReportPrinter.h"
#include "trackers/OVFanSpeed.h"

#include <gtest/gtest.h>

using ov_report_test::capture;
using ov_report_test::expectGolden;

namespace {

// These addresses lie inside symbols of the fixture's images, so frames print with known offsets:
// this one is 0x10 into __libc_start_main at 0x7f0000001000.
constexpr uint64_t kStart = 0x7f0000001010ULL;
constexpr uint64_t kMain = 0x401010;
// Offset 0x20 into compute, within the range for which the demo image has a source line.
constexpr uint64_t kCompute = 0x401120;
constexpr uint64_t kSchedule = kOVKernelBase + 0x3010;

// User frames run from the outermost caller inwards, and the kernel frame continues the stack. The
// CPU argument is a running total in nanoseconds, so a test must raise it from sample to sample
// for the thread to show any use.
OVStackshotBuilderThread mainThread(uint64_t cpu = 0)
{
    OVStackshotBuilderThread thread;
    thread.threadId = 0x501;
    thread.userTime = cpu;
    thread.userFrames = {kStart, kMain, kCompute};
    thread.kernelFrames = {kSchedule};
    return thread;
}

// A process with pid 1, the id that tests store as the demo's ppid and rpid. It has just a kernel
// frame and lists no images of its own.
OVReportTask launcherTask()
{
    OVReportTask task;
    task.task.pid = 1;
    task.task.uniqueId = 2;
    task.task.name = "init";
    task.threads.push_back({});
    task.threads.back().threadId = 0x100;
    task.threads.back().kernelFrames = {kSchedule};
    return task;
}

std::string header(OVProcessInstanceAggregator& aggregator, const OVReportAnnotations* notes = nullptr)
{
    return capture([&](FILE* out) { OVPrintReportHeaderToStream(out, aggregator, notes); });
}

// Prints the first instance of the pid. A missing instance is recorded with EXPECT and yields an
// empty string, because the ASSERT macros return without a value and cannot be used in a function
// returning a string.
std::string processHeader(OVProcessInstanceAggregator& aggregator, int32_t pid,
                          const OVReportAnnotations* notes = nullptr)
{
    OVAggregatedProcessInstance* instance = aggregator.processInstanceWithPid(pid, 0);
    EXPECT_NE(instance, nullptr);
    if (!instance)
        return {};
    return capture([&](FILE* out) { OVPrintProcessInstanceHeaderToStream(out, *instance, notes); });
}

} // namespace

// The heaviest stack is switched on here, so its absence comes from the missing target. The
// duration is the distance between the two samples, 100.01 - 100.00, and Steps names no interval
// because none was set.
TEST(OVReportHeader, WithoutATargetThereIsNoTargetBlockAndNoHeaviestStack)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    f.addSample({f.kernelTask(), demo});
    auto aggregator = f.aggregate();
    aggregator->setPrintSpinSignatureStack(true);
    // The question marks are spread over adjacent literals so that no trigraph can form before the
    // closing parenthesis.
    EXPECT_EQ(header(*aggregator), "Date/Time:       2023-03-08 20:26:40 +0000\n"
                                   "OS Version:      ??" "? (Build ??" "?)\n"
                                   "Architecture:    ???\n"
                                   "Report Version:  21\n"
                                   "\n"
                                   "Duration:        0.01s\n"
                                   "Steps:           2\n"
                                   "\n"
                                   "Hardware model:  ???\n"
                                   "Active cpus:     ???\n"
                                   "\n"
                                   "\n");
}

TEST(OVReportHeader, TargetBlockAnnotationsFanSpeedMountsAndHeaviestStack)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    for (int i = 0; i < 3; ++i) {
        // The thread's CPU total goes 0, 1000, 2000 ns over the three samples.
        demo.threads = {mainThread(1000 * static_cast<uint64_t>(i))};
        f.addSample({f.kernelTask(), launcherTask(), demo});
    }
    OVSampleTimeSeriesDataStore& store = f.store();
    store.setTargetProcessId(100);
    store.setTargetThreadId(0x501);
    store.setCpuPercent(97);
    store.setCpuDuration(30);
    store.setWakeupsPerSec(1500);
    store.setEvent("cpu usage");
    store.setEventNote("fatal");
    // The tab and the newline are deliberate: the golden text fixes how control characters in a
    // signature come out.
    store.setSignature("demo\tspinning\nhard");
    store.setDurationNote("stopped early");
    store.setStepsNote("partial");
    store.setAttemptedSamplingInterval(0.000065);  // 65 us, not 64999 ns
    store.setTargetProcessBundleShortVersion("1.2");
    store.setTargetProcessBundleVersion("120");
    store.setTargetProcessBundleBuildVersion("b7");
    store.setHardwareModel("Test Machine");
    store.setNumActiveCPUs(8);
    // The two speeds carry the Mach times of the first and third samples. They differ by 200 rpm,
    // enough for the header to show the change.
    store.addFanSpeed(std::make_shared<OVFanSpeed>(100.0, 1200));
    store.addFanSpeed(std::make_shared<OVFanSpeed>(100.02, 1400));
    auto target = f.instance(100);
    target->setBundleName("Demo App");
    target->setMainBinaryPath("/opt/orvane-test/demo");
    target->setPpid(1);
    target->setRpid(1);
    target->setIsUnresponsive(true);
    target->setTimeOfLastResponse(OVReportFixture::kWallStart - 5.4);

    OVTableReportAnnotations notes;
    // The mount's interval, 99 to 101, encloses the sampled span of 100.00 to 100.02, so the
    // table's overlap test reports it.
    notes.unresponsiveMounts.push_back({99.0, 101.0, "/net/home"});
    auto aggregator = f.aggregate();
    aggregator->setPrintSpinSignatureStack(true);
    aggregator->setHeaderNote("Note: sampled while the system was busy");
    expectGolden("report_header_target", header(*aggregator, &notes));
}

// The speeds differ by 50 rpm. The searched text has the line end right after "rpm", so an added
// difference would make the search fail.
TEST(OVReportHeader, FanSpeedChangesUnderOneHundredRpmAreNotShown)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    f.addSample({f.kernelTask(), demo});
    f.store().addFanSpeed(std::make_shared<OVFanSpeed>(100.0, 1200));
    f.store().addFanSpeed(std::make_shared<OVFanSpeed>(100.01, 1250));
    auto aggregator = f.aggregate();
    const std::string text = header(*aggregator);
    EXPECT_NE(text.find("\nFan speed:       1200 rpm\n\n"), std::string::npos) << text;
}

// The heaviest stack stands under the target's title only when the first
// sorted task is an instance of the target: a target that was never sampled
// gets none; one that appears after the first sample gets the stack but no
// target block.
TEST(OVReportHeader, HeaviestStackOnlyForASampledTarget)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    // This starts as a copy of the demo task, so pid, unique id and name must all change for it to
    // count as a separate process.
    OVReportTask other = f.demoTask();
    other.task.pid = 200;
    other.task.uniqueId = 9;
    other.task.name = "late";
    other.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    // The second process joins in the last sample, so it has one sample against the demo's two.
    f.addSample({f.kernelTask(), demo, other});

    // No sampled task has pid 300.
    f.store().setTargetProcessId(300);
    auto aggregator = f.aggregate();
    aggregator->setPrintSpinSignatureStack(true);
    EXPECT_EQ(header(*aggregator).find("Heaviest stack"), std::string::npos);

    f.store().setTargetProcessId(200);
    // A new aggregator over the same store and samples: the target is the one thing that differs
    // between the two checks.
    aggregator = f.aggregate();
    aggregator->setPrintSpinSignatureStack(true);
    const std::string text = header(*aggregator);
    EXPECT_EQ(text.find("Command:"), std::string::npos) << text;
    // The count is 1 because the process was in one sample. The offsets follow from the address:
    // 0x10 is 16 into the symbol and 0x1010 is 4112 into the library.
    EXPECT_NE(text.find("Heaviest stack for the main thread of the target process:\n"
                        "  1  __libc_start_main + 16 (libc.so.6 + 4112) [0x7f0000001010]\n"),
              std::string::npos)
        << text;
}

TEST(OVReportHeader, HeaderOnlyPrintsTheHeaviestStacksBinaryImagesAndNoProcesses)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    f.store().setTargetProcessId(100);
    // A modroster is stored so that its absence from the output below is due to headerOnly and not
    // to missing data.
    f.store().setModroster("mod_a 0x1000\n");
    auto aggregator = f.aggregate();
    aggregator->setPrintSpinSignatureStack(true);
    aggregator->setHeaderOnly(true);
    const std::string text = capture([&](FILE* out) { aggregator->printToStream(out); });
    const size_t heaviest = text.find("Heaviest stack");
    const size_t images = text.find("  Binary Images:\n");
    EXPECT_NE(heaviest, std::string::npos) << text;
    EXPECT_GT(images, heaviest) << text;
    EXPECT_EQ(text.find("Process:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Modroster"), std::string::npos) << text;
}

TEST(OVReportFooter, ModrosterAfterTheProcesses)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    f.store().setModroster("mod_a 0x1000\nmod_b 0x2000\n");
    auto aggregator = f.aggregate();
    const std::string text = capture([&](FILE* out) { aggregator->printToStream(out); });
    const std::string footer = "\nModroster:\nmod_a 0x1000\nmod_b 0x2000\n";
    // The sizes are unsigned: without this stop, a report shorter than the footer would make the
    // subtraction wrap and substr throw.
    ASSERT_GE(text.size(), footer.size());
    EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
}

TEST(OVProcessHeader, EveryLineOfAProcessHeader)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    // The bit is added with |= so that flags the builder sets by default survive.
    demo.task.taskFlags |= 0x1;
    for (int i = 0; i < 3; ++i) {
        // Size and page-ins grow with each sample, 300 to 340 and 10 to 24, so that first and last
        // values differ.
        demo.task.taskSize = 300 + 20 * i;
        demo.task.pageins = 10 + 7 * i;
        // Exactly 1 ms of CPU time: shown here, not in the thread header.
        demo.threads = {mainThread(500000ULL * static_cast<uint64_t>(i))};
        f.addSample({f.kernelTask(), launcherTask(), demo});
    }
    auto instance = f.instance(100);
    instance->setMainBinaryPath("/opt/orvane-test/demo");
    instance->setPpid(1);
    instance->setRpid(1);
    instance->setUid(501);
    instance->setUsesSuddenTermination(true);
    instance->setIsDirty(true);
    instance->setAllowsIdleExit(true);
    instance->setIsUnresponsive(true);
    instance->setTimeOfLastResponse(OVReportFixture::kWallStart - 3);
    instance->setWorkQueueExceededConstrainedThreadLimit(true);
    instance->setWorkQueueExceededTotalThreadLimit(true);
    f.store().setWorkQueueSoftThreadLimit(64);
    f.store().setWorkQueueHardThreadLimit(512);
    OVTableReportAnnotations notes;
    // Both times lie within the sampled span of 100.00 to 100.02, the second between two samples.
    // The first entry has id 0, for which the table holds no name, while 0x51 resolves to "ui".
    notes.breadcrumbs[100] = {{100.0, 0, std::string("launched")}, {100.015, 0x51, std::string("opened a window")}};
    notes.activityNames[0x51] = "ui";

    auto aggregator = f.aggregate();
    std::string text = processHeader(*aggregator, 100, &notes);
    auto& main = *aggregator->processInstanceWithPid(100, 0);
    // The stacks are combined before the sorted list is read, since front() needs a list that is
    // not empty. The demo has one thread, so the front stack is that thread's.
    main.combineStacks();
    text += capture([&](FILE* out) { main.sortedStacks().front()->printHeaderToStream(out); });
    expectGolden("process_header", text);
}

// One process is suspended in all samples, one is terminated, and one is suspended part of the
// time. Separate pids and unique ids keep the three apart in the same samples.
TEST(OVProcessHeader, SuspendedAndZombieProcesses)
{
    OVReportFixture f;
    OVReportTask suspended = f.demoTask();
    suspended.task.suspendCount = 1;
    suspended.threads = {mainThread()};
    OVReportTask zombie = f.demoTask();
    zombie.task.pid = 200;
    zombie.task.uniqueId = 8;
    zombie.task.name = "gone";
    zombie.task.taskFlags |= 0x8;  // terminated snapshot
    zombie.threads = {mainThread()};
    OVReportTask partly = f.demoTask();
    partly.task.pid = 300;
    partly.task.uniqueId = 9;
    partly.task.name = "paused";
    partly.threads = {mainThread()};
    for (int i = 0; i < 3; ++i) {
        // Running in the first sample and suspended in the other two, so neither state covers the
        // whole span.
        partly.task.suspendCount = i == 0 ? 0 : 1;
        f.addSample({f.kernelTask(), suspended, zombie, partly});
    }
    auto aggregator = f.aggregate();
    expectGolden("process_header_suspended_zombie", processHeader(*aggregator, 100) +
                                                        processHeader(*aggregator, 200) +
                                                        processHeader(*aggregator, 300));
}

TEST(OVProcessHeader, ExecKernelVersionAndAnAbsentArchitecture)
{
    OVReportFixture f;
    // Replaces the x86_64 name that the fixture's constructor registered for the same type with an
    // empty one.
    f.service().setArchitectureFamilyName(0x01000007, 3, "");
    OVReportTask before = f.demoTask();
    before.threads = {mainThread()};
    OVReportTask after = f.demoTask();
    // The pid stays 100 while the unique id changes, which makes the store begin a second instance
    // of that pid, as after an exec.
    after.task.uniqueId = 70;
    after.task.name = "demo2";
    // With libc as its only image, the frames in main and compute belong to no image of this
    // instance.
    after.task.images = {f.image(OVLibcImage())};
    after.threads = {mainThread()};
    f.addSample({f.kernelTask(), before});
    f.addSample({f.kernelTask(), after});
    f.store().setKernelVersion("Linux 6.1.0");
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance* second = aggregator->processInstanceWithPid(100, 1);
    ASSERT_NE(second, nullptr);
    // The golden text holds three headers in order: the first instance, the second, and the kernel
    // task. The second is printed directly because processHeader() looks up index 0.
    expectGolden("process_header_exec_kernel",
                 processHeader(*aggregator, 100) +
                     capture([&](FILE* out) { OVPrintProcessInstanceHeaderToStream(out, *second); }) +
                     processHeader(*aggregator, 0));
}

TEST(OVProcessSections, ThirdPartyStacksAreOmittedUnlessTheTarget)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    // The flag is set after sampling because the instance exists in the store only once a sample
    // has contained it; before that, the lookup returns null.
    f.instance(100)->setIsThirdParty(true);
    f.store().setOmitThirdPartyProcessStacks(true);
    auto aggregator = f.aggregate();
    OVAggregatedProcessInstance& instance = *aggregator->processInstanceWithPid(100, 0);
    const std::string omitted = capture([&](FILE* out) { instance.printToStream(out); });
    EXPECT_EQ(omitted.find("Thread 0x501"), std::string::npos) << omitted;
    EXPECT_EQ(omitted.find("Binary Images"), std::string::npos) << omitted;

    // The same aggregated instance is printed again without rebuilding the aggregator, so the
    // omission has to be decided at print time from the store's current target.
    f.store().setTargetProcessId(100);
    const std::string shown = capture([&](FILE* out) { instance.printToStream(out); });
    EXPECT_NE(shown.find("Thread 0x501"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Binary Images"), std::string::npos) << shown;
}

TEST(OVProcessSections, BinaryImagesBeforeStacksListOnlyTheMainBinary)
{
    OVReportFixture f;
    OVReportTask demo = f.demoTask();
    demo.threads = {mainThread()};
    f.addSample({f.kernelTask(), demo});
    auto aggregator = f.aggregate();
    // Printing the images first means they are listed before any frame has been described, when
    // the main binary is the only one known.
    aggregator->setBinaryImagesBeforeStacks(true);
    aggregator->setTabDelineateBinaryImageSections(true);
    OVAggregatedProcessInstance& instance = *aggregator->processInstanceWithPid(100, 0);
    const std::string before = capture([&](FILE* out) { instance.printToStream(out); });
    const size_t images = before.find("  Binary Images:\n");
    ASSERT_NE(images, std::string::npos) << before;
    EXPECT_LT(images, before.find("Thread 0x501")) << before;
    // The end address is inclusive: 0x400000 + 0x10000 - 1 = 0x40ffff. The version and path come
    // from the fake service's table for the demo image.
    EXPECT_NE(before.find("  Binary Images:\n"
                          "            0x400000 -           0x40ffff\tdemo\t(1.2)\t<00000000-0000-1111-0000-"
                          "000000001111>\t /opt/orvane-test/demo\n\n"),
              std::string::npos)
        << before;
    // Describing the frames registered the other images for the next print.
    const std::string again = capture([&](FILE* out) { instance.printBinaryImagesToStream(out); });
    EXPECT_NE(again.find("\tlibc.so.6\t"), std::string::npos) << again;
    EXPECT_NE(again.find("\tvmlinux\t"), std::string::npos) << again;
}
