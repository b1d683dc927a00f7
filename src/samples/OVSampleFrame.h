// The shared frame tree of a process instance. Every distinct call path of
// the instance is one path of `OVSampleFrame` nodes from an outermost root to
// a leaf; a thread sample keeps only its leaf.
//
// Representation (see docs/ARCHITECTURE.md, "Sample model"):
// - Nodes live in an `OVSampleFrameArena` owned (through a shared pointer) by
//   the process instance. A node never owns its parent or its children: the
//   parent is a raw pointer and the children a small sorted set of raw
//   pointers, so destroying a tree is a linear sweep over the arena, never a
//   recursion.
// - An owning reference to one node (a thread's leaf) is a shared pointer
//   that aliases the arena: it keeps the whole arena alive and costs no
//   allocation.
// - The frame's kind (kernel or user, 64- or 32-bit) is a byte of the node,
//   standing for the four concrete frame classes.
// - Children are kept sorted by (address, kind): a lookup is a binary search
//   and a node with one child (most of a deep tree) keeps it inline.
//
// Concurrency: the tree has one writer at a time (the store's ingestion). The
// writer looks children up without a lock; insertions and other threads'
// enumerations take a per-node lock from a small process-wide lock table, so
// readers never race the writer. The child count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>


class OVSampleFrame;
class OVSampleFrameArena;
struct ov_stack_frame;

// The kind of a frame; stands for the four concrete frame classes.
enum OVSampleFrameKind : uint8_t {
    kOVSample32bitUserFrame = 0,
    kOVSample64bitUserFrame = 1,
    kOVSample32bitKernelFrame = 2,
    kOVSample64bitKernelFrame = 3,
};

inline constexpr OVSampleFrameKind OVSampleFrameKindFor(bool isKernel, bool is64bit) {
    return static_cast<OVSampleFrameKind>((isKernel ? 2 : 0) | (is64bit ? 1 : 0));
}

// A set of frames with distinct (address, kind), sorted by that key. One
// member is kept inline; more go to a heap array of (address, frame + kind)
// entries that grows by doubling. The entries carry the key, so a lookup
// reads only the array and touches no member but the one it returns.
class OVSampleFrameSet {
public:
    OVSampleFrameSet() : one_(nullptr) {}
    ~OVSampleFrameSet() {
        if (capacityLog_) delete[] many_;
    }
    OVSampleFrameSet(const OVSampleFrameSet&) = delete;
    OVSampleFrameSet& operator=(const OVSampleFrameSet&) = delete;

    uint32_t size() const { return count_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }

    // The member equal to (address, kind), or null. Unlocked: for the
    // tree's writer, or under the owner's lock.
    OVSampleFrame* find(uint64_t address, OVSampleFrameKind kind) const;
    // The i-th member in key order (i < size()). Same locking rule as find.
    OVSampleFrame* at(uint32_t i) const { return capacityLog_ ? many_[i].frame() : one_; }

    // Adds `frame` unless an equal member is there; returns the member now
    // in the set. The caller holds the owner's lock.
    OVSampleFrame* insert(OVSampleFrame* frame);

    // Bytes of the heap array (0 while inline).
    size_t heapBytes() const { return capacityLog_ ? (size_t{1} << capacityLog_) * sizeof(Entry) : 0; }

private:
    friend class OVSampleFrame;
    friend class OVSampleFrameArena;
    // One member of the heap array: its key beside it. The kind sits in the
    // low bits of the frame pointer, which a node's alignment keeps clear.
    struct Entry {
        uint64_t address;
        uintptr_t frameAndKind;
        OVSampleFrame* frame() const { return reinterpret_cast<OVSampleFrame*>(frameAndKind & ~uintptr_t{3}); }
        OVSampleFrameKind kind() const { return static_cast<OVSampleFrameKind>(frameAndKind & 3); }
        // Key order, combined with bitwise operators so the compiler emits
        // one branch per probe. (A fully branchless search measured slower:
        // the predicted branch lets the next probe start early.)
        bool lessThan(uint64_t a, OVSampleFrameKind k) const {
            return (address < a) | ((address == a) & (static_cast<unsigned>(frameAndKind & 3) < k));
        }
        bool equals(uint64_t a, OVSampleFrameKind k) const { return (address == a) & ((frameAndKind & 3) == k); }
    };
    static Entry entryFor(OVSampleFrame* frame);
    // The first entry of the heap array not below (address, kind); the
    // array holds n >= 1 entries.
    const Entry* lowerBound(uint32_t n, uint64_t address, OVSampleFrameKind kind) const {
        const Entry* base = many_;
        while (n > 1) {
            uint32_t half = n / 2;
            base = base[half].lessThan(address, kind) ? base + half : base;
            n -= half;
        }
        return base + base->lessThan(address, kind);
    }
    inline OVSampleFrame* findInArray(uint64_t address, OVSampleFrameKind kind) const;
    union {
        OVSampleFrame* one_;
        Entry* many_;
    };
    std::atomic<uint32_t> count_{0};
    uint8_t capacityLog_ = 0;  // 0: inline (at most one member); else capacity = 1 << capacityLog_
    uint8_t spare_ = 0;        // used by OVSampleFrame for its kind, to keep a node at 32 bytes
};

