// The timeline call tree of a thread aggregate: the samples in time order,
// each frame printed once per stretch of consecutive samples in which it
// stayed at its place of the stack, with the stretch's length and range of
// sample numbers; changes between samples (thread state, priority, gaps,
// blocking mounts) are printed as notes in angle brackets. A bounded
// look-ahead finds each stretch's length when the frame is first printed;
// samples whose record shares the previous one's leaf cost one identity
// comparison.
#include "report/OVCallTreePrinter.h"

#include "report/OVCallTreeSupport.h"
#include "report/OVCountedFrame.h"
#include "report/OVReportAnnotations.h"
#include "report/OVReportFormatting.h"
#include "report/OVSampleRecordAccess.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolHandle.h"
#include "utilities/OVSystemProbes.h"
#include "utilities/OVFormatting.h"

#include <algorithm>
#include <cmath>

namespace {

// A printed frame that is still running. Its count of samples still to
// run is end - t at sample t; keeping the end instead of the count spares
// the walk that would lower every open frame's count at every sample.
struct OpenFrame {
    const OVSampleFrame* frame;
    uint64_t end;  // one past the last sample it stays in place
    int indent;
};

// A frame of the present sample that is not printed yet. Its count starts at 1 for the present
// sample, and lookAhead() adds the following samples in which the frame keeps its place.
struct NewFrame {
    const OVSampleFrame* frame;
    uint32_t count;
};

// A leaf whose stretch is longer than one sample. It is held back until its last sample because a
// note may fall inside the stretch and split it; count is what is still to be printed, and seen is
// how many of those samples have gone by.
struct PendingLeaf {
    const OVSampleFrame* frame = nullptr;
    uint32_t count = 0;
    uint32_t seen = 0;
    uint64_t state = 0;
};

class Notes {
public:
    bool empty() const { return text_.empty(); }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    void append(const std::string& note)
    {
        if (!text_.empty())
            text_ += ", ";
        text_ += note;
    }
    // Puts a note in front of the others.
    void prepend(const std::string& note)
    {
        text_ = text_.empty() ? note : note + ", " + text_;
    }

private:
    std::string text_;
};

const char* qosName(uint32_t qos)
{
    switch (qos) {
    case 0: return "thread QoS unspecified";
    case 1: return "thread QoS maintenance";
    case 2: return "thread QoS background";
    case 3: return "thread QoS utility";
    case 4: return "thread QoS legacy";
    case 5: return "thread QoS user initiated";
    case 6: return "thread QoS user interactive";
    default: return nullptr;
    }
}

std::string timerText(uint32_t latency)
{
    if (_IsTimerNormal(latency))
        return "timers normal";
    if (_IsTimerLimited(latency))
        return "timers limited";
    if (_IsTimerCoalesced(latency))
        return "timers coalesced";
    return OVStringWithFormat("timers unknown (%#x)", latency);
}

std::string ioPolicyText(uint32_t tier, bool passive)
{
    std::string text;
    switch (tier) {
    case 0: text = "IO policy important"; break;
    case 1: text = "IO policy standard"; break;
    case 2: text = "IO policy utility"; break;
    case 3: text = "IO policy throttle"; break;
    default: text = OVStringWithFormat("IO policy unknown (%#x)", tier); break;
    }
    if (passive)
        text += " and passive";
    return text;
}

std::string donorName(const OVProcessInstanceAggregator& aggregator, int32_t pid, uint64_t index)
{
    const OVSampleTaskData* donor = aggregator.sampleTaskWithPid(pid, index);
    if (!donor)
        return OVStringWithFormat("UNKNOWN!!! [%d]", pid);
    return OVTaskNameText(*donor);
}

// Walks the samples of one aggregate once and prints as it goes. For a sample the order is notes,
// trace messages, frames, then the closing of finished frames; what carries over is mainly the
// open frames, the pending leaf and the previous records. It keeps references to its arguments,
// and the constructor dereferences the aggregate's task, aggregator and store, so these must be
// non-null.
class TimelinePrinter {
public:
    TimelinePrinter(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                    const OVReportAnnotations& annotations, OVFrameDescriptionCache& cache)
        : stream_(stream), aggregate_(aggregate), annotations_(annotations), cache_(cache),
          instance_(*aggregate.aggregatedTask()), aggregator_(*aggregate.aggregator()),
          store_(*aggregate.sampleStore()), width_(OVCallTreeCountWidth(aggregate))
    {
        // Idle means a single stack, at most 1,000,000 ns (1 ms) of CPU time and a sample count
        // other than 1. The flag only silences noteStateChanges(); gaps, identity changes and
        // blocking mounts are still noted.
        idle_ = aggregate.isSingleStack() && aggregate.cpuTimeNs() <= 1000000 && aggregate.count() != 1 &&
                !aggregator_.displayStateChangesOnIdleThreads();
        samplingInterval_ = store_.attemptedSamplingInterval();
        sanitizedPaths_ = store_.sanitizePaths() && !_CheckHaldenInternal();
    }

