/*
 * Turns an aggregator and its sample store into the text of a report on a stdio stream.
 * OVPrintReportToStream drives a full run: it folds the store's samples if no tasks exist yet,
 * then writes the report header, the tasks in sorted order and the footer. For a process instance,
 * control passes through its header, the decision whether its stacks are shown, and then stacks
 * and binary images in the configured order. The optional annotations pointer travels down these
 * calls and is swapped for the default annotations where they are read. The print methods at the
 * end forward to the same functions, so both routes share one layout.
 */
#include "report/OVReportPrinter.h"

#include "report/OVAggregatedProcessInstance.h"
#include "report/OVAggregatedThreadAndDispatchQueue.h"
#include "report/OVBinaryImagesSection.h"
#include "report/OVCallTreePrinter.h"
#include "report/OVProcessInstanceAggregator.h"
#include "report/OVReportAnnotations.h"
#include "report/OVReportFormatting.h"
#include "report/OVReportHeaderLines.h"
#include "report/OVSampleRecordAccess.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolHandle.h"
#include "trackers/OVFanSpeed.h"
#include "utilities/OVSystemProbes.h"
#include "utilities/OVTime.h"
#include "utilities/OVValueHelpers.h"
#include "utilities/OVFormatting.h"

#include <string>

namespace {

// A null pointer selects the default annotations, so the printers can work with a plain reference
// and need no null checks of their own.
const OVReportAnnotations& annotationsOrDefault(const OVReportAnnotations* annotations)
{
    return annotations ? *annotations : OVDefaultReportAnnotations();
}

// An absent path stays absent so that each caller can choose between a placeholder and leaving the
// line out. Without a store there is no sanitising setting to consult, and the path passes through
// unchanged.
std::optional<std::string> reportPath(const OVSampleTimeSeriesDataStore* store,
                                      const std::optional<std::string>& path)
{
    if (!path)
        return std::nullopt;
    return store && store->sanitizePaths() ? _CreateSanitizedCopy(path) : path;
}

// Mount paths are shown sanitised unless this is an internal system.
bool sanitizedMountPaths(const OVSampleTimeSeriesDataStore* store)
{
    return store && store->sanitizePaths() && !_CheckHaldenInternal();
}

void printKeyAndTaskName(FILE* stream, const char* key, const OVSampleTaskData& task)
{
    OVPrintHeaderKey(stream, key);
    fprintf_sample_task_name(stream, task);
    fputc('\n', stream);
}

void printOptionalHeaderLine(FILE* stream, const char* key, const std::optional<std::string>& value)
{
    if (value)
        OVPrintHeaderLine(stream, key, value);
}

// What the target block learns about the target and later header lines need. The text ends up in
// the Duration line and the index in the limits of the Steps line, where 0 means not set.
struct TargetFacts {
    std::optional<std::string> unresponsiveText;
    uint64_t mainThreadOnlyIndex = 0;
};

// Both early returns hand back default facts, so a report without a target, or with a target that
// has no record, still prints its remaining header lines, just without the target's details.
TargetFacts printTargetBlock(FILE* stream, OVProcessInstanceAggregator& aggregator,
                             const OVSampleTimeSeriesDataStore& store)
{
    TargetFacts facts;
    if (!aggregator.hasTargetProcess())
        return facts;
    const OVSampleTaskData* target = aggregator.sampleTaskWithPid(store.targetProcessId(), 0);
    if (!target)
        return facts;

    // The bundle name wins over the process name. An empty process name counts as absent, which
    // lets the fixed placeholder below take over instead of printing a blank value.
    std::optional<std::string> command = target->bundleName();
    if (!command && !target->name().empty())
        command = target->name();
    OVPrintHeaderLine(stream, "Command: ", command ? command->c_str() : "UNKNOWN PROCESS");
    std::optional<std::string> path = reportPath(&store, target->mainBinaryPath());
    OVPrintHeaderLine(stream, "Path: ", path ? path->c_str() : "UNKNOWN PATH");
    const auto& shortVersion = store.targetProcessBundleShortVersion();
    const auto& version = store.targetProcessBundleVersion();
    fprintf(stream, "%-*s%s (%s)\n", kOVHeaderKeyWidth, "Version: ", shortVersion ? shortVersion->c_str() : "???",
            version ? version->c_str() : "???");
    printOptionalHeaderLine(stream, "Build Version: ", store.targetProcessBundleBuildVersion());
    printOptionalHeaderLine(stream, "Project Name: ", store.targetProcessBundleProjectName());
    printOptionalHeaderLine(stream, "Source Version: ", store.targetProcessBundleSourceVersion());
    printOptionalHeaderLine(stream, "App Item ID: ", store.targetProcessCommerceAppID());
    printOptionalHeaderLine(stream, "App External ID: ", store.targetProcessCommerceExternalID());

    // A process that is its own parent gets no Parent line, and neither does one whose parent has
    // no task record.
    if (target->ppid() != target->pid()) {
        if (const OVSampleTaskData* parent = aggregator.sampleTaskWithPid(target->ppid(), 0))
            printKeyAndTaskName(stream, "Parent: ", *parent);
    }
    // Ids below 1 name no responsible process here, and a process responsible for itself is not
    // worth a line.
    if (target->rpid() >= 1 && target->rpid() != target->pid()) {
        if (const OVSampleTaskData* responsible = aggregator.sampleTaskWithPid(target->rpid(), 0))
            printKeyAndTaskName(stream, "Responsible: ", *responsible);
    }
    fprintf(stream, "%-*s%i\n\n", kOVHeaderKeyWidth, "PID: ", store.targetProcessId());

    // The silence is measured back from the first sample's wall time and reported from 2 seconds
    // upwards. With a first sample at 1000 and a last response at 995 the text says 5 seconds;
    // with a last response at 999 there is no text. Without samples the wall time is 0.0, so no
    // positive response time can pass the test.
    const double wall0 = aggregator.wallTimeAtTimestampIndex(0);
    const double lastResponse = target->timeOfLastResponse();
    if (target->isUnresponsive() && lastResponse > 0 && lastResponse <= wall0 - 2)
        facts.unresponsiveText =
            OVStringWithFormat("process was unresponsive for %.0f seconds before sampling", wall0 - lastResponse);
    // The time is turned into the first index strictly later than it. With Mach times 10.0, 10.1
    // and 10.2 and a value of 10.1, the index is 2. The value 0.0 leaves the index at 0, which the
    // Steps line reads as not set.
    const double mainThreadOnly = target->mostRecentTimeSamplingOnlyMainThread();
    if (mainThreadOnly != 0.0)
        facts.mainThreadOnlyIndex = aggregator.firstTimestampIndexAfterMachTime(mainThreadOnly);
    return facts;
}

// The first sorted task, when it is an instance of the target process.
OVAggregatedProcessInstance* targetInstanceForHeaviestStack(const OVProcessInstanceAggregator& aggregator,
                                                            int32_t targetPid)
{
    // The pointer handed back does not own the instance. Once this local list is gone, the
    // aggregator's own tasks have to keep it alive, so it must not be held across a change of the
    // task set.
    std::vector<std::shared_ptr<OVAggregatedTask>> sorted = aggregator.sortedTasks();
    if (sorted.empty())
        return nullptr;
    // The cast gives null for a task that is not a process instance, and such a task is treated
    // like a different process.
    auto* instance = dynamic_cast<OVAggregatedProcessInstance*>(sorted.front().get());
    if (!instance || instance->pid() != targetPid)
        return nullptr;
    return instance;
}

} // namespace

