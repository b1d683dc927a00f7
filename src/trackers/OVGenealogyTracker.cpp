/*
 * Sets and clears one flag, relaxed because it guards no other data.
 */
#include "trackers/OVGenealogyTracker.h"

void OVGenealogyTracker::trackGlobally() { tracking_.store(true, std::memory_order_relaxed); }
void OVGenealogyTracker::stopTracking() { tracking_.store(false, std::memory_order_relaxed); }
