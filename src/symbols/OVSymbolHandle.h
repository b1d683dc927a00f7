// What one address of one task resolves to: a symbol (possibly an empty
// placeholder), the binary that holds it, and that binary's load address in
// the task. Symbols and owners are shared between tasks; only the load
// address is specific to the task the handle was made for. Immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "symbols/OVSymbol.h"
#include "symbols/OVSymbolOwner.h"
#include "symbols/OVSymbolSourceInfo.h"

class OVSymbolHandle {
public:
    static std::shared_ptr<OVSymbolHandle> initWithSymbol(std::shared_ptr<OVSymbol> symbol,
                                                          uint64_t symbolOwnerStartAddress,
                                                          std::shared_ptr<OVSymbolOwner> owner);

    OVSymbolHandle(std::shared_ptr<OVSymbol> symbol, uint64_t symbolOwnerStartAddress,
                   std::shared_ptr<OVSymbolOwner> owner);

    const std::shared_ptr<OVSymbol>& symbol() const { return symbol_; }
    const std::shared_ptr<OVSymbolOwner>& owner() const { return owner_; }

    bool hasSymbolOwner() const { return owner_ != nullptr; }
    std::optional<std::string> symbolOwnerName() const;
    const OVUUID* symbolOwnerUUID() const;
    std::optional<std::string> symbolOwnerPath() const;
    uint64_t symbolOwnerTextSegmentLength() const;
    std::optional<std::string> symbolOwnerBundleIdentifier() const;
    std::optional<std::string> symbolOwnerBundleVersion() const;
    std::optional<std::string> symbolOwnerBundleShortVersion() const;
    std::optional<std::string> symbolOwnerBinaryVersion() const;
    uint64_t symbolOwnerStartAddressInTask() const { return symbolOwnerStartAddressInTask_; }
    // True when `address` lies in the owner's text. An owner whose text
    // length is 0 (unknown) contains nothing: the unsigned form
    // "a - start <= length - 1" would otherwise accept every address.
    bool symbolOwnerContainsAddress(uint64_t address) const;

    // A symbol that is not an empty placeholder.
    bool hasSymbol() const { return symbol_ && !symbol_->isEmptySymbol(); }
    std::optional<std::string> symbolName() const;
    uint64_t symbolLength() const { return symbol_ ? symbol_->length() : 0; }
    uint64_t symbolStartAddressInTask() const;

    // The non-empty source info covering `address`, or null.
    std::shared_ptr<OVSymbolSourceInfo> sourceInfoForAddress(uint64_t address) const;
    bool hasSourceInformationForAddress(uint64_t address) const { return sourceInfoForAddress(address) != nullptr; }
    std::optional<std::string> sourceFileNameForAddress(uint64_t address) const;
    uint32_t sourceLineNumberForAddress(uint64_t address) const;
    uint32_t sourceColumnNumberForAddress(uint64_t address) const;

    // Chooses between two resolutions of one address: 1 when this handle
    // tells more (owner, then source info, then symbol), -1 when `other`
    // does, 0 when neither.
    int compareInfoRichnessToSymbolHandle(const OVSymbolHandle* other, uint64_t address) const;

    // Makes the symbol persistent in its owner. True when the owner kept this
    // very symbol object; false without owner or when the owner already had
    // a symbol at that start offset.
    bool addToPersistentCache() const;

    // A diagnostic line: identities, symbol + offset, source and owner, address.
    std::string debugDescriptionForAddress(uint64_t address) const;

private:
    const std::shared_ptr<OVSymbol> symbol_;
    const std::shared_ptr<OVSymbolOwner> owner_;
    const uint64_t symbolOwnerStartAddressInTask_;
};

// The one process-wide empty handle (no symbol, no owner, start 0).
const std::shared_ptr<OVSymbolHandle>& getEmptySymbolHandle();