    void print();

private:
    using Runs = std::vector<std::shared_ptr<OVContiguousThreadArray>>;

    int32_t display(uint64_t t) const { return aggregator_.displayTimeIndexForTimestampIndex(t); }
    const std::string& describe(const OVSampleFrame& frame, uint64_t t)
    {
        return cache_.descriptionFor(aggregate_, frame, t);
    }

    void noteWallClockAndGap(uint64_t t);
    void noteIdentity(const OVSampleThreadData& thread);
    void noteStateChanges(const OVSampleThreadData& thread, const OVSampleTaskData* task, uint64_t t);
    void noteBlockingMounts(const OVSampleThreadData& thread, size_t runIndex, uint64_t t);
    void flushNotes(uint64_t t);
    void printTraceMessages(const std::vector<OVReportTraceMessage>& messages, size_t& cursor, uint64_t t,
                            const OVSampleTaskData* task);
    void startNewFrames(const OVSampleThreadData& thread, size_t runIndex, size_t entryIndex, uint64_t t);
    void lookAhead(const OVSampleThreadData& thread, size_t runIndex, size_t entryIndex, uint64_t t,
                   uint64_t state);
    void closeFrames(uint64_t t);
    // The frames of the record's stack after the open ones, root first;
    // false when the stack does not continue the open frames' nodes (then
    // `out` holds the whole stack).
    bool collectFramesAfterOpen(const OVSampleThreadData& record, std::vector<const OVSampleFrame*>& out) const;

    FILE* stream_;
    const OVAggregatedThreadAndDispatchQueue& aggregate_;
    const OVReportAnnotations& annotations_;
    OVFrameDescriptionCache& cache_;
    const OVAggregatedProcessInstance& instance_;
    OVProcessInstanceAggregator& aggregator_;
    OVSampleTimeSeriesDataStore& store_;
    const int width_;
    bool idle_ = false;
    double samplingInterval_ = 0;
    bool sanitizedPaths_ = false;

    Notes notes_;
    bool hasTimes_ = false;
    uint64_t timesIndex_ = 0;
    double mach_ = 0;
    double wall_ = 0;
    std::vector<OpenFrame> open_;
    int indent_ = 2;
    PendingLeaf pending_;
    bool hasPending_ = false;

    // Records of the last sample that was handled, which need not be sample t - 1: samples without
    // a thread record leave them as they are.
    const OVSampleThreadData* previousThread_ = nullptr;
    const OVSampleTaskData* previousTask_ = nullptr;
    uint64_t previousIndex_ = 0;

