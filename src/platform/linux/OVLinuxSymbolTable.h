// An immutable, address-sorted table of symbols for one binary (or the
// kernel), built once and searched by binary search.
//
// Building applies two fixed rules:
// - Aliases (several names at one address): the name shown is chosen by
//   preferring a global (or weak) symbol over a local one, then the shortest
//   name, then the lexicographically smallest; the extent is that of the
//   chosen name, or when it has none the size of the next preferred alias
//   that has one.
// - A symbol without a size extends to the next symbol, or to the end of the
//   section holding it when that comes first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class OVLinuxSymbolTable {
public:
    struct Candidate {
        uint64_t start = 0;
        uint64_t size = 0;
        std::string_view name;
        bool global = false;
    };
    struct Entry {
        uint64_t start;
        uint64_t end;
        uint32_t nameOffset;
        uint32_t nameLength;
    };
    // Address ranges (start, end) of sections that bound sizeless symbols.
    struct Bound {
        uint64_t start;
        uint64_t end;
    };

    OVLinuxSymbolTable() = default;
    // `candidates` is reordered; names are copied.
    OVLinuxSymbolTable(std::vector<Candidate>& candidates, std::vector<Bound> bounds);

    // The symbol whose extent holds `address`, or null.
    const Entry* lookup(uint64_t address) const;
    std::string_view nameOf(const Entry& e) const { return {names_.data() + e.nameOffset, e.nameLength}; }
    const std::vector<Entry>& entries() const { return entries_; }
    // The first entry with exactly this name, or null (linear scan).
    const Entry* find(std::string_view name) const;

private:
    std::vector<Entry> entries_;
    std::string names_;
};
