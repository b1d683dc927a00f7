// The aggregator's set of aggregated tasks, found by the tasks' own hash and
// equality (a probe built from a task record finds the task that holds it).
#pragma once

#include "report/OVAggregatedTask.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

class OVAggregatedTaskSet {
public:
    // The member equal to the probe, or null.
    OVAggregatedTask* member(const OVAggregatedTask& probe) const
    {
        auto [first, last] = byHash_.equal_range(probe.hash());
        for (auto it = first; it != last; ++it) {
            if (it->second->isEqual(probe))
                return it->second.get();
        }
        return nullptr;
    }

    // Adds the task unless an equal member is already there.
    void add(std::shared_ptr<OVAggregatedTask> task)
    {
        if (!task || member(*task))
            return;
        uint64_t h = task->hash();
        byHash_.emplace(h, std::move(task));
        generation_ = nextGeneration();
    }

    // Changes whenever members are added; no two sets share a value, so an
    // index built over one set is known to be stale for any other.
    uint64_t generation() const { return generation_; }

    size_t size() const { return byHash_.size(); }
    bool empty() const { return byHash_.empty(); }

    // The members, in no defined order.
    std::vector<std::shared_ptr<OVAggregatedTask>> allObjects() const
    {
        std::vector<std::shared_ptr<OVAggregatedTask>> all;
        all.reserve(byHash_.size());
        for (const auto& [h, task] : byHash_)
            all.push_back(task);
        return all;
    }

    template <typename F>
    void forEach(F&& fn) const
    {
        for (const auto& [h, task] : byHash_)
            fn(*task);
    }

private:
    static uint64_t nextGeneration()
    {
        static std::atomic<uint64_t> counter{0};
        return ++counter;
    }

    uint64_t generation_ = nextGeneration();
    std::unordered_multimap<uint64_t, std::shared_ptr<OVAggregatedTask>> byHash_;
};
