// Whole reports printed from sample stores: the section order, the report
// header and process headers around real call trees.
#include "OVReportFixture.h"

#include "report/OVReportPrinter.h"

#include <gtest/gtest.h>

using ov_report_test::capture;
using ov_report_test::expectGolden;

namespace {

constexpr uint64_t kKernelBase = 0xffffffff81000000ULL;

OVReportImage demoImage()
{
    OVReportImage image;
    image.uuidSeed = 0x1111;
    image.fileName = "demo";
    image.base = 0x400000;
    image.version = "1.2";
    image.symbols = {{0x401000, 0x100, "main"}, {0x401100, 0x100, "compute"}, {0x401200, 0x100, "spin"}};
    image.sources = {{0x401100, 0x100, "compute.c", 42, 7}};
    return image;
}

OVReportImage libcImage()
{
    OVReportImage image;
    image.uuidSeed = 0x2222;
    image.fileName = "libc.so.6";
    image.base = 0x7f0000000000ULL;
    image.size = 0x200000;
    image.symbols = {{0x7f0000001000ULL, 0x100, "__libc_start_main"}, {0x7f0000002000ULL, 0x100, "read"}};
    return image;
}

OVReportImage kernelImage()
{
    OVReportImage image;
    image.uuidSeed = 0x3333;
    image.fileName = "vmlinux";
    image.base = kKernelBase;
    image.size = 0x1000000;
    image.symbols = {{kKernelBase + 0x1000, 0x100, "entry_SYSCALL_64"},
                     {kKernelBase + 0x2000, 0x100, "ksys_read"},
                     {kKernelBase + 0x3000, 0x100, "schedule"}};
    return image;
}

} // namespace

TEST(OVReportEndToEnd, SingleThreadReport)
{
    OVReportFixture f;
    OVReportTask kernel;
    kernel.task.pid = 0;
    kernel.task.uniqueId = 1;
    kernel.task.name = "kernel_task";
    kernel.task.images = {f.image(kernelImage())};
    kernel.threads.push_back({});
    kernel.threads.back().threadId = 0x10;
    kernel.threads.back().kernelFrames = {kKernelBase + 0x3010};

    OVReportTask demo;
    demo.task.pid = 100;
    demo.task.uniqueId = 7;
    demo.task.name = "demo";
    demo.task.taskSize = 300;
    demo.task.images = {f.image(demoImage()), f.image(libcImage())};
    OVStackshotBuilderThread main;
    main.threadId = 0x501;
    main.userTime = 30000000;
    main.userFrames = {0x7f0000001010ULL, 0x401010, 0x401120};
    main.kernelFrames = {kKernelBase + 0x3010};
    demo.threads = {main};

    for (int i = 0; i < 3; ++i) {
        demo.threads[0].userTime = 30000000 + 10000000ULL * i;
        demo.threads[0].runState = i == 2 ? 0 : 4;
        f.addSample({kernel, demo});
    }
    OVStackshotBuilderThread reading = main;
    reading.userTime = 60000000;
    reading.userFrames = {0x7f0000001010ULL, 0x401010, 0x7f0000002010ULL};
    reading.kernelFrames = {kKernelBase + 0x1010, kKernelBase + 0x2010, kKernelBase + 0x3010};
    demo.threads = {reading};
    f.addSample({kernel, demo});
    f.addSample({kernel, demo});

    f.store().setTargetProcessId(100);
    f.store().setAttemptedSamplingInterval(0.01);
    f.store().setOsProductVersion("6.1");
    f.store().setOsBuildVersion("test");
    f.store().setMachineArchitecture("x86_64");
    f.store().setHardwareModel("Test Machine");
    f.store().setNumActiveCPUs(4);
    f.instance(100)->setMainBinaryPath("/opt/orvane-test/demo");
    f.instance(100)->setUid(501);

    auto aggregator = f.aggregate();
    expectGolden("report_single_thread", capture([&](FILE* out) { aggregator->printToStream(out); }));
}
