// Builds sample stores for report tests: samples are stackshot buffers made
// with the stackshot builder, fed to a real store at chosen Mach and wall
// times; binary images resolve through the store's ordinary path (the
// binary locator finds a path for the image's UUID, the symbolication
// service opens it) with a table-driven fake service behind it. The binary
// locator's database and mount table are test files, so nothing outside a
// temporary directory is read or written.
#pragma once

#include "report/OVAggregatedProcessInstance.h"
#include "report/OVAggregatedThreadAndDispatchQueue.h"
#include "report/OVProcessInstanceAggregator.h"
#include "report/OVReportAnnotations.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVStackshotBuilder.h"
#include "symbols/OVBinaryLocator.h"
#include "utilities/OVUUID.h"

#include "OVReportTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OVReportTask {
    OVStackshotBuilderTask task;
    std::vector<OVStackshotBuilderThread> threads;
};

// One binary of the fake symbolication tables: its load address and text
// size, its symbols and source lines (absolute addresses).
struct OVReportImage {
    uint64_t uuidSeed = 0;
    std::string fileName;
    uint64_t base = 0;
    uint64_t size = 0x10000;
    std::vector<OVFakeSymbolRow> symbols;
    std::vector<OVFakeSourceRow> sources;
    std::optional<std::string> version;
    bool withName = true;
    bool withPath = true;
};

// Redirects the binary locator to files of a temporary directory, once per
// test program, before any store exists.
inline void OVUseTestBinaryLocator()
{
    static bool done = [] {
        char pattern[] = "/tmp/orvane-report-test-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir)
            return false;
        const std::filesystem::path root(dir);
        std::ofstream(root / "mountinfo") << "1 0 0:1 / / rw - ext4 /dev/root rw\n";
        OVBinaryLocator::setMountInfoLocation((root / "mountinfo").string());
        OVBinaryLocator::setDatabaseLocation((root / "locations").string());
        static std::string directory = root.string();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        });
        return true;
    }();
    (void)done;
}

// Absolute path under which the fake service serves the image.
inline std::string OVReportImagePath(const OVReportImage& image) { return "/opt/orvane-test/" + image.fileName; }

// The binaries most tests use: a program, its C library and the kernel.
inline constexpr uint64_t kOVKernelBase = 0xffffffff81000000ULL;

inline OVReportImage OVDemoImage()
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

inline OVReportImage OVLibcImage()
{
    OVReportImage image;
    image.uuidSeed = 0x2222;
    image.fileName = "libc.so.6";
    image.base = 0x7f0000000000ULL;
    image.size = 0x200000;
    image.symbols = {{0x7f0000001000ULL, 0x100, "__libc_start_main"}, {0x7f0000002000ULL, 0x100, "read"}};
    return image;
}

inline OVReportImage OVKernelImage()
{
    OVReportImage image;
    image.uuidSeed = 0x3333;
    image.fileName = "vmlinux";
    image.base = kOVKernelBase;
    image.size = 0x1000000;
    image.symbols = {{kOVKernelBase + 0x1000, 0x100, "entry_SYSCALL_64"},
                     {kOVKernelBase + 0x2000, 0x100, "ksys_read"},
                     {kOVKernelBase + 0x3000, 0x100, "schedule"},
                     {kOVKernelBase + 0x4000, 0x100, "cpu_signal_handler"}};
    return image;
}


