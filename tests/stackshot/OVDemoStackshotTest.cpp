// The checked-in demo buffer is what the builder makes; ORVANE_UPDATE_TESTS=1
// rewrites it.
#include "OVStackshotTestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/OVTestSupport.h"

namespace {

TEST(OVDemoStackshot, CheckedInFileMatchesTheGenerator) {
    std::vector<uint8_t> expected = OVDemoStackshotBytes();
    std::string path = OVTestDataPath("demo.stackshot");
    const char* update = std::getenv("ORVANE_UPDATE_TESTS");
    if (update && std::string(update) == "1") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(expected.data()), std::streamsize(expected.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing; run with ORVANE_UPDATE_TESTS=1";
    std::vector<uint8_t> actual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected) << "run with ORVANE_UPDATE_TESTS=1 to regenerate " << path;
}

TEST(OVDemoStackshot, HoldsTwoProcessesWithTheirThreads) {
    auto tasks = walkAll(*wrapBytes(OVDemoStackshotBytes()));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].pid, 4242);
    EXPECT_EQ(tasks[0].threads.size(), 3u);
    EXPECT_EQ(tasks[1].pid, 4300);
    EXPECT_EQ(tasks[1].threads.size(), 1u);
}

}  // namespace
