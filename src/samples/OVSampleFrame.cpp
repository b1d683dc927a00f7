/*
 * Builds and walks a tree of call frames in which equal paths share nodes. A missing frame is
 * first copied into the arena, already pointing at its parent, and then linked into the sorted set
 * of that parent or of the roots. The lookup before an insertion takes no lock and relies on there
 * being a single writer. Linking and enumeration lock the owner's stripe, because an insert may
 * shift or free the array being read.
 */
#include "samples/OVSampleFrame.h"

#include <algorithm>
#include <cstring>

static_assert(sizeof(OVSampleFrame) == 32, "frame nodes are kept at 32 bytes");
static_assert(alignof(OVSampleFrame) >= 4, "a child entry keeps the kind in the low two bits of the node's address");

namespace {

constexpr size_t kLockStripes = 128;
constexpr size_t kFirstChunk = 64;
constexpr size_t kLargestChunk = 16384;

}  // namespace

std::mutex& OVSampleFrame::lockFor(const void* owner) {
    // Process-wide and never destroyed, so no static destructor can run
    // while a worker still holds one of the locks.
    static std::mutex* stripes = new std::mutex[kLockStripes];
    uintptr_t p = reinterpret_cast<uintptr_t>(owner);
    // Neighbouring 32-byte nodes land on different stripes: 0x1000 gives (128 ^ 1) % 128 = 1 and
    // 0x1020 gives (129 ^ 1) % 128 = 0. Unrelated owners can still share a stripe, so a thread
    // holding one of these locks must not take a second: it could be the same non-recursive mutex.
    return stripes[((p >> 5) ^ (p >> 12)) % kLockStripes];
}

OVSampleFrameSet::Entry OVSampleFrameSet::entryFor(OVSampleFrame* frame) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(frame);
    return Entry{frame->address(), bits | frame->kind()};
}

OVSampleFrame* OVSampleFrameSet::find(uint64_t address, OVSampleFrameKind kind) const {
    uint32_t n = count_.load(std::memory_order_acquire);
    if (n == 0) return nullptr;
    if (!capacityLog_) {
        return one_->address() == address && one_->kind() == kind ? one_ : nullptr;
    }
    return findInArray(address, kind);
}

OVSampleFrame* OVSampleFrameSet::insert(OVSampleFrame* frame) {
    uint64_t address = frame->address();
    OVSampleFrameKind kind = frame->kind();
    uint32_t n = count_.load(std::memory_order_relaxed);
    if (n == 0) {
        one_ = frame;
        count_.store(1, std::memory_order_release);
        return frame;
    }
    // Checked before any growth, so a duplicate leaves the array as it was and the caller gets the
    // older member instead of `frame`.
    if (OVSampleFrame* existing = find(address, kind)) return existing;
    if (!capacityLog_) {
        // Leave the inline form: room for two (as many bytes as four bare
        // pointers would take).
        Entry only = entryFor(one_);
        Entry* array = new Entry[2];
        array[0] = only;
        // Shares storage with `one_`, so this write destroys the inline pointer; it had to be
        // saved in `only` first.
        many_ = array;
        capacityLog_ = 1;
    } else if (n == (uint32_t{1} << capacityLog_)) {
        // Doubles a full array: with capacityLog_ 1 and two members, 2 << 1 makes room for four.
        Entry* array = new Entry[size_t{2} << capacityLog_];
        std::memcpy(array, many_, n * sizeof(Entry));
        delete[] many_;
        many_ = array;
        capacityLog_++;
    }
    // The subtraction turns the const result into a writable pointer. Adding address 20 to {10,
    // 30} gives index 1, and the move below shifts only 30.
    Entry* at = many_ + (lowerBound(n, address, kind) - many_);
    std::memmove(at + 1, at, static_cast<size_t>(many_ + n - at) * sizeof(Entry));
    *at = entryFor(frame);
    count_.store(n + 1, std::memory_order_release);
    return frame;
}

OVSampleFrame* OVSampleFrame::copyWithNewParent(OVSampleFrame* parent, OVSampleFrameArena& arena) const {
    return arena.newFrame(kind(), address_, parent);
}