// An empty name is passed on as absent, so that the shared name printer sees a missing name in one
// form. The result is whatever that printer returns.
int fprintf_sample_task_name(FILE* stream, const OVSampleTaskData& task)
{
    std::string name = task.name();
    return OVPrintTaskName(stream, name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)),
                           task.bundleName(), task.pid());
}

// Builds the name as a string instead of writing it to a stream. A task "foo" with bundle
// "com.example.foo" and pid 12 gives "foo (com.example.foo) [12]"; with neither name nor bundle it
// gives "UNKNOWN [12]".
std::string OVTaskNameText(const OVSampleTaskData& task)
{
    std::string name = task.name();
    std::string text = name.empty() ? "UNKNOWN" : name;
    if (std::optional<std::string> bundle = task.bundleName())
        text += " (" + *bundle + ")";
    text += " [" + std::to_string(task.pid()) + "]";
    return text;
}

void OVPrintReportDateToStream(FILE* stream, const OVSampleAggregator& aggregator)
{
    const OVSampleTimeSeriesDataStore* store = aggregator.sampleStore();
    // The aggregator answers 0.0 when it has no samples. The date then stays absent, and the block
    // starts with the OS version instead of showing a date made from time zero.
    const double wall0 = aggregator.wallTimeAtTimestampIndex(0);
    std::optional<std::string> date;
    if (wall0 != 0.0)
        date = _CopyStringForTime(wall0);
    // Stands in for each of the store's values when there is no store, so the date block prints
    // its placeholders.
    static const std::optional<std::string> kNone;
    OVPrintDateBlock(stream, date, store ? store->osProductVersion() : kNone,
                     store ? store->osBuildVersion() : kNone, store ? store->machineArchitecture() : kNone);
}

