// One symbol of a binary: an offset range into its owner, its name, and the
// source-line ranges found inside it so far. One object per (owner, start
// offset) is kept and shared by every handle and task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/OVSymbolicationService.h"
#include "symbols/OVSymbolSourceInfo.h"

class OVSymbol {
public:
    // From a service symbol: offset = symbol address - its owner's base.
    // A null symbol gives an empty symbol at offset 0. Never null.
    static std::shared_ptr<OVSymbol> initWithKRSymbolRef(const OVSymSymbolRef& symbol);
    // A placeholder for an offset without a known symbol (length 0, no name).
    static std::shared_ptr<OVSymbol> initEmptySymbolWithOffsetIntoOwner(uint64_t offset);
    // From stored fields (the record reader).
    static std::shared_ptr<OVSymbol> initWithName(std::optional<std::string> name, uint64_t offsetInOwner,
                                                  uint64_t length);

    OVSymbol(std::optional<std::string> name, uint64_t offsetInOwner, uint64_t length);
    OVSymbol(const OVSymbol&) = delete;
    OVSymbol& operator=(const OVSymbol&) = delete;

    const std::optional<std::string>& name() const { return name_; }
    // Only for the record reader, before the symbol is shared.
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    uint64_t length() const { return length_; }
    uint64_t offsetIntoOwner() const { return offsetInOwner_; }

    bool isEmptySymbol() const { return length_ == 0; }
    // o == offset, or offset <= o < offset + length: an empty symbol contains
    // exactly its own offset.
    bool containsOffsetIntoSymbolOwner(uint64_t o) const {
        return o == offsetInOwner_ || o - offsetInOwner_ < length_;
    }
    // Ordering by start offset only: -1, 0 or 1.
    int compareToSymbol(const OVSymbol& other) const;
    // 1 when `other` is null or this one carries more: a later start (closer
    // to the address), then a name. -1 for the reverse, 0 when equal.
    int compareInfoRichnessToSymbol(const OVSymbol* other) const;

    // Keeps the infos sorted by descending start offset, one per start
    // offset; an info at an offset already present is ignored.
    void addSourceInfo(const std::shared_ptr<OVSymbolSourceInfo>& info);
    // The info covering symbol start + `offsetIntoSymbol`, or null.
    std::shared_ptr<OVSymbolSourceInfo> sourceInfoWithOffsetIntoSymbol(uint64_t offsetIntoSymbol) const;
    bool hasAnySourceInfo() const;
    // A snapshot of the infos, in their order (descending start offset).
    std::vector<std::shared_ptr<OVSymbolSourceInfo>> copySourceInfos() const;
    // Adds every info of `other` that overlaps [offset, offset + length).
    void copySourceInfoFromSymbol(const OVSymbol& other);

    // "<%p> %@ + %llu", then " (" + source info + ")" when one covers o.
    std::string debugDescriptionForOffsetIntoOwner(uint64_t o) const;

private:
    std::optional<std::string> name_;
    const uint64_t offsetInOwner_;
    const uint64_t length_;
    // Lookups for one symbol run on several threads; the lock guards the
    // infos (created empty, filled on demand).
    mutable std::mutex sourceInfosLock_;
    std::vector<std::shared_ptr<OVSymbolSourceInfo>> sourceInfos_;
};
