// The aggregator of the hang/CPU report: one aggregated task per process
// instance, the target process first and the kernel last, with printed
// sample numbers offset from the timestamp indexes.
#pragma once

#include "report/OVSampleAggregator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class OVAggregatedProcessInstance;

class OVProcessInstanceAggregator : public OVSampleAggregator {
public:
    // Null without a store.
    static std::shared_ptr<OVProcessInstanceAggregator> initWithSampleStore(
        std::shared_ptr<OVSampleTimeSeriesDataStore> store);
    explicit OVProcessInstanceAggregator(std::shared_ptr<OVSampleTimeSeriesDataStore> store);

    bool printSpinSignatureStack() const { return options()->printSpinSignatureStack(); }
    void setPrintSpinSignatureStack(bool v) { options()->setPrintSpinSignatureStack(v); }
    bool printHeavyStacks() const { return options()->printHeavyStacks(); }
    void setPrintHeavyStacks(bool v) { options()->setPrintHeavyStacks(v); }

    const std::optional<std::string>& headerNote() const { return headerNote_; }
    void setHeaderNote(std::optional<std::string> note) { headerNote_ = std::move(note); }

    // Addresses of two kernel frames, learned once by the first lookup that
    // finds their symbol; 0 until then.
    uint64_t stackshotFrameAddress() const { return stackshotFrameAddress_; }
    void setStackshotFrameAddress(uint64_t a) { stackshotFrameAddress_ = a; }
    uint64_t idleWorkQueueFrameAddress() const { return idleWorkQueueFrameAddress_; }
    void setIdleWorkQueueFrameAddress(uint64_t a) { idleWorkQueueFrameAddress_ = a; }

    uint64_t timestampIndexWhenTransitionedToSamplingAllProcesses() const
    {
        return timestampIndexWhenTransitionedToSamplingAllProcesses_;
    }
    uint64_t timestampsDisplayOffset() const { return timestampsDisplayOffset_; }

    bool hasTargetProcess() const;

    // The record of a process with this pid at index, or null. Answered
    // from an index by pid, rebuilt when the task set changes.
    const OVSampleTaskData* sampleTaskWithPid(int32_t pid, uint64_t index) const;
    const OVSampleTaskData* kernelSampleTaskAtTimestampIndex(uint64_t index) const { return sampleTaskWithPid(0, index); }
    // The aggregated instance of a process with this pid covering index.
    OVAggregatedProcessInstance* processInstanceWithPid(int32_t pid, uint64_t index) const;

    // Printed sample number of an index, and back.
    int32_t displayTimeIndexForTimestampIndex(uint64_t index) const
    {
        return static_cast<int32_t>(index + timestampsDisplayOffset_);
    }
    uint64_t sampleIndexForDisplayTimeIndex(int32_t displayIndex) const
    {
        return static_cast<uint64_t>(static_cast<int64_t>(displayIndex) - 1);
    }

    // Rebuild the aggregation from printed sample numbers start..end
    // (inclusive; they keep their numbers) or from a Mach time range. An
    // out-of-range or reversed range leaves the aggregation unchanged.
    void filterToDisplayTimeIndexStart(uint64_t start, uint64_t end);
    void filterToMachTimeRangeStart(double start, double end);

    void setSamples(const std::vector<std::shared_ptr<OVSample>>& samples) override;
    std::shared_ptr<OVAggregatedTask> newAggregatedTaskForSampleTask(std::shared_ptr<const OVSampleTaskData> task,
                                                                     uint64_t index) override;
    std::shared_ptr<OVAggregatedTask> newAggregatedTaskForIdentificationPurposesWithSampleTask(
        std::shared_ptr<const OVSampleTaskData> task) override;

    // The target's instances first in order of appearance, then the other
    // processes by name and unique id, the kernel last.
    std::vector<std::shared_ptr<OVAggregatedTask>> sortedTasks() const override;

    // The report header and footer (printed by OVReportPrinter).
    void printHeaderToStream(FILE* stream) override;
    void printFooterToStream(FILE* stream) override;
    // Less-than of that order (false for equivalent instances).
    bool taskPrecedes(const OVAggregatedProcessInstance& x, const OVAggregatedProcessInstance& y) const;

private:
    void rebuildPidIndexIfStale() const;

    uint64_t timestampsDisplayOffset_ = 1;
    std::optional<std::string> headerNote_;
    uint64_t stackshotFrameAddress_ = 0;
    uint64_t idleWorkQueueFrameAddress_ = 0;
    uint64_t timestampIndexWhenTransitionedToSamplingAllProcesses_ = 0;

    // pid -> its instances sorted by first timestamp index.
    mutable std::unordered_map<int32_t, std::vector<OVAggregatedProcessInstance*>> instancesByPid_;
    mutable uint64_t pidIndexGeneration_ = 0;
};
