/*
 * Builds symbols relative to the start of their binary and keeps the source-line infos found for
 * each one. A lookup takes an offset into the symbol, turns it back into an offset into the owner
 * and searches the descending list of infos by bisection. Insertion uses the same search, so the
 * order that lookups depend on is kept in one place. The list is only touched under its lock,
 * while offset and length are constant and read without it.
 */
#include "symbols/OVSymbol.h"

#include <algorithm>

#include "symbols/OVSymbolFormat.h"

OVSymbol::OVSymbol(std::optional<std::string> name, uint64_t offsetInOwner, uint64_t length)
    : name_(std::move(name)), offsetInOwner_(offsetInOwner), length_(length) {}

std::shared_ptr<OVSymbol> OVSymbol::initWithKRSymbolRef(const OVSymSymbolRef& symbol) {
    if (!symbol) {
        return std::make_shared<OVSymbol>(std::nullopt, 0, 0);
    }
    OVSymRange range = symbol->range();
    OVSymOwnerRef owner = symbol->owner();
    // Without an owner the base is 0 and the offset is the raw address. Otherwise a symbol at
    // 0x401200 in an owner based at 0x400000 gets offset 0x1200.
    uint64_t base = owner ? owner->baseAddress() : 0;
    return std::make_shared<OVSymbol>(symbol->name(), range.location - base, range.length);
}

std::shared_ptr<OVSymbol> OVSymbol::initEmptySymbolWithOffsetIntoOwner(uint64_t offset) {
    return std::make_shared<OVSymbol>(std::nullopt, offset, 0);
}

std::shared_ptr<OVSymbol> OVSymbol::initWithName(std::optional<std::string> name, uint64_t offsetInOwner,
                                                 uint64_t length) {
    return std::make_shared<OVSymbol>(std::move(name), offsetInOwner, length);
}

int OVSymbol::compareToSymbol(const OVSymbol& other) const {
    if (offsetInOwner_ < other.offsetInOwner_) return -1;
    if (offsetInOwner_ > other.offsetInOwner_) return 1;
    return 0;
}

int OVSymbol::compareInfoRichnessToSymbol(const OVSymbol* other) const {
    if (!other) return 1;
    if (other == this) return 0;
    if (offsetInOwner_ != other->offsetInOwner_) {
        return offsetInOwner_ > other->offsetInOwner_ ? 1 : -1;
    }
    if (name_ && !other->name_) return 1;
    if (!name_ && other->name_) return -1;
    return 0;
}

namespace {
// The infos are sorted by descending start: the first entry whose start is
// <= `offset`.
using InfoList = std::vector<std::shared_ptr<OVSymbolSourceInfo>>;
InfoList::const_iterator firstAtOrBelow(const InfoList& infos, uint64_t offset) {
    // With starts 0x30, 0x20, 0x10, offset 0x25 gives the entry at 0x20 and offset 0x05 gives
    // end().
    return std::partition_point(infos.begin(), infos.end(), [offset](const std::shared_ptr<OVSymbolSourceInfo>& i) {
        return i->offsetIntoSymbolOwner() > offset;
    });
}
}  // namespace

void OVSymbol::addSourceInfo(const std::shared_ptr<OVSymbolSourceInfo>& info) {
    if (!info) return;
    std::lock_guard<std::mutex> guard(sourceInfosLock_);
    auto at = firstAtOrBelow(sourceInfos_, info->offsetIntoSymbolOwner());
    if (at != sourceInfos_.end() && (*at)->offsetIntoSymbolOwner() == info->offsetIntoSymbolOwner()) {
        return;
    }
    // Inserting before the first smaller start keeps the list descending, as the bisection
    // requires.
    sourceInfos_.insert(at, info);
}

std::shared_ptr<OVSymbolSourceInfo> OVSymbol::sourceInfoWithOffsetIntoSymbol(uint64_t offsetIntoSymbol) const {
    uint64_t e = offsetInOwner_ + offsetIntoSymbol;
    std::lock_guard<std::mutex> guard(sourceInfosLock_);
    auto at = firstAtOrBelow(sourceInfos_, e);
    if (at == sourceInfos_.end()) return nullptr;
    const auto& info = *at;
    // Only the nearest start at or below e is tested. The equality check lets an info match at its
    // own start whatever coversOffset says.
    if (e == info->offsetIntoSymbolOwner() || info->coversOffset(e)) return info;
    return nullptr;
}

bool OVSymbol::hasAnySourceInfo() const {
    std::lock_guard<std::mutex> guard(sourceInfosLock_);
    return !sourceInfos_.empty();
}

std::vector<std::shared_ptr<OVSymbolSourceInfo>> OVSymbol::copySourceInfos() const {
    std::lock_guard<std::mutex> guard(sourceInfosLock_);
    return sourceInfos_;
}

void OVSymbol::copySourceInfoFromSymbol(const OVSymbol& other) {
    if (&other == this) return;
    // Copy first and add afterwards, so the two symbols' locks are never
    // held together.
    uint64_t start = offsetInOwner_;
    uint64_t end = offsetInOwner_ + length_;
    // A sum that wrapped is clamped: start 0x10 with length UINT64_MAX gives 0xF, which would
    // otherwise exclude nearly every info.
    if (end < start) end = UINT64_MAX;
    for (const auto& info : other.copySourceInfos()) {
        // Half-open overlap: for a symbol [0x100, 0x140), an info ending at 0x100 or starting at
        // 0x140 stays out.
        if (info->offsetIntoSymbolOwner() < end && info->endOffset() > start) {
            addSourceInfo(info);
        }
    }
}

std::string OVSymbol::debugDescriptionForOffsetIntoOwner(uint64_t o) const {
    std::string out = OVStringWithFormat("<%p>", static_cast<const void*>(this));
    out += OVStringWithFormat(" %s + %llu", name_ ? name_->c_str() : "???",
                          static_cast<unsigned long long>(o - offsetInOwner_));
    if (auto info = sourceInfoWithOffsetIntoSymbol(o - offsetInOwner_)) {
        out += " (" + info->debugDescription() + ")";
    }
    return out;
}