    // Scratch reused from sample to sample.
    std::vector<const OVSampleFrame*> stack_;
    std::vector<const OVSampleFrame*> otherStack_;
    std::vector<NewFrame> newFrames_;
    std::vector<std::pair<size_t, uint32_t>> matchRuns_;
};

void TimelinePrinter::print()
{
    const Runs& runs = aggregate_.contiguousThreadArrays();
    uint64_t previousEnd = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        const OVContiguousThreadArray& run = *runs[k];
        if (run.count() == 0)
            continue;
        const uint64_t first = run.firstTimestampIndex();
        const uint64_t last = first + run.count() - 1;
        // A run that starts where the last one ended needs no note. With a run over samples 0 to 4
        // and the next starting at 8, previousEnd is 5 and the text for the missing samples is
        // requested; a first run starting after 0 is treated alike.
        if (first != previousEnd) {
            if (std::optional<std::string> missing =
                    OVCopyStringForMissingSamplesBeforeContiguousThreadArrayIndex(aggregate_, k))
                notes_.append(*missing);
        }
        previousEnd = last + 1;

        // The window opens at the time of the sample before the run, so messages sent between that
        // sample and the run's first one are asked for too. Sample 0 has none before it and uses
        // 0.0.
        const double messagesStart = first == 0 ? 0.0 : aggregator_.machTimeAtTimestampIndex(first - 1);
        std::vector<OVReportTraceMessage> messages =
            annotations_.messagesForThread(run.threadId(), messagesStart, aggregator_.machTimeAtTimestampIndex(last));
        size_t cursor = 0;

        // Records in index order: entry e covers the indexes after entry
        // e - 1's last index up to its own.
        const std::vector<OVTimestampIndexedSampleThread>& entries = run.threads();
        size_t entry = 0;
        for (uint64_t t = first; t <= last; ++t) {
            while (entry < entries.size() && entries[entry].lastTimestampIndex() < t)
                ++entry;
            if (entry == entries.size())
                break;
            const OVSampleThreadData* thread = entries[entry].sampleThread();
            // A sample without a record is passed over entirely. No frame can be open across it,
            // because lookAhead() stops at a null record and so ends each stretch before it.
            if (!thread)
                continue;
            const OVSampleTaskData* task = instance_.sampleTaskAtTimestampIndex(t);

            noteWallClockAndGap(t);
            // The identical thread and task records as before cannot differ
            // in identity or state.
            const bool unchanged = thread == previousThread_ && task == previousTask_;
            if (!unchanged) {
                noteIdentity(*thread);
                if (!idle_)
                    noteStateChanges(*thread, task, t);
            }
            if (!previousThread_ || previousThread_->threadId() != thread->threadId())
                noteBlockingMounts(*thread, k, t);
            // Notes go out before the sample's frames, so they stand above the first line they
            // apply to. This call may also print the finished part of a pending leaf, so it must
            // come before seen is raised for the present sample.
            flushNotes(t);
            printTraceMessages(messages, cursor, t, task);

            if (!hasPending_) {
                startNewFrames(*thread, k, entry, t);
            } else {
                pending_.seen += 1;
                if (pending_.seen >= pending_.count) {
                    const std::string& description = describe(*pending_.frame, t);
                    fprintf_timeline_state_frame(stream_, indent_, width_, pending_.count, pending_.frame->isKernel(),
                                                 description.c_str(), pending_.state, display(t));
                    hasPending_ = false;
                }
            }
            // Comes after the pending leaf is printed, since closing frames moves indent_ back and
            // the leaf would land in the wrong column.
            closeFrames(t);

            previousThread_ = thread;
            previousTask_ = task;
            previousIndex_ = t;
        }
    }
}

void TimelinePrinter::noteWallClockAndGap(uint64_t t)
{
    // Times of t - 1 are those of the previous step when it was t - 1.
    const double mach = aggregator_.machTimeAtTimestampIndex(t);
    const double wall = aggregator_.wallTimeAtTimestampIndex(t);
    // The cached times serve only when the previous call was for t - 1; after a skipped sample
    // they belong to an earlier index and would make the step look too long.
    const bool known = hasTimes_ && timesIndex_ + 1 == t;
    const double previousMach = known ? mach_ : (t == 0 ? 0.0 : aggregator_.machTimeAtTimestampIndex(t - 1));
    const double previousWall = known ? wall_ : (t == 0 ? 0.0 : aggregator_.wallTimeAtTimestampIndex(t - 1));
    hasTimes_ = true;
    timesIndex_ = t;
    mach_ = mach;
    wall_ = wall;
    if (t == 0)
        return;
    const double dm = mach - previousMach;
    const double dw = wall - previousWall;
    // Both clocks are expected to advance alike between samples. If mach time moves 0.5 s and wall
    // time 5.5 s, the difference of 5 s exceeds the tolerance of 1 s and gives "5s wall clock
    // adjustment"; a wall clock set back gives a negative number.
    if (std::fabs(dm - dw) > 1.0)
        notes_.prepend(OVStringWithFormat("%.0fs wall clock adjustment", dw - dm));
    // An interval of 0 switches this note off. At 0.01 s the threshold is 0.1 s, so a step of 0.25
    // s reads "250ms gap with no samples". Being put in front last, it leads the line.
    if (samplingInterval_ != 0 && dm >= 10 * samplingInterval_)
        notes_.prepend(OVStringWithFormat("%dms gap with no samples", static_cast<int>(dm * 1000)));
}

