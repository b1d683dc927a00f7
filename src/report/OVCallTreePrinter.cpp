/*
 * Prints the thread part of a process's report and describes the frames in it. For a process, the
 * stacks are combined and sorted, then each aggregate gets a header line followed by either a
 * heavy-stack or a timeline tree, with one description cache shared by them all. A frame's text
 * comes from finding its symbol handle in the sample store and formatting it under the
 * aggregator's display options. The stackshot frame's address, once recognised, is kept in the
 * aggregator, which turns later checks into a comparison. The member functions at the end forward
 * to the free functions here.
 */
#include "report/OVCallTreePrinter.h"

#include "report/OVAggregatedDispatchQueue.h"
#include "report/OVCallTreeSupport.h"
#include "report/OVFrameDescription.h"
#include "report/OVReportFormatting.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolHandle.h"

#include <algorithm>

int OVCallTreeCountWidth(const OVAggregatedThreadAndDispatchQueue& aggregate)
{
    return OVCountWidthForSampleCount(aggregate.count());
}

std::string OVCopyDescriptionForDisplayAddress(OVAggregatedTask& task, uint64_t displayAddress,
                                               uint64_t symbolicationAddress,
                                               const std::shared_ptr<const OVSymbolHandle>& handle,
                                               bool displayFrameAddress)
{
    OVFrameDescriptionOptions options;
    options.displayFrameAddress = displayFrameAddress;
    // A task without an aggregator is described with the default options.
    if (OVSampleAggregator* aggregator = task.aggregator()) {
        options.displaySymbolInformation = aggregator->displaySymbolInformation();
        options.displayOffsetsFromUnnamedSymbols = aggregator->displayOffsetsFromUnnamedSymbols();
    }
    // Without a handle there is no image to take a base address from, so 0 is passed on.
    uint64_t displayedBase = handle ? task.displayedBaseAddressForBinaryImage(handle) : 0;
    return OVFrameDescriptionText(handle.get(), displayAddress, symbolicationAddress, displayedBase, options);
}

namespace {

// Finds the symbol handle for a frame as of one sample. Kernel frames are looked up in the
// kernel's task record and others in the process's own, since the same address can mean different
// code in each. Returns null when the aggregate lacks its instance, aggregator or store.
std::shared_ptr<const OVSymbolHandle> handleForFrame(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                                     const OVSampleFrame& frame, uint64_t index)
{
    OVAggregatedProcessInstance* instance = aggregate.aggregatedTask();
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    OVSampleTimeSeriesDataStore* store = aggregate.sampleStore();
    if (!instance || !aggregator || !store)
        return nullptr;
    const uint64_t lookup = frame.symbolicationAddress();
    const OVSampleTaskData* record = frame.isKernel() ? aggregator->kernelSampleTaskAtTimestampIndex(index)
                                                      : instance->sampleTaskAtTimestampIndex(index);
    if (record)
        return store->symbolHandleForAddress(lookup, record);
    // With no task record at this index, the lookup goes by pid instead, and pid 0 stands for the
    // kernel.
    return store->symbolHandleForAddressInLivingPid(lookup, frame.isKernel() ? 0 : instance->pid());
}

} // namespace

std::string OVCopyDescriptionForSampleFrame(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                            const OVSampleFrame& frame, uint64_t index)
{
    OVAggregatedProcessInstance* instance = aggregate.aggregatedTask();
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    std::shared_ptr<const OVSymbolHandle> handle = handleForFrame(aggregate, frame, index);
    // The handle is null here as well, because the lookup gives up without an instance; the text
    // is built from the two addresses alone. The template argument is spelled out because a bare
    // nullptr carries no handle type to deduce.
    if (!instance) {
        OVFrameDescriptionOptions options;
        return OVFrameDescriptionText<OVSymbolHandle>(nullptr, frame.address(), frame.symbolicationAddress(), 0,
                                                      options);
    }
    // Kernel frames too are described by, and registered in, the process's
    // own instance.
    return OVCopyDescriptionForDisplayAddress(*instance, frame.address(), frame.symbolicationAddress(), handle,
                                              aggregator ? aggregator->displayFrameAddresses() : true);
}

