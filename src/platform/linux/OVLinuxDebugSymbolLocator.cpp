/*
 * Turns a UUID into a verified debug file path, from local disk or by running a download tool.
 * noteBuildIdForUUID fills a map from UUID to full build-id, which both searches consult first, so
 * noting ids beforehand gives them an exact name to look for. Settings and map live in one
 * process-wide state behind a mutex. The searches read them through the locking accessors and hold
 * no lock while they scan directories or wait for the tool.
 */
#include "platform/linux/OVLinuxDebugSymbolLocator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/OVLinuxDebugFileFinder.h"
#include "platform/linux/OVLinuxElfFile.h"

extern char** environ;

namespace {

struct LocatorState {
    // Guards the three fields below. It is not recursive, so code holding it must not call the
    // public accessors, which lock it again.
    std::mutex mutex;
    std::string toolPath = "/usr/bin/debuginfod-find";
    std::chrono::milliseconds timeout{30000};
    std::map<std::array<uint8_t, 16>, std::vector<uint8_t>> buildIds;
};

LocatorState& state() {
    static auto* s = new LocatorState();  // never destroyed
    return *s;
}

// Copies the bytes so that the map compares UUIDs by value; the pointer must refer to 16 readable
// bytes.
std::array<uint8_t, 16> key(const uint8_t uuid[16]) {
    std::array<uint8_t, 16> k;
    memcpy(k.data(), uuid, 16);
    return k;
}

bool fileHasUUID(const std::string& path, const uint8_t uuid[16]) {
    std::optional<OVLinuxBuildId> id = OVLinuxBuildIdOfFile(path);
    return id && memcmp(OVLinuxUUIDBytesForBuildId(*id).data(), uuid, 16) == 0;
}

// Runs `argv` without a shell, stdin from /dev/null, stderr discarded, and
// collects at most `limit` bytes of its standard output. The child is killed
// when it outlives `timeout`. True when it exited with status 0 in time.
bool runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string& out,
                size_t limit = 8192) {
    int pipefd[2];
    // Close-on-exec keeps both ends out of programs started by other threads. A stray copy of the
    // write end would delay end of file here. The child still gets its output, because the dup2
    // onto descriptor 1 does not carry the flag over.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read below would never see end of file after the
    // child closes its output.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    char buf[1024];
    for (;;) {
        // The remaining time is recomputed on each pass from one fixed deadline, so a slow trickle
        // of output can't extend it. With 30000 ms allowed, data arriving after 12000 ms leaves
        // 18000 ms for the next poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timedOut = n == 0;
            if (n == 0) continue;
            break;
        }
        ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond the limit is still read but dropped, so the child does not block on a full
        // pipe. With 8000 bytes kept and 1024 read, only 192 more are added to reach 8192.
        if (out.size() < limit) out.append(buf, std::min(static_cast<size_t>(got), limit - out.size()));
    }
    close(pipefd[0]);
    // Must come before waitpid, which would otherwise wait for a child that is still running.
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    // Collects the exit status and reaps the child, so no zombie is left after a kill either.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

OVLinuxDebugSymbolLocator& OVLinuxDebugSymbolLocator::shared() {
    static auto* locator = new OVLinuxDebugSymbolLocator();  // never destroyed
    return *locator;
}

std::string OVLinuxDebugSymbolLocator::downloadToolPath() const {
    std::lock_guard lock(state().mutex);
    return state().toolPath;
}

void OVLinuxDebugSymbolLocator::setDownloadToolPath(std::string path) {
    std::lock_guard lock(state().mutex);
    state().toolPath = std::move(path);
}

std::chrono::milliseconds OVLinuxDebugSymbolLocator::downloadTimeout() const {
    std::lock_guard lock(state().mutex);
    return state().timeout;
}

void OVLinuxDebugSymbolLocator::setDownloadTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(state().mutex);
    state().timeout = timeout;
}

void OVLinuxDebugSymbolLocator::noteBuildIdForUUID(const uint8_t uuid[16], const std::vector<uint8_t>& buildId) {
    // Keeps the map consistent: an id is stored only if its first 16 bytes, zero-padded when
    // shorter, equal the UUID. Anything else is ignored silently.
    if (buildId.empty() || OVLinuxUUIDBytesForBuildId(buildId) != key(uuid)) return;
    std::lock_guard lock(state().mutex);
    state().buildIds[key(uuid)] = buildId;
}

std::optional<std::vector<uint8_t>> OVLinuxDebugSymbolLocator::buildIdForUUID(const uint8_t uuid[16]) const {
    std::lock_guard lock(state().mutex);
    auto it = state().buildIds.find(key(uuid));
    if (it == state().buildIds.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> OVLinuxDebugSymbolLocator::localDebugFileForUUID(const uint8_t uuid[16]) const {
    if (auto buildId = buildIdForUUID(uuid)) {
        // With the full id the file name is known and no directory has to be listed. A miss falls
        // through to the scan by UUID, whose first hit comes from the earliest root.
        if (auto path = OVLinuxDebugFileFinder::shared().debugFileForBuildId(*buildId)) return path;
    }
    std::vector<std::string> found = OVLinuxDebugFileFinder::shared().debugFilesForUUID(uuid);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::optional<std::string> OVLinuxDebugSymbolLocator::downloadDebugFileForUUID(const uint8_t uuid[16]) const {
    std::vector<uint8_t> buildId;
    if (auto noted = buildIdForUUID(uuid)) {
        buildId = *noted;
    } else {
        // Undoes the zero padding of short ids: an 8-byte id stored in a UUID has eight trailing
        // zero bytes, and dropping them restores its 16 hex digits.
        buildId.assign(uuid, uuid + 16);
        while (!buildId.empty() && buildId.back() == 0) buildId.pop_back();
    }
    if (buildId.empty()) return std::nullopt;
    std::string tool = downloadToolPath();
    // posix_spawn does not search PATH, so a relative name would depend on the working directory.
    // Setting an empty path therefore turns downloads off.
    if (tool.empty() || tool[0] != '/') return std::nullopt;
    std::string out;
    if (!runBounded({tool, "debuginfo", OVLinuxBuildIdHex(buildId)}, downloadTimeout(), out)) return std::nullopt;
    // The tool prints the path of the fetched file on one line.
    size_t end = out.find('\n');
    // Without a newline `end` is npos, and substr then takes the whole output.
    std::string path = out.substr(0, end);
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    if (!fileHasUUID(path, uuid)) return std::nullopt;
    return path;
}
