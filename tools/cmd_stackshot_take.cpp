// `orvane stackshot PID|NAME [-o FILE] [--all]`: takes one raw stackshot of a
// live process (or of every process) and writes the buffer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OVCommands.h"
#include "platform/OVKernelServices.h"
#include "platform/linux/OVLinuxFd.h"
#include "platform/linux/OVLinuxImageList.h"
#include "platform/linux/OVLinuxProcFacts.h"
#include "stackshot/OVStackshot.h"
#include "symbols/OVBinaryLocator.h"
#include "utilities/OVUUID.h"

namespace {

constexpr uint64_t kProcessBufferBytes = 0x14000;  // the size a one-process stackshot starts with
constexpr uint64_t kSystemBufferBytes = 0x800000;
constexpr uint64_t kMaxBufferBytes = 1ull << 30;
// The flag word of a stackshot request (no meaning on Linux, passed through).
constexpr uint32_t kStackshotFlags = 0x200B;

// Pids whose short name (comm) or executable base name equals `name`.
std::vector<pid_t> pidsNamed(const std::string& name) {
    std::vector<pid_t> found;
    pid_t self = getpid();
    for (pid_t pid : OVLinuxListProcesses()) {
        if (pid == self) continue;
        auto st = OVLinuxReadStat(pid);
        if (!st) continue;
        bool match = st->comm == name;
        if (!match) {
            char path[48];
            snprintf(path, sizeof path, "/proc/%d/exe", pid);
            char target[4096];
            ssize_t n = readlink(path, target, sizeof target - 1);
            if (n > 0) {
                std::string exe(target, static_cast<size_t>(n));
                size_t slash = exe.rfind('/');
                match = exe.substr(slash == std::string::npos ? 0 : slash + 1) == name;
            }
        }
        if (match) found.push_back(pid);
    }
    return found;
}

// Records where the binaries of the processes in a fresh buffer live, so that
// a report made from the buffer later (maybe after the processes are gone)
// finds them by UUID. Only images the buffer lists are recorded, with the
// path of the file the process has mapped; the locator checks each path and
// build-id again before it is used.
void registerImagePaths(std::vector<uint8_t> buffer, uint32_t filled) {
    buffer.resize(filled);
    auto stackshot = OVStackshot::initWithTraceData(std::move(buffer), 0.0, 0.0);
    if (!stackshot) return;
    auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
    stackshot->iterateTasks([&](const OVStackshotTask& task) {
        if (!task.numImageInfos()) return;
        char path[48];
        snprintf(path, sizeof path, "/proc/%d/maps", task.pid());
        std::string text;
        if (!OVLinuxReadBoundedFile(path, 16u << 20, text)) return;
        for (const OVLinuxImage& image : OVLinuxCollectImages(task.pid(), OVLinuxParseMapsEntries(text))) {
            if (image.path.empty() || image.path[0] != '/') continue;
            if (const OVUUID* uuid = uuidForBytes(image.uuid.data())) locator->addURL(image.path, uuid);
        }
    });
}

int takeStackshot(const std::string& target, bool all, const std::string& output) {
    pid_t pid = -1;
    if (!all) {
        if (target.empty()) {
            fprintf(stderr, "orvane: stackshot needs a PID or process name, or --all\n");
            return 1;
        }
        if (!OVResolveTargetProcess(target, pid)) return 1;
    } else if (!target.empty()) {
        fprintf(stderr, "orvane: --all takes no PID or name\n");
        return 1;
    }
    if (output.empty() && isatty(STDOUT_FILENO)) {
        fprintf(stderr, "orvane: not writing a binary stackshot to a terminal; use -o FILE or redirect\n");
        return 1;
    }

    // Start at the usual request size and grow when the snapshot does not fit.
    std::vector<uint8_t> buffer(all ? kSystemBufferBytes : kProcessBufferBytes);
    uint32_t filled = 0;
    int rc;
    for (;;) {
        rc = OVKernel().stackshot(pid, buffer.data(), buffer.size(), kStackshotFlags, 0, &filled);
        if (rc != ENOSPC || buffer.size() >= kMaxBufferBytes) break;
        buffer.assign(buffer.size() * 4, 0);
    }
    if (rc == ESRCH) {
        fprintf(stderr, "orvane: no such process: %d\n", pid);
        return 1;
    }
    if (rc != 0) {
        if (all)
            fprintf(stderr, "orvane: stackshot of every process failed: %s\n", strerror(rc));
        else
            fprintf(stderr, "orvane: stackshot of process %d failed: %s\n", pid, strerror(rc));
        return 1;
    }

    int fd = STDOUT_FILENO;
    if (!output.empty()) {
        fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "orvane: cannot write %s: %s\n", output.c_str(), strerror(errno));
            return 1;
        }
    }
    bool ok = OVLinuxWriteAll(fd, buffer.data(), filled);
    if (fd != STDOUT_FILENO && close(fd) != 0) ok = false;
    const int writeErrno = errno;
    // The buffer is written; hand it over instead of copying it.
    registerImagePaths(std::move(buffer), filled);
    errno = writeErrno;
    if (!ok) {
        fprintf(stderr, "orvane: cannot write %s: %s\n", output.empty() ? "standard output" : output.c_str(),
                strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

bool OVResolveTargetProcess(const std::string& target, pid_t& pid) {
    int value = 0;
    auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), value);
    if (ec == std::errc() && end == target.data() + target.size()) {
        if (value <= 0) {
            fprintf(stderr, "orvane: invalid process id: %s\n", target.c_str());
            return false;
        }
        // A process of another user answers EPERM: it exists.
        if (kill(value, 0) != 0 && errno == ESRCH) {
            fprintf(stderr, "orvane: no such process: %d\n", value);
            return false;
        }
        pid = value;
        return true;
    }
    std::vector<pid_t> pids = pidsNamed(target);
    if (pids.empty()) {
        fprintf(stderr, "orvane: no process named %s\n", target.c_str());
        return false;
    }
    if (pids.size() > 1) {
        std::string list;
        for (pid_t p : pids) list += " " + std::to_string(p);
        fprintf(stderr, "orvane: several processes are named %s:%s\n", target.c_str(), list.c_str());
        return false;
    }
    pid = pids[0];
    return true;
}

int OVTakeStackshotCommand(const std::string& target, bool all, const std::string& output,
                           const std::string& locatorDatabase) {
    if (!locatorDatabase.empty()) OVBinaryLocator::setDatabaseLocation(locatorDatabase);
    return takeStackshot(target, all, output);
}