// Expects the samples to be folded already, because times, counts and the target's instance are
// read from the aggregator. Without a store nothing is written at all.
void OVPrintReportHeaderToStream(FILE* stream, OVProcessInstanceAggregator& aggregator,
                                 const OVReportAnnotations* annotations)
{
    OVSampleTimeSeriesDataStore* storePointer = aggregator.sampleStore();
    if (!storePointer)
        return;
    OVSampleTimeSeriesDataStore& store = *storePointer;
    const OVReportAnnotations& notes = annotationsOrDefault(annotations);
    const uint64_t count = aggregator.count();
    const double start = aggregator.machTimeAtTimestampIndex(0);
    // The check for an empty aggregation keeps count - 1 from wrapping around to a huge index.
    // With no samples both ends are 0.0 and the measured span is zero.
    const double end = count > 0 ? aggregator.machTimeAtTimestampIndex(count - 1) : start;

    OVPrintReportDateToStream(stream, aggregator);
    fputc('\n', stream);

    // Has to run before the Duration and Steps lines, since both use the facts it returns.
    TargetFacts target = printTargetBlock(stream, aggregator, store);

    OVPrintEventLine(stream, store.event(), store.eventNote());
    if (std::optional<std::string> signature = SanitizedSignature(store.signature()))
        OVPrintHeaderLine(stream, "Signature: ", signature);
    OVPrintTargetThreadLine(stream, store.targetThreadId(), store.cpuPercent(), store.cpuDuration());
    OVPrintWakeupsLine(stream, store.wakeupsPerSec(), store.wakeupsDuration());
    // The span from first to last sample is extended by the store's extra duration: 0.5 extra with
    // samples from 100 to 103 gives 3.5 seconds.
    OVPrintDurationLine(stream, store.extraDuration() + end - start, store.durationNote(), target.unresponsiveText);

    OVStepsLimits limits;
    limits.count = count;
    limits.allProcessesIndex = aggregator.timestampIndexWhenTransitionedToSamplingAllProcesses();
    limits.allThreadsOfTargetIndex = target.mainThreadOnlyIndex;
    limits.headerOnly = aggregator.headerOnly();
    OVPrintStepsLine(stream, store.attemptedSamplingInterval(), store.stepsNote(), limits);

    OVPrintHeaderLine(stream, "Hardware model: ", store.hardwareModel());
    OVPrintHeaderKey(stream, "Active cpus: ");
    if (store.numActiveCPUs() != 0)
        fprintf(stream, "%d\n\n", static_cast<int>(store.numActiveCPUs()));
    else
        fputs("???\n\n", stream);

    // The two lookups use the same start and end as the duration. A missing measurement and an
    // invalid one are treated alike: that end is passed on as absent.
    std::shared_ptr<OVFanSpeed> first = store.fanSpeedClosestToMachTime(start);
    std::shared_ptr<OVFanSpeed> last = store.fanSpeedClosestToMachTime(end);
    OVPrintFanSpeedLine(stream,
                        first && first->fanSpeedIsValid() ? std::optional<int32_t>(first->fanSpeed()) : std::nullopt,
                        last && last->fanSpeedIsValid() ? std::optional<int32_t>(last->fanSpeed()) : std::nullopt);

    // The flag lets the callback write the separating empty line once, before the first mount. The
    // returned count decides on the closing empty line, so a report without such mounts gets
    // neither.
    bool anyMount = false;
    const uint64_t mounts =
        notes.forEachUnresponsiveMount(sanitizedMountPaths(&store), start, end, [&](const std::string& path) {
            if (!anyMount)
                fputc('\n', stream);
            anyMount = true;
            OVPrintHeaderLine(stream, "Network mount: ", path.c_str());
        });
    if (mounts > 0)
        fputc('\n', stream);

    if (const std::optional<std::string>& note = aggregator.headerNote())
        fprintf(stream, "%s\n\n", note->c_str());

    if (aggregator.printSpinSignatureStack() && aggregator.hasTargetProcess()) {
        // Only an instance of the target may stand under the target's
        // title: when the target was never sampled, the first task is some
        // other process and no heaviest stack is printed.
        if (OVAggregatedProcessInstance* instance = targetInstanceForHeaviestStack(aggregator, store.targetProcessId())) {
            // Combining comes before sorting, so that the list below is taken from the combined
            // stacks and its first entry is the one to print.
            instance->combineStacks();
            std::vector<std::shared_ptr<OVAggregatedThreadAndDispatchQueue>> stacks = instance->sortedStacks();
            if (!stacks.empty()) {
                fputs("Heaviest stack for the main thread of the target process:\n", stream);
                OVPrintHeavyStacksToStream(stream, *stacks.front(), true);
                // A header-only report stops after this function, so the images belonging to the
                // stack are written here. In a full report they come with the process instance.
                // They follow the stack because the section lists the images registered up to that
                // point.
                if (aggregator.headerOnly())
                    OVPrintBinaryImagesToStream(stream, *instance);
            }
        }
    }
}