void TimelinePrinter::noteIdentity(const OVSampleThreadData& thread)
{
    // The first sample is compared with the ids of the aggregate itself, so a thread or queue is
    // named at the start only when it differs from those.
    const uint64_t previousThreadId = previousThread_ ? previousThread_->threadId() : aggregate_.threadId();
    const uint64_t previousQueueId = previousThread_ ? previousThread_->dispatchQueueId() : aggregate_.dispatchQueueId();
    if (thread.threadId() != previousThreadId)
        notes_.append(OVStringWithFormat("Thread %#llx", static_cast<unsigned long long>(thread.threadId())));
    if (thread.dispatchQueueId() != previousQueueId)
        notes_.append(OVStringWithFormat("DispatchQueue %llu", static_cast<unsigned long long>(thread.dispatchQueueId())));
}

// Compares the sample with the last handled one. A missing task counts as having none of the
// flags, and before the first sample they count as off too, so a flag that is off from the start
// gives no note. The I/O policy, by contrast, is stated at the first sample whatever its value.
void TimelinePrinter::noteStateChanges(const OVSampleThreadData& thread, const OVSampleTaskData* task, uint64_t t)
{
    const OVSampleThreadData* before = previousThread_;
    const OVSampleTaskData* beforeTask = previousTask_;
    const bool firstSample = before == nullptr;

    const bool foreground = task && task->isForeground();
    if (foreground != (beforeTask && beforeTask->isForeground()))
        notes_.append(foreground ? "frontmost" : "non-frontmost");

    const uint32_t qos = thread.threadQos();
    if (firstSample ? qos != 0 : qos != before->threadQos()) {
        const char* name = qosName(qos);
        notes_.append(name ? std::string(name) : OVStringWithFormat("thread QoS unknown (%#x)", qos));
    }

    const bool background = (task && task->isMarlowBG()) || thread.isMarlowBG();
    const bool wasBackground = (before && before->isMarlowBG()) || (beforeTask && beforeTask->isMarlowBG());
    if (background != wasBackground)
        notes_.append(background ? "marlowbg" : "not marlowbg");

    const bool boosted = task && task->isBoosted();
    if (boosted != (beforeTask && beforeTask->isBoosted()))
        notes_.append(boosted ? "boosted" : "dropped boost");

    const OVTaskDonatingPids* donors = task ? OVTaskDonatingPidsOf(*task) : nullptr;
    const OVTaskDonatingPids* previousDonors = beforeTask ? OVTaskDonatingPidsOf(*beforeTask) : nullptr;
    // The same set object means nothing changed and spares the comparison. Otherwise the sets are
    // compared pid by pid: going from {10, 20} to {20, 30} notes a drop from 10 and a donation
    // from 30, while the process's own pid is passed over.
    if (donors != previousDonors) {
        const int32_t own = instance_.pid();
        if (previousDonors) {
            for (int32_t pid : *previousDonors) {
                // The donor is looked up at the earlier sample, as its process may be gone by t.
                if (pid != own && !(donors && donors->count(pid)))
                    notes_.append("dropped importance donation from " + donorName(aggregator_, pid, previousIndex_));
            }
        }
        if (donors) {
            for (int32_t pid : *donors) {
                if (pid != own && !(previousDonors && previousDonors->count(pid)))
                    notes_.append("received importance donation from " + donorName(aggregator_, pid, t));
            }
        }
    }

    const bool suppressed = task && task->isSuppressed();
    if (suppressed != (beforeTask && beforeTask->isSuppressed()))
        notes_.append(suppressed ? "suppressed" : "unsuppressed");

    const uint32_t latency = task ? task->latency_qos() : 0;
    if (!beforeTask ? !_IsTimerNormal(latency) : latency != beforeTask->latency_qos())
        notes_.append(timerText(latency));

    const uint32_t tier = thread.ioTier();
    const bool passive = thread.ioPassive() != 0;
    if (firstSample || tier != before->ioTier() || passive != (before->ioPassive() != 0))
        notes_.append(ioPolicyText(tier, passive));

    if (aggregate_.minPriority() != aggregate_.maxPriority()) {
        const int32_t priority = thread.currentScheduledPriority();
        if (firstSample || priority != before->currentScheduledPriority())
            notes_.append(OVStringWithFormat("priority %d", priority));
    }
}

