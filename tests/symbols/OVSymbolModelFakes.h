// Minimal service objects for the symbol-model tests: an owner with fixed
// properties, segments, symbols and source infos.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/OVSymbolicationService.h"

namespace symfake {

struct Region : OVSymRegion {
    std::string n;
    OVSymRange r;
    Region(std::string name, OVSymRange range) : n(std::move(name)), r(range) {}
    std::string name() const override { return n; }
    OVSymRange range() const override { return r; }
};

struct SourceInfo : OVSymSourceInfo {
    std::optional<std::string> file;
    uint32_t line = 0, column = 0;
    OVSymRange r;
    std::optional<std::string> fileName() const override { return file; }
    uint32_t lineNumber() const override { return line; }
    uint32_t columnNumber() const override { return column; }
    OVSymRange range() const override { return r; }
};

struct Owner;

struct Symbol : OVSymSymbol {
    OVSymRange r;
    std::optional<std::string> n;
    // Weak because the owner already holds its symbols strongly; a strong pointer here would keep
    // both alive forever.
    std::weak_ptr<const Owner> o;
    OVSymRange range() const override { return r; }
    std::optional<std::string> name() const override { return n; }
    // Defined below Owner, because the conversion to the base pointer needs the complete type.
    std::shared_ptr<const OVSymOwner> owner() const override;
};

struct Owner : OVSymOwner, std::enable_shared_from_this<Owner> {
    std::optional<std::string> n, p, v;
    std::optional<std::array<uint8_t, 16>> uuid;
    uint64_t base = 0;
    bool dsym = false;
    std::vector<std::shared_ptr<Region>> segments;
    std::vector<std::shared_ptr<SourceInfo>> lines;
    std::vector<std::shared_ptr<Symbol>> symbols;

    std::optional<std::string> name() const override { return n; }
    std::optional<std::string> path() const override { return p; }
    std::optional<std::array<uint8_t, 16>> uuidBytes() const override { return uuid; }
    uint64_t baseAddress() const override { return base; }
    std::optional<std::string> version() const override { return v; }
    bool isDsym() const override { return dsym; }
    // Takes an absolute address, not an offset from base. If ranges overlap, the entry added first
    // wins.
    OVSymSymbolRef symbolForAddress(uint64_t a) const override {
        for (auto& s : symbols)
            if (s->r.containsAddress(a)) return s;
        return nullptr;
    }
    OVSymSourceInfoRef sourceInfoForAddress(uint64_t a) const override {
        for (auto& l : lines)
            if (l->r.containsAddress(a)) return l;
        return nullptr;
    }
    OVSymRegionRef segmentForAddress(uint64_t a) const override {
        for (auto& s : segments)
            if (s->r.containsAddress(a)) return s;
        return nullptr;
    }
    void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const override {
        for (auto& s : segments) fn(s);
    }
    // Regions and segments are the same list here.
    void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const override { forEachSegment(fn); }

    void addSymbol(uint64_t address, uint64_t length, std::optional<std::string> name) {
        auto s = std::make_shared<Symbol>();
        s->r = {address, length};
        s->n = std::move(name);
        // Throws std::bad_weak_ptr when the Owner is not managed by a shared_ptr, for example when
        // it lives on the stack.
        s->o = shared_from_this();
        symbols.push_back(s);
    }
    void addLine(uint64_t address, uint64_t length, std::string file, uint32_t line, uint32_t column) {
        auto l = std::make_shared<SourceInfo>();
        l->r = {address, length};
        l->file = std::move(file);
        l->line = line;
        l->column = column;
        lines.push_back(l);
    }
};

// Gives null once the owner has been destroyed, so a symbol may outlive it.
inline std::shared_ptr<const OVSymOwner> Symbol::owner() const { return o.lock(); }

// Sixteen consecutive byte values from the seed, wrapping past 255: seed 250 gives 250 to 255,
// then 0 to 9.
inline std::array<uint8_t, 16> uuidBytes(uint8_t seed) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

}  // namespace symfake
