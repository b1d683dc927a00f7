/*
 * Builds a run of consecutive samples of one thread and dispatch queue, then answers questions
 * about it. addSampleThread appends in time order, either stretching the last entry by one index
 * or starting a new one, so entries stay sorted by their last index without gaps. The index lookup
 * relies on that order to binary search, and count() relies on the cached last index that the
 * append keeps in step. CPU time is measured against the baseline given at construction.
 */
#include "report/OVContiguousThreadArray.h"

#include "samples/OVSampleFrame.h"
#include "samples/OVSampleThreadData.h"

#include <cinttypes>
#include <cstdio>

namespace {

uint64_t cpuTimeOf(const OVSampleThreadData& t) { return t.userTimeInNs() + t.systemTimeInNs(); }

}  // namespace

std::string OVTimestampIndexedSampleThread::debugDescription() const
{
    // The record part names what identifies a thread record in a run: its
    // ids and the leaf node its stack ends in.
    char buffer[192];
    if (sampleThread_) {
        const OVSampleFrame* leaf = sampleThread_->leafFrame().get();
        std::snprintf(buffer, sizeof(buffer),
                      "?-%" PRIu64 ": Thread %#" PRIx64 ", Dispatch Queue %" PRIu64 ", leaf %#" PRIx64,
                      lastTimestampIndex_, sampleThread_->threadId(), sampleThread_->dispatchQueueId(),
                      leaf ? leaf->address() : uint64_t{0});
    } else {
        std::snprintf(buffer, sizeof(buffer), "?-%" PRIu64 ": (null)", lastTimestampIndex_);
    }
    return buffer;
}

std::shared_ptr<OVContiguousThreadArray> OVContiguousThreadArray::initWithTimestampIndex(uint64_t first,
                                                                                         uint64_t previousCpuTimeNs)
{
    return std::make_shared<OVContiguousThreadArray>(first, previousCpuTimeNs);
}

uint64_t OVContiguousThreadArray::count() const
{
    // lastTimestampIndex_ is 0 until the first append, so an empty run starting at 10 would
    // otherwise compute 0 - 10 + 1 and wrap around.
    if (threads_.empty())
        return 0;
    return lastTimestampIndex_ - firstTimestampIndex_ + 1;
}

uint64_t OVContiguousThreadArray::threadId() const
{
    // The first record can speak for the whole run because addSampleThread drops records with
    // other ids.
    return threads_.empty() ? 0 : threads_.front().sampleThread()->threadId();
}

uint64_t OVContiguousThreadArray::dispatchQueueId() const
{
    return threads_.empty() ? 0 : threads_.front().sampleThread()->dispatchQueueId();
}

void OVContiguousThreadArray::addSampleThread(std::shared_ptr<const OVSampleThreadData> thread)
{
    if (!thread)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // The first record fixes the run's ids and covers exactly the starting index.
    if (threads_.empty()) {
        threads_.emplace_back(std::move(thread), firstTimestampIndex_);
        lastTimestampIndex_ = firstTimestampIndex_;
        return;
    }
    OVTimestampIndexedSampleThread& last = threads_.back();
    const OVSampleThreadData* previous = last.sampleThread();
    if (previous->threadId() != thread->threadId() || previous->dispatchQueueId() != thread->dispatchQueueId())
        return;
    // The index advances only after the id check, so a dropped record uses up no index. Starting
    // at 10, adding A, A, B leaves A ending at 11, B ending at 12 and a count of 3.
    lastTimestampIndex_ = last.lastTimestampIndex() + 1;
    if (previous == thread.get()) {
        last.setLastTimestampIndex(lastTimestampIndex_);
        return;
    }
    threads_.emplace_back(std::move(thread), lastTimestampIndex_);
}

const OVSampleThreadData* OVContiguousThreadArray::sampleThreadAtTimestampIndex(uint64_t index) const
{
    if (index < firstTimestampIndex_ || threads_.empty() || index > threads_.back().lastTimestampIndex())
        return nullptr;
    // Entries are sorted by their last index: binary search for the first
    // entry that reaches index.
    size_t lo = 0;
    // With entries ending at 12 and 15, index 13 rejects the first and settles on the second. The
    // range check above guarantees that some entry reaches the index.
    size_t hi = threads_.size() - 1;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (threads_[mid].lastTimestampIndex() >= index)
            hi = mid;
        else
            lo = mid + 1;
    }
    return threads_[lo].sampleThread();
}

uint64_t OVContiguousThreadArray::cpuTimeNs() const
{
    if (threads_.empty())
        return 0;
    // A counter lower than the one the run started from (a reused thread id)
    // counts as no time rather than wrapping around to an enormous value.
    uint64_t now = cpuTimeOf(*threads_.back().sampleThread());
    // Only the last record matters: with a baseline of 100, a final reading of 250 gives 150.
    return now > previousCpuTimeNs_ ? now - previousCpuTimeNs_ : 0;
}

bool OVContiguousThreadArray::isProcessorIdleThread() const
{
    return !threads_.empty() && threads_.back().sampleThread()->isProcessorIdleThread();
}

bool OVContiguousThreadArray::threadExistedPreviously() const
{
    // A zero baseline means there is no earlier CPU time to compare with.
    if (previousCpuTimeNs_ == 0)
        return false;
    const OVSampleThreadData* first = sampleThreadAtTimestampIndex(firstTimestampIndex_);
    return first && cpuTimeOf(*first) != previousCpuTimeNs_;
}

bool OVContiguousThreadArray::isSingleStackWithLeafFrame(const OVSampleFrame* leaf) const
{
    // A record without a stack has no leaf to match, so it never counts as
    // sitting in one stack.
    for (const OVTimestampIndexedSampleThread& entry : threads_) {
        // Comparing the leaf node alone is enough, since its parent links determine the rest of
        // the stack.
        const OVSampleFrame* own = entry.sampleThread()->leafFrame().get();
        if (!own || own != leaf)
            return false;
    }
    return true;
}

std::string OVContiguousThreadArray::debugDescription() const
{
    char buffer[160];
    // The second number is one past the last covered index, so an empty run shows the same number
    // twice.
    std::snprintf(buffer, sizeof(buffer), "%" PRIu64 "-%" PRIu64 " Thread %#" PRIx64 ", Dispatch Queue %" PRIu64,
                  firstTimestampIndex_, firstTimestampIndex_ + count(), threadId(), dispatchQueueId());
    return buffer;
}