void TimelinePrinter::noteBlockingMounts(const OVSampleThreadData& thread, size_t runIndex, uint64_t t)
{
    const Runs& runs = aggregate_.contiguousThreadArrays();
    // The range reaches over directly following runs of the same thread: runs over samples 0 to 4
    // and 5 to 9 give one query ending at sample 9. A hole or another thread stops it. The end
    // index is exclusive, hence end - 1 in the query.
    uint64_t end = runs[runIndex]->endTimestampIndex();
    for (size_t j = runIndex + 1; j < runs.size(); ++j) {
        if (runs[j]->firstTimestampIndex() != end || runs[j]->threadId() != thread.threadId())
            break;
        end = runs[j]->endTimestampIndex();
    }
    annotations_.forEachMountBlockingThread(
        thread.threadId(), sanitizedPaths_, aggregator_.machTimeAtTimestampIndex(t),
        aggregator_.machTimeAtTimestampIndex(end - 1),
        [&](const std::string& path) { notes_.append("becomes blocked by network mount " + path); });
}

void TimelinePrinter::flushNotes(uint64_t t)
{
    if (notes_.empty())
        return;
    // Take a leaf of count 10 that began at sample 5, with a note at sample 9. Four samples (5 to
    // 8) are printed above the note, leaving count 6 and seen 0; the rest is printed at sample 14.
    // While a leaf is pending, seen stays below count, so at least one sample is left.
    if (hasPending_ && pending_.seen > 0 && t > 0) {
        // The leaf's run is cut by the note: print what it has so far.
        const std::string& description = describe(*pending_.frame, t - 1);
        fprintf_timeline_state_frame(stream_, indent_, width_, pending_.seen, pending_.frame->isKernel(),
                                     description.c_str(), pending_.state, display(t - 1));
        pending_.count -= pending_.seen;
        pending_.seen = 0;
    }
    fprintf(stream_, "%-*s<%s>\n", 2, "", notes_.text().c_str());
    notes_.clear();
}

void TimelinePrinter::printTraceMessages(const std::vector<OVReportTraceMessage>& messages, size_t& cursor,
                                         uint64_t t, const OVSampleTaskData* task)
{
    if (cursor >= messages.size())
        return;
    const double now = aggregator_.machTimeAtTimestampIndex(t);
    const double start = aggregator_.machTimeAtTimestampIndex(0);
    // Needs the messages in order of time, because it stops at the first one later than this
    // sample. A message therefore appears at the first handled sample that is not earlier than it.
    for (; cursor < messages.size() && messages[cursor].machTime <= now; ++cursor) {
        const OVReportTraceMessage& message = messages[cursor];
        char seconds[10];
        snprintf(seconds, sizeof seconds, "%.1fs", message.machTime - start);
        std::string prefix = OVStringWithFormat("%s%-5s", "", seconds);
        if (message.activityId != 0) {
            prefix += OVStringWithFormat("%sActivity %#llx", " ", static_cast<unsigned long long>(message.activityId));
            if (std::optional<std::string> name = annotations_.activityNameForId(message.activityId))
                prefix += OVStringWithFormat(" (%s)", name->c_str());
        }
        std::shared_ptr<const OVSymbolHandle> handle;
        if (message.binaryUuid)
            handle = store_.symbolHandleForOffset(message.binaryOffset, message.binaryUuid, task);
        const bool located = handle && handle->hasSymbolOwner();
        if (located) {
            prefix += " ";
            prefix += OVCopyDescriptionForDisplayAddress(*aggregate_.aggregatedTask(), message.binaryOffset,
                                                         message.binaryOffset, handle, false);
        }
        OVTruncateUTF8(prefix, 255);
        if (!message.message && !located)
            continue;
        if (!message.message)
            fprintf(stream_, "%-*s<vestige: %s>\n", 2, "", prefix.c_str());
        else
            fprintf(stream_, "%-*s<vestige: %s %s>\n", 2, "", prefix.c_str(), message.message->c_str());
    }
}

