// Activity breadcrumbs of the sampled processes. The activity-tracing service
// has no Linux counterpart, so tracking starts and stops without recording.
#pragma once

#include <atomic>

class OVGenealogyTracker {
public:
    void trackGlobally();
    void stopTracking();
    bool isTracking() const { return tracking_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> tracking_{false};
};
