// One binary image of a stackshot task: where it was loaded and its UUID.
// Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utilities/OVUUID.h"

class OVStackshotImageInfo {
public:
    // Reads one image-info entry: 24 bytes (8-byte address, UUID) when
    // `is64Bit`, else 20 bytes (4-byte address, UUID). The caller guarantees
    // the entry lies in its buffer; a null entry fails.
    static std::shared_ptr<OVStackshotImageInfo> initWithImageInfo(const uint8_t* entry, bool is64Bit);
    // A null UUID fails; the path may be absent.
    static std::shared_ptr<OVStackshotImageInfo> initWithUUID(const OVUUID* uuid, uint64_t address);
    static std::shared_ptr<OVStackshotImageInfo> initWithUUID(const OVUUID* uuid, uint64_t address,
                                                              std::optional<std::string> path);

    uint64_t loadAddress() const { return loadAddress_; }
    const OVUUID* imageUUID() const { return imageUUID_; }
    const std::optional<std::string>& path() const { return path_; }
    // "%#llx,<%@>": the load address in 0x-prefixed hex, then the UUID text.
    std::string debugDescription() const;

    OVStackshotImageInfo(const OVUUID* uuid, uint64_t address, std::optional<std::string> path)
        : loadAddress_(address), imageUUID_(uuid), path_(std::move(path)) {}

private:
    uint64_t loadAddress_;
    const OVUUID* imageUUID_;
    std::optional<std::string> path_;
};
