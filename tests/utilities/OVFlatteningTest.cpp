/*
 * Checks both directions of turning strings and pointers into indexes. On the write side a table
 * gives each new string the next free index and returns the old index for a repeat; absent strings
 * get -1. On the read side an index is looked up in a plain vector, and one that is out of range,
 * -1 included, gives null, so an absent string survives the round trip.
 */
#include <gtest/gtest.h>

#include <memory>

#include "utilities/OVFlattening.h"

namespace {

TEST(OVFlattening, IndexesAreDenseInFirstInsertionOrder) {
    OVStringIndexTable table;
    EXPECT_EQ(stringIndexForString("alpha", table), 0);
    EXPECT_EQ(stringIndexForString(std::string("beta"), table), 1);
    EXPECT_EQ(stringIndexForString("gamma", table), 2);
    // A repeat uses up no index, so the next new string gets 3.
    EXPECT_EQ(stringIndexForString("beta", table), 1);
    EXPECT_EQ(stringIndexForString(std::string(), table), 3);  // the empty string is a string
    EXPECT_EQ(stringIndexForString(static_cast<const char*>(nullptr), table), -1);
    EXPECT_EQ(stringIndexForString(std::optional<std::string>(), table), -1);
    // The null pointer and the empty optional added no entry.
    EXPECT_EQ(table.count(), 4u);
    EXPECT_EQ(table.existingIndexForString("gamma"), 2u);
    EXPECT_EQ(table.existingIndexForString("delta"), std::nullopt);

    // The read side gives every string back at its index.
    const auto& strings = table.strings();
    for (const char* s : {"alpha", "beta", "gamma"}) {
        const std::string* back = stringForIndex(stringIndexForString(s, table), strings);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back, s);
    }
}

TEST(OVFlattening, ReadSideRejectsNegativeAndOutOfRangeIndexes) {
    std::vector<std::string> strings = {"a", "b"};
    EXPECT_EQ(stringForIndex(-1, strings), nullptr);
    EXPECT_EQ(stringForIndex(2, strings), nullptr);
    // The index must be compared at its full width; narrowing it first could turn it into a valid
    // or negative one.
    EXPECT_EQ(stringForIndex(INT64_MAX, strings), nullptr);
    EXPECT_EQ(*stringForIndex(1, strings), "b");

    int x = 0, y = 0;
    std::vector<int*> pointers = {&x, &y};
    EXPECT_EQ(pointerForIndex(0, pointers), &x);
    EXPECT_EQ(pointerForIndex(-5, pointers), nullptr);
    EXPECT_EQ(pointerForIndex(2, pointers), nullptr);

    // The same lookup works for smart pointers, with an empty one as the failure result.
    std::vector<std::shared_ptr<int>> shared = {std::make_shared<int>(7)};
    EXPECT_EQ(*pointerForIndex(0, shared), 7);
    EXPECT_EQ(pointerForIndex(1, shared), nullptr);
}

}  // namespace
