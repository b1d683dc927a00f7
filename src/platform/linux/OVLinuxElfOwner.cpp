/*
 * Presents a shared ELF image at the addresses where one process has it loaded. Queries subtract
 * the load bias before asking the image, and results get it added back, so the image itself stays
 * independent of any process. Segment and section regions are shifted once at creation, while
 * symbols and source lines are looked up on demand.
 */
#include "platform/linux/OVLinuxElfOwner.h"

#include <elf.h>

#include "platform/linux/OVLinuxSymHandles.h"

namespace {

// Segment names: the executable one is "__TEXT", which is what callers look
// for to find a binary's code range.
std::string segmentName(uint32_t flags) {
    // Execute is tested first, so a segment that is both writable and executable is still named
    // __TEXT.
    if (flags & PF_X) return "__TEXT";
    if (flags & PF_W) return "__DATA";
    return "__RODATA";
}

}  // namespace

// The only way to make an owner: symbolForAddress calls shared_from_this, which needs the object
// to be held by a shared_ptr.
std::shared_ptr<OVLinuxElfOwner> OVLinuxElfOwner::create(std::shared_ptr<const OVLinuxElfImage> image, uint64_t bias,
                                                         std::string path, bool isMainExecutable) {
    if (!image) return nullptr;
    std::shared_ptr<OVLinuxElfOwner> owner(new OVLinuxElfOwner());
    owner->image_ = std::move(image);
    owner->bias_ = bias;
    owner->path_ = std::move(path);
    owner->isMain_ = isMainExecutable;
    // A segment at 0x1000 with bias 0x7f0000000000 becomes a region starting at 0x7f0000001000;
    // its size does not change.
    for (const OVLinuxElfImage::Segment& s : owner->image_->loadSegments())
        owner->segments_.push_back(
            std::make_shared<OVLinuxSymRegion>(segmentName(s.flags), OVSymRange{s.vaddr + bias, s.memsz}));
    for (const OVLinuxElfImage::Section& s : owner->image_->sections())
        owner->sections_.push_back(std::make_shared<OVLinuxSymRegion>(s.name, OVSymRange{s.address + bias, s.size}));
    return owner;
}

std::optional<std::string> OVLinuxElfOwner::name() const {
    size_t slash = path_.rfind('/');
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // "/usr/lib/libm.so.6" gives "libm.so.6"; an empty path or one ending in a slash has no name.
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::array<uint8_t, 16>> OVLinuxElfOwner::uuidBytes() const {
    if (!image_->buildId()) return std::nullopt;
    return OVLinuxUUIDBytesForBuildId(*image_->buildId());
}

// Exclusive end. Starting from the base address makes an image without segments an empty range
// instead of one ending at 0.
uint64_t OVLinuxElfOwner::endAddress() const {
    uint64_t end = baseAddress();
    for (const OVLinuxElfImage::Segment& s : image_->loadSegments()) end = std::max(end, s.vaddr + s.memsz + bias_);
    return end;
}

// The table works in file addresses, so the bias comes off the query and goes back onto the start;
// the length is a difference and needs no shift.
OVSymSymbolRef OVLinuxElfOwner::symbolForAddress(uint64_t address) const {
    const OVLinuxSymbolTable& table = image_->symbols();
    const OVLinuxSymbolTable::Entry* e = table.lookup(address - bias_);
    if (!e) return nullptr;
    return std::make_shared<OVLinuxSymSymbol>(OVSymRange{e->start + bias_, e->end - e->start}, table.nameOf(*e),
                                              shared_from_this());
}

OVSymSourceInfoRef OVLinuxElfOwner::sourceInfoForAddress(uint64_t address) const {
    OVLinuxLineTable::Result row;
    if (!image_->sourceInfo(address - bias_, row)) return nullptr;
    return std::make_shared<OVLinuxSymSourceInfo>(row.file, row.line, row.column,
                                                  OVSymRange{row.start + bias_, row.end - row.start}, image_);
}

// Returns the first match in program header order, or null for an address in a gap between
// segments.
OVSymRegionRef OVLinuxElfOwner::segmentForAddress(uint64_t address) const {
    for (const OVSymRegionRef& s : segments_)
        if (s->range().containsAddress(address)) return s;
    return nullptr;
}

void OVLinuxElfOwner::forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const {
    for (const OVSymRegionRef& s : segments_) fn(s);
}

// Segments come before sections. The two normally overlap, so an address can fall in a region of
// each kind.
void OVLinuxElfOwner::forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const {
    for (const OVSymRegionRef& s : segments_) fn(s);
    for (const OVSymRegionRef& s : sections_) fn(s);
}
