/*
 * Keeps symbol owners sorted by start address and finds one by address with a binary search, or by
 * UUID or name with a scan that returns the first match in address order.
 */
#include "platform/linux/OVLinuxOwnerList.h"

#include <algorithm>

OVLinuxOwnerList::OVLinuxOwnerList(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Must run before any lookup: the scans below call through `owner` without a null check.
    std::erase_if(entries_, [](const Entry& e) { return !e.owner || e.end <= e.start; });
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
}

OVSymOwnerRef OVLinuxOwnerList::ownerForAddress(uint64_t address) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), address,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
    if (it == entries_.begin()) return nullptr;
    --it;
    // The range found may end before the address, in which case it lies in a gap.
    return address < it->end ? it->owner : nullptr;
}

OVSymOwnerRef OVLinuxOwnerList::ownerForUUID(const uint8_t uuid[16]) const {
    if (!uuid) return nullptr;
    for (const Entry& e : entries_) {
        auto bytes = e.owner->uuidBytes();
        if (bytes && memcmp(bytes->data(), uuid, 16) == 0) return e.owner;
    }
    return nullptr;
}

OVSymOwnerRef OVLinuxOwnerList::ownerForName(const std::string& name) const {
    for (const Entry& e : entries_)
        if (e.owner->name() == name) return e.owner;
    return nullptr;
}
