// Builds sample stores for aggregation tests: each sample is a list of
// tasks written with the stackshot builder and fed to a real sample store,
// so records shared between samples are shared exactly as ingestion shares
// them. Symbolication goes to a table-driven fake service for the life of
// the fixture (nothing reaches the live system).
#pragma once

#include "report/OVAggregatedProcessInstance.h"
#include "report/OVAggregatedThreadAndDispatchQueue.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVStackshotBuilder.h"

#include <memory>
#include <vector>

struct OVTestTask {
    OVStackshotBuilderTask task;
    std::vector<OVStackshotBuilderThread> threads;
};

class OVAggregationFixture {
public:
    OVAggregationFixture()
    {
        store_ = OVSampleTimeSeriesDataStore::init();
        store_->setExpectsLiveProcesses(false);
        store_->setShouldPreemptivelyCacheSymbolicators(false);
    }

    // The fake service; tables given to it before the first lookup are used.
    OVFakeSymbolicationService& symbolication() { return symbolication_; }
    OVSampleTimeSeriesDataStore& store() { return *store_; }
    const std::shared_ptr<OVSampleTimeSeriesDataStore>& storeRef() { return store_; }

    // Adds one stackshot of these tasks at Mach time index × 10 ms.
    void addSample(const std::vector<OVTestTask>& tasks)
    {
        OVStackshotBuilder builder;
        for (const OVTestTask& t : tasks) {
            builder.task(t.task);
            for (const OVStackshotBuilderThread& thread : t.threads)
                builder.thread(thread);
        }
        double mach = 100.0 + 0.01 * static_cast<double>(added_);
        double wall = 700000000.0 + 0.01 * static_cast<double>(added_);
        ++added_;
        store_->addStackshot(OVStackshot::initWithTraceData(builder.build(), mach, wall));
    }

    // An aggregator over every sample of the store.
    std::shared_ptr<OVProcessInstanceAggregator> aggregate()
    {
        auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(store_);
        aggregator->setSamples(store_->samples());
        return aggregator;
    }

private:
    // Declared before the store, so the store is gone before the service.
    OVFakeSymbolicationService symbolication_;
    OVScopedSymbolicationService installed_{symbolication_};
    std::shared_ptr<OVSampleTimeSeriesDataStore> store_;
    uint64_t added_ = 0;
};

// The instances of the aggregation with this pid, in order of appearance.
inline std::vector<OVAggregatedProcessInstance*> OVInstancesWithPid(const OVProcessInstanceAggregator& aggregator,
                                                                    int32_t pid)
{
    std::vector<OVAggregatedProcessInstance*> found;
    for (const auto& task : aggregator.sortedTasks()) {
        auto* instance = dynamic_cast<OVAggregatedProcessInstance*>(task.get());
        if (instance && instance->pid() == pid)
            found.push_back(instance);
    }
    return found;
}

// The aggregate of the stack map for (queue, thread), or null.
inline OVAggregatedThreadAndDispatchQueue* OVStackFor(const OVAggregatedProcessInstance& instance, uint64_t queue,
                                                      uint64_t thread)
{
    auto it = instance.stacks().find(OVStackKey{queue, thread});
    return it == instance.stacks().end() ? nullptr : it->second.get();
}
