/*
 * Folds the matching segments of a symbol owner into one covering range, tracking the lowest start
 * and the highest end in a single walk.
 */
#include "utilities/OVTextRange.h"

#include <limits>
#include <string_view>

OVSymRange KRSymbolOwnerGetRangeOfText_SP(const OVSymOwnerRef& owner) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    OVSymRange none{kNone, 0};
    if (!owner) return none;

    uint64_t start = kNone, end = 0;
    bool found = false;
    owner->forEachSegment([&](const OVSymRegionRef& region) {
        if (!region) return;
        std::string name = region->name();
        std::string_view n(name);
        if (!n.starts_with("__TEXT") && !n.starts_with("MACH_HEADER")) return;
        OVSymRange r = region->range();
        // A region running past the top of the address space ends there.
        uint64_t regionEnd = r.length > kNone - r.location ? kNone : r.location + r.length;
        if (r.location < start) start = r.location;
        if (regionEnd > end) end = regionEnd;
        found = true;
    });
    if (!found) return none;
    // Gaps between segments are included: 0x1000 with length 0x100 and 0x3000 with length 0x200
    // give start 0x1000, length 0x2200.
    return OVSymRange{start, end - start};
}
