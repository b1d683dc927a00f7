/*
 * Tests the helpers that turn dictionary values into text and that clean up signatures and paths.
 * The two lookup functions share one table, since they differ only for absent keys and
 * dictionaries.
 */
#include <gtest/gtest.h>

#include "utilities/OVValueHelpers.h"

namespace {

TEST(OVValueHelpers, DictionaryAndBundleValuesAsText) {
    // The braces select the stored type; the largest uint64_t would print as -1 if it went through
    // a signed path.
    OVInfoDictionary info = {
        {"BundleIdentifier", std::string("org.example.tool")},
        {"Count", int64_t{-42}},
        {"Big", uint64_t{18446744073709551615ULL}},
        {"Ratio", 1.5},
        {"Whole", 3.0},
        {"Flag", true},
    };
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"BundleIdentifier", "org.example.tool"}, {"Count", "-42"}, {"Big", "18446744073709551615"},
        {"Ratio", "1.5"}, {"Whole", "3"}, {"Flag", "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OVDictionaryCopyStringForKey(&info, c.key), c.text) << c.key;
        EXPECT_EQ(OVBundleCopyStringForKey(&info, c.key), c.text) << c.key;
    }
    // Absent: the dictionary form prints the null object's text, the bundle
    // form reports no value.
    EXPECT_EQ(OVDictionaryCopyStringForKey(&info, "Missing"), "(null)");
    EXPECT_EQ(OVDictionaryCopyStringForKey(nullptr, "Count"), "(null)");
    EXPECT_EQ(OVBundleCopyStringForKey(&info, "Missing"), std::nullopt);
    EXPECT_EQ(OVBundleCopyStringForKey(nullptr, "Count"), std::nullopt);
}

TEST(OVValueHelpers, SanitizedSignature) {
    EXPECT_EQ(SanitizedSignature(std::nullopt), std::nullopt);
    // Tab and newline each become a blank, while the carriage return is kept.
    EXPECT_EQ(SanitizedSignature(std::string("a\tb\nc\r\n")), "a b c\r ");
    EXPECT_EQ(SanitizedSignature(std::string(300, 'x')), std::string(255, 'x'));
    EXPECT_EQ(SanitizedSignature(std::string(255, 'x')), std::string(255, 'x'));
    // 254 ASCII characters and a two-byte one make 255 characters; the rest goes.
    std::string accented = std::string(254, 'x') + "\xC3\xA9" + "yz";
    // The limit counts characters, not bytes, so this result is 256 bytes long.
    EXPECT_EQ(SanitizedSignature(accented), std::string(254, 'x') + "\xC3\xA9");
}

TEST(OVValueHelpers, SanitizedCopyOfPath) {
    EXPECT_EQ(_CreateSanitizedCopy(std::nullopt), std::nullopt);
    EXPECT_EQ(_CreateSanitizedCopy(std::string("/usr/bin/true")), "/usr/bin/true");
    // Here the limit is 1023 bytes: 1022 plus a two-byte character would be 1024, so cutting at
    // the limit would split the character.
    EXPECT_EQ(_CreateSanitizedCopy(std::string(2000, 'p'))->size(), 1023u);
    // A two-byte character across the limit is dropped whole.
    EXPECT_EQ(_CreateSanitizedCopy(std::string(1022, 'p') + "\xC3\xA9"), std::string(1022, 'p'));
}

}  // namespace
