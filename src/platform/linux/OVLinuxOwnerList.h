// An immutable set of symbol owners with the address range each covers,
// sorted for binary search, and the symbolicator over one fixed such set
// (a file, or the kernel).
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "platform/OVSymbolicationService.h"

// The list is filtered and sorted once in its constructor and offers no way to change it
// afterwards. OVLinuxStaticSymbolicator holds it by shared pointer and forwards each query to it.
class OVLinuxOwnerList {
public:
    // Covers the half-open range [start, end), so an address equal to `end` belongs to the next
    // entry, if any.
    struct Entry {
        uint64_t start;
        uint64_t end;
        OVSymOwnerRef owner;
    };

    // Entries may come in any order, but their ranges must not overlap: ownerForAddress looks at
    // just one candidate.
    explicit OVLinuxOwnerList(std::vector<Entry> entries);

    OVSymOwnerRef ownerForAddress(uint64_t address) const;
    OVSymOwnerRef ownerForUUID(const uint8_t uuid[16]) const;
    OVSymOwnerRef ownerForName(const std::string& name) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

class OVLinuxStaticSymbolicator final : public OVSymbolicator {
public:
    // `owners` must not be null, as the methods use it unchecked.
    explicit OVLinuxStaticSymbolicator(std::shared_ptr<const OVLinuxOwnerList> owners) : owners_(std::move(owners)) {}

    // The unnamed last argument, here and in the other overrides, is ignored because the set of
    // owners is fixed.
    OVSymOwnerRef ownerForAddress(uint64_t address, uint64_t) const override {
        return owners_->ownerForAddress(address);
    }
    OVSymOwnerRef ownerForUUID(const uint8_t uuid[16], uint64_t) const override { return owners_->ownerForUUID(uuid); }
    OVSymOwnerRef ownerForName(const std::string& name, uint64_t) const override {
        return owners_->ownerForName(name);
    }
    void forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn, uint64_t) const override {
        for (const auto& e : owners_->entries()) fn(e.owner);
    }
    void forEachSegment(const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn,
                        uint64_t) const override {
        for (const auto& e : owners_->entries())
            e.owner->forEachSegment([&](const OVSymRegionRef& r) { fn(e.owner, r); });
    }

private:
    std::shared_ptr<const OVLinuxOwnerList> owners_;
};
