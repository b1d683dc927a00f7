/*
 * Builds source-line ranges, either by asking the symbolication service or from stored fields, and
 * answers questions about their extent. Both factories end in the same constructor, which keeps
 * its arguments unchecked. A length of 0 is the sign that nothing was found: the lookup sets it on
 * failure, and debugDescription tests it through isEmptySourceInfo.
 */
#include "symbols/OVSymbolSourceInfo.h"

#include "symbols/OVSymbolFormat.h"

OVSymbolSourceInfo::OVSymbolSourceInfo(uint64_t offsetIntoSymbolOwner, uint64_t length,
                                       std::optional<std::string> fileName, uint32_t lineNumber,
                                       uint32_t columnNumber)
    : offsetIntoSymbolOwner_(offsetIntoSymbolOwner),
      length_(length),
      fileName_(std::move(fileName)),
      lineNumber_(lineNumber),
      columnNumber_(columnNumber) {}

std::shared_ptr<OVSymbolSourceInfo> OVSymbolSourceInfo::initWithKRSymbolOwner(const OVSymOwnerRef& owner,
                                                                              uint64_t offsetIntoSymbolOwner) {
    OVSymSourceInfoRef info;
    uint64_t address = 0;
    if (owner) {
        address = owner->baseAddress() + offsetIntoSymbolOwner;
        info = owner->sourceInfoForAddress(address);
    }
    // A null owner leaves info null as well, so both kinds of failure end here with the asked
    // offset kept.
    if (!info) {
        return std::make_shared<OVSymbolSourceInfo>(offsetIntoSymbolOwner, 0, std::nullopt, 0, 0);
    }
    // The info starts at the asked offset, not at the start of the service's
    // range, so it may only run to the end of that range: taking the whole
    // range's length would make it claim addresses past the line's end.
    OVSymRange range = info->range();
    uint64_t length = range.length;
    // With base 0x1000, offset 0x24 and a service range of 0x1020 to 0x1030, the address is 0x1024
    // and the length 0xc. Outside the range the subtraction could wrap, so the service's length
    // stays.
    if (range.containsAddress(address)) {
        length = range.end() - address;
    }
    return std::make_shared<OVSymbolSourceInfo>(offsetIntoSymbolOwner, length, info->fileName(),
                                                info->lineNumber(), info->columnNumber());
}

std::shared_ptr<OVSymbolSourceInfo> OVSymbolSourceInfo::initWithOffset(uint64_t offsetIntoSymbolOwner,
                                                                       uint64_t length,
                                                                       std::optional<std::string> fileName,
                                                                       uint32_t lineNumber, uint32_t columnNumber) {
    return std::make_shared<OVSymbolSourceInfo>(offsetIntoSymbolOwner, length, std::move(fileName), lineNumber,
                                                columnNumber);
}

uint64_t OVSymbolSourceInfo::endOffset() const {
    uint64_t end = offsetIntoSymbolOwner_ + length_;
    // Unsigned addition wraps, so a sum below the start means overflow: offset UINT64_MAX - 4 with
    // length 10 gives 5, and UINT64_MAX is returned.
    return end < offsetIntoSymbolOwner_ ? UINT64_MAX : end;
}

std::string OVSymbolSourceInfo::debugDescription() const {
    if (isEmptySourceInfo()) {
        return OVStringWithFormat("No source info (+ %lld)", static_cast<long long>(offsetIntoSymbolOwner_));
    }
    return OVStringWithFormat("%s:%d,%d %lld-%lld", OVSymbolTextOrNull(fileName_), static_cast<int>(lineNumber_),
                          static_cast<int>(columnNumber_), static_cast<long long>(offsetIntoSymbolOwner_),
                          static_cast<long long>(offsetIntoSymbolOwner_ + length_));
}
