// The facts of a process instance that vanish with the process: parent, user,
// responsible process, executable path and full name, idle-exit and
// work-queue state. The store reads them when it creates the instance.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OVKernelServices.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "utilities/OVSystemProbes.h"

namespace {

std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A Java process is named after its jar or its main class, found among the
// strings of its argument area.
std::string javaProcessName(const char* area, size_t filled) {
    size_t at = 0;
    bool jarNext = false;
    while (at < filled) {
        const void* nul = std::memchr(area + at, '\0', filled - at);
        if (!nul) break;  // the string does not end inside the bytes filled
        const std::string_view s(area + at, static_cast<const char*>(nul) - (area + at));
        at += s.size() + 1;
        if (jarNext) {
            std::string name = lastPathComponent(std::string(s));
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jar") == 0) name.resize(name.size() - 4);
            return name;
        }
        if (s == "-jar") {
            jarNext = true;
            continue;
        }
        bool plain = !s.empty();
        for (char c : s) plain &= std::isalnum(static_cast<unsigned char>(c)) || c == '.';
        if (plain) return std::string(s);
    }
    return "java";
}

}  // namespace

void OVSampleTimeInsensitiveTaskData::_gatherTimeCriticalAuxiliaryInfoFromLiveSystem() {
    std::lock_guard lock(instanceLock_);
    if (pid_ == 0) {
        setPpid(-1);
        setUid(0);
        setRpid(-1);
        return;
    }
    if (!_is_alive(pid_)) return;
    OVKernelServices& kernel = OVKernel();
    int32_t ppid = -1;
    uint32_t uid = kOVUnknownUid;
    if (!kernel.processRecord(pid_, ppid, uid)) {
        ppid = -1;
        uid = kOVUnknownUid;
    }
    setPpid(ppid);
    setUid(uid);
    setRpid(kernel.responsiblePid(pid_));

    const uint32_t size = kernel.maxArgumentAreaSize();
    if (size > 0) {
        std::vector<char> area(size, '\0');
        size_t filled = 0;
        if (kernel.argumentArea(pid_, area.data(), area.size(), &filled)) {
            filled = std::min(filled, area.size());
            const std::string path(area.data(), strnlen(area.data(), filled));
            const std::string shortName = name();
            const std::string file = lastPathComponent(path);
            if (!shortName.empty() && file.rfind(shortName, 0) != 0) {
                // The process executed another program since its stackshot:
                // nothing more read now would describe this instance.
                setMainBinaryPath(std::nullopt);
                return;
            }
            setMainBinaryPath(path);
            std::string fullName = file;
            if (fullName == "java") {
                const size_t afterPath = std::min(filled, path.size() + 1);
                fullName = javaProcessName(area.data() + afterPath, filled - afterPath);
            }
            setName(fullName);
        }
    }

    uint32_t dirty = 0;
    if (kernel.dirtyState(pid_, dirty) && (dirty & 1)) {
        setUsesSuddenTermination(true);
        setIsDirty(dirty & 4);
        setAllowsIdleExit(dirty & 2);
    }
    uint32_t workQueue = 0;
    if (kernel.workQueueState(pid_, workQueue)) {
        if (workQueue & 1) setWorkQueueExceededConstrainedThreadLimit(true);
        if (workQueue & 2) setWorkQueueExceededTotalThreadLimit(true);
    }
    setTimeOfLastResponse(0);
}
