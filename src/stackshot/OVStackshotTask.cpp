/*
 * Places a reusable cursor on one packed task record at a time and reads the fields straight from
 * the stackshot's bytes. setBufferPosition has to succeed before the record is read: it checks
 * that the fixed part and both lists fit, and notes where each list starts. The list readers rely
 * on that check and do no bounds tests of their own. The main binary and the thread byte count are
 * computed on first request and cached, so even const calls write to the cursor and threads must
 * not share one.
 */
#include "stackshot/OVStackshotTask.h"

#include <algorithm>
#include <cstring>

#include "stackshot/OVMicrostackshotData.h"
#include "stackshot/OVStackshot.h"

OVStackshotTask::OVStackshotTask(const OVStackshot* stackshot) : stackshot_(stackshot) {
    if (stackshot_ && stackshot_->microstackshotData()) {
        fromMicrostackshot_ = true;
        microstackshotPowerstats_ = stackshot_->microstackshotData()->powerstatsFlags();
    }
}

bool OVStackshotTask::setBufferPosition(const uint8_t* position, int64_t remaining) {
    // Cleared before the checks, so a failed call leaves no pointer or cached result of the
    // previous record behind.
    record_ = imageInfos_ = donationPids_ = nullptr;
    headerSize_ = 0;
    bytesAvailableForThreads_ = 0;
    bytesUsedByThreads_ = -1;
    mainBinaryComputed_ = false;
    if (!position || remaining < int64_t(kOVStackshotTaskFixedSize)) return false;
    if (OVLoadLE<uint32_t>(position) != kOVStackshotTaskMagic) return false;
    record_ = position;
    // Both counts are 32-bit and entries at most 24 bytes: no 64-bit overflow.
    uint64_t images = numImageInfos();
    uint64_t donations = numDonationReceivingPids();
    uint64_t imageBytes = images * imageInfoSize();
    // Two 24-byte images and three donation pids give 293 + 48 + 12 = 353 bytes.
    uint64_t header = kOVStackshotTaskFixedSize + imageBytes + donations * 4;
    if (header > uint64_t(remaining)) {
        record_ = nullptr;
        return false;
    }
    headerSize_ = header;
    // The list pointers stay null for a zero count, which is how the readers below recognise an
    // empty list.
    if (images) imageInfos_ = position + OVTaskOffset::imageList;
    if (donations) donationPids_ = position + OVTaskOffset::imageList + imageBytes;
    bytesAvailableForThreads_ = remaining - int64_t(header);
    return true;
}

std::string_view OVStackshotTask::name() const {
    const char* field = reinterpret_cast<const char*>(record_ + OVTaskOffset::name);
    // A name may fill all 17 bytes with no terminator, so the search is bounded. The returned view
    // points into the record.
    const void* nul = std::memchr(field, 0, OVTaskOffset::nameSize);
    size_t length = nul ? size_t(static_cast<const char*>(nul) - field) : size_t(OVTaskOffset::nameSize);
    return std::string_view(field, length);
}

bool OVStackshotTask::hasSharedCache() const {
    const uint8_t* uuid = sharedCacheUUIDBytes();
    return std::any_of(uuid, uuid + 16, [](uint8_t b) { return b != 0; });
}

bool OVStackshotTask::imageInfosAre64Bit() const {
    return pid() == 0 ? is64bitKernel() : is64bitUser();
}

OVStackshotImageEntry OVStackshotTask::mainBinary() const {
    if (mainBinaryComputed_) return mainBinary_;
    mainBinary_ = OVStackshotImageEntry{};
    if (imageInfos_) {
        bool wide = imageInfosAre64Bit();
        uint64_t size = imageInfoSize();
        // Never null after the loop, since a set imageInfos_ means at least one entry.
        const uint8_t* best = nullptr;
        uint64_t bestAddress = 0;
        for (uint64_t i = 0, n = numImageInfos(); i < n; ++i) {
            const uint8_t* entry = imageInfos_ + i * size;
            uint64_t address = wide ? OVLoadLE<uint64_t>(entry) : OVLoadLE<uint32_t>(entry);
            // Strictly lower only, so the earliest entry wins a tie.
            if (!best || address < bestAddress) {
                best = entry;
                bestAddress = address;
            }
        }
        mainBinary_.loadAddress = bestAddress;
        std::memcpy(mainBinary_.uuid.data(), best + (wide ? 8 : 4), 16);
    }
    mainBinaryComputed_ = true;
    return mainBinary_;
}

std::shared_ptr<std::vector<std::shared_ptr<OVStackshotImageInfo>>> OVStackshotTask::copyImageInfos() const {
    if (!imageInfos_) return nullptr;
    bool wide = imageInfosAre64Bit();
    uint64_t size = imageInfoSize();
    uint64_t n = numImageInfos();
    auto infos = std::make_shared<std::vector<std::shared_ptr<OVStackshotImageInfo>>>();
    infos->reserve(n);  // bounded: the whole list was checked to lie in the buffer
    for (uint64_t i = 0; i < n; ++i) infos->push_back(OVStackshotImageInfo::initWithImageInfo(imageInfos_ + i * size, wide));
    // Stability keeps record order among equal addresses, so the first element is the same image
    // mainBinary picks.
    std::stable_sort(infos->begin(), infos->end(),
                     [](const auto& a, const auto& b) { return a->loadAddress() < b->loadAddress(); });
    return infos;
}

std::shared_ptr<std::vector<int32_t>> OVStackshotTask::copyDonationReceivingPids() const {
    if (!donationPids_) return nullptr;
    uint64_t n = numDonationReceivingPids();
    auto pids = std::make_shared<std::vector<int32_t>>();
    pids->reserve(n);
    for (uint64_t i = 0; i < n; ++i) pids->push_back(OVLoadLE<int32_t>(donationPids_ + 4 * i));
    return pids;
}

uint32_t OVStackshotTask::powerstatsFlags() const {
    uint32_t flags = microstackshotPowerstats_;
    if (isMarlowBG()) flags |= kOVPowerstatsBackground;
    if (isForeground()) flags |= kOVPowerstatsForeground;
    if (isSuppressed()) flags |= kOVPowerstatsSuppressed;
    return flags;
}

uint64_t OVStackshotTask::bytesUsedByThreads() const {
    // Negative means not yet walked since the last repositioning; this walk is run only for the
    // byte count it leaves.
    if (bytesUsedByThreads_ < 0) iterateThreads();
    return uint64_t(bytesUsedByThreads_);
}
