// Counted frames: the nodes of call trees while they are built and printed.
// A counted sample frame refers to a node of a process instance's frame tree;
// a counted tree frame adds the leaf-state bits and its own children.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class OVSampleFrame;
class OVSampleThreadData;

class OVCountedFrame {
public:
    virtual ~OVCountedFrame() = default;

    uint32_t count() const { return count_; }
    void setCount(uint32_t count) { count_ = count; }

    // "frame count %d"
    virtual std::string debugDescription() const;

private:
    uint32_t count_ = 0;
};

// Leaf-state bits of a thread record: 1 = suspended, 2 = running.
uint64_t CountedStateForSampleThread(const OVSampleThreadData& thread);

class OVCountedSampleFrame : public OVCountedFrame {
public:
    static std::shared_ptr<OVCountedSampleFrame> initWithSampleFrame(const OVSampleFrame* frame);
    explicit OVCountedSampleFrame(const OVSampleFrame* frame) : sampleFrame_(frame) {}

    const OVSampleFrame* sampleFrame() const { return sampleFrame_; }
    uint64_t frameAddress() const;

    // "%d %#llx" with the count and the frame's address.
    std::string debugDescription() const override;

private:
    // Frame nodes belong to their process instance's frame tree, which the
    // store keeps for as long as any aggregator of it lives.
    const OVSampleFrame* sampleFrame_;
};

class OVCountedSampleTreeFrame;

// Children of a counted tree frame, found by (frame address, state).
class OVCountedSampleTreeFrameSet {
public:
    // The member with this frame's address and this state, made (count 0)
    // and added when there is none.
    OVCountedSampleTreeFrame& memberForSampleFrame(const OVSampleFrame* frame, uint64_t state);

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    // Members in the order they were added.
    const std::vector<std::shared_ptr<OVCountedSampleTreeFrame>>& members() const { return members_; }

private:
    friend class OVCountedSampleTreeFrame;
    struct Key {
        uint64_t address;
        uint64_t state;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return static_cast<size_t>(k.address | k.state); }
    };
    std::unordered_map<Key, size_t, KeyHash> index_;
    std::vector<std::shared_ptr<OVCountedSampleTreeFrame>> members_;
};

class OVCountedSampleTreeFrame : public OVCountedSampleFrame {
public:
    static std::shared_ptr<OVCountedSampleTreeFrame> initWithSampleFrame(const OVSampleFrame* frame,
                                                                         uint64_t state);
    OVCountedSampleTreeFrame(const OVSampleFrame* frame, uint64_t state)
        : OVCountedSampleFrame(frame), state_(state) {}
    ~OVCountedSampleTreeFrame() override;
    OVCountedSampleTreeFrame(const OVCountedSampleTreeFrame&) = delete;
    OVCountedSampleTreeFrame& operator=(const OVCountedSampleTreeFrame&) = delete;

    uint64_t state() const { return state_; }
    void setState(uint64_t state) { state_ = state; }

    // Null until the first child is asked for.
    OVCountedSampleTreeFrameSet* children() const { return children_.get(); }
    OVCountedSampleTreeFrameSet& ensureChildren();
    bool isLeafFrame() const { return !children_ || children_->empty(); }

    // Same frame address and same state.
    bool isEqual(const OVCountedSampleTreeFrame& other) const;
    uint64_t hash() const { return frameAddress() | state_; }

private:
    uint64_t state_;
    std::unique_ptr<OVCountedSampleTreeFrameSet> children_;
};
