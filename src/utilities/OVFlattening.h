// Helpers for writing data as string and pointer tables: strings are replaced
// by dense indexes into a table, and read back by index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The write side: hands out 0, 1, 2, ... in order of first insertion. The
// read side is the plain array strings().
class OVStringIndexTable {
public:
    // The index of `s`, assigning the next one (the current count) on first sight.
    uint64_t indexForString(const std::string& s);
    // The index already assigned to `s`, if any.
    std::optional<uint64_t> existingIndexForString(const std::string& s) const;

    uint64_t count() const { return strings_.size(); }
    // The strings in index order.
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::unordered_map<std::string, uint64_t> indexes_;
    std::vector<std::string> strings_;
};

// -1 for an absent string, else its index in `table` (assigned on first sight).
int64_t stringIndexForString(const std::optional<std::string>& s, OVStringIndexTable& table);
int64_t stringIndexForString(const char* s, OVStringIndexTable& table);

// The element at `index`, or null for a negative index. Indexes read back
// from stored data are not trusted: an index past the end also gives null.
const std::string* stringForIndex(int64_t index, const std::vector<std::string>& strings);

// The same rule for pointer tables; a default (null) pointer for an index
// that is negative or past the end.
template <class Pointer>
Pointer pointerForIndex(int64_t index, const std::vector<Pointer>& pointers) {
    if (index < 0 || static_cast<uint64_t>(index) >= pointers.size()) return Pointer{};
    return pointers[static_cast<size_t>(index)];
}
