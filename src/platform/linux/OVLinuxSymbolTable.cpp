/*
 * Reduces symbol candidates to one entry per start address, with the names packed into a single
 * string, and answers queries by address or name. The constructor sorts, merges aliases and only
 * then fills in missing ends, because that last step needs the next entry's start. Ends are
 * exclusive.
 */
#include "platform/linux/OVLinuxSymbolTable.h"

#include <algorithm>
#include <limits>

namespace {

// Lower sorts first: the alias to show.
bool preferred(const OVLinuxSymbolTable::Candidate& a, const OVLinuxSymbolTable::Candidate& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.global != b.global) return a.global;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

// How far back a lookup looks for a sized symbol that encloses a later one.
constexpr size_t kEnclosingLookBack = 4;

}  // namespace

OVLinuxSymbolTable::OVLinuxSymbolTable(std::vector<Candidate>& candidates, std::vector<Bound> bounds) {
    std::erase_if(candidates, [](const Candidate& c) { return c.name.empty(); });
    std::sort(candidates.begin(), candidates.end(), preferred);
    std::sort(bounds.begin(), bounds.end(), [](const Bound& a, const Bound& b) { return a.start < b.start; });

    entries_.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size();) {
        size_t j = i;
        uint64_t size = candidates[i].size;
        while (j < candidates.size() && candidates[j].start == candidates[i].start) {
            if (size == 0) size = candidates[j].size;
            ++j;
        }
        const Candidate& chosen = candidates[i];
        i = j;
        // Offsets and lengths are stored in 32 bits, so a name that would push past them is left
        // out. The index has already moved beyond its aliases.
        if (names_.size() + chosen.name.size() > std::numeric_limits<uint32_t>::max()) continue;
        // An end of 0 marks a sizeless symbol for the second pass; a sum that wraps is clamped to
        // the maximum.
        uint64_t end = size ? chosen.start + size : 0;
        if (size && end < chosen.start) end = std::numeric_limits<uint64_t>::max();
        entries_.push_back({chosen.start, end, static_cast<uint32_t>(names_.size()),
                            static_cast<uint32_t>(chosen.name.size())});
        names_.append(chosen.name);
    }
    entries_.shrink_to_fit();
    names_.shrink_to_fit();

    // Sizeless symbols: up to the next symbol or the end of their section.
    for (size_t k = 0; k < entries_.size(); ++k) {
        Entry& e = entries_[k];
        if (e.end != 0) continue;
        uint64_t end = k + 1 < entries_.size() ? entries_[k + 1].start : e.start;
        auto it = std::upper_bound(bounds.begin(), bounds.end(), e.start,
                                   [](uint64_t a, const Bound& b) { return a < b.start; });
        if (it != bounds.begin()) {
            const Bound& b = *std::prev(it);
            // With a start of 0x1000, the next symbol at 0x3000 and a section end of 0x2000, the
            // end becomes 0x2000. A last symbol in no section keeps an empty extent and matches no
            // address.
            if (e.start < b.end && (k + 1 == entries_.size() || b.end < end)) end = b.end;
        }
        e.end = end;
    }
}

const OVLinuxSymbolTable::Entry* OVLinuxSymbolTable::lookup(uint64_t address) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), address,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
    // The nearest start is tried first, so an inner symbol wins: given [0x100, 0x200) and [0x120,
    // 0x130), address 0x150 misses the second and finds the first.
    for (size_t back = 0; back < kEnclosingLookBack && it != entries_.begin(); ++back) {
        --it;
        if (address < it->end) return &*it;
    }
    return nullptr;
}

const OVLinuxSymbolTable::Entry* OVLinuxSymbolTable::find(std::string_view name) const {
    for (const Entry& e : entries_)
        if (nameOf(e) == name) return &e;
    return nullptr;
}