void TimelinePrinter::startNewFrames(const OVSampleThreadData& thread, size_t runIndex, size_t entryIndex,
                                     uint64_t t)
{
    newFrames_.clear();
    if (collectFramesAfterOpen(thread, stack_)) {
        for (const OVSampleFrame* frame : stack_)
            newFrames_.push_back({frame, 1});
    } else {
        // The look-ahead matches by address, so this stack may hold other nodes at the places of
        // the open frames. Those places are skipped by number: with two frames open and a stack of
        // three, only the third is new.
        for (size_t i = open_.size(); i < stack_.size(); ++i)
            newFrames_.push_back({stack_[i], 1});
    }
    if (newFrames_.empty())
        return;
    const uint64_t state = CountedStateForSampleThread(thread);
    lookAhead(thread, runIndex, entryIndex, t, state);

    // The frames the stackshot interrupt left on the stack are not part of
    // what the thread was doing: cut from the first kernel frame on.
    size_t firstKernel = newFrames_.size();
    // Done after the look-ahead, which tests where each stack ends and so needs the uncut one. For
    // two user frames followed by two kernel frames, the last being a stackshot frame, firstKernel
    // is 2; the two user frames remain and the second now acts as the leaf.
    for (size_t i = 0; i < newFrames_.size(); ++i) {
        if (!newFrames_[i].frame->isKernel())
            continue;
        if (firstKernel == newFrames_.size())
            firstKernel = i;
        if (cache_.isStackshotFrame(aggregate_, *newFrames_[i].frame, t)) {
            newFrames_.resize(firstKernel);
            break;
        }
    }
    if (newFrames_.empty())
        return;

    for (size_t i = 0; i + 1 < newFrames_.size(); ++i) {
        const NewFrame& frame = newFrames_[i];
        // With t = 5 and a count of 4 the last sample is 8, and the exclusive end stored in open_
        // is 9. The frame is described as of its last sample.
        const uint64_t end = t + frame.count - 1;
        const std::string& description = describe(*frame.frame, end);
        fprintf_timeline_frame(stream_, indent_, width_, frame.count, frame.frame->isKernel(), description.c_str(),
                               display(end));
        open_.push_back({frame.frame, t + frame.count, indent_});
        indent_ += 2;
    }
    const NewFrame& leaf = newFrames_.back();
    if (leaf.count <= 1) {
        const std::string& description = describe(*leaf.frame, t);
        fprintf_timeline_state_frame(stream_, indent_, width_, 1, leaf.frame->isKernel(), description.c_str(), state,
                                     display(t));
        return;
    }
    pending_ = {leaf.frame, leaf.count, 1, state};
    hasPending_ = true;
}

// Finds how many samples each new frame lasts and raises its count accordingly. M is the number of
// leading new frames still matching; it only shrinks, and the scan ends when it reaches 0, at a
// hole in the samples or at the end of the innermost open frame.
void TimelinePrinter::lookAhead(const OVSampleThreadData& thread, size_t runIndex, size_t entryIndex, uint64_t t,
                                uint64_t state)
{
    const Runs& runs = aggregate_.contiguousThreadArrays();
    const size_t N = newFrames_.size();
    const size_t openCount = open_.size();
    const uint64_t limit = open_.empty() ? UINT64_MAX : open_.back().end;
    size_t M = N;
    matchRuns_.clear();
    // Adds samples to the last pair while M is unchanged. As M only falls, the pairs end up with
    // strictly falling M, which the totals at the end rely on.
    auto addSameStack = [&](uint32_t samples) {
        if (matchRuns_.empty() || matchRuns_.back().first != M)
            matchRuns_.push_back({M, samples});
        else
            matchRuns_.back().second += samples;
    };

    const OVSampleThreadData* examined = &thread;
    size_t k = runIndex;
    size_t e = entryIndex;
    uint64_t runEnd = runs[k]->endTimestampIndex();
    uint64_t next = t + 1;
    while (M > 0 && next < limit) {
        if (next >= runEnd) {
            // Continue into the next run only when it starts right here.
            if (k + 1 >= runs.size() || runs[k + 1]->firstTimestampIndex() != next)
                break;
            ++k;
            e = 0;
            runEnd = runs[k]->endTimestampIndex();
        }
        const std::vector<OVTimestampIndexedSampleThread>& entries = runs[k]->threads();
        while (e < entries.size() && entries[e].lastTimestampIndex() < next)
            ++e;
        if (e == entries.size())
            break;
        const OVSampleThreadData* record = entries[e].sampleThread();
        if (!record)
            break;
        // The entry's record stands for every index up to its last one.
        const uint64_t spanEnd = std::min<uint64_t>(entries[e].lastTimestampIndex() + 1, limit);
        // The same leaf node has the same parents, so the whole stack is equal and M can stand.
        // Only the state may differ: it is printed with the leaf, so the leaf's stretch ends there
        // while its callers go on.
        if (record == examined || record->leafFrame().get() == examined->leafFrame().get()) {
            if (M == N && CountedStateForSampleThread(*record) != state)
                M -= 1;
            addSameStack(1);
        } else {
            // The record's frames after the open ones; when its stack does
            // not run through the open frames' nodes, the whole stack and
            // positions from the open count on.
            const size_t skip = collectFramesAfterOpen(*record, otherStack_) ? 0 : openCount;
            if (otherStack_.size() > skip) {
                size_t j = 0;
                for (; j < M; ++j) {
                    const size_t position = skip + j;
                    if (position >= otherStack_.size())
                        break;
                    if (otherStack_[position]->address() != newFrames_[j].frame->address())
                        break;
                    const bool recordsLast = position + 1 == otherStack_.size();
                    const bool newLast = j + 1 == N;
                    // A leaf is printed with its state and an interior frame without, so a frame
                    // that is last in one stack but not in the other does not match. New frames A,
                    // B, C against a record A, B match at A alone, leaving M = 1.
                    if (recordsLast && !(newLast && CountedStateForSampleThread(*record) == state))
                        break;
                    if (newLast && !recordsLast)
                        break;
                    newFrames_[j].count += 1;
                }
                M = j;
            }
        }
        examined = record;
        // The rest of the span is the identical record again: the same
        // stack in the same state, one run-length update for all of it.
        if (M > 0 && spanEnd > next + 1)
            addSameStack(static_cast<uint32_t>(spanEnd - next - 1));
        // The whole span is done: with next = 6 and an entry lasting to 9, spanEnd is 10, sample 6
        // was compared above and the other three were added at once.
        next = spanEnd;
    }

    // Running totals of the same-stack stretches; a frame at position x
    // matched in every stretch whose M is above x.
    uint32_t total = 0;
    for (auto& entry : matchRuns_) {
        total += entry.second;
        entry.second = total;
    }
    // For three frames and pairs (3, 4), (2, 5), (1, 2) the totals are 4, 9 and 11. Position 0
    // gets 11, position 1 drops the last pair and gets 9, position 2 gets 4; the falling M makes
    // one pass from the back enough.
    for (size_t x = 0; x < N && !matchRuns_.empty(); ++x) {
        while (!matchRuns_.empty() && matchRuns_.back().first <= x)
            matchRuns_.pop_back();
        if (!matchRuns_.empty())
            newFrames_[x].count += matchRuns_.back().second;
    }
}

