/*
 * Turns strings into table indexes and back, with -1 standing for an absent string.
 */
#include "utilities/OVFlattening.h"

uint64_t OVStringIndexTable::indexForString(const std::string& s) {
    // The size is read before the push, so it equals the new string's position and map and vector
    // stay in step. Adding "a", "b", "a" returns 0, 1, 0.
    auto [it, inserted] = indexes_.try_emplace(s, strings_.size());
    if (inserted) strings_.push_back(s);
    return it->second;
}

std::optional<uint64_t> OVStringIndexTable::existingIndexForString(const std::string& s) const {
    auto it = indexes_.find(s);
    if (it == indexes_.end()) return std::nullopt;
    return it->second;
}

int64_t stringIndexForString(const std::optional<std::string>& s, OVStringIndexTable& table) {
    if (!s) return -1;
    return static_cast<int64_t>(table.indexForString(*s));
}

int64_t stringIndexForString(const char* s, OVStringIndexTable& table) {
    // Needed before the call, which builds a std::string and cannot do so from null.
    if (!s) return -1;
    return static_cast<int64_t>(table.indexForString(s));
}

const std::string* stringForIndex(int64_t index, const std::vector<std::string>& strings) {
    if (index < 0 || static_cast<uint64_t>(index) >= strings.size()) return nullptr;
    return &strings[static_cast<size_t>(index)];
}
