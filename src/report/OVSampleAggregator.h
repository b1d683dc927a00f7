// The aggregator base: gives every sample of an ordered list a timestamp
// index (0, 1, 2, ... in list order), keeps each index's Mach and wall time,
// and folds every task record into one aggregated task. Subclasses choose
// what an aggregated task is by overriding the two factories; the base
// versions throw.
#pragma once

#include "report/OVAggregatedTaskSet.h"
#include "report/OVSampleAggregatorOptions.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class OVSample;
class OVSampleTaskData;
class OVSampleTimeSeriesDataStore;

class OVSampleAggregator {
public:
    // Null without a store.
    static std::shared_ptr<OVSampleAggregator> initWithSampleStore(std::shared_ptr<OVSampleTimeSeriesDataStore> store);
    explicit OVSampleAggregator(std::shared_ptr<OVSampleTimeSeriesDataStore> store);
    virtual ~OVSampleAggregator() = default;

    OVSampleAggregator(const OVSampleAggregator&) = delete;
    OVSampleAggregator& operator=(const OVSampleAggregator&) = delete;

    const std::shared_ptr<OVSampleAggregatorOptions>& options() const { return options_; }
    void setOptions(std::shared_ptr<OVSampleAggregatorOptions> options);
    OVSampleTimeSeriesDataStore* sampleStore() const { return sampleStore_.get(); }
    const std::shared_ptr<OVSampleTimeSeriesDataStore>& sampleStoreRef() const { return sampleStore_; }
    OVAggregatedTaskSet& tasks() { return tasks_; }
    const OVAggregatedTaskSet& tasks() const { return tasks_; }
    void setTasks(OVAggregatedTaskSet tasks) { tasks_ = std::move(tasks); }

    // Option forwarding.
    bool headerOnly() const { return options_->headerOnly(); }
    void setHeaderOnly(bool v) { options_->setHeaderOnly(v); }
    bool tabDelineateBinaryImageSections() const { return options_->tabDelineateBinaryImageSections(); }
    void setTabDelineateBinaryImageSections(bool v) { options_->setTabDelineateBinaryImageSections(v); }
    bool binaryImagesBeforeStacks() const { return options_->binaryImagesBeforeStacks(); }
    void setBinaryImagesBeforeStacks(bool v) { options_->setBinaryImagesBeforeStacks(v); }
    bool displayFrameAddresses() const { return options_->displayFrameAddresses(); }
    void setDisplayFrameAddresses(bool v) { options_->setDisplayFrameAddresses(v); }
    bool displaySub1MsCpuTime() const { return options_->displaySub1MsCpuTime(); }
    void setDisplaySub1MsCpuTime(bool v) { options_->setDisplaySub1MsCpuTime(v); }
    bool displayStateChangesOnIdleThreads() const { return options_->displayStateChangesOnIdleThreads(); }
    void setDisplayStateChangesOnIdleThreads(bool v) { options_->setDisplayStateChangesOnIdleThreads(v); }
    bool displayOffsetsFromUnnamedSymbols() const { return options_->displayOffsetsFromUnnamedSymbols(); }
    void setDisplayOffsetsFromUnnamedSymbols(bool v) { options_->setDisplayOffsetsFromUnnamedSymbols(v); }
    bool displaySymbolInformation() const { return options_->displaySymbolInformation(); }
    void setDisplaySymbolInformation(bool v) { options_->setDisplaySymbolInformation(v); }
    bool displayBinaryImageAddresses() const { return options_->displayBinaryImageAddresses(); }
    void setDisplayBinaryImageAddresses(bool v) { options_->setDisplayBinaryImageAddresses(v); }
    bool displayBinaryImagesLackingNameOrPath() const { return options_->displayBinaryImagesLackingNameOrPath(); }
    void setDisplayBinaryImagesLackingNameOrPath(bool v) { options_->setDisplayBinaryImagesLackingNameOrPath(v); }
    bool displayNonRunnableThreads() const { return options_->displayNonRunnableThreads(); }
    void setDisplayNonRunnableThreads(bool v) { options_->setDisplayNonRunnableThreads(v); }
    bool displayProcessFirstLastTimes() const { return options_->displayProcessFirstLastTimes(); }
    void setDisplayProcessFirstLastTimes(bool v) { options_->setDisplayProcessFirstLastTimes(v); }
    bool displayIdleWorkQueueThreads() const { return options_->displayIdleWorkQueueThreads(); }
    void setDisplayIdleWorkQueueThreads(bool v) { options_->setDisplayIdleWorkQueueThreads(v); }
    bool verbose() const { return options_->verbose(); }
    void setVerbose(bool v) { options_->setVerbose(v); }

    // Number of timestamp indexes.
    uint64_t count() const { return wallTimestamps_.size(); }
    // 0.0 for an index at or past count().
    double wallTimeAtTimestampIndex(uint64_t index) const;
    double machTimeAtTimestampIndex(uint64_t index) const;
    // The first index whose time is strictly later than t, or count().
    uint64_t firstTimestampIndexAfterMachTime(double t) const;
    uint64_t firstTimestampIndexAfterWallTime(double t) const;

    // Restarts the timestamp lists and folds every task record of the
    // samples in list order. The task set is kept: rebuilders replace it.
    virtual void setSamples(const std::vector<std::shared_ptr<OVSample>>& samples);
    // Hands the record to the task equal to its probe, or makes a new task.
    void addSampleTask(std::shared_ptr<const OVSampleTaskData> task, uint64_t index);

    // A new task holding a record first seen at index.
    virtual std::shared_ptr<OVAggregatedTask> newAggregatedTaskForSampleTask(
        std::shared_ptr<const OVSampleTaskData> task, uint64_t index);
    // A light probe whose hash and equality match the task that would hold
    // this record.
    virtual std::shared_ptr<OVAggregatedTask> newAggregatedTaskForIdentificationPurposesWithSampleTask(
        std::shared_ptr<const OVSampleTaskData> task);

    // The tasks sorted by their compare().
    virtual std::vector<std::shared_ptr<OVAggregatedTask>> sortedTasks() const;

    virtual void printDateToStream(FILE* stream);
    virtual void printHeaderToStream(FILE* stream);
    virtual void printFooterToStream(FILE* stream);
    // Builds the aggregation from the whole store when nothing was folded
    // yet, then prints header, tasks (unless headerOnly) and footer.
    virtual void printToStream(FILE* stream);

private:
    std::shared_ptr<OVSampleAggregatorOptions> options_;
    std::shared_ptr<OVSampleTimeSeriesDataStore> sampleStore_;
    OVAggregatedTaskSet tasks_;
    std::vector<double> wallTimestamps_;
    std::vector<double> machTimestamps_;
};
