/*
 * Renders dictionary values as text and shortens strings for reports. The two lookup functions
 * describe a found value alike and differ in how they answer absence, one with a placeholder text
 * and the other with an empty optional. The signature and path functions cut by characters and by
 * bytes respectively, both relying on the recognition of UTF-8 continuation bytes.
 */
#include "utilities/OVValueHelpers.h"

#include <charconv>

namespace {

// Such bytes have the top bits 10: 0xA9 masks to 0x80, while the lead byte 0xC3 masks to 0xC0.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence.
size_t utf8PrefixBytes(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // text[n] is the first byte left out. If it continues a character, the cut backs up to that
    // character's lead byte: 61 C3 A9 with a limit of 2 is cut to 1 byte.
    size_t n = maxBytes;
    while (n > 0 && isContinuationByte(text[n])) --n;
    return n;
}

// The byte length of the first `maxCharacters` characters of `text`.
size_t utf8PrefixCharacters(const std::string& text, size_t maxCharacters) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        // Tested at the start of the next character, so the last one kept retains all its
        // continuation bytes.
        if (characters == maxCharacters) return i;
        ++characters;
    }
    return text.size();
}

}  // namespace

std::string OVInfoValueDescription(const OVInfoValue& value) {
    struct Describe {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(int64_t v) const { return std::to_string(v); }
        std::string operator()(uint64_t v) const { return std::to_string(v); }
        std::string operator()(bool v) const { return v ? "1" : "0"; }
        std::string operator()(double v) const {
            char buf[64];
            // The shortest form of a double fits easily in 64 bytes. No terminator is written, so
            // the length comes from result.ptr.
            auto result = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, result.ptr);
        }
    };
    return std::visit(Describe{}, value);
}

std::string OVDictionaryCopyStringForKey(const OVInfoDictionary* dictionary, const std::string& key) {
    if (dictionary) {
        auto it = dictionary->find(key);
        if (it != dictionary->end()) return OVInfoValueDescription(it->second);
    }
    return "(null)";
}

std::optional<std::string> OVBundleCopyStringForKey(const OVInfoDictionary* bundleInfo, const std::string& key) {
    if (!bundleInfo) return std::nullopt;
    auto it = bundleInfo->find(key);
    if (it == bundleInfo->end()) return std::nullopt;
    return OVInfoValueDescription(it->second);
}

std::optional<std::string> SanitizedSignature(const std::optional<std::string>& signature) {
    if (!signature) return std::nullopt;
    std::string out = signature->substr(0, utf8PrefixCharacters(*signature, kOVSignatureMaxCharacters));
    for (char& c : out)
        if (c == '\t' || c == '\n') c = ' ';
    return out;
}

std::optional<std::string> _CreateSanitizedCopy(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return path->substr(0, utf8PrefixBytes(*path, kOVSanitizedPathMaxBytes));
}
