// The counted call tree of a thread aggregate: every sample merged into one
// tree whose nodes count the samples that passed through them, siblings
// heaviest first. With onlyPrintHeaviest only the heaviest path is printed,
// every line at the top indentation (the report header's heaviest stack).
#include "report/OVCallTreePrinter.h"

#include "report/OVCallTreeSupport.h"
#include "report/OVCountedFrame.h"
#include "report/OVReportFormatting.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Node = OVCountedSampleTreeFrame;

// Larger count first; then fewer children; then smaller frame address;
// then smaller state.
bool siblingPrecedes(const Node* a, const Node* b)
{
    if (a->count() != b->count())
        return a->count() > b->count();
    size_t ca = a->children() ? a->children()->size() : 0;
    size_t cb = b->children() ? b->children()->size() : 0;
    if (ca != cb)
        return ca < cb;
    if (a->frameAddress() != b->frameAddress())
        return a->frameAddress() < b->frameAddress();
    return a->state() < b->state();
}

std::vector<Node*> sortedMembers(const OVCountedSampleTreeFrameSet& set)
{
    std::vector<Node*> list;
    list.reserve(set.size());
    for (const auto& member : set.members())
        list.push_back(member.get());
    std::sort(list.begin(), list.end(), siblingPrecedes);
    return list;
}

size_t childCount(const Node* node) { return node->children() ? node->children()->size() : 0; }

} // namespace

void OVPrintHeavyStacksToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                bool onlyPrintHeaviest, OVFrameDescriptionCache* cache)
{
    OVFrameDescriptionCache ownCache;
    if (!cache)
        cache = &ownCache;
    const uint32_t count = aggregate.count();
    if (count == 0)
        return;
    OVProcessInstanceAggregator* aggregator = aggregate.aggregator();
    const bool countNonRunnable = !aggregator || aggregator->displayNonRunnableThreads();

    // 1. Samples per distinct record object, in order of first appearance.
    std::vector<std::pair<const OVTimestampIndexedSampleThread*, uint32_t>> records;
    std::unordered_map<const OVSampleThreadData*, size_t> recordIndex;
    for (const auto& run : aggregate.contiguousThreadArrays()) {
        uint64_t next = run->firstTimestampIndex();
        for (const OVTimestampIndexedSampleThread& entry : run->threads()) {
            const uint64_t last = entry.lastTimestampIndex();
            const uint32_t covered = last >= next ? static_cast<uint32_t>(last - next + 1) : 0;
            next = last + 1;
            const OVSampleThreadData* thread = entry.sampleThread();
            if (!thread || covered == 0 || (!countNonRunnable && !thread->isRunning()))
                continue;
            auto [it, added] = recordIndex.emplace(thread, records.size());
            if (added)
                records.emplace_back(&entry, covered);
            else
                records[it->second].second += covered;
        }
    }

    // 2. The tree; leaves with different states stay separate.
    OVCountedSampleTreeFrameSet roots;
    std::vector<const OVSampleFrame*> stack;
    for (const auto& [entry, covered] : records) {
        const OVSampleThreadData& thread = *entry->sampleThread();
        OVCollectStack(thread, stack);
        const uint64_t leafState = CountedStateForSampleThread(thread);
        OVCountedSampleTreeFrameSet* level = &roots;
        for (size_t j = 0; j < stack.size(); ++j) {
            Node& node = level->memberForSampleFrame(stack[j], j + 1 == stack.size() ? leafState : 0);
            node.setCount(node.count() + covered);
            if (j + 1 < stack.size())
                level = &node.ensureChildren();
        }
    }

    // 3. Every description is made at the middle sample.
    const uint64_t middle = aggregate.firstTimestampIndex() + count / 2;
    const int width = OVCallTreeCountWidth(aggregate);

    // 5. Depth first, with an explicit stack of sibling lists.
    struct Level {
        std::vector<Node*> nodes;
        size_t next = 0;
        bool empty() const { return next >= nodes.size(); }
    };
    std::vector<Level> levels;
    levels.push_back({sortedMembers(roots), 0});
    int depth = 0;
    for (;;) {
        while (!levels.empty() && levels.back().empty()) {
            levels.pop_back();
            depth -= 1;
        }
        if (levels.empty())
            break;
        const int indent = 2 * depth + 2;
        Node* u = levels.back().nodes[levels.back().next];
        if (onlyPrintHeaviest)
            levels.pop_back();
        else
            levels.back().next += 1;

        uint64_t state = u->state();
        if (!u->isLeafFrame()) {
            std::vector<Node*> children = sortedMembers(*u->children());
            const Node* heaviest = children.front();
            bool cut = false;
            if (!u->sampleFrame()->isKernel() && heaviest->sampleFrame()->isKernel()) {
                // A user frame whose heaviest kernel chain leads straight to
                // the stackshot interrupt was running: its kernel frames
                // are the sampling itself.
                const Node* walk = heaviest;
                while (walk && childCount(walk) < 2) {
                    if (cache->isStackshotFrame(aggregate, *walk->sampleFrame(), middle)) {
                        cut = true;
                        break;
                    }
                    walk = childCount(walk) == 1 ? walk->children()->members().front().get() : nullptr;
                }
            }
            if (cut) {
                state |= kOVCountedStateRunning;
            } else {
                levels.push_back({std::move(children), 0});
                if (!onlyPrintHeaviest)
                    depth += 1;
                else
                    depth = 0;
            }
        }
        const std::string& description = cache->descriptionFor(aggregate, *u->sampleFrame(), middle);
        fprintf_state_frame(stream, indent, width, u->count(), u->sampleFrame()->isKernel(), description.c_str(),
                            state);
    }
}
