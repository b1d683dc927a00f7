// Text of property-list style values, and the sanitising of signatures and
// paths before they go into a report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

// A value of an information dictionary (a bundle's, or any string-keyed
// property list): a string, a number or a boolean.
using OVInfoValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
using OVInfoDictionary = std::map<std::string, OVInfoValue>;

// The text of a value: a string itself; numbers in decimal (doubles in their
// shortest round-trip form, "1" for 1.0); booleans as "1" or "0".
std::string OVInfoValueDescription(const OVInfoValue& value);

// The value of `key` as text; an absent key (or absent dictionary) gives
// "(null)", the text of a null object.
std::string OVDictionaryCopyStringForKey(const OVInfoDictionary* dictionary, const std::string& key);

// The value of `key` in a bundle's information dictionary as text; absent
// when there is no bundle or no such key. Linux has no application bundles,
// so callers there pass a null dictionary unless they have one from
// elsewhere, and get the absent answer.
std::optional<std::string> OVBundleCopyStringForKey(const OVInfoDictionary* bundleInfo, const std::string& key);

// Absent for absent; else the first 255 characters with every tab and every
// newline replaced by one blank. Characters are UTF-8 sequences, so a
// multi-byte character is never cut in half.
inline constexpr size_t kOVSignatureMaxCharacters = 255;
std::optional<std::string> SanitizedSignature(const std::optional<std::string>& signature);

// Absent for absent; else the path as it may appear in a report, at most
// 1023 bytes (cut at a UTF-8 character boundary). There is no crash-report
// path sanitiser on Linux, so the path is otherwise copied unchanged.
inline constexpr size_t kOVSanitizedPathMaxBytes = 1023;
std::optional<std::string> _CreateSanitizedCopy(const std::optional<std::string>& path);
