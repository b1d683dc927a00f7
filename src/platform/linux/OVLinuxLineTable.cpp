/*
 * Finds the source file, line and column for an address in DWARF data. lookup goes through two
 * sorted arrays: first the compile units' address ranges, then the rows of the one unit that was
 * hit, each filled on first need. The bias is added as ranges and rows are stored, so lookups
 * compare the caller's addresses directly.
 */
#include "platform/linux/OVLinuxLineTable.h"

#include <elfutils/libdw.h>

#include <algorithm>
#include <unordered_map>

void OVLinuxLineTable::buildIndex() {
    // Set before the walk, so a file that yields no ranges is not walked again on each lookup;
    // loadUnit marks its unit early for the same reason.
    indexed_ = true;
    Dwarf_Off offset = 0, next = 0;
    size_t headerSize = 0;
    while (dwarf_nextcu(dwarf_, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dwarf_, offset + headerSize, &cu)) {
            // The ranges below store this index before the unit exists. It holds because the unit
            // is pushed whenever a range was recorded, and otherwise the next unit takes the same
            // index.
            size_t index = units_.size();
            bool any = false;
            Dwarf_Addr base = 0, start = 0, end = 0;
            ptrdiff_t it = 0;
            while ((it = dwarf_ranges(&cu, it, &base, &start, &end)) > 0) {
                if (end > start) {
                    // The cast makes a negative bias work through unsigned wrap-around: 0x1000
                    // with a bias of -0x400 becomes 0xc00.
                    ranges_.push_back({start + static_cast<uint64_t>(bias_), end + static_cast<uint64_t>(bias_), index});
                    any = true;
                }
            }
            if (any) units_.push_back(std::make_unique<Unit>(Unit{dwarf_dieoffset(&cu), false, {}, {}}));
        }
        // Stops the walk if the next offset does not move forward, which would otherwise loop
        // forever.
        if (next <= offset) break;
        offset = next;
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
}

void OVLinuxLineTable::loadUnit(Unit& unit) {
    unit.loaded = true;
    Dwarf_Die cu;
    if (!dwarf_offdie(dwarf_, unit.dieOffset, &cu)) return;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&cu, &lines, &count) != 0) return;
    // Keyed by the pointer, not the text. Equal names behind different pointers would only store
    // the name twice.
    std::unordered_map<const char*, uint32_t> fileIndex;
    unit.rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Dwarf_Line* line = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr = 0;
        if (!line || dwarf_lineaddr(line, &addr) != 0) continue;
        int lineNo = 0, col = 0;
        dwarf_lineno(line, &lineNo);
        dwarf_linecol(line, &col);
        bool endSeq = false;
        dwarf_lineendsequence(line, &endSeq);
        const char* src = dwarf_linesrc(line, nullptr, nullptr);
        // Stands for a row without a file; it is beyond any index in `files`, so lookup reports a
        // null file.
        uint32_t file = UINT32_MAX;
        if (src) {
            auto [it, inserted] = fileIndex.try_emplace(src, static_cast<uint32_t>(unit.files.size()));
            if (inserted) unit.files.emplace_back(src);
            file = it->second;
        }
        unit.rows.push_back({addr + static_cast<uint64_t>(bias_), static_cast<uint32_t>(std::max(lineNo, 0)),
                             static_cast<uint32_t>(std::max(col, 0)), file, endSeq});
    }
    // libdw hands the rows sorted by address; keep that order for equal
    // addresses (the last row at an address is the one that applies).
    std::stable_sort(unit.rows.begin(), unit.rows.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
}

bool OVLinuxLineTable::lookup(uint64_t address, Result& out) {
    if (!dwarf_) return false;
    if (!indexed_) buildIndex();
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](uint64_t a, const Range& r) { return a < r.start; });
    // The candidate is the last range that starts at or before the address, so there is none if
    // the first range starts later.
    if (it == ranges_.begin()) return false;
    --it;
    if (address >= it->end) return false;
    Unit& unit = *units_[it->unit];
    if (!unit.loaded) loadUnit(unit);
    const std::vector<Row>& rows = unit.rows;
    auto row = std::upper_bound(rows.begin(), rows.end(), address,
                                [](uint64_t a, const Row& r) { return a < r.address; });
    if (row == rows.begin()) return false;
    auto groupEnd = row;
    --row;
    // Where one sequence ends and another begins at the same address, the
    // row that begins applies.
    while (row->endSequence && row != rows.begin() && (row - 1)->address == row->address) --row;
    // With rows at 0x10, 0x18 and an end marker at 0x20, address 0x1a gives the row at 0x18 and
    // the range [0x18, 0x20). Address 0x20 lands on the marker, which covers no code, and fails. A
    // row without a later one has no known end and fails too.
    if (row->endSequence || groupEnd == rows.end()) return false;
    // The pointer stays valid because units sit behind unique_ptr and their file lists are filled
    // only once.
    out.file = row->file < unit.files.size() ? &unit.files[row->file] : nullptr;
    out.line = row->line;
    out.column = row->column;
    out.start = row->address;
    out.end = groupEnd->address;
    return true;
}
