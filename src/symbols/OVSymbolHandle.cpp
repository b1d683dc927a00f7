/*
 * Answers questions about one address by combining a symbol, the binary that owns it and that
 * binary's load address in the task. Owner details are fetched from the owner at each call. Source
 * lookups turn the task address into an offset within the symbol, and the file name, line, column,
 * richness comparison and debug text all go through that one lookup. A missing symbol or owner
 * gives absent, zero or null answers instead of a failure.
 */
#include "symbols/OVSymbolHandle.h"

#include "symbols/OVSymbolFormat.h"

OVSymbolHandle::OVSymbolHandle(std::shared_ptr<OVSymbol> symbol, uint64_t symbolOwnerStartAddress,
                               std::shared_ptr<OVSymbolOwner> owner)
    : symbol_(std::move(symbol)), owner_(std::move(owner)), symbolOwnerStartAddressInTask_(symbolOwnerStartAddress) {}

std::shared_ptr<OVSymbolHandle> OVSymbolHandle::initWithSymbol(std::shared_ptr<OVSymbol> symbol,
                                                               uint64_t symbolOwnerStartAddress,
                                                               std::shared_ptr<OVSymbolOwner> owner) {
    return std::make_shared<OVSymbolHandle>(std::move(symbol), symbolOwnerStartAddress, std::move(owner));
}

const std::shared_ptr<OVSymbolHandle>& getEmptySymbolHandle() {
    // Created once and never destroyed, so it outlives every static user.
    static const auto* empty = new std::shared_ptr<OVSymbolHandle>(std::make_shared<OVSymbolHandle>(nullptr, 0, nullptr));
    return *empty;
}

// Like the owner getters below, this reads the owner at call time. An owner can gain a name, path
// or version later through incorporateDataFromKRSymbolOwner, so the same handle may answer
// differently on a second call.
std::optional<std::string> OVSymbolHandle::symbolOwnerName() const {
    return owner_ ? owner_->name() : std::nullopt;
}
const OVUUID* OVSymbolHandle::symbolOwnerUUID() const { return owner_ ? owner_->uuid() : nullptr; }
std::optional<std::string> OVSymbolHandle::symbolOwnerPath() const {
    return owner_ ? owner_->path() : std::nullopt;
}
uint64_t OVSymbolHandle::symbolOwnerTextSegmentLength() const { return owner_ ? owner_->textSegmentLength() : 0; }
std::optional<std::string> OVSymbolHandle::symbolOwnerBundleIdentifier() const {
    return owner_ ? owner_->bundleIdentifier() : std::nullopt;
}
std::optional<std::string> OVSymbolHandle::symbolOwnerBundleVersion() const {
    return owner_ ? owner_->bundleVersion() : std::nullopt;
}
std::optional<std::string> OVSymbolHandle::symbolOwnerBundleShortVersion() const {
    return owner_ ? owner_->bundleShortVersion() : std::nullopt;
}
std::optional<std::string> OVSymbolHandle::symbolOwnerBinaryVersion() const {
    return owner_ ? owner_->binaryVersion() : std::nullopt;
}

bool OVSymbolHandle::symbolOwnerContainsAddress(uint64_t address) const {
    // One unsigned subtraction tests both ends. With start 0x1000 and length 0x200, address 0x11ff
    // gives 0x1ff and is accepted, 0x1200 gives 0x200 and is refused, and 0xfff wraps to a huge
    // value and is refused as well.
    return address - symbolOwnerStartAddressInTask_ < symbolOwnerTextSegmentLength();
}

std::optional<std::string> OVSymbolHandle::symbolName() const {
    return symbol_ ? symbol_->name() : std::nullopt;
}

uint64_t OVSymbolHandle::symbolStartAddressInTask() const {
    return symbolOwnerStartAddressInTask_ + (symbol_ ? symbol_->offsetIntoOwner() : 0);
}

