/*
 * Checks the call tree that `OVSampleFrame::addStack` builds from sampled stacks. A stack is
 * handed over outermost frame first, walks down from the root set through nodes that match in
 * address and kind, and gets new nodes where no match exists; the result is the node of its
 * innermost frame. The nodes live in an arena while the root set merely points at them, so a raw
 * node pointer is good only as long as something holds the arena. The later tests cover lifetime,
 * very deep trees, concurrent readers and memory use.
 */
#include "samples/OVSampleFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr auto kUser = kOVSample64bitUserFrame;
constexpr auto kKernel = kOVSample64bitKernelFrame;

// A stack given as (address, kind) pairs, outermost first, handed out through
// one reused probe frame like the stackshot frame iterator does.
struct ListStack {
    std::vector<std::pair<uint64_t, OVSampleFrameKind>> frames;
    template <class F>
    void iterateFrames(F&& f) {
        // The next frame overwrites this probe, so a callee has to copy the address and kind it
        // wants to keep and must not store the reference.
        OVSampleFrame probe;
        for (auto& [address, kind] : frames) {
            probe.setAddress(address);
            probe.setKind(kind);
            f(static_cast<const OVSampleFrame&>(probe));
        }
    }
};

ListStack user(std::initializer_list<uint64_t> addresses) {
    ListStack s;
    for (uint64_t a : addresses) s.frames.emplace_back(a, kUser);
    return s;
}

struct FrameTree : ::testing::Test {
    // Declared before `roots` and so destroyed after it: unless a test resets the arena itself,
    // the nodes outlive the set that points at them.
    std::shared_ptr<OVSampleFrameArena> arena = std::make_shared<OVSampleFrameArena>();
    OVSampleFrameSet roots;
    // Taking an rvalue lets tests pass a temporary, whose address is needed only during the call.
    // The result is null for a stack without frames.
    OVSampleFrame* add(ListStack&& s) { return OVSampleFrame::addStack(&s, &roots, *arena); }
};

TEST_F(FrameTree, SharedPrefixesShareNodes) {
    OVSampleFrame* c = add(user({0xA, 0xB, 0xC}));
    OVSampleFrame* d = add(user({0xA, 0xB, 0xD}));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(c, d);
    OVSampleFrame* b = c->parentFrame();
    EXPECT_EQ(d->parentFrame(), b);
    OVSampleFrame* a = b->parentFrame();
    EXPECT_TRUE(a->isRootFrame());
    EXPECT_EQ(a->address(), 0xAu);
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.at(0), a);
    EXPECT_EQ(b->copyChildFrames(), (std::vector<OVSampleFrame*>{c, d}));
    EXPECT_EQ(a->childFrameCount(), 1u);
    // Six frames went in, but 0xA and 0xB are shared, which leaves A, B, C and D.
    EXPECT_EQ(arena->frameCount(), 4u);
}

