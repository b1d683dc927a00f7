// A symbol owner for one ELF binary as loaded in one place: a light view of
// the shared image data plus this process's load bias and mapped path. Many
// owners (one per process mapping libc, say) share one image.
#pragma once

#include <memory>
#include <vector>

#include "platform/OVSymbolicationService.h"
#include "platform/linux/OVLinuxElfImage.h"

class OVLinuxElfOwner final : public OVSymOwner, public std::enable_shared_from_this<OVLinuxElfOwner> {
public:
    // `bias` is added to file virtual addresses to give addresses in the
    // target; `path` is the file as the target maps it.
    static std::shared_ptr<OVLinuxElfOwner> create(std::shared_ptr<const OVLinuxElfImage> image, uint64_t bias,
                                                   std::string path, bool isMainExecutable);

    std::optional<std::string> name() const override;
    std::optional<std::string> path() const override { return path_; }
    std::optional<std::array<uint8_t, 16>> uuidBytes() const override;
    uint64_t baseAddress() const override { return image_->lowestAddress() + bias_; }
    std::optional<std::string> version() const override { return std::nullopt; }
    bool isDsym() const override { return image_->isDebugFile(); }
    bool isMainExecutable() const override { return isMain_; }
    std::optional<std::vector<uint8_t>> buildId() const override { return image_->buildId(); }
    std::optional<std::string> debugFilePath() const override { return image_->debugFilePath(); }

    OVSymSymbolRef symbolForAddress(uint64_t address) const override;
    OVSymSourceInfoRef sourceInfoForAddress(uint64_t address) const override;
    OVSymRegionRef segmentForAddress(uint64_t address) const override;
    void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const override;
    void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const override;

    const std::shared_ptr<const OVLinuxElfImage>& image() const { return image_; }
    uint64_t bias() const { return bias_; }
    // The highest address any segment reaches, after load bias.
    uint64_t endAddress() const;

private:
    OVLinuxElfOwner() = default;
    std::shared_ptr<const OVLinuxElfImage> image_;
    uint64_t bias_ = 0;
    std::string path_;
    bool isMain_ = false;
    std::vector<OVSymRegionRef> segments_;
    std::vector<OVSymRegionRef> sections_;
};
