/*
 * Provides the counted nodes from which call trees are built, and the child sets that merge
 * samples into them. A set finds or creates a child by frame address and state, while callers do
 * the counting. Each node owns its child set, and teardown walks these iteratively.
 */
#include "report/OVCountedFrame.h"

#include "samples/OVSampleFrame.h"
#include "samples/OVSampleThreadData.h"

#include <cinttypes>
#include <cstdio>

std::string OVCountedFrame::debugDescription() const
{
    // The signed cast makes counts above 2147483647 print as negative numbers.
    return "frame count " + std::to_string(static_cast<int32_t>(count_));
}

uint64_t CountedStateForSampleThread(const OVSampleThreadData& thread)
{
    // The bits combine, so a record that is both suspended and running yields 3.
    uint64_t state = 0;
    if (thread.isSuspended())
        state |= 1;
    if (thread.isRunning())
        state |= 2;
    return state;
}

std::shared_ptr<OVCountedSampleFrame> OVCountedSampleFrame::initWithSampleFrame(
    const OVSampleFrame* frame)
{
    return std::make_shared<OVCountedSampleFrame>(frame);
}

uint64_t OVCountedSampleFrame::frameAddress() const { return sampleFrame_ ? sampleFrame_->address() : 0; }

std::string OVCountedSampleFrame::debugDescription() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d %#" PRIx64, static_cast<int32_t>(count()), frameAddress());
    return buffer;
}

OVCountedSampleTreeFrame& OVCountedSampleTreeFrameSet::memberForSampleFrame(
    const OVSampleFrame* frame, uint64_t state)
{
    Key key{frame ? frame->address() : 0, state};
    // The size is read before the push, so a new key maps to the slot its member is about to take.
    // Members are never removed, which keeps stored positions valid.
    auto [it, inserted] = index_.try_emplace(key, members_.size());
    if (inserted)
        members_.push_back(OVCountedSampleTreeFrame::initWithSampleFrame(frame, state));
    return *members_[it->second];
}

std::shared_ptr<OVCountedSampleTreeFrame> OVCountedSampleTreeFrame::initWithSampleFrame(
    const OVSampleFrame* frame, uint64_t state)
{
    return std::make_shared<OVCountedSampleTreeFrame>(frame, state);
}

OVCountedSampleTreeFrame::~OVCountedSampleTreeFrame()
{
    // Trees are as deep as the deepest stack, which comes from outside
    // data: take them apart with a work list instead of recursion.
    if (!children_)
        return;
    std::vector<std::unique_ptr<OVCountedSampleTreeFrameSet>> pending;
    pending.push_back(std::move(children_));
    while (!pending.empty()) {
        std::unique_ptr<OVCountedSampleTreeFrameSet> set = std::move(pending.back());
        pending.pop_back();
        for (auto& member : set->members_) {
            // A member held elsewhere keeps its children. For the others, moving the children out
            // first means that destroying the set runs member destructors that return at once, so
            // nesting stays shallow.
            if (member.use_count() == 1 && member->children_)
                pending.push_back(std::move(member->children_));
        }
    }
}

OVCountedSampleTreeFrameSet& OVCountedSampleTreeFrame::ensureChildren()
{
    if (!children_)
        children_ = std::make_unique<OVCountedSampleTreeFrameSet>();
    return *children_;
}

bool OVCountedSampleTreeFrame::isEqual(const OVCountedSampleTreeFrame& other) const
{
    // Uses the same address and state pair as the set's key, so distinct frame nodes at one
    // address compare equal.
    return frameAddress() == other.frameAddress() && state_ == other.state_;
}
