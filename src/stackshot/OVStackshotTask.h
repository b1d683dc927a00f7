// Cursor over one task record of a stackshot and the thread records after
// it. One cursor serves a whole task walk: `OVStackshot::iterateTasks`
// re-positions it on each record. Fields are read where they lie.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "stackshot/OVStackshotFormat.h"
#include "stackshot/OVStackshotImageInfo.h"
#include "stackshot/OVStackshotThread.h"

class OVStackshot;

// An image-info entry in its 64-bit form; 32-bit entries are widened.
struct OVStackshotImageEntry {
    uint64_t loadAddress = 0;
    std::array<uint8_t, 16> uuid{};
};

class OVStackshotTask {
public:
    // The stackshot is not retained: it must outlive the cursor.
    explicit OVStackshotTask(const OVStackshot* stackshot);

    // Positions the cursor on the record at `position` with `remaining` bytes
    // of the buffer after it. Accepts only when the magic matches and the
    // fixed part, the image list and the donation list all lie within
    // `remaining`. Resets the cached thread byte count and main binary. On
    // rejection the cursor holds no record and its field readers must not be
    // called.
    bool setBufferPosition(const uint8_t* position, int64_t remaining);

    const OVStackshot* stackshot() const { return stackshot_; }
    // The current record (for readers of further fields); null when rejected.
    const uint8_t* task_snap() const { return record_; }

    int32_t pid() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::pid); }
    uint64_t uniqueId() const { return OVLoadLE<uint64_t>(record_ + OVTaskOffset::uniqueId); }
    // 16 bytes; all zero when the task has no shared cache.
    const uint8_t* sharedCacheUUIDBytes() const { return record_ + OVTaskOffset::sharedCacheUUID; }
    bool hasSharedCache() const;
    uint64_t sharedCacheOffset() const { return OVLoadLE<uint64_t>(record_ + OVTaskOffset::sharedCacheOffset); }
    uint32_t numImageInfos() const { return OVLoadLE<uint32_t>(record_ + OVTaskOffset::imageCount); }
    uint32_t numDonationReceivingPids() const { return OVLoadLE<uint32_t>(record_ + OVTaskOffset::donationCount); }
    int32_t suspendCount() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::suspendCount); }
    int32_t taskSize() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::taskSize); }  // pages
    int32_t faults() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::faults); }
    int32_t pageins() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::pageins); }
    int32_t cowFaults() const { return OVLoadLE<int32_t>(record_ + OVTaskOffset::cowFaults); }
    uint32_t taskFlags() const { return OVLoadLE<uint32_t>(record_ + OVTaskOffset::taskFlags); }
    uint32_t latencyQos() const { return OVLoadLE<uint32_t>(record_ + OVTaskOffset::latencyQos); }
    // The process name: the bytes of the 17-byte name field up to the first
    // NUL, never past the field (a record need not hold the NUL).
    std::string_view name() const;

    // Task flag bits.
    bool is64bitUser() const { return taskFlags() & kOVTaskFlag64BitUser; }
    bool is64bitKernel() const { return taskFlags() & kOVTaskFlag64BitKernel; }
    bool isTaskResourceFlagged() const { return taskFlags() & kOVTaskFlagResourceFlagged; }
    bool isTerminatedSnapshot() const { return taskFlags() & kOVTaskFlagTerminatedSnapshot; }
    bool isPidSuspended() const { return taskFlags() & kOVTaskFlagPidSuspended; }
    bool isFrozen() const { return taskFlags() & kOVTaskFlagFrozen; }
    bool isMarlowBG() const { return taskFlags() & kOVTaskFlagMarlowBG; }
    bool isMarlowExtBG() const { return taskFlags() & kOVTaskFlagMarlowExtBG; }
    bool isVisible() const { return taskFlags() & kOVTaskFlagVisible; }
    bool isNonVisible() const { return taskFlags() & kOVTaskFlagNonVisible; }
    bool isForeground() const { return taskFlags() & kOVTaskFlagForeground; }
    bool isBoosted() const { return taskFlags() & kOVTaskFlagBoosted; }
    bool isSuppressed() const { return taskFlags() & kOVTaskFlagSuppressed; }
    bool isTimerThrottled() const { return taskFlags() & kOVTaskFlagTimerThrottled; }

    // Image entries are 24 bytes (64-bit addresses) or 20 bytes: the kernel
    // task (pid 0) follows task flag bit 1, every other task bit 0.
    bool imageInfosAre64Bit() const;
    uint64_t imageInfoSize() const { return imageInfosAre64Bit() ? kOVImageInfo64Size : kOVImageInfo32Size; }
    // Positions of the image list and the donation list; null when empty.
    const uint8_t* imageInfos() const { return imageInfos_; }
    const uint8_t* donationPids() const { return donationPids_; }

    // The image with the lowest load address (the first such entry on a tie),
    // widened to the 64-bit form; a zero address and UUID when there are no
    // images. Cached until the cursor moves.
    OVStackshotImageEntry mainBinary() const;
    // One image info per entry, sorted by ascending load address; empty
    // (null) when the task has no images. The caller owns the result.
    std::shared_ptr<std::vector<std::shared_ptr<OVStackshotImageInfo>>> copyImageInfos() const;
    // The donation list's pids; null when the list is empty.
    std::shared_ptr<std::vector<int32_t>> copyDonationReceivingPids() const;

    bool isFromMicrostackshot() const { return fromMicrostackshot_; }
    // Background, foreground and suppressed bits of this task, plus the
    // microstackshot header's bits.
    uint32_t powerstatsFlags() const;

    // Size of the record with its image and donation lists.
    uint64_t bytesUsedByHeader() const { return headerSize_; }
    // Bytes taken by this task's thread records; walks them once if no walk
    // has measured them since the cursor moved.
    uint64_t bytesUsedByThreads() const;
    uint64_t bytesUsedInBuffer() const { return bytesUsedByHeader() + bytesUsedByThreads(); }

    // Calls `f(const OVStackshotThread&)` once per thread record of the task,
    // with one cursor re-positioned on each. The walk ends at the first
    // position that is not a whole thread record.
    template <class F>
    void iterateThreads(F&& f) const {
        OVStackshotThread thread(this);
        const uint8_t* position = record_ + headerSize_;
        int64_t remaining = bytesAvailableForThreads_;
        while (remaining > 0 && thread.setBufferPosition(position, remaining)) {
            f(static_cast<const OVStackshotThread&>(thread));
            // Accepted records are at least the fixed part long and lie within
            // `remaining`, so this always advances and never overshoots.
            position += thread.bytesUsedInBuffer();
            remaining -= int64_t(thread.bytesUsedInBuffer());
        }
        bytesUsedByThreads_ = bytesAvailableForThreads_ - remaining;
    }
    // Walks the threads only to measure them.
    void iterateThreads() const {
        iterateThreads([](const OVStackshotThread&) {});
    }

private:
    const OVStackshot* stackshot_;
    const uint8_t* record_ = nullptr;
    const uint8_t* imageInfos_ = nullptr;
    const uint8_t* donationPids_ = nullptr;
    uint64_t headerSize_ = 0;
    int64_t bytesAvailableForThreads_ = 0;
    uint32_t microstackshotPowerstats_ = 0;
    bool fromMicrostackshot_ = false;
    // Caches reset on every re-positioning.
    mutable int64_t bytesUsedByThreads_ = -1;
    mutable bool mainBinaryComputed_ = false;
    mutable OVStackshotImageEntry mainBinary_;
};
