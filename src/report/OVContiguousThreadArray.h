// A run of consecutive timestamp indexes of one (thread, dispatch queue)
// pair. Unchanged thread snapshots are the identical record object from one
// sample to the next, so a run stores each distinct record once with the
// last index it covers: an unchanged sample costs one index increment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OVSampleFrame;
class OVSampleThreadData;

// One record of a run and the last timestamp index it covers; it covers
// every index after the previous entry's last index.
class OVTimestampIndexedSampleThread {
public:
    OVTimestampIndexedSampleThread(std::shared_ptr<const OVSampleThreadData> thread, uint64_t index)
        : sampleThread_(std::move(thread)), lastTimestampIndex_(index) {}

    uint64_t lastTimestampIndex() const { return lastTimestampIndex_; }
    void setLastTimestampIndex(uint64_t index) { lastTimestampIndex_ = index; }
    const OVSampleThreadData* sampleThread() const { return sampleThread_.get(); }
    const std::shared_ptr<const OVSampleThreadData>& sampleThreadRef() const { return sampleThread_; }

    // "?-%lu: %@"
    std::string debugDescription() const;

private:
    std::shared_ptr<const OVSampleThreadData> sampleThread_;
    uint64_t lastTimestampIndex_;
};

class OVContiguousThreadArray {
public:
    // previousCpuTimeNs: the thread's user + system time that this run must
    // not count (time used before the run began).
    static std::shared_ptr<OVContiguousThreadArray> initWithTimestampIndex(uint64_t first, uint64_t previousCpuTimeNs);
    OVContiguousThreadArray(uint64_t first, uint64_t previousCpuTimeNs)
        : firstTimestampIndex_(first), previousCpuTimeNs_(previousCpuTimeNs) {}

    uint64_t firstTimestampIndex() const { return firstTimestampIndex_; }
    uint64_t previousCpuTimeNs() const { return previousCpuTimeNs_; }
    // Number of indexes covered; 0 for an empty run.
    uint64_t count() const;
    // One past the last index covered.
    uint64_t endTimestampIndex() const { return firstTimestampIndex_ + count(); }
    const std::vector<OVTimestampIndexedSampleThread>& threads() const { return threads_; }

    // Those of the first record; 0 for an empty run.
    uint64_t threadId() const;
    uint64_t dispatchQueueId() const;

    // Appends the record at the next index. A record of another thread or
    // queue than the run's is dropped; the identical record object as the
    // last one only extends that entry.
    void addSampleThread(std::shared_ptr<const OVSampleThreadData> thread);

    // The record covering index, or null outside the run.
    const OVSampleThreadData* sampleThreadAtTimestampIndex(uint64_t index) const;

    // The last record's user + system time minus previousCpuTimeNs.
    uint64_t cpuTimeNs() const;
    bool isProcessorIdleThread() const;
    // The thread ran before this run began: its CPU time at the run's first
    // index differs from the time it had before.
    bool threadExistedPreviously() const;
    // Every record has a stack and it ends in this very leaf frame object;
    // true for an empty run.
    bool isSingleStackWithLeafFrame(const OVSampleFrame* leaf) const;

    // "%lu-%lu Thread %#llx, Dispatch Queue %llu"
    std::string debugDescription() const;

private:
    std::vector<OVTimestampIndexedSampleThread> threads_;
    uint64_t firstTimestampIndex_;
    // The last entry's last index, kept beside the entries: the fold asks
    // for it once per thread record, and reading it here spares a trip to
    // the end of the entry array.
    uint64_t lastTimestampIndex_ = 0;
    uint64_t previousCpuTimeNs_;
    // Appends are serialised per run; the report path never appends to one
    // run from two threads, so this lock is never contended.
    std::mutex lock_;
};