class OVSampleFrame {
public:
    // A frame outside any tree (a probe, or one not yet linked).
    OVSampleFrame() : parent_(nullptr), address_(0) {}
    OVSampleFrame(OVSampleFrameKind kind, uint64_t address, OVSampleFrame* parent)
        : parent_(parent), address_(address) {
        children_.spare_ = kind;
    }
    OVSampleFrame(const OVSampleFrame&) = delete;
    OVSampleFrame& operator=(const OVSampleFrame&) = delete;

    // A frame of the kind the stack frame's flags give, in `arena`; null for
    // a null stack frame. The arena owns the result.
    static OVSampleFrame* newSampleFrameWithStackFrame(const ov_stack_frame* frame, OVSampleFrame* parent,
                                                       OVSampleFrameArena& arena);
    // A new frame of this frame's kind and address under `parent`, in
    // `arena`, with no children. Not linked into `parent`'s children.
    OVSampleFrame* copyWithNewParent(OVSampleFrame* parent, OVSampleFrameArena& arena) const;

    OVSampleFrameKind kind() const { return static_cast<OVSampleFrameKind>(children_.spare_); }
    bool isKernel() const { return kind() & 2; }
    bool is64bit() const { return kind() & 1; }
    uint64_t address() const { return address_; }
    // For probes only: a frame inside a tree keeps its address, which orders
    // it among its siblings.
    void setAddress(uint64_t address) { address_ = address; }
    void setKind(OVSampleFrameKind kind) { children_.spare_ = kind; }

    OVSampleFrame* parentFrame() const { return parent_; }
    bool isRootFrame() const { return parent_ == nullptr; }
    // For the record reader only, while it links a loaded tree.
    void _setParentFrame(OVSampleFrame* parent) { parent_ = parent; }

    uint32_t childFrameCount() const { return children_.size(); }
    bool hasChildFrames() const { return childFrameCount() != 0; }
    // A snapshot of the children, in key order, taken under the node's lock.
    std::vector<OVSampleFrame*> copyChildFrames() const;
    // The child equal to (address, kind), or null (the writer's lookup).
    inline OVSampleFrame* childFrameMatching(uint64_t address, OVSampleFrameKind kind) const;
    // Adds `child` under the node's lock unless an equal child exists;
    // returns the child now in the set.
    OVSampleFrame* _addChildFrame(OVSampleFrame* child);

    // Inner frames hold return addresses: address - 1 when the node has a
    // child, else the address itself.
    uint64_t symbolicationAddress() const { return hasChildFrames() ? address_ - 1 : address_; }

    // Same address and kind.
    bool isEqual(const OVSampleFrame& other) const { return address_ == other.address_ && kind() == other.kind(); }
    uint64_t hash() const { return address_; }
    // Same address, kernel flag and 64-bit flag as a frame read from a stackshot.
    bool correspondsToStackshotFrame(const ov_stack_frame& frame) const;

    // Calls `fn` for this node and every node below it, parents before
    // children. Iterative, so deep trees cannot exhaust the stack; children
    // are read under their node's lock.
    void querySymbolInformationForSelfAndChildren(const std::function<void(const OVSampleFrame&)>& fn) const;

    // Inserts a stack into the tree whose roots are `roots` (nodes made in
    // `arena`) and returns its leaf: the node found or made for the last
    // frame, or null when the stack is null or yields nothing. `stack` has
    // `iterateFrames(fn)` calling fn(const OVSampleFrame&) outermost first;
    // frames with equal (address, kind) at one level share one node, so
    // equal stacks end at the identical leaf. Known paths allocate nothing.
    template <class Stack>
    static OVSampleFrame* addStack(Stack* stack, OVSampleFrameSet* roots, OVSampleFrameArena& arena);

    // The insertion's slow path: look `frame` up among the children of
    // `parent` (or in `roots` for none) and add a copy when it is missing.
    static OVSampleFrame* _findOrAddFrame(const OVSampleFrame& frame, OVSampleFrame* parent, OVSampleFrameSet& roots,
                                          OVSampleFrameArena& arena);
    inline OVSampleFrame* _predictedOnlyChild() const;