// The store's text is written as it stands, with no newline added after it.
void OVPrintReportFooterToStream(FILE* stream, const OVProcessInstanceAggregator& aggregator)
{
    const OVSampleTimeSeriesDataStore* store = aggregator.sampleStore();
    if (store && store->modroster())
        fprintf(stream, "\nModroster:\n%s", store->modroster()->c_str());
}

void OVPrintReportToStream(FILE* stream, OVProcessInstanceAggregator& aggregator,
                           const OVReportAnnotations* annotations)
{
    OVSampleTimeSeriesDataStore* store = aggregator.sampleStore();
    if (!store)
        return;
    // Folding has to come before the header, which reads the timestamps and tasks. Tasks that are
    // already there are kept, so a caller may prepare the aggregation itself.
    if (aggregator.tasks().empty())
        aggregator.setSamples(store->samples());
    OVPrintReportHeaderToStream(stream, aggregator, annotations);
    // Header-only output leaves out the footer as well as the tasks.
    if (aggregator.headerOnly())
        return;
    for (const auto& task : aggregator.sortedTasks()) {
        // Process instances are printed through the function rather than their own printToStream,
        // because that method takes no annotations and would fall back to the defaults. Other
        // kinds of task use their virtual method.
        if (auto* instance = dynamic_cast<OVAggregatedProcessInstance*>(task.get()))
            OVPrintProcessInstanceToStream(stream, *instance, annotations);
        else
            task->printToStream(stream);
    }
    OVPrintReportFooterToStream(stream, aggregator);
}

bool OVShouldDisplayStacks(const OVAggregatedProcessInstance& instance)
{
    const OVSampleTimeSeriesDataStore* store = instance.sampleStore();
    // Stacks are omitted when all three hold: the process is third-party, a store exists and the
    // store asks for the omission. Failing one of them, they are shown without looking at the
    // target.
    if (!instance.isThirdParty() || !store || !store->omitThirdPartyProcessStacks())
        return true;
    // The pid comparison counts only when the aggregator says there is a target, so a leftover or
    // default target pid in the store cannot match by chance.
    const OVProcessInstanceAggregator* aggregator = instance.processInstanceAggregator();
    return aggregator && aggregator->hasTargetProcess() && instance.pid() == store->targetProcessId();
}

void OVPrintProcessInstanceToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                    const OVReportAnnotations* annotations)
{
    OVPrintProcessInstanceHeaderToStream(stream, instance, annotations);
    // The instance header above is printed even when the stacks are omitted, so the process still
    // appears in the report.
    if (!OVShouldDisplayStacks(instance))
        return;
    const OVSampleAggregator* aggregator = instance.aggregator();
    if (aggregator && aggregator->binaryImagesBeforeStacks()) {
        OVPrintBinaryImagesToStream(stream, instance);
        OVPrintProcessStacksToStream(stream, instance, annotations);
    } else {
        OVPrintProcessStacksToStream(stream, instance, annotations);
        OVPrintBinaryImagesToStream(stream, instance);
    }
}

void OVPrintProcessInstanceHeaderToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                          const OVReportAnnotations* annotations)
{
    OVProcessInstanceAggregator* aggregator = instance.processInstanceAggregator();
    const OVSampleTimeSeriesDataStore* store = instance.sampleStore();
    // The record list must not be empty, because its first and last entries are dereferenced
    // below.
    if (!aggregator || !store || instance.sampleTasks().empty())
        return;
    const OVReportAnnotations& notes = annotationsOrDefault(annotations);
    const uint64_t first = instance.firstTimestampIndex();
    const uint64_t last = instance.lastTimestampIndex();
    const OVSampleTaskData& firstRecord = *instance.sampleTasks().front();
    const OVSampleTaskData& lastRecord = *instance.sampleTasks().back();
    const int32_t pid = instance.pid();
    const bool sub1Ms = aggregator->displaySub1MsCpuTime();

    fputs("\n\n", stream);
    OVPrintHeaderKey(stream, "Process: ");
    // The name comes from the record at the instance's first index, with the first held record as
    // the fallback when that lookup finds nothing.
    const OVSampleTaskData* named = instance.sampleTaskAtTimestampIndex(first);
    fprintf_sample_task_name(stream, named ? *named : firstRecord);
    // The suffix needs every sample of the instance to be suspended. A partial suspension shows up
    // just in the Note line further down; a full one shows up in both places.
    if (instance.countSuspended() == instance.count())
        fputs(" (suspended)", stream);
    if (instance.countTerminated() == instance.count())
        fputs(" (zombie)", stream);
    fputc('\n', stream);

    if (std::optional<std::string> path = reportPath(store, instance.mainBinaryPath()))
        OVPrintHeaderLine(stream, "Path: ", path);
    // The store gives every record an architecture; an empty one is shown
    // like every other absent string.
    std::string architecture = instance.architectureString();
    OVPrintHeaderLine(stream, "Architecture: ", architecture.empty() ? nullptr : architecture.c_str());

    // A record with the same pid right before or after the instance's index range belongs to a
    // different instance, which is reported as an exec. The check for index 0 keeps first - 1 from
    // wrapping around.
    if (first > 0) {
        if (const OVSampleTaskData* before = aggregator->sampleTaskWithPid(pid, first - 1))
            printKeyAndTaskName(stream, "Execed from: ", *before);
    }
    if (const OVSampleTaskData* after = aggregator->sampleTaskWithPid(pid, last + 1))
        printKeyAndTaskName(stream, "Execed to: ", *after);

    // A parent pid of 0 is accepted for pid 1 alone; for other processes 0 means no parent to
    // show. The lookup uses the instance's first index, so the parent is the process that had that
    // pid at the time.
    const int32_t ppid = instance.ppid();
    if ((ppid > 0 || pid == 1) && ppid != pid) {
        if (const OVSampleTaskData* parent = aggregator->sampleTaskWithPid(ppid, first))
            printKeyAndTaskName(stream, "Parent: ", *parent);
    }
    const int32_t rpid = instance.rpid();
    if (rpid > 0 && rpid != pid) {
        if (const OVSampleTaskData* responsible = aggregator->sampleTaskWithPid(rpid, first))
            printKeyAndTaskName(stream, "Responsible: ", *responsible);
    }
    if (instance.uid() != kOVUnknownUid)
        fprintf(stream, "%-*s%d\n", kOVHeaderKeyWidth, "UID: ", static_cast<int>(instance.uid()));
    if (instance.usesSuddenTermination()) {
        fprintf(stream, "%-*s%s", kOVHeaderKeyWidth, "Sudden Term: ", instance.isDirty() ? "Dirty" : "Clean");
        if (instance.allowsIdleExit())
            fputs(" (allows idle exit)", stream);
        fputc('\n', stream);
    }
    if (pid == 0)
        OVPrintHeaderLine(stream, "Version: ", store->kernelVersion());

    // Size is shown as the first value plus a signed change: 100 pages at first and 80 at the end
    // print as "100 pages (-20)". The difference is taken in 64 bits because two 32-bit values can
    // differ by more than 32 bits hold.
    const int32_t pagesFirst = firstRecord.taskSizeInPages();
    const int32_t pagesLast = lastRecord.taskSizeInPages();
    fprintf(stream, "%-*s%u pages", kOVHeaderKeyWidth, "Task size: ", static_cast<unsigned>(pagesFirst));
    if (pagesLast != pagesFirst)
        fprintf(stream, " (%+d)", static_cast<int>(static_cast<int64_t>(pagesLast) - pagesFirst));
    fputc('\n', stream);
    // Page-ins are shown as growth between the first and last record, so 40 followed by 55 prints
    // 15. No growth, or a counter that went down, prints nothing.
    if (lastRecord.numberOfPageIns() > firstRecord.numberOfPageIns())
        fprintf(stream, "%-*s%u pages\n", kOVHeaderKeyWidth, "Pageins: ",
                static_cast<unsigned>(static_cast<int64_t>(lastRecord.numberOfPageIns()) -
                                      firstRecord.numberOfPageIns()));

    const uint64_t cpu = instance.cpuTimeNs();
    // Times below one millisecond are left out unless the option for them is on: 500000 ns prints
    // nothing by default, while 1000000 ns does. A time of zero is omitted in both modes.
    if (cpu > 999999 || (sub1Ms && cpu > 0)) {
        OVPrintHeaderKey(stream, "CPU Time: ");
        fprintf_seconds(stream, cpu, sub1Ms ? 9 : 3);
        fputc('\n', stream);
    }
    if (const uint32_t suspended = instance.countSuspended())
        fprintf(stream, "%-*sSuspended for %d sample%s\n", kOVHeaderKeyWidth, "Note: ", static_cast<int>(suspended),
                suspended > 1 ? "s" : "");
    if (const uint32_t terminated = instance.countTerminated())
        fprintf(stream, "%-*sTerminated (zombie) for %d sample%s\n", kOVHeaderKeyWidth, "Note: ",
                static_cast<int>(terminated), terminated > 1 ? "s" : "");
    if (instance.isUnresponsive()) {
        fprintf(stream, "%-*sUnresponsive", kOVHeaderKeyWidth, "Note: ");
        // The same 2-second threshold as in the target block, but measured from this instance's
        // first sample rather than the report's. The Note line is written even when no length can
        // be given.
        const double wallFirst = aggregator->wallTimeAtTimestampIndex(first);
        const double lastResponse = instance.timeOfLastResponse();
        if (lastResponse > 0 && lastResponse <= wallFirst - 2)
            fprintf(stream, " for %.0f seconds before sampling", wallFirst - lastResponse);
        fputc('\n', stream);
    }
    // The note makes sense only where stacks are printed and idle threads are hidden; otherwise no
    // thread was dropped from the output for being idle.
    if (OVShouldDisplayStacks(instance) && !aggregator->displayIdleWorkQueueThreads()) {
        int idle = 0;
        for (const auto& entry : instance.stacks())
            idle += entry.second->isIdleWorkQueueThread() ? 1 : 0;
        if (idle > 0)
            fprintf(stream, "%-*s%d idle work queue threads omitted\n", kOVHeaderKeyWidth, "Note: ", idle);
    }
    if (instance.workQueueExceededConstrainedThreadLimit())
        fprintf(stream, "%-*s%4d  (too many dispatch threads blocked in synchronous operations)\n", kOVHeaderKeyWidth,
                "Dispatch Thread Soft Limit Reached: ", static_cast<int>(store->workQueueSoftThreadLimit()));
    if (instance.workQueueExceededTotalThreadLimit())
        fprintf(stream, "%-*s%4d  (too many dispatch threads blocked in synchronous operations)\n", kOVHeaderKeyWidth,
                "Dispatch Thread Hard Limit Reached: ", static_cast<int>(store->workQueueHardThreadLimit()));

    // The range starts at 0.0, so breadcrumbs from before the first sample are included, and ends
    // at the instance's last sample.
    std::vector<OVReportBreadcrumb> crumbs =
        notes.breadcrumbsForProcess(pid, 0.0, aggregator->machTimeAtTimestampIndex(last));
    if (!crumbs.empty()) {
        // Breadcrumb times are relative to the first sample of the report, not of the instance, so
        // the trails of different processes share one clock. With a start of 100.0, a breadcrumb
        // at 98.5 is printed as "-1.5s".
        const double start = aggregator->machTimeAtTimestampIndex(0);
        fputs("Breadcrumb Trail:\n", stream);
        for (const OVReportBreadcrumb& crumb : crumbs) {
            char seconds[10];
            snprintf(seconds, sizeof seconds, "%.1fs", crumb.machTime - start);
            std::string prefix = OVStringWithFormat("%-7s ", seconds);
            // An activity id of 0 means the breadcrumb has no activity, and the prefix then holds
            // just the time. The name is added when the annotations know one for the id.
            if (crumb.activityId != 0) {
                prefix += OVStringWithFormat("Activity %#llx ", static_cast<unsigned long long>(crumb.activityId));
                if (std::optional<std::string> name = notes.activityNameForId(crumb.activityId))
                    prefix += OVStringWithFormat("(%s) ", name->c_str());
            }
            // The limit applies to the time and activity prefix. The message is written after it
            // in full.
            OVTruncateUTF8(prefix, 255);
            fprintf(stream, "%s%s\n", prefix.c_str(), crumb.message ? crumb.message->c_str() : "");
        }
    }
}

