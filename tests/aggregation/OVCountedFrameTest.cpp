// Counted tree frames: children found by (frame address, state), leaves
// told apart by state, and deep trees taken apart without recursion.
#include "report/OVCountedFrame.h"
#include "samples/OVSampleFrame.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(OVCountedSampleTreeFrameTest, ChildrenAreFoundByAddressAndState)
{
    OVSampleFrame root(kOVSample64bitUserFrame, 0x1000, nullptr);
    OVSampleFrame leafA(kOVSample64bitUserFrame, 0x2000, &root);
    // Another node with the same address: equal as a counted frame.
    OVSampleFrame leafA2(kOVSample64bitUserFrame, 0x2000, &root);
    OVSampleFrame leafB(kOVSample64bitUserFrame, 0x3000, &root);

    auto top = OVCountedSampleTreeFrame::initWithSampleFrame(&root, 0);
    EXPECT_TRUE(top->isLeafFrame());
    EXPECT_EQ(top->children(), nullptr);
    OVCountedSampleTreeFrameSet& children = top->ensureChildren();
    EXPECT_TRUE(top->isLeafFrame());  // an empty child set is still a leaf

    OVCountedSampleTreeFrame& running = children.memberForSampleFrame(&leafA, 2);
    running.setCount(running.count() + 3);
    OVCountedSampleTreeFrame& again = children.memberForSampleFrame(&leafA2, 2);
    EXPECT_EQ(&again, &running);
    again.setCount(again.count() + 1);
    OVCountedSampleTreeFrame& suspended = children.memberForSampleFrame(&leafA, 1);
    EXPECT_NE(&suspended, &running);
    children.memberForSampleFrame(&leafB, 2);

    EXPECT_FALSE(top->isLeafFrame());
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children.members()[0].get(), &running);  // insertion order
    EXPECT_EQ(running.count(), 4u);
    EXPECT_EQ(suspended.count(), 0u);
    EXPECT_TRUE(running.isEqual(again));
    EXPECT_FALSE(running.isEqual(suspended));
    EXPECT_EQ(running.hash(), 0x2000u | 2u);
    EXPECT_EQ(running.debugDescription(), "4 0x2000");
    EXPECT_EQ(OVCountedFrame().debugDescription(), "frame count 0");
}

TEST(OVCountedSampleTreeFrameTest, AVeryDeepTreeIsDestroyedWithoutRecursion)
{
    OVSampleFrame frame(kOVSample64bitUserFrame, 0x1000, nullptr);
    auto root = OVCountedSampleTreeFrame::initWithSampleFrame(&frame, 0);
    OVCountedSampleTreeFrame* node = root.get();
    for (int depth = 0; depth < 300000; ++depth) {
        OVCountedSampleTreeFrame& child = node->ensureChildren().memberForSampleFrame(&frame, 0);
        child.setCount(1);
        node = &child;
    }
    root.reset();  // would overflow the stack if done recursively
    SUCCEED();
}

}  // namespace
