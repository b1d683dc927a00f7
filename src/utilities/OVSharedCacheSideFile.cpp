/*
 * Opens the file named after a cache UUID, checks its header and hands each entry to a callback.
 * Reading is strictly sequential: the header, then for each entry a fixed part followed by its
 * path bytes. A failure in a later entry comes after callbacks already made, so the results are
 * complete only when kOVSideFileOK is returned.
 */
#include "utilities/OVSharedCacheSideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "utilities/OVUUID.h"

namespace {

// Guards gDirectory; the getter returns a copy, so no reference outlives the lock.
std::mutex gDirectoryMutex;
std::string gDirectory = "/var/db/stallscope/";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly `size` bytes unless the file ends or fails first.
bool readFully(int fd, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // read may deliver fewer bytes than asked, hence the loop; a signal only causes a retry,
        // while end of file counts as failure.
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Assembled byte by byte, so host byte order and alignment do not matter: bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::string OVSharedCacheSideFileDirectory() {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    return gDirectory;
}

void OVSetSharedCacheSideFileDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gDirectory = std::move(directory);
}

int dscsym_iterate_binaries(const char* directory, const uint8_t* uuid, const OVSideFileCallback& callback) {
    if (!uuid || !callback) return kOVSideFileBadArgument;
    const OVUUID* cacheUUID = uuidForBytes(uuid);
    if (cacheUUID->isNull()) return kOVSideFileBadArgument;

    std::string path = directory ? std::string(directory) : OVSharedCacheSideFileDirectory();
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += "OLDDSC-";
    path += cacheUUID->string();

    // O_NONBLOCK so that a FIFO planted under the name cannot hang the open;
    // anything but a regular file is refused below.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return kOVSideFileCannotOpen;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kOVSideFileCannotOpen;
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    uint8_t header[kOVSideFileHeaderSize];
    if (!readFully(fd.get(), header, sizeof header)) return kOVSideFileShortHeader;
    if (le16(header) != kOVSideFileMagic) return kOVSideFileBadMagic;
    // The file name alone does not prove what the file holds, so the UUID stored in the header
    // must match too.
    if (std::memcmp(header + 4, uuid, 16) != 0) return kOVSideFileUUIDMismatch;
    uint16_t count = le16(header + 2);
    // This is only a lower bound: path lengths are unknown until each entry is read, so the reads
    // below still check for a short file.
    if (fileSize < kOVSideFileHeaderSize + kOVSideFileEntrySize * uint64_t{count}) return kOVSideFileTruncated;

    uint8_t entry[kOVSideFileEntrySize];
    char binaryPath[kOVSideFileMaxPathLength + 1];
    for (uint16_t i = 0; i < count; ++i) {
        if (!readFully(fd.get(), entry, sizeof entry)) return kOVSideFileShortEntry;
        uint64_t loadAddress = le64(entry + 16);
        uint16_t pathLength = le16(entry + 24);
        // Must precede the read: the length comes from the file, and the buffer has room for the
        // maximum plus a terminator.
        if (pathLength > kOVSideFileMaxPathLength) return kOVSideFilePathTooLong;
        // Clearing it for each entry terminates the path and removes the rest of a longer previous
        // one.
        std::memset(binaryPath, 0, sizeof binaryPath);
        if (!readFully(fd.get(), binaryPath, pathLength)) return kOVSideFileShortPath;
        // Both buffers are reused for the next entry, so the callback must copy whatever it wants
        // to keep.
        callback(binaryPath, entry, loadAddress);
    }
    return kOVSideFileOK;
}
