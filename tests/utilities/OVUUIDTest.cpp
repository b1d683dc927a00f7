/*
 * Tests that UUID objects are unique per value: equal text or bytes yield the same pointer, so
 * callers may compare addresses. Malformed or null input yields null, and concurrent insertions
 * must agree on one object.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utilities/OVUUID.h"

namespace {

TEST(OVUUID, TextAndBytesGiveTheIdenticalObject) {
    const char* text = "0123ABCD-4567-89EF-0123-456789ABCDEF";
    const OVUUID* a = uuidForString(text);
    // Lower-case input finds the same object, whose text is upper case.
    const OVUUID* b = uuidForString("0123abcd-4567-89ef-0123-456789abcdef");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->string(), text);
    EXPECT_EQ(uuidForBytes(a->bytes().data()), a);
}

TEST(OVUUID, InvalidTextGivesNull) {
    for (const char* bad : {"", "0123ABCD-4567-89EF-0123-456789ABCDE", "0123ABCD-4567-89EF-0123-456789ABCDEF0",
                            "0123ABCD44567-89EF-0123-456789ABCDEF", "G123ABCD-4567-89EF-0123-456789ABCDEF"})
        EXPECT_EQ(uuidForString(bad), nullptr) << bad;
    EXPECT_EQ(uuidForString(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(uuidForBytes(nullptr), nullptr);
}

TEST(OVUUID, ConcurrentInsertionsOfOneBucketAgree) {
    // Every UUID here lands in the same bucket, so threads race on one list.
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::vector<const OVUUID*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] {
            // All threads insert the same 200 values in the same order, so any duplicate object
            // makes the lists differ.
            for (int i = 0; i < kPerThread; ++i) {
                uint8_t b[16] = {0x07, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8),
                                 static_cast<uint8_t>(i)};
                // seen has its full size before the threads start and each writes only its own
                // element, so no lock is needed.
                seen[t].push_back(uuidForBytes(b));
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
