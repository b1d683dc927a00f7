// One binary image as the symbol model knows it: its identity (UUID, name,
// path, versions), the length of its text, and the symbols found in it so
// far. Owners are shared by every task that loaded the same binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/OVSymbolicationService.h"
#include "symbols/OVSymbol.h"
#include "utilities/OVUUID.h"

class OVKRSymbolOwnerWrapper;

class OVSymbolOwner {
public:
    using SymbolList = std::vector<std::shared_ptr<OVSymbol>>;

    // Null for a null UUID. The name is the last path component of `path`.
    static std::shared_ptr<OVSymbolOwner> initWithUUID(const OVUUID* uuid, std::optional<std::string> path);
    // Null for a null service owner. `path` (when given) wins over the
    // service owner's path; a debug-symbol bundle's path is never taken.
    static std::shared_ptr<OVSymbolOwner> initWithKRSymbolOwnerRef(const OVSymOwnerRef& owner,
                                                                    std::optional<std::string> path = std::nullopt);
    static std::shared_ptr<OVSymbolOwner> initWithOVKRSymbolOwner(const OVKRSymbolOwnerWrapper* wrapper);

    OVSymbolOwner() = default;
    OVSymbolOwner(const OVSymbolOwner&) = delete;
    OVSymbolOwner& operator=(const OVSymbolOwner&) = delete;

    // Fills in only what is missing; the text length is always recomputed.
    void incorporateDataFromKRSymbolOwner(const OVSymOwnerRef& owner, std::optional<std::string> path);
    void incorporateDataFromOVKRSymbolOwner(const OVKRSymbolOwnerWrapper* wrapper);
    // Reads bundle identifier and versions when the path lies inside an
    // application bundle. Linux binaries are not packaged in bundles, so
    // there is nothing to read and the fields stay absent.
    void gatherBundleInfo();

    // Inserts in start-offset order. An existing symbol at the same start
    // offset wins and is returned instead; null for a null symbol.
    std::shared_ptr<OVSymbol> addSymbol(const std::shared_ptr<OVSymbol>& symbol);
    // The symbol whose range contains `o`, or null. Binary searches; safe
    // from several threads at once (no shared probe object).
    std::shared_ptr<OVSymbol> symbolContainingOffsetIntoSymbolOwner(uint64_t o) const;
    std::shared_ptr<OVSymbol> oldSymbolContainingOffsetIntoSymbolOwner(uint64_t o) const;
    // Identity membership in the old or the current symbols.
    bool containsSymbol(const OVSymbol* symbol) const;
    // 1 when `other` is null or this one has a property the other lacks,
    // checking UUID, then name, then path; -1 for the reverse; 0 otherwise.
    int compareInfoRichnessToSymbolOwner(const OVSymbolOwner* other) const;

    std::optional<std::string> name() const;
    std::optional<std::string> path() const;
    const OVUUID* uuid() const { return uuid_.load(std::memory_order_acquire); }
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> bundleShortVersion() const;
    std::optional<std::string> binaryVersion() const;
    uint64_t textSegmentLength() const { return textSegmentLength_.load(std::memory_order_relaxed); }

    // A snapshot of the symbols found since creation or load, ascending.
    SymbolList copySymbols() const;
    // Symbols read from a stored file; set once by the loader, read-only.
    const SymbolList& oldSymbols() const { return oldSymbols_; }

    // Setters for the record reader (before the owner is shared).
    void setName(std::optional<std::string> v);
    void setPath(std::optional<std::string> v);
    void setUUID(const OVUUID* v) { uuid_.store(v, std::memory_order_release); }
    void setBundleIdentifier(std::optional<std::string> v);
    void setBundleVersion(std::optional<std::string> v);
    void setBundleShortVersion(std::optional<std::string> v);
    void setBinaryVersion(std::optional<std::string> v);
    void setTextSegmentLength(uint64_t v) { textSegmentLength_.store(v, std::memory_order_relaxed); }
    // Sorted here by start offset (stable), so callers may pass any order.
    void setOldSymbols(SymbolList symbols);

    // "<%@> (%lld) %@": UUID text, text length, name or "UNKNOWN".
    std::string debugDescription() const;

    // Length of the owner's text: from its base address to the end of its
    // segments named "__TEXT..." or "MACH_HEADER..."; 0 for a null owner or
    // none such.
    static uint64_t textSegmentLengthOfKRSymbolOwner(const OVSymOwnerRef& owner);

private:
    static std::optional<std::string> ownPathOf(const OVSymOwnerRef& owner, std::optional<std::string> path);
    static std::shared_ptr<OVSymbol> containing(const SymbolList& symbols, uint64_t o);

    // Guards the strings: the data store may fill them in while reports read.
    mutable std::mutex propertiesLock_;
    std::optional<std::string> name_;
    std::optional<std::string> path_;
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> bundleVersion_;
    std::optional<std::string> bundleShortVersion_;
    std::optional<std::string> binaryVersion_;
    std::atomic<const OVUUID*> uuid_{nullptr};
    std::atomic<uint64_t> textSegmentLength_{0};

    mutable std::shared_mutex symbolsLock_;
    SymbolList symbols_;
    SymbolList oldSymbols_;
};
