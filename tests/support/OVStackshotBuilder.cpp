/*
 * Assembles stackshot buffers byte by byte for tests, both well-formed ones and deliberately
 * inconsistent ones. Each call appends one record to bytes_ and returns the builder for chaining.
 * Records are tied together only by position, so threads must directly follow the task they belong
 * to. The fixed part of task and thread records is measured while it is written, and a wrong
 * length aborts the test program. A ready-made two-process sample at the end shows the intended
 * use.
 */
#include "support/OVStackshotBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "utilities/OVUUID.h"

namespace {
constexpr uint32_t kTaskMagic = 0xDECAFBAD;
constexpr uint32_t kThreadMagic = 0xFEEDFACE;
constexpr uint32_t kMicroMagic = 0x31C54011;
}  // namespace

// The fields are packed without padding: 4 + 4 + 8 + 8 + 1 + 2 = 27 bytes.
OVStackshotBuilder& OVStackshotBuilder::microstackshot(const OVStackshotBuilderMicroHeader& h) {
    put32(kMicroMagic);
    put32(h.cpuNumber);
    put64(h.seconds);
    put64(h.microseconds);
    put8(h.microSnapshotFlags);
    put16(h.systemStatsFlags);
    return *this;
}

// Writes the fixed header, then the images, then the donation pids, the order in which
// OVDecodeStackshot reads them.
OVStackshotBuilder& OVStackshotBuilder::task(const OVStackshotBuilderTask& t) {
    size_t start = bytes_.size();
    put32(kTaskMagic);
    put32(uint32_t(t.pid));
    put64(t.uniqueId);
    putZeros(16);
    bytes_.insert(bytes_.end(), t.sharedCacheUUID.begin(), t.sharedCacheUUID.end());
    put64(t.sharedCacheOffset);
    // An override changes only the stored count, while the images are still written in full. That
    // lets a test claim more or fewer entries than are present.
    put32(t.imageCountOverride.value_or(uint32_t(t.images.size())));
    put32(uint32_t(t.suspendCount));
    put32(uint32_t(t.taskSize));
    put32(uint32_t(t.faults));
    put32(uint32_t(t.pageins));
    put32(uint32_t(t.cowFaults));
    put32(t.taskFlags);
    putZeros(16);
    // At most 16 characters are copied, so the last of the 17 zeroed bytes stays as terminator.
    // rawName replaces all 17 and may leave the terminator out.
    std::array<uint8_t, 17> name{};
    if (t.rawName) {
        name = *t.rawName;
    } else {
        std::memcpy(name.data(), t.name.data(), std::min<size_t>(t.name.size(), 16));
    }
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    putZeros(8);
    put32(t.latencyQos);
    putZeros(160);
    put32(t.donationCountOverride.value_or(uint32_t(t.donationPids.size())));
    // Catches a field added or resized by mistake, which would shift everything after it.
    if (bytes_.size() - start != 293) std::abort();

    // The address width of the images follows bit 0x2 for pid 0 and bit 0x1 for other tasks. The
    // list is otherwise the same, with 24 or 20 bytes per image.
    bool wide = t.pid == 0 ? (t.taskFlags & 0x2) : (t.taskFlags & 0x1);
    for (const auto& image : t.images) {
        if (wide)
            put64(image.loadAddress);
        else
            put32(uint32_t(image.loadAddress));
        bytes_.insert(bytes_.end(), image.uuid.begin(), image.uuid.end());
    }
    for (int32_t pid : t.donationPids) put32(uint32_t(pid));
    return *this;
}

// Callers list frames from the outermost inwards, so the loop runs backwards: {A, B, C} is stored
// as C, B, A. With frame pointers on, the same fill value follows each address.
void OVStackshotBuilder::putFrames(const std::vector<uint64_t>& outermostFirst, bool is64Bit, bool withFramePointers,
                                   uint64_t fill) {
    // Stored innermost first.
    for (auto it = outermostFirst.rbegin(); it != outermostFirst.rend(); ++it) {
        if (is64Bit) {
            put64(*it);
            if (withFramePointers) put64(fill);
        } else {
            // A 32-bit frame keeps only the low half of the address.
            put32(uint32_t(*it));
            if (withFramePointers) put32(uint32_t(fill));
        }
    }
}

