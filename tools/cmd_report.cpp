// `orvane report [--interval MS] [--target PID] FILE...`: the hang/CPU report
// of a series of raw stackshot buffers (as `orvane stackshot` writes them),
// one buffer per file, in the order given.
//
// Stackshot i is taken to be sampled at Mach time i x interval; its wall
// time is the file's modification time (a microstackshot carries its own).
// The processes are not expected to be alive: frames are symbolicated from
// the binaries and debug files on this machine whose build ids match.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "OVCommands.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "symbols/OVBinaryLocator.h"

namespace {

struct ReportOptions {
    double intervalMs = 10;
    int32_t targetPid = -1;
    std::vector<std::string> files;
    std::string locatorDatabase;
};

bool hasTaskRecord(const OVStackshot& stackshot)
{
    bool found = false;
    stackshot.iterateTasks([&](const auto&) { found = true; });
    return found;
}

int runReport(const ReportOptions& options)
{
    if (!options.locatorDatabase.empty()) OVBinaryLocator::setDatabaseLocation(options.locatorDatabase);
    // Every file is read before anything is printed, so a bad file never
    // leaves half a report on standard output.
    std::vector<std::shared_ptr<OVStackshot>> stackshots;
    const double interval = options.intervalMs / 1000.0;
    for (size_t i = 0; i < options.files.size(); ++i) {
        const std::string& path = options.files[i];
        std::optional<OVStackshotFile> file = OVReadStackshotFile(path);
        if (!file)
            return 1;
        const double mach = static_cast<double>(i) * interval;
        auto bytes = std::make_shared<const OVStackshot::Bytes>(std::move(file->bytes));
        std::shared_ptr<OVStackshot> stackshot = OVStackshot::initWithTraceData(bytes, mach, file->modificationTime);
        if (stackshot && stackshot->isMicrostackshot())
            stackshot = OVStackshot::initWithTraceData(bytes, mach, 0);
        if (!stackshot || !hasTaskRecord(*stackshot)) {
            std::fprintf(stderr, "orvane: cannot read stackshot file %s: no task records\n", path.c_str());
            return 1;
        }
        stackshots.push_back(std::move(stackshot));
    }

    std::shared_ptr<OVSampleTimeSeriesDataStore> store = OVSampleTimeSeriesDataStore::init();
    store->setExpectsLiveProcesses(false);
    store->setShouldPreemptivelyCacheSymbolicators(false);
    store->setAttemptedSamplingInterval(interval);
    store->setTargetProcessId(options.targetPid);
    for (const auto& stackshot : stackshots)
        store->addStackshot(stackshot);

    std::shared_ptr<OVProcessInstanceAggregator> aggregator = OVProcessInstanceAggregator::initWithSampleStore(store);
    aggregator->printToStream(stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "orvane: cannot write the report to standard output\n");
        return 1;
    }
    return 0;
}

} // namespace

void registerReportCommand(CLI::App& app, OVCommandContext& ctx)
{
    static ReportOptions options;
    auto* report = app.add_subcommand("report", "Print the hang/CPU report of a series of raw stackshot buffers");
    report->add_option("--interval", options.intervalMs, "Sampling interval in milliseconds (default 10)")
        ->check(CLI::PositiveNumber);
    report->add_option("--target", options.targetPid, "Process id of the target process")
        ->check(CLI::NonNegativeNumber);
    report->add_option("--locator-database", options.locatorDatabase,
                       "Binary locator database to find binaries by UUID in (default: the system one)");
    report->add_option("FILE", options.files, "Raw stackshot buffers, in sampling order")->required();
    report->callback([&ctx] { ctx.exitStatus = runReport(options); });
}