class OVReportFixture {
public:
    OVReportFixture()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        OVUseTestBinaryLocator();
        service_.setArchitectureFamilyName(0x01000007, 3, "x86_64");
        service_.setArchitectureFamilyName(7, 3, "i386");
        store_ = OVSampleTimeSeriesDataStore::init();
        store_->setExpectsLiveProcesses(false);
        store_->setShouldPreemptivelyCacheSymbolicators(false);
        store_->setShouldUseLoreseekToFindBinaries(false);
    }

    OVSampleTimeSeriesDataStore& store() { return *store_; }
    OVFakeSymbolicationService& service() { return service_; }

    // Makes the image resolvable and returns its stackshot image entry.
    OVStackshotBuilderImage image(const OVReportImage& image)
    {
        OVFakeOwnerDesc desc;
        if (image.withName)
            desc.name = image.fileName;
        const std::string path = OVReportImagePath(image);
        if (image.withPath)
            desc.path = path;
        desc.uuid = OVTestUUIDBytes(image.uuidSeed);
        desc.baseAddress = image.base;
        desc.version = image.version;
        desc.segments.push_back({"__TEXT", image.base, image.size});
        desc.symbols = image.symbols;
        desc.sourceInfos = image.sources;
        service_.setSymbolicatorsForPath(path, {OVFakeSymbolicator::make({desc})});
        locator_->addURL(path, uuidForBytes(desc.uuid->data()));
        return OVStackshotBuilderImage{image.base, *desc.uuid};
    }

    // The kernel task with one idle thread, and the program (pid 100,
    // "demo") with its two images and no threads yet.
    OVReportTask kernelTask()
    {
        OVReportTask kernel;
        kernel.task.pid = 0;
        kernel.task.uniqueId = 1;
        kernel.task.name = "kernel_task";
        kernel.task.images = {image(OVKernelImage())};
        kernel.threads.push_back({});
        kernel.threads.back().threadId = 0x10;
        kernel.threads.back().kernelFrames = {kOVKernelBase + 0x3010};
        return kernel;
    }
    OVReportTask demoTask()
    {
        OVReportTask demo;
        demo.task.pid = 100;
        demo.task.uniqueId = 7;
        demo.task.name = "demo";
        demo.task.taskSize = 300;
        demo.task.images = {image(OVDemoImage()), image(OVLibcImage())};
        return demo;
    }

    // One stackshot of these tasks; Mach and wall times in seconds.
    void addSample(const std::vector<OVReportTask>& tasks, double machTime, double wallTime)
    {
        OVStackshotBuilder builder;
        for (const OVReportTask& t : tasks) {
            builder.task(t.task);
            for (const OVStackshotBuilderThread& thread : t.threads)
                builder.thread(thread);
        }
        store_->addStackshot(OVStackshot::initWithTraceData(builder.build(), machTime, wallTime));
    }
    // Sample i of a 10 ms series starting at Mach 100 s.
    void addSample(const std::vector<OVReportTask>& tasks)
    {
        const double i = static_cast<double>(added_++);
        addSample(tasks, 100.0 + 0.01 * i, kWallStart + 0.01 * i);
    }

    // The process instances of the pid, in creation order.
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> instance(int32_t pid, size_t which = 0)
    {
        auto all = store_->processInstances();
        auto it = all.find(pid);
        if (it == all.end() || which >= it->second.size())
            return nullptr;
        return it->second[which];
    }

    std::shared_ptr<OVProcessInstanceAggregator> aggregate()
    {
        auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(store_);
        aggregator->setSamples(store_->samples());
        return aggregator;
    }

    // 2023-03-08 20:26:40 UTC as seconds since the reference date.
    static constexpr double kWallStart = 700000000.0;

private:
    std::shared_ptr<OVSampleTimeSeriesDataStore> store_;
    OVFakeSymbolicationService service_;
    OVScopedSymbolicationService scope_{service_};
    std::shared_ptr<OVBinaryLocator> locator_ = OVBinaryLocator::getRetainedSharedBinaryLocator();
    uint64_t added_ = 0;
};

// Annotations from tables, for the trackers that record nothing on Linux.
class OVTableReportAnnotations : public OVReportAnnotations {
public:
    struct BlockingMount {
        uint64_t threadId;
        double start, end;
        std::string path;
    };
    struct UnresponsiveMount {
        double start, end;
        std::string path;
    };
    std::vector<BlockingMount> blockingMounts;
    std::vector<UnresponsiveMount> unresponsiveMounts;
    std::map<int32_t, std::vector<OVReportBreadcrumb>> breadcrumbs;
    std::map<uint64_t, std::vector<OVReportTraceMessage>> messages;
    std::map<uint64_t, std::string> activityNames;

    void forEachMountBlockingThread(uint64_t threadId, bool, double start, double end,
                                    const std::function<void(const std::string&)>& fn) const override
    {
        for (const auto& m : blockingMounts)
            if (m.threadId == threadId && m.start <= end && m.end >= start)
                fn(m.path);
    }
    uint64_t forEachUnresponsiveMount(bool, double start, double end,
                                      const std::function<void(const std::string&)>& fn) const override
    {
        uint64_t n = 0;
        for (const auto& m : unresponsiveMounts)
            if (m.start <= end && m.end >= start) {
                fn(m.path);
                ++n;
            }
        return n;
    }
    std::vector<OVReportBreadcrumb> breadcrumbsForProcess(int32_t pid, double start, double end) const override
    {
        std::vector<OVReportBreadcrumb> out;
        auto it = breadcrumbs.find(pid);
        if (it != breadcrumbs.end())
            for (const auto& b : it->second)
                if (b.machTime >= start && b.machTime <= end)
                    out.push_back(b);
        return out;
    }
    std::vector<OVReportTraceMessage> messagesForThread(uint64_t threadId, double start, double end) const override
    {
        std::vector<OVReportTraceMessage> out;
        auto it = messages.find(threadId);
        if (it != messages.end())
            for (const auto& m : it->second)
                if (m.machTime >= start && m.machTime <= end)
                    out.push_back(m);
        return out;
    }
    std::optional<std::string> activityNameForId(uint64_t id) const override
    {
        auto it = activityNames.find(id);
        if (it == activityNames.end())
            return std::nullopt;
        return it->second;
    }
};