void TimelinePrinter::closeFrames(uint64_t t)
{
    // A deeper open frame never outlasts the one above it (the look-ahead
    // that counted it stopped at its parent's end), so the frames whose
    // last sample is t are the innermost ones: close from the shallowest
    // of them down.
    size_t first = open_.size();
    while (first > 0 && open_[first - 1].end <= t + 1)
        --first;
    // With indents 2, 4, 6 and ends 20, 9, 9, sample 8 closes the last two frames, and the next
    // new frame is printed at indent 4 again.
    if (first < open_.size()) {
        indent_ = open_[first].indent;
        open_.resize(first);
    }
}

bool TimelinePrinter::collectFramesAfterOpen(const OVSampleThreadData& record,
                                             std::vector<const OVSampleFrame*>& out) const
{
    out.clear();
    // Only the innermost open frame has to be looked for: once the walk from the leaf reaches its
    // node, the rest of the path is already accounted for. With nothing open the walk runs to the
    // root, and the whole stack counts as a continuation.
    const OVSampleFrame* anchor = open_.empty() ? nullptr : open_.back().frame;
    for (const OVSampleFrame* frame = record.leafFrame().get(); frame; frame = frame->parentFrame()) {
        if (frame == anchor) {
            std::reverse(out.begin(), out.end());
            return true;
        }
        out.push_back(frame);
    }
    std::reverse(out.begin(), out.end());
    return anchor == nullptr;
}

} // namespace

void OVPrintTimelineStackToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                  const OVReportAnnotations* annotations, OVFrameDescriptionCache* cache)
{
    if (aggregate.count() == 0 || !aggregate.aggregatedTask() || !aggregate.aggregator() || !aggregate.sampleStore())
        return;
    // Stands in when the caller gives no cache. It is declared before the printer because the
    // printer keeps a reference to it and must be destroyed first.
    OVFrameDescriptionCache ownCache;
    TimelinePrinter printer(stream, aggregate, annotations ? *annotations : OVDefaultReportAnnotations(),
                            cache ? *cache : ownCache);
    printer.print();
}