// Finds or creates the entry of a frame through two levels: a small table of recently used frames
// in front of the full map. Entries are keyed by the frame's address in memory, so frames must
// outlive the cache's use of them; a new frame at a reused address would be given the old one's
// text.
OVFrameDescriptionCache::Entry& OVFrameDescriptionCache::entryFor(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                                                   const OVSampleFrame& frame)
{
    // A cache serves one instance; handed another, it starts over.
    if (aggregate.aggregatedTask() != instance_ || !recent_) {
        instance_ = aggregate.aggregatedTask();
        entries_.clear();
        // The slots hold pointers into entries_, so they have to be emptied whenever the map is
        // cleared. A freshly made array starts out empty by value initialisation.
        if (!recent_)
            recent_ = std::make_unique<RecentSlot[]>(kRecentSlots);
        else
            std::fill(recent_.get(), recent_.get() + kRecentSlots, RecentSlot{});
    }
    // Frame nodes are 32-byte arena cells: the bits above those index the
    // table.
    RecentSlot& slot = recent_[(reinterpret_cast<uintptr_t>(&frame) >> 5) % kRecentSlots];
    // Two frames whose cell numbers differ by a multiple of kRecentSlots share a slot. The later
    // one takes it over, and the displaced frame's entry stays in the map to be found again at the
    // cost of a map lookup.
    if (slot.frame != &frame) {
        slot.frame = &frame;
        slot.entry = &entries_[&frame];
    }
    return *slot.entry;
}

// The index counts only when a frame is first described; later calls return that text whatever
// index they pass. The reference points into the cache and must not be used after a call for
// another instance, which clears the entries.
const std::string& OVFrameDescriptionCache::descriptionFor(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                                           const OVSampleFrame& frame, uint64_t index)
{
    Entry& entry = entryFor(aggregate, frame);
    if (!entry.described) {
        entry.description = OVCopyDescriptionForSampleFrame(aggregate, frame, index);
        entry.described = true;
    }
    return entry.description;
}

// Answers like OVIsStackshotFrame, but avoids repeating the symbol lookup for kernel frames that
// have already failed it.
bool OVFrameDescriptionCache::isStackshotFrame(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                               const OVSampleFrame& frame, uint64_t index)
{
    if (!frame.isKernel())
        return false;
    // Once the aggregator knows the stackshot frame's address, the answer
    // is a comparison.
    if (OVProcessInstanceAggregator* aggregator = aggregate.aggregator()) {
        if (aggregator->stackshotFrameAddress())
            return OVIsStackshotFrame(aggregate, frame, index);
    }
    Entry& entry = entryFor(aggregate, frame);
    if (entry.knownNotStackshotFrame)
        return false;
    if (OVIsStackshotFrame(aggregate, frame, index))
        return true;
    // Only the negative answer needs storing: a positive one has just put the address into the
    // aggregator, so the next call takes the comparison path above and no longer reads this flag.
    entry.knownNotStackshotFrame = true;
    return false;
}

// Recognises the frame by its symbol name the first time and by its exact address from then on.
// The first match therefore decides the address for all later calls that share the aggregator. A
// frame without a handle or a symbol name is not a match.
bool OVIsStackshotFrame(const OVAggregatedThreadAndDispatchQueue& aggregate, const OVSampleFrame& frame,
                        uint64_t index)
{
    if (!frame.isKernel())
        return false;
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    OVSampleTimeSeriesDataStore* store = aggregate.sampleStore();
    if (!aggregator || !store)
        return false;
    // Zero means that no stackshot frame has been found yet.
    if (uint64_t known = aggregator->stackshotFrameAddress())
        return frame.address() == known;
    std::shared_ptr<const OVSymbolHandle> handle;
    if (const OVSampleTaskData* kernel = aggregator->kernelSampleTaskAtTimestampIndex(index))
        handle = store->symbolHandleForAddress(frame.symbolicationAddress(), kernel);
    else
        handle = store->symbolHandleForAddressInLivingPid(frame.symbolicationAddress(), 0);
    if (!handle)
        return false;
    std::optional<std::string> name = handle->symbolName();
    if (!name || *name != "cpu_signal_handler")
        return false;
    aggregator->setStackshotFrameAddress(frame.address());
    return true;
}

