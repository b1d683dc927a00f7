/*
 * Folds an ordered list of samples into aggregated tasks and prints the result. setSamples gives
 * each sample an index, records its two times and passes its task records to addSampleTask, which
 * finds or creates the matching task through the two factory methods. Since the base factories
 * throw, folding a record needs a subclass that overrides both. printToStream runs the folding on
 * demand and then prints through the virtual methods.
 */
#include "report/OVSampleAggregator.h"

#include "report/OVReportPrinter.h"

#include "samples/OVSample.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "utilities/OVException.h"

#include <algorithm>

std::shared_ptr<OVSampleAggregator> OVSampleAggregator::initWithSampleStore(
    std::shared_ptr<OVSampleTimeSeriesDataStore> store)
{
    if (!store)
        return nullptr;
    return std::make_shared<OVSampleAggregator>(std::move(store));
}

OVSampleAggregator::OVSampleAggregator(std::shared_ptr<OVSampleTimeSeriesDataStore> store)
    : options_(std::make_shared<OVSampleAggregatorOptions>()), sampleStore_(std::move(store))
{
}

void OVSampleAggregator::setOptions(std::shared_ptr<OVSampleAggregatorOptions> options)
{
    // The forwarding accessors rely on there always being an options object.
    options_ = options ? std::move(options) : std::make_shared<OVSampleAggregatorOptions>();
}

// An index out of range gives 0.0 rather than an error, so callers can ask for index 0 of an empty
// aggregation and treat 0.0 as no time.
double OVSampleAggregator::wallTimeAtTimestampIndex(uint64_t index) const
{
    return index < wallTimestamps_.size() ? wallTimestamps_[index] : 0.0;
}

double OVSampleAggregator::machTimeAtTimestampIndex(uint64_t index) const
{
    return index < machTimestamps_.size() ? machTimestamps_[index] : 0.0;
}

// The binary search needs the times in ascending order, which is the order the samples were given
// in. For times 1, 2, 2, 3 and t = 2 the result is 3; for t = 3 it is 4, the count.
uint64_t OVSampleAggregator::firstTimestampIndexAfterMachTime(double t) const
{
    return static_cast<uint64_t>(std::upper_bound(machTimestamps_.begin(), machTimestamps_.end(), t) -
                                 machTimestamps_.begin());
}

uint64_t OVSampleAggregator::firstTimestampIndexAfterWallTime(double t) const
{
    return static_cast<uint64_t>(std::upper_bound(wallTimestamps_.begin(), wallTimestamps_.end(), t) -
                                 wallTimestamps_.begin());
}

void OVSampleAggregator::setSamples(const std::vector<std::shared_ptr<OVSample>>& samples)
{
    wallTimestamps_.clear();
    machTimestamps_.clear();
    wallTimestamps_.reserve(samples.size());
    machTimestamps_.reserve(samples.size());
    for (const auto& sample : samples) {
        // A null sample takes no index, so indexes can run behind positions in the list. Both time
        // lists grow together and stay equally long.
        if (!sample)
            continue;
        wallTimestamps_.push_back(sample->wallTimestamp());
        machTimestamps_.push_back(sample->machTimestamp());
        uint64_t index = wallTimestamps_.size() - 1;
        for (const auto& task : sample->sampleTasks())
            addSampleTask(task, index);
    }
}

void OVSampleAggregator::addSampleTask(std::shared_ptr<const OVSampleTaskData> task, uint64_t index)
{
    if (!task)
        return;
    // The probe is made from a copy of the pointer, because the record itself is moved into the
    // matching or new task afterwards.
    std::shared_ptr<OVAggregatedTask> probe = newAggregatedTaskForIdentificationPurposesWithSampleTask(task);
    if (probe) {
        if (OVAggregatedTask* member = tasks_.member(*probe)) {
            member->addSampleTask(std::move(task), index);
            return;
        }
    }
    tasks_.add(newAggregatedTaskForSampleTask(std::move(task), index));
}

std::shared_ptr<OVAggregatedTask> OVSampleAggregator::newAggregatedTaskForSampleTask(
    std::shared_ptr<const OVSampleTaskData>, uint64_t)
{
    throw OVException("Missing override of +[OVSampleAggregator newAggregatedTaskForSampleTask:]", "");
}

std::shared_ptr<OVAggregatedTask> OVSampleAggregator::newAggregatedTaskForIdentificationPurposesWithSampleTask(
    std::shared_ptr<const OVSampleTaskData>)
{
    throw OVException(
        "Missing override of +[OVSampleAggregator newAggregatedTaskForIdentificationPurposesWithSampleTask:]", "");
}

std::vector<std::shared_ptr<OVAggregatedTask>> OVSampleAggregator::sortedTasks() const
{
    std::vector<std::shared_ptr<OVAggregatedTask>> sorted = tasks_.allObjects();
    // The stable sort leaves tasks that compare as equal in the order the set returned them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
    return sorted;
}

void OVSampleAggregator::printDateToStream(FILE* stream) { OVPrintReportDateToStream(stream, *this); }

void OVSampleAggregator::printHeaderToStream(FILE* stream) { printDateToStream(stream); }

void OVSampleAggregator::printFooterToStream(FILE*) {}

void OVSampleAggregator::printToStream(FILE* stream)
{
    // An empty task set is the sign that nothing was folded yet. Folding comes first because the
    // date in the header needs the timestamps.
    if (tasks_.empty()) {
        std::vector<std::shared_ptr<OVSample>> all = sampleStore_->samples();
        setSamples(all);
    }
    printHeaderToStream(stream);
    if (!headerOnly()) {
        for (const auto& task : sortedTasks())
            task->printToStream(stream);
        printFooterToStream(stream);
    }
}