OVStackshotBuilder& OVStackshotBuilder::thread(const OVStackshotBuilderThread& t) {
    size_t start = bytes_.size();
    // Bit 0x04 announces the 8-byte queue serial, so it is taken from dispatchQueueSerial and not
    // from the caller. Flags 0x07 without a serial become 0x03; otherwise a reader would take the
    // first frames for a serial.
    uint8_t flags = uint8_t(t.threadFlags & ~0x04);
    if (t.dispatchQueueSerial) flags |= 0x04;
    put32(kThreadMagic);
    // As with images, an override changes the count and not the frames that are written.
    put32(t.kernelFrameCountOverride.value_or(uint32_t(t.kernelFrames.size())));
    put32(t.userFrameCountOverride.value_or(uint32_t(t.userFrames.size())));
    put64(t.waitEvent);
    put64(t.continuation);
    put64(t.threadId);
    put64(t.userTime);
    put64(t.systemTime);
    put32(uint32_t(t.runState));
    put32(uint32_t(t.basePriority));
    put32(uint32_t(t.scheduledPriority));
    put32(uint32_t(t.schedulerFlags));
    put8(flags);
    put8(uint8_t(t.qos));
    put8(t.ioTier);
    // The last 64 of these bytes are the thread name at offset 247, so built threads have an empty
    // name.
    putZeros(176 + 64);
    // Checked before the serial is added, because 311 covers only the part that each thread record
    // has.
    if (bytes_.size() - start != 311) std::abort();
    if (t.dispatchQueueSerial) put64(*t.dispatchQueueSerial);
    // Bit 0x08 means addresses only, so frame pointers are written when it is clear.
    bool framePointers = !(flags & 0x08);
    putFrames(t.kernelFrames, flags & 0x02, framePointers, t.framePointerFill);
    putFrames(t.userFrames, flags & 0x01, framePointers, t.framePointerFill);
    return *this;
}

