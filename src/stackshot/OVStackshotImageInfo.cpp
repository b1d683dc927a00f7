/*
 * Builds image descriptions from packed stackshot entries or from a ready UUID, with every factory
 * ending in the same null check on the UUID.
 */
#include "stackshot/OVStackshotImageInfo.h"

#include <cstdio>

#include "stackshot/OVStackshotFormat.h"

std::shared_ptr<OVStackshotImageInfo> OVStackshotImageInfo::initWithImageInfo(const uint8_t* entry, bool is64Bit) {
    if (!entry) return nullptr;
    uint64_t address = is64Bit ? OVLoadLE<uint64_t>(entry) : OVLoadLE<uint32_t>(entry);
    // The UUID directly follows the address, at byte 8 of a wide entry and byte 4 of a narrow one.
    return initWithUUID(uuidForBytes(entry + (is64Bit ? 8 : 4)), address, std::nullopt);
}

std::shared_ptr<OVStackshotImageInfo> OVStackshotImageInfo::initWithUUID(const OVUUID* uuid, uint64_t address) {
    return initWithUUID(uuid, address, std::nullopt);
}

std::shared_ptr<OVStackshotImageInfo> OVStackshotImageInfo::initWithUUID(const OVUUID* uuid, uint64_t address,
                                                                         std::optional<std::string> path) {
    if (!uuid) return nullptr;
    return std::make_shared<OVStackshotImageInfo>(uuid, address, std::move(path));
}

std::string OVStackshotImageInfo::debugDescription() const {
    char text[64];
    // The # flag adds no prefix to zero, so load address 0 prints as "0,<...>".
    std::snprintf(text, sizeof text, "%#llx,<%s>", static_cast<unsigned long long>(loadAddress_),
                  imageUUID_->description().c_str());
    return text;
}