// Copies the details of each registered symbol handle into a plain row, so that the section
// printer works without the task or its handles. Each entry must hold a handle, since it is
// dereferenced directly.
void OVPrintBinaryImagesToStream(FILE* stream, const OVAggregatedTask& task)
{
    const OVSampleAggregator* aggregator = task.aggregator();
    const OVSampleTimeSeriesDataStore* store = task.sampleStore();
    std::vector<OVBinaryImageRow> rows;
    rows.reserve(task.binaryImages().size());
    for (const auto& entry : task.binaryImages()) {
        const OVSymbolHandle& handle = *entry.second;
        OVBinaryImageRow row;
        row.startAddress = handle.symbolOwnerStartAddressInTask();
        row.textSegmentLength = handle.symbolOwnerTextSegmentLength();
        row.uuid = handle.symbolOwnerUUID();
        row.name = handle.symbolOwnerName();
        // Image paths follow the same sanitising rule as the paths in the report and process
        // headers.
        row.path = reportPath(store, handle.symbolOwnerPath());
        row.bundleIdentifier = handle.symbolOwnerBundleIdentifier();
        row.bundleShortVersion = handle.symbolOwnerBundleShortVersion();
        row.bundleVersion = handle.symbolOwnerBundleVersion();
        row.binaryVersion = handle.symbolOwnerBinaryVersion();
        rows.push_back(std::move(row));
    }
    OVBinaryImagesSectionOptions options;
    // A task without an aggregator keeps the default options of the section.
    if (aggregator) {
        options.tabDelineate = aggregator->tabDelineateBinaryImageSections();
        options.displayAddresses = aggregator->displayBinaryImageAddresses();
        options.displayImagesLackingNameOrPath = aggregator->displayBinaryImagesLackingNameOrPath();
    }
    OVPrintBinaryImagesSection(stream, std::move(rows), options);
}

// The overrides from here on pass no annotations, so reports printed through the classes use the
// default ones.
void OVProcessInstanceAggregator::printHeaderToStream(FILE* stream) { OVPrintReportHeaderToStream(stream, *this); }

void OVProcessInstanceAggregator::printFooterToStream(FILE* stream) { OVPrintReportFooterToStream(stream, *this); }

void OVAggregatedProcessInstance::printToStream(FILE* stream) { OVPrintProcessInstanceToStream(stream, *this); }

void OVAggregatedProcessInstance::printHeaderToStream(FILE* stream)
{
    OVPrintProcessInstanceHeaderToStream(stream, *this);
}

bool OVAggregatedProcessInstance::_shouldDisplayStacks() const { return OVShouldDisplayStacks(*this); }

void OVAggregatedTask::printBinaryImagesToStream(FILE* stream) const { OVPrintBinaryImagesToStream(stream, *this); }