// Appends the bytes unchecked, for damaged or trailing data. It may also split records, since
// nothing here tracks where one ends.
OVStackshotBuilder& OVStackshotBuilder::raw(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Writes the seed into both halves, most significant byte first. Seed 0x0102 gives 01 at indexes 6
// and 14, 02 at 7 and 15, and zeros elsewhere. Different seeds give different UUIDs.
std::array<uint8_t, 16> OVTestUUIDBytes(uint64_t seed) {
    std::array<uint8_t, 16> uuid{};
    for (int i = 0; i < 8; ++i) uuid[i] = uuid[i + 8] = uint8_t(seed >> (56 - 8 * i));
    return uuid;
}

static std::array<uint8_t, 16> uuidFromText(const char* text) {
    OVUUID::Bytes bytes{};
    // A typing error in a constant stops the program at once and does not slip through as a zero
    // UUID.
    if (!OVParseUUIDString(text, bytes)) std::abort();
    return bytes;
}

std::vector<uint8_t> OVDemoStackshotBytes() {
    // A PIE server and a small client on x86_64: user code near 0x55…/0x7f…,
    // kernel text at 0xffffffff81…, each binary's UUID from its build-id.
    const OVStackshotBuilderImage server{0x55d4c3a00000, uuidFromText("3F2A9C1E-77B0-4D5E-9A61-0C8E2B4F7D13")};
    const OVStackshotBuilderImage libc{0x7f3a1c200000, uuidFromText("C4E81D09-2B6A-F3D7-1E55-A09C3B7F62E4")};
    const OVStackshotBuilderImage loader{0x7f3a1c5f0000, uuidFromText("8D0B7E42-A5C9-16F3-B2D8-47E1906CA35B")};
    const OVStackshotBuilderImage client{0x5611e7400000, uuidFromText("5B61F0A3-E29D-4C87-8F14-D3A2667B09CE")};
    // The same UUID as libc at another load address: one library mapped into two processes. Frames
    // 0x7f3a1c229d8f and 0x7f90aa029d8f are both offset 0x29d8f in it.
    const OVStackshotBuilderImage clientLibc{0x7f90aa000000, uuidFromText("C4E81D09-2B6A-F3D7-1E55-A09C3B7F62E4")};

    OVStackshotBuilder b;
    // Designated initializers must keep the order of the struct's members, and members left out
    // take their defaults. The task's donation list names pid 4300, the second task below.
    b.task({.pid = 4242,
            .uniqueId = 0x000010920000108A,
            .suspendCount = 0,
            .taskSize = 3120,
            .faults = 18422,
            .pageins = 37,
            .cowFaults = 211,
            .taskFlags = 0x0403,  // 64-bit, foreground
            .name = "demo-server",
            .images = {libc, server, loader},
            .donationPids = {4300}})
        // Main thread blocked in poll(2).
        .thread({.threadId = 4242,
                 .waitEvent = 0xffff8881034a2e40,
                 .userTime = 412000000,
                 .systemTime = 95000000,
                 .runState = 0x1,
                 .basePriority = 20,
                 .scheduledPriority = 20,
                 .qos = 4,
                 .kernelFrames = {0xffffffff81e0008b, 0xffffffff81c1f2a4, 0xffffffff8136b8d1, 0xffffffff8136a07c,
                                  0xffffffff81c2e1d9},
                 .userFrames = {0x55d4c3a01a25, 0x7f3a1c229d8f, 0x55d4c3a02f10, 0x55d4c3a03b7c, 0x7f3a1c31ad7f}})
        // A worker running a queue item on the CPU, user code only.
        .thread({.threadId = 4245,
                 .userTime = 2804000000,
                 .systemTime = 120000000,
                 .runState = 0x4,
                 .basePriority = 20,
                 .scheduledPriority = 24,
                 .qos = 5,
                 .dispatchQueueSerial = 17,
                 .kernelFrames = {0xffffffff81e00b5e},
                 .userFrames = {0x7f3a1c294ac3, 0x7f3a1c296850, 0x55d4c3a05c40, 0x55d4c3a06e12, 0x55d4c3a0711a,
                                0x55d4c3a07388}})
        // An idle helper parked on a kernel continuation.
        .thread({.threadId = 4247,
                 .waitEvent = 0xffff8881034a3100,
                 .continuation = 0xffffffff811a4c30,
                 .userTime = 1000000,
                 .systemTime = 3000000,
                 .runState = 0x9,
                 .basePriority = 20,
                 .scheduledPriority = 20,
                 .threadFlags = 0x13,  // 64-bit, background policy
                 .qos = 1,
                 .ioTier = 3,
                 .userFrames = {0x7f3a1c294ac3, 0x7f3a1c291117, 0x7f3a1c2e55a6}});
    // Covers the compact form: thread flags 0x0B include bit 0x08, so its 3 kernel and 4 user
    // frames take 8 bytes each. The thread record is 311 + 56 = 367 bytes, and the task before it
    // 293 + 2 * 24 = 341.
    b.task({.pid = 4300,
            .uniqueId = 0x000010A1000010CC,
            .taskSize = 812,
            .faults = 2210,
            .pageins = 4,
            .cowFaults = 35,
            .taskFlags = 0x0043,  // 64-bit, background
            .name = "demo-client",
            .latencyQos = 2,
            .images = {client, clientLibc}})
        .thread({.threadId = 4300,
                 .waitEvent = 0xffff8881077c0a00,
                 .userTime = 52000000,
                 .systemTime = 18000000,
                 .runState = 0x1,
                 .basePriority = 20,
                 .scheduledPriority = 20,
                 .threadFlags = 0x0B,  // 64-bit, addresses only
                 .kernelFrames = {0xffffffff81e0008b, 0xffffffff81c1f2a4, 0xffffffff8139a3f0},
                 .userFrames = {0x5611e7401950, 0x7f90aa029d8f, 0x5611e74022d4, 0x7f90aa11c8a7}});
    return b.build();
}