std::shared_ptr<OVSymbolSourceInfo> OVSymbolHandle::sourceInfoForAddress(uint64_t address) const {
    if (!symbol_) return nullptr;
    uint64_t start = symbolStartAddressInTask();
    // Testing the lower bound first keeps the subtraction from wrapping, and comparing the
    // difference with the length avoids computing start + length, which could overflow.
    if (address < start || address - start >= symbol_->length()) return nullptr;
    auto info = symbol_->sourceInfoWithOffsetIntoSymbol(address - start);
    // An empty info object is turned into null so that hasSourceInformationForAddress does not
    // count it as knowledge when two handles are compared.
    if (!info || info->isEmptySourceInfo()) return nullptr;
    return info;
}

std::optional<std::string> OVSymbolHandle::sourceFileNameForAddress(uint64_t address) const {
    auto info = sourceInfoForAddress(address);
    return info ? info->sourceFileName() : std::nullopt;
}
uint32_t OVSymbolHandle::sourceLineNumberForAddress(uint64_t address) const {
    auto info = sourceInfoForAddress(address);
    return info ? info->sourceFileLineNumber() : 0;
}
uint32_t OVSymbolHandle::sourceColumnNumberForAddress(uint64_t address) const {
    auto info = sourceInfoForAddress(address);
    return info ? info->sourceFileColumnNumber() : 0;
}

int OVSymbolHandle::compareInfoRichnessToSymbolHandle(const OVSymbolHandle* other, uint64_t address) const {
    if (!other) return 1;
    if (other == this) return 0;
    // The owner comparison accepts a null argument and ranks it as poorer. When neither handle has
    // an owner, or the owners tie, source info decides next.
    if (owner_) {
        if (int r = owner_->compareInfoRichnessToSymbolOwner(other->owner_.get())) return r;
    } else if (other->owner_) {
        return -1;
    }
    bool mine = hasSourceInformationForAddress(address);
    bool theirs = other->hasSourceInformationForAddress(address);
    if (mine != theirs) return mine ? 1 : -1;
    // Without a symbol of its own a handle cannot be richer or poorer here.
    return symbol_ ? symbol_->compareInfoRichnessToSymbol(other->symbol_.get()) : 0;
}

bool OVSymbolHandle::addToPersistentCache() const {
    if (!owner_ || !symbol_) return false;
    // addSymbol hands back whichever symbol holds that start offset, so comparing pointers tells
    // whether ours was kept. Calling this again with a symbol already kept still gives true.
    return owner_->addSymbol(symbol_) == symbol_;
}

std::string OVSymbolHandle::debugDescriptionForAddress(uint64_t address) const {
    std::string out = OVStringWithFormat("<%p,%p,%p>", static_cast<const void*>(this),
                                     static_cast<const void*>(symbol_.get()), static_cast<const void*>(owner_.get()));
    auto name = symbolName();
    if (name) {
        // Both offsets in the text are relative: with the owner loaded at 0x1000 and a symbol at
        // offset 0x200, address 0x1234 prints + 52 after the symbol and + 564 after the owner.
        out += OVStringWithFormat(" %s + %llu", name->c_str(),
                              static_cast<unsigned long long>(address - symbolStartAddressInTask()));
    } else {
        out += " ???";
    }
    auto ownerName = symbolOwnerName();
    const OVUUID* uuid = symbolOwnerUUID();
    if (ownerName || uuid) {
        out += " (";
        if (auto info = sourceInfoForAddress(address)) {
            out += OVSymbolTextOrNull(info->sourceFileName());
            if (info->sourceFileLineNumber() != 0) {
                out += OVStringWithFormat(":%u", info->sourceFileLineNumber());
                if (info->sourceFileColumnNumber() != 0) {
                    out += OVStringWithFormat(",%u", info->sourceFileColumnNumber());
                }
            }
            out += " in ";
        }
        if (ownerName) {
            out += *ownerName;
        } else {
            // The enclosing test guarantees a UUID here, since this branch is reached without a
            // name.
            out += OVStringWithFormat("<%s>", uuid->string().c_str());
        }
        out += OVStringWithFormat(" + %llu", static_cast<unsigned long long>(address - symbolOwnerStartAddressInTask_));
        out += ")";
    }
    out += OVStringWithFormat(" [%#llx]", static_cast<unsigned long long>(address));
    return out;
}
