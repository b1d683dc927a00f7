/*
 * Appends packed task and thread records one after another to a caller's buffer. Each write works
 * out the full record size, claims that space through reserve(), which also zeroes it, and then
 * fills in fields at fixed byte offsets followed by the variable-length entries. Because space is
 * claimed before the first byte is stored, a record that does not fit leaves the buffer unchanged.
 * Threads carry no link to their task, so they must be written right after it.
 */
#include "platform/linux/OVLinuxStackshotWriter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

constexpr uint32_t kTaskMagic = 0xDECAFBAD;
constexpr uint32_t kThreadMagic = 0xFEEDFACE;

// Little-endian stores at a byte offset, independent of the host's order.
template <typename T>
void put(uint8_t* record, size_t offset, T value) {
    // Going through the unsigned type makes negative values come out as two's complement bytes.
    // 0x0A0B0C0D is stored as 0D 0C 0B 0A. Storing single bytes also allows unaligned offsets such
    // as 289.
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) record[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putText(uint8_t* record, size_t offset, size_t fieldSize, std::string_view text) {
    // The terminator is not stored here but comes from the zeroing in reserve(). A field size of 0
    // would wrap around in the subtraction, so it must be at least 1.
    size_t n = std::min(text.size(), fieldSize - 1);  // always NUL-terminated
    memcpy(record + offset, text.data(), n);
}

}  // namespace

uint8_t* OVLinuxStackshotWriter::reserve(size_t bytes) {
    // used_ never exceeds capacity_, so this subtraction cannot wrap, whereas used_ + bytes could.
    if (bytes > capacity_ - used_) return nullptr;
    uint8_t* p = buffer_ + used_;
    memset(p, 0, bytes);
    used_ += bytes;
    return p;
}

bool OVLinuxStackshotWriter::writeTask(const OVLinuxTaskRecord& task) {
    bool wide = (task.flags & kOVTaskFlag64BitUser) != 0;
    // An entry is a load address of 8 or 4 bytes followed by a 16-byte UUID.
    size_t entry = wide ? 24 : 20;
    size_t imageCount = task.images ? task.images->size() : 0;
    // Rejects absurd counts before the multiplication below can overflow. With a capacity of 1000
    // and 24-byte entries the limit is 42; 42 images pass here but still fail in reserve().
    if (imageCount > (capacity_ / entry) + 1) return false;
    uint8_t* r = reserve(kTaskRecordSize + imageCount * entry);
    if (!r) return false;
    put<uint32_t>(r, 0, kTaskMagic);
    put<int32_t>(r, 4, task.pid);
    put<uint64_t>(r, 8, task.uniqueId);
    // 32: shared-cache UUID and 48: its slide stay 0: no shared cache.
    put<uint32_t>(r, 56, static_cast<uint32_t>(imageCount));
    put<int32_t>(r, 60, task.suspendCount);
    put<int32_t>(r, 64, task.taskSizePages);
    put<int32_t>(r, 68, task.pageFaults);
    put<int32_t>(r, 72, task.pageIns);
    put<uint32_t>(r, 80, task.flags);
    putText(r, 100, 17, task.name);
    put<uint32_t>(r, 289, 0);  // no importance donation on Linux
    uint8_t* e = r + kTaskRecordSize;
    for (size_t i = 0; i < imageCount; ++i, e += entry) {
        const OVLinuxImage& image = (*task.images)[i];
        if (wide) {
            put<uint64_t>(e, 0, image.loadAddress);
            memcpy(e + 8, image.uuid.data(), 16);
        } else {
            put<uint32_t>(e, 0, static_cast<uint32_t>(image.loadAddress));
            memcpy(e + 4, image.uuid.data(), 16);
        }
    }
    return true;
}

bool OVLinuxStackshotWriter::writeThread(const OVLinuxThreadRecord& thread) {
    uint8_t flags = static_cast<uint8_t>(thread.flags | kOVThreadFlagNoFramePointers);
    // The two widths are independent: a 32-bit process on a 64-bit kernel gets 8-byte kernel
    // entries and 4-byte user entries.
    size_t kernelEntry = (flags & kOVThreadFlag64BitKernel) ? 8 : 4;
    size_t userEntry = (flags & kOVThreadFlag64BitUser) ? 8 : 4;
    // Summed in 64 bits and compared before it is narrowed to size_t. In that mixed case, 10
    // kernel and 20 user frames need 311 + 80 + 80 = 471 bytes.
    uint64_t total = kThreadRecordSize + uint64_t(thread.kernelFrameCount) * kernelEntry +
                     uint64_t(thread.userFrameCount) * userEntry;
    if (total > capacity_ - used_) return false;
    uint8_t* r = reserve(static_cast<size_t>(total));
    if (!r) return false;
    put<uint32_t>(r, 0, kThreadMagic);
    put<uint32_t>(r, 4, thread.kernelFrameCount);
    put<uint32_t>(r, 8, thread.userFrameCount);
    put<uint64_t>(r, 12, thread.waitEvent);
    put<uint64_t>(r, 20, thread.continuation);
    put<uint64_t>(r, 28, thread.threadId);
    put<uint64_t>(r, 36, thread.userTimeNs);
    put<uint64_t>(r, 44, thread.systemTimeNs);
    put<int32_t>(r, 52, thread.runState);
    put<int32_t>(r, 56, thread.basePriority);
    put<int32_t>(r, 60, thread.scheduledPriority);
    // 64: scheduler flags, 69: QoS, 70: I/O tier stay 0.
    r[68] = flags;
    // The name field is the last one: 247 + 64 = 311, the fixed record size.
    putText(r, 247, 64, thread.name);
    uint8_t* e = r + kThreadRecordSize;  // no dispatch-queue serial: flag bit 2 stays clear
    // Kernel frames come first and user frames follow without a gap, so a reader needs both counts
    // and both width flags to find them. A null array is fine when its count is 0.
    for (uint32_t i = 0; i < thread.kernelFrameCount; ++i, e += kernelEntry) {
        if (kernelEntry == 8)
            put<uint64_t>(e, 0, thread.kernelFrames[i]);
        else
            put<uint32_t>(e, 0, static_cast<uint32_t>(thread.kernelFrames[i]));
    }
    for (uint32_t i = 0; i < thread.userFrameCount; ++i, e += userEntry) {
        if (userEntry == 8)
            put<uint64_t>(e, 0, thread.userFrames[i]);
        else
            put<uint32_t>(e, 0, static_cast<uint32_t>(thread.userFrames[i]));
    }
    return true;
}

void OVLinuxStackshotWriter::discard() {
    // Only the bytes claimed so far are cleared; the rest of the buffer was never touched by the
    // writer.
    memset(buffer_, 0, used_);
    used_ = 0;
}
