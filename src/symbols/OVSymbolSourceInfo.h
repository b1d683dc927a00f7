// One source-line range inside a symbol: where in the owner it starts, how
// long it is, and the file, line and column the debug information gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/OVSymbolicationService.h"

class OVSymbolSourceInfo {
public:
    // Asks the service for the source info at the owner's base address +
    // `offset`. Found: a source info starting at `offset` and running to the
    // end of the service's range. Not found (or no owner): an empty source
    // info at `offset`. Never null.
    static std::shared_ptr<OVSymbolSourceInfo> initWithKRSymbolOwner(const OVSymOwnerRef& owner,
                                                                      uint64_t offsetIntoSymbolOwner);
    // A source info from stored fields (the record reader).
    static std::shared_ptr<OVSymbolSourceInfo> initWithOffset(uint64_t offsetIntoSymbolOwner, uint64_t length,
                                                               std::optional<std::string> fileName,
                                                               uint32_t lineNumber, uint32_t columnNumber);

    OVSymbolSourceInfo(uint64_t offsetIntoSymbolOwner, uint64_t length, std::optional<std::string> fileName,
                       uint32_t lineNumber, uint32_t columnNumber);

    bool isEmptySourceInfo() const { return length_ == 0; }
    const std::optional<std::string>& sourceFileName() const { return fileName_; }
    uint32_t sourceFileLineNumber() const { return lineNumber_; }
    uint32_t sourceFileColumnNumber() const { return columnNumber_; }
    uint64_t offsetIntoSymbolOwner() const { return offsetIntoSymbolOwner_; }
    uint64_t length() const { return length_; }
    // One past the last offset covered (saturating).
    uint64_t endOffset() const;
    // True when the range covers `offset` (an empty info covers nothing).
    bool coversOffset(uint64_t offset) const { return offset - offsetIntoSymbolOwner_ < length_; }

    // Version-1 files stored offsets relative to the symbol; the loader
    // shifts them to owner offsets before the info is shared.
    void fixupOffsetFromVersion1WithSymbolOffsetIntoSymbolOwner(uint64_t symbolOffset) {
        offsetIntoSymbolOwner_ += symbolOffset;
    }

    // "No source info (+ %lld)" or "%@:%d,%d %lld-%lld".
    std::string debugDescription() const;

private:
    uint64_t offsetIntoSymbolOwner_;
    uint64_t length_;
    std::optional<std::string> fileName_;
    uint32_t lineNumber_;
    uint32_t columnNumber_;
};
