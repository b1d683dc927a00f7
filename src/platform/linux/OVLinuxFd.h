// Move-only owner of a file descriptor, closed on destruction.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class OVLinuxFd {
public:
    OVLinuxFd() = default;
    explicit OVLinuxFd(int fd) : fd_(fd) {}
    OVLinuxFd(OVLinuxFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OVLinuxFd& operator=(OVLinuxFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    OVLinuxFd(const OVLinuxFd&) = delete;
    OVLinuxFd& operator=(const OVLinuxFd&) = delete;
    ~OVLinuxFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;  // closing must not change what the caller reports
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// open(2), retried on EINTR.
inline int OVLinuxOpen(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all `size` bytes, retrying short writes and EINTR. False on an error
// (errno tells which) or when the file takes no more bytes.
inline bool OVLinuxWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