uint64_t OVNumMissingSamplesBeforeContiguousThreadArrayIndex(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                                             size_t k)
{
    const auto& runs = aggregate.contiguousThreadArrays();
    if (k >= runs.size())
        return 0;
    // The index just after the previous run, or 0 for the first run, so that samples before the
    // first sighting count as missing too. A run starting at 3 with 4 samples ends before 7; if
    // the next one starts at 10, 3 samples are missing.
    uint64_t previousEnd = k == 0 ? 0 : runs[k - 1]->firstTimestampIndex() + runs[k - 1]->count();
    uint64_t first = runs[k]->firstTimestampIndex();
    // Guards the unsigned subtraction, which would wrap to a huge number if the runs touched out
    // of order or overlapped.
    return first > previousEnd ? first - previousEnd : 0;
}

std::optional<std::string> OVCopyStringForMissingSamplesBeforeContiguousThreadArrayIndex(
    const OVAggregatedThreadAndDispatchQueue& aggregate, size_t k)
{
    uint64_t missing = OVNumMissingSamplesBeforeContiguousThreadArrayIndex(aggregate, k);
    if (missing == 0)
        return std::nullopt;
    const char* plural = missing < 2 ? "" : "s";
    char text[160];
    // Tested first because a combined queue also has a queue id and would otherwise get the
    // wording for a pair.
    if (dynamic_cast<const OVAggregatedDispatchQueue*>(&aggregate)) {
        snprintf(text, sizeof text, "DispatchQueue not seen for %lu sample%s", static_cast<unsigned long>(missing),
                 plural);
        return std::string(text);
    }
    const bool hasQueue = aggregate.dispatchQueueId() != 0;
    // "In another stack" is used just for a thread without a queue whose run says that the thread
    // existed before; it was then sampled under some other aggregate. Indexing with k is in range,
    // since a k past the end has already given 0 missing samples and returned.
    const bool notSeen = hasQueue || !aggregate.contiguousThreadArrays()[k]->threadExistedPreviously();
    snprintf(text, sizeof text, "%s %s for %lu sample%s", hasQueue ? "Thread/DispatchQueue pair" : "Thread",
             notSeen ? "not seen" : "in another stack", static_cast<unsigned long>(missing), plural);
    return std::string(text);
}

