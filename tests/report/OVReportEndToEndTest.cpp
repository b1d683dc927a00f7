// Whole reports printed from sample stores: the section order, the report
// header and process headers around real call trees.
#include "OVReportFixture.h"

#include "report/OVReportPrinter.h"

#include <gtest/gtest.h>

using ov_report_test::capture;
using ov_report_test::expectGolden;


TEST(OVReportEndToEnd, SingleThreadReport)
{
    OVReportFixture f;
    OVReportTask kernel = f.kernelTask();
    OVReportTask demo = f.demoTask();
    OVStackshotBuilderThread main;
    main.threadId = 0x501;
    main.userTime = 30000000;
    main.userFrames = {0x7f0000001010ULL, 0x401010, 0x401120};
    main.kernelFrames = {kOVKernelBase + 0x3010};
    demo.threads = {main};

    for (int i = 0; i < 3; ++i) {
        // CPU time reads 30, 40 and 50 ms in samples 1-3, then 60 ms in both later ones.
        demo.threads[0].userTime = 30000000 + 10000000ULL * i;
        // The thread runs in the first two samples and waits in the third.
        demo.threads[0].runState = i == 2 ? 0 : 4;
        f.addSample({kernel, demo});
    }
    // Copied from main to keep thread id 0x501, so the new stack continues the same thread.
    OVStackshotBuilderThread reading = main;
    reading.userTime = 60000000;
    reading.userFrames = {0x7f0000001010ULL, 0x401010, 0x7f0000002010ULL};
    reading.kernelFrames = {kOVKernelBase + 0x1010, kOVKernelBase + 0x2010, kOVKernelBase + 0x3010};
    demo.threads = {reading};
    f.addSample({kernel, demo});
    // Repeats sample 4 exactly, CPU time included.
    f.addSample({kernel, demo});

    // The store's settings are filled in before aggregating, which is when the report's data is
    // drawn from it.
    f.store().setTargetProcessId(100);
    f.store().setAttemptedSamplingInterval(0.01);
    f.store().setOsProductVersion("6.1");
    f.store().setOsBuildVersion("test");
    f.store().setMachineArchitecture("x86_64");
    f.store().setHardwareModel("Test Machine");
    f.store().setNumActiveCPUs(4);
    // The instance of pid 100 comes from the samples, so this follows the addSample calls.
    f.instance(100)->setMainBinaryPath("/opt/orvane-test/demo");
    f.instance(100)->setUid(501);

    auto aggregator = f.aggregate();
    expectGolden("report_single_thread", capture([&](FILE* out) { aggregator->printToStream(out); }));
}
