// Source lines of one DWARF file, read lazily: an index of compile units by
// address range is built on first use, and each unit's line-table rows are
// copied into a sorted array the first time an address falls in that unit.
//
// Not thread-safe (libdw is not): the owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct Dwarf Dwarf;

class OVLinuxLineTable {
public:
    struct Result {
        const std::string* file = nullptr;  // lives as long as the table
        uint32_t line = 0;
        uint32_t column = 0;
        uint64_t start = 0;  // the row's own address range [start, end)
        uint64_t end = 0;
    };

    // `dwarf` is not owned and must outlive the table. `bias` is added to
    // DWARF addresses to give the addresses the caller asks about.
    OVLinuxLineTable(Dwarf* dwarf, int64_t bias) : dwarf_(dwarf), bias_(bias) {}

    bool lookup(uint64_t address, Result& out);

private:
    struct Row {
        uint64_t address;
        uint32_t line;
        uint32_t column;
        uint32_t file;
        bool endSequence;
    };
    struct Unit {
        uint64_t dieOffset;
        bool loaded = false;
        std::vector<Row> rows;
        std::vector<std::string> files;
    };
    struct Range {
        uint64_t start;
        uint64_t end;
        size_t unit;
    };

    void buildIndex();
    void loadUnit(Unit& unit);

    Dwarf* dwarf_;
    int64_t bias_;
    bool indexed_ = false;
    std::vector<Range> ranges_;
    std::vector<std::unique_ptr<Unit>> units_;
};