TEST_F(FrameTree, EqualStacksEndAtTheIdenticalLeaf) {
    OVSampleFrame* first = add(user({1, 2, 3, 4}));
    OVSampleFrame* second = add(user({1, 2, 3, 4}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(arena->frameCount(), 4u);
    // A prefix of a known stack ends at the inner node itself.
    EXPECT_EQ(add(user({1, 2, 3})), first->parentFrame());
}

TEST_F(FrameTree, UserAndKernelFramesAtOneAddressStayDistinct) {
    ListStack u;
    u.frames = {{0x10, kUser}, {0xFFFF0000, kUser}};
    ListStack k;
    k.frames = {{0x10, kUser}, {0xFFFF0000, kKernel}};
    ListStack k32;
    k32.frames = {{0x10, kUser}, {0xFFFF0000, kOVSample32bitKernelFrame}};
    OVSampleFrame* lu = add(std::move(u));
    OVSampleFrame* lk = add(std::move(k));
    OVSampleFrame* lk32 = add(std::move(k32));
    EXPECT_NE(lu, lk);
    EXPECT_NE(lk, lk32);
    EXPECT_EQ(lu->parentFrame(), lk->parentFrame());
    EXPECT_FALSE(lu->isKernel());
    EXPECT_TRUE(lk->isKernel());
    EXPECT_TRUE(lk->is64bit());
    EXPECT_FALSE(lk32->is64bit());
    // One address, three children: user, 64-bit kernel and 32-bit kernel.
    EXPECT_EQ(lu->parentFrame()->childFrameCount(), 3u);
    EXPECT_FALSE(lu->isEqual(*lk));
    // Equal hashes do not mean equal frames; a lookup must also compare the kind.
    EXPECT_EQ(lu->hash(), lk->hash());
}

TEST_F(FrameTree, SymbolicationAddressOfInnerAndLeafNodes) {
    OVSampleFrame* leaf = add(user({0x1000, 0x2000}));
    EXPECT_EQ(leaf->symbolicationAddress(), 0x2000u);
    // An inner frame holds a return address, which lies just after the call. One less, 0x1000 - 1
    // = 0xFFF, falls inside the call instruction and so resolves to the calling line.
    EXPECT_EQ(leaf->parentFrame()->symbolicationAddress(), 0xFFFu);
    // A node becomes inner once a longer stack passes through it.
    add(user({0x1000, 0x2000, 0x3000}));
    EXPECT_EQ(leaf->symbolicationAddress(), 0x1FFFu);
}

TEST_F(FrameTree, EmptyAndNullInputs) {
    EXPECT_EQ(add(ListStack{}), nullptr);
    ListStack s = user({1});
    // The template argument is spelled out because it cannot be deduced from `nullptr`.
    EXPECT_EQ(OVSampleFrame::addStack<ListStack>(nullptr, &roots, *arena), nullptr);
    EXPECT_EQ(OVSampleFrame::addStack(&s, nullptr, *arena), nullptr);
    EXPECT_TRUE(roots.empty());
}

TEST_F(FrameTree, WideLevelsStaySortedAndUnique) {
    std::vector<uint64_t> addresses;
    for (uint64_t i = 0; i < 3000; i++) addresses.push_back(0x1000 + i * 0x10);
    std::mt19937_64 rng(7);
    std::shuffle(addresses.begin(), addresses.end(), rng);
    std::vector<OVSampleFrame*> leaves;
    for (uint64_t a : addresses) leaves.push_back(add(user({1, a})));
    // Runs after all 3000 inserts, so it also shows that nodes keep their addresses while the
    // level grows around them.
    for (size_t i = 0; i < addresses.size(); i++) EXPECT_EQ(add(user({1, addresses[i]})), leaves[i]);
    OVSampleFrame* root = roots.at(0);
    auto children = root->copyChildFrames();
    ASSERT_EQ(children.size(), addresses.size());
    EXPECT_TRUE(std::is_sorted(children.begin(), children.end(),
                               [](auto* x, auto* y) { return x->address() < y->address(); }));
    EXPECT_EQ(root->childFrameMatching(0x1010, kUser)->address(), 0x1010u);
    EXPECT_EQ(root->childFrameMatching(0x1010, kKernel), nullptr);
    // 0x1011 lies between the neighbours 0x1010 and 0x1020: the lookup must match exactly, not
    // return the nearest child.
    EXPECT_EQ(root->childFrameMatching(0x1011, kUser), nullptr);
}

TEST_F(FrameTree, CopyWithNewParentKeepsKindAndAddressOnly) {
    OVSampleFrame* leaf = add(user({5, 6}));
    OVSampleFrame probe(kOVSample32bitKernelFrame, 0x77, nullptr);
    OVSampleFrame* copy = probe.copyWithNewParent(leaf, *arena);
    EXPECT_EQ(copy->parentFrame(), leaf);
    EXPECT_EQ(copy->kind(), kOVSample32bitKernelFrame);
    EXPECT_EQ(copy->address(), 0x77u);
    EXPECT_EQ(copy->childFrameCount(), 0u);
    EXPECT_EQ(leaf->childFrameCount(), 0u);  // not linked until added
    EXPECT_EQ(leaf->_addChildFrame(copy), copy);
    OVSampleFrame* twin = probe.copyWithNewParent(leaf, *arena);
    // The return value is the node to go on with: here `twin` stays unlinked and the existing
    // `copy` comes back.
    EXPECT_EQ(leaf->_addChildFrame(twin), copy);  // an equal child is never added twice
    EXPECT_EQ(leaf->childFrameCount(), 1u);
}

TEST_F(FrameTree, SharedLeafKeepsTheArenaAlive) {
    std::shared_ptr<OVSampleFrame> leaf = OVSampleFrameArena::share(arena, add(user({1, 2, 3})));
    // A weak pointer observes the arena without keeping it alive, so after the reset below `leaf`
    // is the sole owner.
    std::weak_ptr<OVSampleFrameArena> watch = arena;
    arena.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(leaf->parentFrame()->parentFrame()->address(), 1u);
    leaf.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(OVSampleFrameArena::share(nullptr, nullptr), nullptr);
}

TEST_F(FrameTree, DeepTreesAreWalkedAndDestroyedWithoutRecursion) {
    // Deep enough that a recursive walk or destructor would exhaust the stack.
    ListStack deep;
    for (uint64_t i = 0; i < 1000000; i++) deep.frames.emplace_back(0x1000 + i, kUser);
    OVSampleFrame* leaf = add(std::move(deep));
    ASSERT_NE(leaf, nullptr);
    // A second branch under the same root, bringing the count to 1000001. Its address is below all
    // others, so the order check leaves it out; along the deep branch addresses grow with depth,
    // so a drop would mean a child was visited before its parent.
    add(user({0x1000, 0x42}));
    uint64_t visited = 0, last = 0;
    bool ordered = true;
    roots.at(0)->querySymbolInformationForSelfAndChildren([&](const OVSampleFrame& f) {
        if (f.address() != 0x42 && f.address() < last) ordered = false;
        if (f.address() != 0x42) last = f.address();
        visited++;
    });
    EXPECT_EQ(visited, 1000001u);
    EXPECT_TRUE(ordered);
    // Destroys the million nodes inside the test body.
    arena.reset();
}

TEST_F(FrameTree, ReadersOnOtherThreadsDoNotRaceTheWriter) {
    add(user({1}));
    // Fetched before the thread starts: the reader uses this node and never touches `roots`, which
    // is not shared with it.
    OVSampleFrame* root = roots.at(0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            uint64_t n = 0;
            // The symbolication address depends on whether a node has children, which the writer
            // is changing meanwhile.
            root->querySymbolInformationForSelfAndChildren([&](const OVSampleFrame& f) { n += f.symbolicationAddress() & 1; });
            (void)root->copyChildFrames();
        }
    });
    // The middle address cycles through 700 values while the leaf `i` is new every time, so
    // inserts continue on the lowest level after the middle one is full.
    for (uint64_t i = 0; i < 5000; i++) add(user({1, 0x100 + i % 700, i}));
    done = true;
    reader.join();
    EXPECT_EQ(root->childFrameCount(), 700u);
}

TEST_F(FrameTree, BytesPerNodeStaySmall) {
    for (uint64_t p = 0; p < 1000; p++) add(user({1, 2, 3, 100 + p, 200 + p, 300 + p}));
    EXPECT_EQ(sizeof(OVSampleFrame), 32u);
    // The frames 1, 2 and 3 are shared. Each `p` then opens its own branch of three nodes; equal
    // addresses in different branches, such as 200 for p = 0 and p = 100, have different parents
    // and stay separate.
    EXPECT_EQ(arena->frameCount(), 3u + 3000u);
    // The nodes alone take 3003 * 32 = 96096 bytes; the limit is twice that.
    EXPECT_LT(arena->bytesUsed(), 3003u * 32u * 2u);
}

}  // namespace
