// Helpers of the report tests: capture what a printer writes to a FILE*,
// and compare a text with a golden file under tests/report/golden/.
// ORVANE_UPDATE_GOLDEN=1 rewrites the golden files instead of comparing.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace ov_report_test {

inline std::string capture(const std::function<void(FILE*)>& print)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (!stream) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    print(stream);
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

inline std::string goldenPath(const std::string& name)
{
    // Next to this header, whatever directory the test runs in.
    return (std::filesystem::path(__FILE__).parent_path() / "golden" / (name + ".txt")).string();
}

// Compares `text` with golden/<name>.txt.
inline void expectGolden(const std::string& name, const std::string& text)
{
    const std::string path = goldenPath(name);
    const char* update = getenv("ORVANE_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << "cannot write " << path;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path << " (run with ORVANE_UPDATE_GOLDEN=1)";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), text) << "golden file: " << path;
}

} // namespace ov_report_test
