/*
 * Lists the ELF files mapped into a process by walking its parsed maps, opening the file behind
 * each new device and inode pair, and reading its ELF class and build-id. The vdso has no file, so
 * its bytes are copied out of the process instead. Identities are kept in process-wide caches
 * under one mutex, which is released while files are read or parsed. The finished list is sorted
 * once the walk ends.
 */
#include "platform/linux/OVLinuxImageList.h"

#include <elfutils/libdwelf.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/linux/OVLinuxFd.h"

namespace {

// A longer build-id is cut to this many bytes.
constexpr size_t kMaxBuildIdBytes = 64;
constexpr size_t kMaxVdsoBytes = 1u << 20;
// On reaching this size the identity cache is emptied whole, which bounds memory without tracking
// the age of entries.
constexpr size_t kIdentityCacheLimit = 4096;

using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

// Guards both the file identity cache and the vdso cache.
std::mutex gCacheMutex;
// The caller holds gCacheMutex. An absent value is stored as well, so a file known not to be ELF
// is not parsed again.
std::map<FileKey, std::optional<OVLinuxElfIdentity>>& identityCache() {
    static auto* cache = new std::map<FileKey, std::optional<OVLinuxElfIdentity>>();  // never destroyed
    return *cache;
}

// libelf requires elf_version before its other calls.
void ensureElfVersion() {
    static std::once_flag once;
    std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// Accepts null and leaves `elf` to the caller. An ELF file without a build-id gives an identity
// with an empty buildId, which differs from no identity at all. The id bytes belong to `elf`, so
// they are copied before the caller ends it.
std::optional<OVLinuxElfIdentity> identityOfElf(Elf* elf) {
    if (!elf || elf_kind(elf) != ELF_K_ELF) return std::nullopt;
    OVLinuxElfIdentity id;
    id.is64Bit = gelf_getclass(elf) == ELFCLASS64;
    const void* bits = nullptr;
    ssize_t len = dwelf_elf_gnu_build_id(elf, &bits);
    if (len > 0 && bits) {
        auto n = std::min<size_t>(static_cast<size_t>(len), kMaxBuildIdBytes);
        const auto* b = static_cast<const uint8_t*>(bits);
        id.buildId.assign(b, b + n);
    }
    return id;
}

// Opens the file behind a mapping: the map_files link names the very inode
// that is mapped (even when the file was replaced or deleted); the path under
// the process's root is the fallback when map_files is not permitted.
OVLinuxFd openMappedFile(pid_t pid, const OVLinuxMapsEntry& m) {
    // Room for a 4096-byte path plus the /proc prefix; snprintf cuts off anything longer.
    char path[4200];
    snprintf(path, sizeof path, "/proc/%d/map_files/%llx-%llx", pid, static_cast<unsigned long long>(m.start),
             static_cast<unsigned long long>(m.end));
    OVLinuxFd fd(OVLinuxOpen(path, O_RDONLY | O_CLOEXEC));
    if (fd) return fd;
    if (m.path.empty() || m.path[0] != '/') return {};
    snprintf(path, sizeof path, "/proc/%d/root%s", pid, m.path.c_str());
    fd.reset(OVLinuxOpen(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    // The path may now lead to another file than the one mapped, so inode and device have to agree
    // with the maps entry. On a mismatch the descriptor closes itself on return.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || st.st_ino != m.inode || major(st.st_dev) != m.devMajor ||
        minor(st.st_dev) != m.devMinor)
        return {};
    return fd;
}

std::optional<OVLinuxElfIdentity> vdsoIdentity(pid_t pid, const OVLinuxMapsEntry& m) {
    size_t size = static_cast<size_t>(m.end - m.start);
    if (size == 0 || size > kMaxVdsoBytes) return std::nullopt;
    // Every process of one kernel and one ELF class maps the same vdso.
    static std::map<size_t, std::optional<OVLinuxElfIdentity>>* cache =
        new std::map<size_t, std::optional<OVLinuxElfIdentity>>();  // never destroyed
    {
        std::lock_guard lock(gCacheMutex);
        auto it = cache->find(size);
        if (it != cache->end()) return it->second;
    }
    std::vector<char> image(size);
    // A failed or short read is not cached, so a process that cannot be read does not spoil the
    // result for the next one.
    if (OVLinuxReadProcessMemory(pid, m.start, image.data(), size) != size) return std::nullopt;
    ensureElfVersion();
    // libelf works directly on this buffer, so `image` has to outlive `elf`.
    Elf* elf = elf_memory(image.data(), size);
    auto id = identityOfElf(elf);
    if (elf) elf_end(elf);
    std::lock_guard lock(gCacheMutex);
    cache->emplace(size, id);
    return id;
}

void setUuid(OVLinuxImage& image) {
    // A 20-byte id fills the array with its first 16 bytes; an 8-byte id leaves the last 8 at
    // zero.
    image.uuid.fill(0);
    std::copy_n(image.buildId.begin(), std::min<size_t>(16, image.buildId.size()), image.uuid.begin());
}

}  // namespace

// The descriptor stays the caller's and is not closed here.
std::optional<OVLinuxElfIdentity> OVLinuxElfIdentityOfFd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
        std::lock_guard lock(gCacheMutex);
        auto& cache = identityCache();
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    ensureElfVersion();
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    auto id = identityOfElf(elf);
    if (elf) elf_end(elf);
    // Two threads may have parsed the same file meanwhile; emplace keeps the entry stored first.
    std::lock_guard lock(gCacheMutex);
    auto& cache = identityCache();
    if (cache.size() >= kIdentityCacheLimit) cache.clear();
    cache.emplace(key, id);
    return id;
}

std::optional<OVLinuxElfIdentity> OVLinuxExecutableIdentity(pid_t pid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    OVLinuxFd fd(OVLinuxOpen(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return OVLinuxElfIdentityOfFd(fd.get());
}

std::vector<OVLinuxImage> OVLinuxCollectImages(pid_t pid, const std::vector<OVLinuxMapsEntry>& maps) {
    // The executable by device and inode, to mark it among the mapped files.
    bool haveExe = false;
    struct stat exeStat {};
    {
        char path[48];
        snprintf(path, sizeof path, "/proc/%d/exe", pid);
        // stat follows the link to the executable itself. If it fails, no image is marked as main
        // and the order is by address alone.
        haveExe = stat(path, &exeStat) == 0;
    }
    std::vector<OVLinuxImage> images;
    // One entry per file: key (device, inode) -> index in `images`.
    std::map<std::tuple<uint32_t, uint32_t, uint64_t>, size_t> seen;
    for (const OVLinuxMapsEntry& m : maps) {
        if (m.path == "[vdso]") {
            auto id = vdsoIdentity(pid, m);
            if (!id || id->buildId.empty()) continue;
            OVLinuxImage image;
            image.loadAddress = m.start;
            image.buildId = id->buildId;
            image.path = m.path;
            setUuid(image);
            images.push_back(std::move(image));
            continue;
        }
        // Skips anonymous memory and bracketed names such as [heap] and [stack], which have no
        // file to open.
        if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
        auto key = std::make_tuple(m.devMajor, m.devMinor, m.inode);
        auto it = seen.find(key);
        if (it != seen.end()) {
            // maps is in address order, so the first mapping is the lowest;
            // this only matters for a maps text that is not sorted.
            if (it->second != SIZE_MAX) {
                OVLinuxImage& image = images[it->second];
                image.loadAddress = std::min(image.loadAddress, m.start);
            }
            continue;
        }
        OVLinuxFd fd = openMappedFile(pid, m);
        std::optional<OVLinuxElfIdentity> id;
        if (fd) id = OVLinuxElfIdentityOfFd(fd.get());
        if (!id || id->buildId.empty()) {
            seen.emplace(key, SIZE_MAX);
            continue;
        }
        OVLinuxImage image;
        image.loadAddress = m.start;
        image.buildId = id->buildId;
        image.path = m.path;
        image.isMainExecutable = haveExe && exeStat.st_ino == m.inode && major(exeStat.st_dev) == m.devMajor &&
                                 minor(exeStat.st_dev) == m.devMinor;
        setUuid(image);
        // The index is taken before push_back: with three images stored, the new one is recorded
        // as 3, the slot it is about to fill.
        seen.emplace(key, images.size());
        images.push_back(std::move(image));
    }
    // Sorting has to wait until the walk is over, because `seen` holds positions in the unsorted
    // list.
    std::stable_sort(images.begin(), images.end(), [](const OVLinuxImage& a, const OVLinuxImage& b) {
        if (a.isMainExecutable != b.isMainExecutable) return a.isMainExecutable;
        return a.loadAddress < b.loadAddress;
    });
    return images;
}

// The kernel may copy less than was asked when part of the range is unmapped, so a caller that
// needs the whole range compares the result with `size`.
size_t OVLinuxReadProcessMemory(pid_t pid, uint64_t address, void* out, size_t size) {
    if (size == 0) return 0;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    ssize_t n;
    do {
        n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
}