// Builds the line field by field: thread, queue, sample count with time range, priority, CPU time.
// The variable field holds the printed width of the latest field and is handed to the spacing
// helper before the next one, so pieces added to a field must add to it while a new field starts
// it afresh.
void OVPrintThreadHeaderToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate)
{
    constexpr uint64_t kMultiple = OVAggregatedThreadAndDispatchQueue::kOVMultiple;
    constexpr uint64_t kNoQueueYet = OVAggregatedThreadAndDispatchQueue::kOVMainThreadNoQueueYet;
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    OVAggregatedProcessInstance* instance = aggregate.aggregatedTask();

    fputs("\n  ", stream);
    int field = 0;
    const uint64_t threadId = aggregate.threadId();
    if (threadId == kMultiple)
        field = fprintf(stream, "Thread <multiple>");
    else if (threadId != 0)
        field = fprintf(stream, "Thread %#llx", static_cast<unsigned long long>(threadId));

    const uint64_t queueId = aggregate.dispatchQueueId();
    if (queueId != 0) {
        printHeaderSpacingToStream(stream, field);
        // A main-thread aggregate that has no pair yet is shown like one with several queues,
        // which keeps the placeholder id out of the report.
        if (queueId == kMultiple || queueId == kNoQueueYet)
            field = fprintf(stream, "DispatchQueue <multiple>");
        else
            field = fprintf(stream, "DispatchQueue %llu", static_cast<unsigned long long>(queueId));
    }

    printHeaderSpacingToStream(stream, field);
    const uint32_t count = aggregate.count();
    field = fprintf(stream, "%d sample%s", static_cast<int>(count), count > 1 ? "s" : "");
    const auto& runs = aggregate.contiguousThreadArrays();
    if (!runs.empty() && aggregator) {
        const uint64_t first = runs.front()->firstTimestampIndex();
        // Inclusive, hence the minus 1: a last run starting at 8 with 2 samples ends at 9.
        const uint64_t last = runs.back()->firstTimestampIndex() + runs.back()->count() - 1;
        field += fprintf(stream, " (%d", aggregator->displayTimeIndexForTimestampIndex(first));
        if (last != first)
            field += fprintf(stream, "-%d", aggregator->displayTimeIndexForTimestampIndex(last));
        // The range is compared with the samples seen: runs covering 2 to 5 and 8 to 9 span 8
        // indexes with 6 samples, which prints gaps of 2.
        const uint64_t span = last - first + 1;
        if (span != count)
            field += fprintf(stream, " with gaps of %d", static_cast<int>(span - count));
        if (instance) {
            const uint64_t allProcesses = aggregator->timestampIndexWhenTransitionedToSamplingAllProcesses();
            const uint64_t instanceFirst = instance->firstTimestampIndex();
            // An instance first seen after sampling had widened to all processes gets 0, as its
            // late start is then not due to sampling. One seen at or before that point may have
            // been running unsampled earlier.
            uint64_t notSampledBefore = instanceFirst <= allProcesses ? instanceFirst : 0;
            // Threads other than the main one may also have been left out until all threads were
            // sampled, so the later limit wins: with 5 for the process and 8 for the threads, the
            // result is 8.
            if (!aggregate.isMainThread())
                notSampledBefore =
                    std::max(notSampledBefore, instance->timestampIndexWhenTransitionedToSamplingAllThreads());
            // Zero would say nothing, and a limit after the first sighting would contradict it, so
            // neither is printed.
            if (notSampledBefore >= 1 && notSampledBefore <= first)
                field += fprintf(stream, ", not sampled before %d",
                                 aggregator->displayTimeIndexForTimestampIndex(notSampledBefore));
        }
        field += fprintf(stream, ")");
    }

    printHeaderSpacingToStream(stream, field);
    field = fprintf(stream, "priority %d", aggregate.minPriority());
    if (aggregate.maxPriority() != aggregate.minPriority())
        field += fprintf(stream, "-%d", aggregate.maxPriority());

    const uint64_t cpu = aggregate.cpuTimeNs();
    const bool sub1Ms = aggregator && aggregator->displaySub1MsCpuTime();
    // Times up to and including 1 ms are left out unless the aggregator asks for them; zero is
    // left out in either case.
    if (cpu > 1000000 || (cpu > 0 && sub1Ms)) {
        printHeaderSpacingToStream(stream, field);
        fputs(aggregate.isProcessorIdleThread() ? "idle time " : "cpu time ", stream);
        fprintf_seconds(stream, cpu, sub1Ms ? 9 : 3);
    }
    fputc('\n', stream);
}

void OVPrintThreadStackToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                const OVReportAnnotations* annotations, OVFrameDescriptionCache* cache)
{
    if (aggregate.count() == 0)
        return;
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    // The timeline keeps the order of samples in time, so it is chosen only when an aggregator is
    // present, heavy stacks are not requested, non-runnable threads are displayed and the thread
    // is not a processor's idle thread. Annotations reach the timeline alone.
    if (!aggregator || aggregator->printHeavyStacks() || !aggregator->displayNonRunnableThreads() ||
        aggregate.isProcessorIdleThread())
        OVPrintHeavyStacksToStream(stream, aggregate, false, cache);
    else
        OVPrintTimelineStackToStream(stream, aggregate, annotations, cache);
}

void OVPrintThreadAggregateToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                    const OVReportAnnotations* annotations, OVFrameDescriptionCache* cache)
{
    // Keeps the header from being printed for an aggregate without samples; the header function
    // does not check this itself.
    if (aggregate.count() == 0)
        return;
    OVPrintThreadHeaderToStream(stream, aggregate);
    OVPrintThreadStackToStream(stream, aggregate, annotations, cache);
}

void OVPrintProcessStacksToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                  const OVReportAnnotations* annotations)
{
    // Must come before sortedStacks() is read, so that the loop sees the combined aggregates.
    instance.combineStacks();
    OVSampleAggregator* aggregator = instance.aggregator();
    const bool showIdleWorkQueueThreads = aggregator && aggregator->displayIdleWorkQueueThreads();
    // One cache for the whole loop lets a frame shared by several threads be described once.
    OVFrameDescriptionCache cache;
    for (const auto& aggregate : instance.sortedStacks()) {
        // Without an aggregator the option counts as off, and idle work-queue threads are skipped.
        if (!showIdleWorkQueueThreads && aggregate->isIdleWorkQueueThread())
            continue;
        OVPrintThreadAggregateToStream(stream, *aggregate, annotations, &cache);
    }
}

void OVAggregatedThreadAndDispatchQueue::printToStream(FILE* stream) const
{
    OVPrintThreadAggregateToStream(stream, *this);
}

void OVAggregatedThreadAndDispatchQueue::printHeaderToStream(FILE* stream) const
{
    OVPrintThreadHeaderToStream(stream, *this);
}

// Passes neither annotations nor a cache, so the defaults of the free function apply.
void OVAggregatedThreadAndDispatchQueue::printStackToStream(FILE* stream) const
{
    OVPrintThreadStackToStream(stream, *this);
}

void OVAggregatedThreadAndDispatchQueue::printHeavyStacksToStream(FILE* stream, bool onlyPrintHeaviest) const
{
    // Unlike the stack printing above, this goes to the heavy form whatever the aggregator's
    // options are.
    OVPrintHeavyStacksToStream(stream, *this, onlyPrintHeaviest);
}

// Not const, because printing first combines the instance's stacks.
void OVAggregatedProcessInstance::printStacksToStream(FILE* stream)
{
    OVPrintProcessStacksToStream(stream, *this);
}

std::string OVAggregatedThreadAndDispatchQueue::copyDescriptionForSampleFrame(const OVSampleFrame& frame,
                                                                           uint64_t index) const
{
    return OVCopyDescriptionForSampleFrame(*this, frame, index);
}

uint64_t OVAggregatedThreadAndDispatchQueue::numMissingSamplesBeforeContiguousThreadArrayIndex(size_t k) const
{
    return OVNumMissingSamplesBeforeContiguousThreadArrayIndex(*this, k);
}

std::optional<std::string>
OVAggregatedThreadAndDispatchQueue::copyStringForMissingSamplesBeforeContiguousThreadArrayIndex(size_t k) const
{
    return OVCopyStringForMissingSamplesBeforeContiguousThreadArrayIndex(*this, k);
}

// For callers that already have a handle and no sample frame; the displayed base address is taken
// from this task.
std::string OVAggregatedTask::copyDescriptionForDisplayAddress(uint64_t displayAddress, uint64_t symbolicationAddress,
                                                               const std::shared_ptr<const OVSymbolHandle>& handle,
                                                               bool displayFrameAddress)
{
    return OVCopyDescriptionForDisplayAddress(*this, displayAddress, symbolicationAddress, handle, displayFrameAddress);
}