    // The lock of a node (or of a root set), from the process-wide table.
    static std::mutex& lockFor(const void* owner);

private:
    friend class OVSampleFrameArena;
    OVSampleFrame* parent_;
    uint64_t address_;
    OVSampleFrameSet children_;  // its spare byte holds the kind
};

// Storage of the nodes of one or more frame trees. Nodes are made in chunks
// that grow geometrically (a process with few frames wastes little) and are
// destroyed together with the arena, in one linear sweep.
class OVSampleFrameArena {
public:
    OVSampleFrameArena() = default;
    ~OVSampleFrameArena();
    OVSampleFrameArena(const OVSampleFrameArena&) = delete;
    OVSampleFrameArena& operator=(const OVSampleFrameArena&) = delete;

    OVSampleFrame* newFrame(OVSampleFrameKind kind, uint64_t address, OVSampleFrame* parent);

    // Adds a root to `roots` under the root set's lock; returns the member
    // now in the set.
    static OVSampleFrame* addRootFrame(OVSampleFrameSet& roots, OVSampleFrame* frame);

    // An owning reference to `frame` (a node of `arena`) that keeps the
    // arena alive; null for a null frame.
    static std::shared_ptr<OVSampleFrame> share(const std::shared_ptr<OVSampleFrameArena>& arena,
                                                OVSampleFrame* frame) {
        if (!frame) return nullptr;
        return std::shared_ptr<OVSampleFrame>(arena, frame);
    }

    size_t frameCount() const;
    // Bytes held: node storage (including unused slots of the last chunk)
    // plus the heap arrays of nodes with more than one child.
    size_t bytesUsed() const;

private:
    mutable std::mutex lock_;
    std::vector<OVSampleFrame*> chunks_;
    std::vector<size_t> chunkSizes_;
    size_t usedInLastChunk_ = 0;
    size_t frameCount_ = 0;
};

inline OVSampleFrame* OVSampleFrame::_predictedOnlyChild() const {
    if (children_.capacityLog_ || children_.count_.load(std::memory_order_acquire) == 0) return nullptr;
    // A node made while a new path was inserted usually sits in the arena
    // slot right after its parent. Taking that computed address (once the
    // stored pointer confirms it) lets the processor start loading the next
    // levels without waiting for this level's pointer to arrive from memory.
    OVSampleFrame* child = const_cast<OVSampleFrame*>(this) + 1;
    if (__builtin_expect(children_.one_ == child, 1)) {
        asm("" : "+r"(child));  // keep the computed value, not the loaded one
        return child;
    }
    return children_.one_;
}

inline OVSampleFrame* OVSampleFrameSet::findInArray(uint64_t address, OVSampleFrameKind kind) const {
    uint32_t n = count_.load(std::memory_order_acquire);
    // A small set's members are all fetched while the search runs: the
    // search needs only the array, so the member it picks is then already
    // on its way.
    if (n <= 4) {
        for (uint32_t i = 0; i < n; i++) __builtin_prefetch(many_[i].frame());
    }
    const Entry* at = lowerBound(n, address, kind);
    return at != many_ + n && at->equals(address, kind) ? at->frame() : nullptr;
}

inline OVSampleFrame* OVSampleFrame::childFrameMatching(uint64_t address, OVSampleFrameKind kind) const {
    if (children_.capacityLog_) return children_.findInArray(address, kind);
    OVSampleFrame* child = _predictedOnlyChild();
    return child && child->address_ == address && child->kind() == kind ? child : nullptr;
}

// Flattened so the stack's frame iteration is inlined here and `current`
// stays in a register rather than making a round trip through memory at
// every level.
template <class Stack>
__attribute__((flatten)) OVSampleFrame* OVSampleFrame::addStack(Stack* stack, OVSampleFrameSet* roots, OVSampleFrameArena& arena) {
    if (!stack || !roots) return nullptr;
    OVSampleFrame* current = nullptr;
    stack->iterateFrames([&](const OVSampleFrame& frame) {
        if (__builtin_expect(current && !current->children_.capacityLog_, 1)) {
            // Fast path: the one child of the current node is the frame. It
            // is a branch, never a conditional move, so the next level's
            // loads need not wait for this comparison.
            OVSampleFrame* member = current->_predictedOnlyChild();
            if (__builtin_expect(member && member->address_ == frame.address() && member->kind() == frame.kind(), 1)) {
                current = member;
                return;
            }
        } else if (current) {
            // Several children: a search of the parent's entry array alone.
            if (OVSampleFrame* member = current->children_.findInArray(frame.address(), frame.kind())) {
                current = member;
                return;
            }
        }
        current = _findOrAddFrame(frame, current, *roots, arena);
    });
    return current;
}
