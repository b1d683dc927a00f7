// Writes stackshot buffers byte by byte for tests and benchmarks:
//
//   OVStackshotBuilder b;
//   b.task({.pid = 42, .name = "worker", .images = {{0x100000000, uuid}}})
//       .thread({.threadId = 7, .userFrames = {0x100001000, 0x100002000}})
//       .thread({.threadId = 8, .kernelFrames = {0xffffff8000101000}});
//   std::vector<uint8_t> bytes = b.build();
//
// Records are appended in call order: a thread record belongs to the task
// record before it. Frames are given OUTERMOST FIRST, the order the frame
// iterator yields them; the builder writes each block innermost first, as the
// kernel does. Fields left out keep the defaults below (a 64-bit task, a
// 64-bit thread with frame pointers). The `...Override` members write a
// count that disagrees with the lists, to build damaged records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct OVStackshotBuilderImage {
    uint64_t loadAddress = 0;
    std::array<uint8_t, 16> uuid{};
};

struct OVStackshotBuilderMicroHeader {
    uint32_t cpuNumber = 0;
    uint64_t seconds = 0;
    uint64_t microseconds = 0;
    uint8_t microSnapshotFlags = 0;
    uint16_t systemStatsFlags = 0;
};

struct OVStackshotBuilderTask {
    int32_t pid = 1;
    uint64_t uniqueId = 0;
    std::array<uint8_t, 16> sharedCacheUUID{};
    uint64_t sharedCacheOffset = 0;
    int32_t suspendCount = 0;
    int32_t taskSize = 0;  // pages
    int32_t faults = 0;
    int32_t pageins = 0;
    int32_t cowFaults = 0;
    uint32_t taskFlags = 0x0003;  // 64-bit user space, 64-bit kernel
    // Written into the 17-byte field, cut to 16 bytes, NUL-terminated. When
    // `rawName` is set its 17 bytes are written instead (no NUL needed).
    std::string name = "task";
    std::optional<std::array<uint8_t, 17>> rawName{};
    uint32_t latencyQos = 0;
    // Entries are 24 bytes when the task's flags say 64-bit (bit 1 for pid 0,
    // bit 0 otherwise), else 20 bytes with the address cut to 32 bits.
    std::vector<OVStackshotBuilderImage> images{};
    std::vector<int32_t> donationPids{};
    std::optional<uint32_t> imageCountOverride{};
    std::optional<uint32_t> donationCountOverride{};
};

struct OVStackshotBuilderThread {
    uint64_t threadId = 1;
    uint64_t waitEvent = 0;
    uint64_t continuation = 0;
    uint64_t userTime = 0;    // nanoseconds
    uint64_t systemTime = 0;  // nanoseconds
    int32_t runState = 0;
    int32_t basePriority = 31;
    int32_t scheduledPriority = 31;
    int32_t schedulerFlags = 0;
    // Bit 0/1: 64-bit user/kernel stack, bit 3: no frame pointers. Bit 2 is
    // set by the builder exactly when `dispatchQueueSerial` is present.
    uint8_t threadFlags = 0x03;
    int8_t qos = 0;
    uint8_t ioTier = 0;
    std::optional<uint64_t> dispatchQueueSerial{};
    std::vector<uint64_t> kernelFrames{};  // outermost first
    std::vector<uint64_t> userFrames{};    // outermost first
    // The second word of each entry when the stack has frame pointers; never
    // a return address, so a reader that uses it shows up in the results.
    uint64_t framePointerFill = 0xF00DF00DF00DF00Dull;
    std::optional<uint32_t> kernelFrameCountOverride{};
    std::optional<uint32_t> userFrameCountOverride{};
};

class OVStackshotBuilder {
public:
    OVStackshotBuilder& microstackshot(const OVStackshotBuilderMicroHeader& header);
    OVStackshotBuilder& task(const OVStackshotBuilderTask& task);
    OVStackshotBuilder& thread(const OVStackshotBuilderThread& thread);
    // Appends raw bytes (junk, a foreign record, a cut-off tail).
    OVStackshotBuilder& raw(const std::vector<uint8_t>& bytes);

    // Offset at which the next record will start.
    uint64_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> build() const { return bytes_; }

    // Little-endian writers, usable for hand-made records.
    void put8(uint8_t v) { bytes_.push_back(v); }
    void put16(uint16_t v) { putN(v, 2); }
    void put32(uint32_t v) { putN(v, 4); }
    void put64(uint64_t v) { putN(v, 8); }
    void putZeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }

private:
    void putN(uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
    }
    void putFrames(const std::vector<uint64_t>& outermostFirst, bool is64Bit, bool withFramePointers, uint64_t fill);

    std::vector<uint8_t> bytes_;
};

// A UUID whose 16 bytes are `seed` repeated big-endian twice: readable in
// failures and distinct per seed.
std::array<uint8_t, 16> OVTestUUIDBytes(uint64_t seed);

// The checked-in demo buffer (tests/data/demo.stackshot) as the builder
// makes it: two x86_64 processes with a few threads, images, a dispatch
// queue and a donation.
std::vector<uint8_t> OVDemoStackshotBytes();