OVSampleFrame* OVSampleFrame::_findOrAddFrame(const OVSampleFrame& frame, OVSampleFrame* parent,
                                              OVSampleFrameSet& roots, OVSampleFrameArena& arena) {
    OVSampleFrameSet& level = parent ? parent->children_ : roots;
    if (OVSampleFrame* member = level.find(frame.address(), frame.kind())) return member;
    OVSampleFrame* made = frame.copyWithNewParent(parent, arena);
    return parent ? parent->_addChildFrame(made) : OVSampleFrameArena::addRootFrame(roots, made);
}

OVSampleFrame* OVSampleFrame::_addChildFrame(OVSampleFrame* child) {
    if (!child) return nullptr;
    std::lock_guard<std::mutex> guard(lockFor(this));
    return children_.insert(child);
}

std::vector<OVSampleFrame*> OVSampleFrame::copyChildFrames() const {
    std::lock_guard<std::mutex> guard(lockFor(this));
    std::vector<OVSampleFrame*> out;
    uint32_t n = children_.size();
    out.reserve(n);
    for (uint32_t i = 0; i < n; i++) out.push_back(children_.at(i));
    return out;
}

void OVSampleFrame::querySymbolInformationForSelfAndChildren(
    const std::function<void(const OVSampleFrame&)>& fn) const {
    std::vector<const OVSampleFrame*> pending{this};
    while (!pending.empty()) {
        const OVSampleFrame* frame = pending.back();
        pending.pop_back();
        // Called before the lock is taken, so `fn` may itself use methods that lock this node,
        // such as copyChildFrames.
        fn(*frame);
        std::lock_guard<std::mutex> guard(lockFor(frame));
        uint32_t n = frame->children_.size();
        // Pushed in reverse so children are visited in key order.
        for (uint32_t i = n; i > 0; i--) pending.push_back(frame->children_.at(i - 1));
    }
}

OVSampleFrameArena::~OVSampleFrameArena() {
    for (OVSampleFrame* chunk : chunks_) delete[] chunk;
}

OVSampleFrame* OVSampleFrameArena::newFrame(OVSampleFrameKind kind, uint64_t address, OVSampleFrame* parent) {
    std::lock_guard<std::mutex> guard(lock_);
    if (chunks_.empty() || usedInLastChunk_ == chunkSizes_.back()) {
        size_t size = chunks_.empty() ? kFirstChunk : std::min(chunkSizes_.back() * 2, kLargestChunk);
        // Reserving in both vectors first means neither push_back can throw once the chunk is
        // allocated, which would leak it or leave the vectors with different lengths. Sizes run
        // 64, 128, 256 and so on up to 16384, then stay there.
        chunks_.reserve(chunks_.size() + 1);
        chunkSizes_.reserve(chunkSizes_.size() + 1);
        chunks_.push_back(new OVSampleFrame[size]);
        chunkSizes_.push_back(size);
        usedInLastChunk_ = 0;
    }
    OVSampleFrame* frame = &chunks_.back()[usedInLastChunk_++];
    frame->parent_ = parent;
    frame->address_ = address;
    frame->children_.spare_ = kind;
    frameCount_++;
    return frame;
}

OVSampleFrame* OVSampleFrameArena::addRootFrame(OVSampleFrameSet& roots, OVSampleFrame* frame) {
    if (!frame) return nullptr;
    // Root sets have no owning node, so the set's own address picks the stripe.
    std::lock_guard<std::mutex> guard(OVSampleFrame::lockFor(&roots));
    return roots.insert(frame);
}

size_t OVSampleFrameArena::frameCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frameCount_;
}

size_t OVSampleFrameArena::bytesUsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t bytes = 0;
    for (size_t c = 0; c < chunks_.size(); c++) {
        bytes += chunkSizes_[c] * sizeof(OVSampleFrame);
        // Chunks before the last are full, since a new one is made only when no slot is left.
        size_t used = c + 1 == chunks_.size() ? usedInLastChunk_ : chunkSizes_[c];
        for (size_t i = 0; i < used; i++) bytes += chunks_[c][i].children_.heapBytes();
    }
    return bytes;
}
