// Process and host facts of the Linux kernel services, read from /proc,
// /sys, /etc and uname. Every read is bounded; a failure leaves the fact
// unknown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxKernelServices.h"

namespace {

// Reads at most `limit` bytes of a small text file (procfs and sysfs files
// report size 0, so this reads until end of file).
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = 1 << 20) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::string procPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Value of KEY=value in an os-release file, with shell quoting removed.
std::optional<std::string> osReleaseValue(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

}  // namespace

bool OVLinuxKernelServices::processRecord(int32_t pid, int32_t& ppid, uint32_t& uid) {
    if (pid <= 0) return false;
    auto stat = readSmallFile(procPath(pid, "stat"), 4096);
    auto status = readSmallFile(procPath(pid, "status"), 65536);
    if (!stat || !status) return false;
    // The command name in parentheses may itself hold ") ", so fields are
    // counted from the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = -1;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    size_t u = status->find("\nUid:");
    if (u == std::string::npos) return false;
    unsigned long realUid = 0;
    if (std::sscanf(status->c_str() + u + 5, " %lu", &realUid) != 1) return false;
    ppid = parent;
    uid = static_cast<uint32_t>(realUid);
    return true;
}

uint32_t OVLinuxKernelServices::maxArgumentAreaSize() {
    // The area is built from /proc (the executable path and the arguments),
    // so ARG_MAX bounds it; cap it so a large ARG_MAX does not make every new
    // process instance allocate megabytes.
    // Read once for the life of the process (a run-once guard).
    static const uint32_t size = [] {
        long argMax = sysconf(_SC_ARG_MAX);
        if (argMax <= 0) argMax = 131072;
        return static_cast<uint32_t>(std::min<long>(argMax, 1L << 20));
    }();
    return size;
}

bool OVLinuxKernelServices::argumentArea(int32_t pid, char* buffer, size_t size, size_t* filled) {
    if (filled) *filled = 0;
    if (pid <= 0 || !buffer || size == 0) return false;
    char exe[4096];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    std::string path(exe, static_cast<size_t>(n));
    // A deleted executable reads back as "PATH (deleted)".
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    auto cmdline = readSmallFile(procPath(pid, "cmdline"), size);
    std::string area = path;
    area.push_back('\0');
    if (cmdline) {
        // Skip argv[0]: the area starts with the executable path instead.
        size_t first = cmdline->find('\0');
        if (first != std::string::npos) {
            area.append(*cmdline, first + 1);
            if (!area.empty() && area.back() != '\0') area.push_back('\0');
        }
    }
    size_t count = std::min(area.size(), size);
    std::memcpy(buffer, area.data(), count);
    buffer[count - 1] = '\0';  // always terminated, even when cut
    if (filled) *filled = count;
    return true;
}

std::optional<std::string> OVLinuxKernelServices::kernelVersion() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    std::string v = std::string(u.sysname) + " " + u.release + " " + u.version;
    return trimmed(v);
}

bool OVLinuxKernelServices::osVersions(std::string& product, std::string& build) {
    auto osr = readSmallFile("/etc/os-release", 65536);
    if (!osr) osr = readSmallFile("/usr/lib/os-release", 65536);
    if (!osr) return false;
    auto name = osReleaseValue(*osr, "NAME");
    auto version = osReleaseValue(*osr, "VERSION_ID");
    if (!name && !version) return false;
    product = trimmed(name.value_or("Linux") + (version ? " " + *version : std::string()));
    // The distribution's finer version where it has one.
    if (auto deb = readSmallFile("/etc/debian_version", 256)) {
        build = trimmed(*deb);
    } else if (auto bid = osReleaseValue(*osr, "BUILD_ID")) {
        build = *bid;
    } else {
        build = version.value_or("");
    }
    return true;
}

std::optional<std::string> OVLinuxKernelServices::hardwareModel() {
    for (const char* p : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model", "/sys/firmware/devicetree/base/model"}) {
        auto v = readSmallFile(p, 4096);
        if (!v) continue;
        std::string m = trimmed(*v);
        if (m.empty()) continue;
        if (m.size() > 31) m.resize(31);
        return m;
    }
    return std::nullopt;
}

uint32_t OVLinuxKernelServices::activeCPUCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

std::optional<std::string> OVLinuxKernelServices::kernelModuleListing() {
    auto v = readSmallFile("/proc/modules", 4 << 20);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

int OVLinuxKernelServices::maxProcessCount(uint32_t& count) {
    // The kernel hands out pids below pid_max, so no more processes exist.
    auto v = readSmallFile("/proc/sys/kernel/pid_max", 64);
    if (!v) return errno ? errno : EIO;
    char* end = nullptr;
    unsigned long n = strtoul(v->c_str(), &end, 10);
    if (end == v->c_str() || n == 0 || n > 0x7FFFFFFF) return EINVAL;
    count = static_cast<uint32_t>(n);
    return 0;
}

int OVLinuxKernelServices::listAllPids(std::vector<int32_t>& pids, uint32_t maxCount) {
    pids.clear();
    DIR* d = opendir("/proc");
    if (!d) return errno;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char* end = nullptr;
        long pid = strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > 0x7FFFFFFF) continue;
        if (pids.size() >= maxCount) break;
        pids.push_back(static_cast<int32_t>(pid));
    }
    closedir(d);
    std::sort(pids.begin(), pids.end());
    return 0;
}
