// Live-system facts of a process instance. Those that vanish with the
// process (parent, user, responsible process, executable path and full name,
// idle-exit and work-queue state, responsiveness) are read when the store
// creates the instance; those that stay (image list, executable location,
// bundle and third-party state) once sampling is over.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OVApplicationServices.h"
#include "platform/OVKernelServices.h"
#include "platform/OVSymbolicationService.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolHandle.h"
#include "utilities/OVSystemProbes.h"
#include "utilities/OVUUID.h"

namespace {

std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text with every byte that does not start or continue a well-formed
// UTF-8 sequence replaced by U+FFFD, so a name read from a file system that
// is not UTF-8 is still shown, not dropped.
std::string lossyUTF8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
        bool ok = len > 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if (ok && len > 1) ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool isAbsolutePath(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

// True when the file at `path` holds the binary with `uuid` (its build-id).
bool fileHoldsBinary(const std::string& path, const OVUUID* uuid) {
    bool holds = false;
    OVSymbolication().createSymbolicatorsForPath(path, [&](const OVSymbolicatorRef& s) {
        if (s && s->ownerForUUID(uuid->bytes().data())) holds = true;
    });
    return holds;
}

bool beginsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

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
                // On Linux the kernel's name is not always the executable's:
                // a script is named after itself while its interpreter runs,
                // and a program may rename itself. When the executable still
                // is the stackshot's main binary (its build-id says so) this
                // is the same program: keep the path and the kernel's name.
                const OVUUID* uuid = mainBinaryUuid();
                if (!(uuid && fileHoldsBinary(path, uuid))) {
                    // The process executed another program since its
                    // stackshot: nothing more read now would describe it.
                    setMainBinaryPath(std::nullopt);
                    return;
                }
                setMainBinaryPath(path);
            } else {
                setMainBinaryPath(path);
                std::string fullName = file;
                if (fullName == "java") {
                    const size_t afterPath = std::min(filled, path.size() + 1);
                    fullName = javaProcessName(area.data() + afterPath, filled - afterPath);
                }
                setName(lossyUTF8(fullName));
            }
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
    if (uid == kOVUnknownUid) return;
    // The reply may come after sampling, or after the instance is gone: it
    // holds the instance weakly and writes only the two response fields.
    std::weak_ptr<OVSampleTimeInsensitiveTaskData> weak = weak_from_this();
    if (weak.expired()) return;  // not owned by a shared pointer: nowhere safe to answer
    OVApplications().isAppResponsive(pid_, uid, [weak](bool replied, bool responsive, double timeOfLastResponse) {
        auto instance = weak.lock();
        if (!instance) return;
        if (replied && !responsive) instance->setIsUnresponsive(true);
        instance->setTimeOfLastResponse(replied ? timeOfLastResponse : 0);
    });
}

void OVSampleTimeInsensitiveTaskData::_gatherNonTimeCriticalAuxiliaryInfoFromLiveSystemWndSampleTimeSeriesDataStore(
    OVSampleTimeSeriesDataStore* store) {
    std::lock_guard lock(instanceLock_);
    if (hasGatheredNonTimeCriticalInfo()) return;
    setHasGatheredNonTimeCriticalInfo(true);

    if (!imageInfos() && !didExec() && store) {
        if (auto images = store->copyImageInfosForPid(pid_)) setImageInfos(std::move(images));
    }

    if (const OVUUID* uuid = mainBinaryUuid()) {
        const std::optional<std::string> path = mainBinaryPath();
        if (isAbsolutePath(path)) {
            // Only a file that really is this binary is recorded: the path
            // came from the live process, which may since have replaced it.
            auto locator = OVBinaryLocator::getRetainedSharedBinaryLocator();
            if (locator && !locator->urlForUUID(uuid) && fileHoldsBinary(*path, uuid)) locator->addURL(*path, uuid);
        } else if (store) {
            auto handle = store->symbolHandleForOffsetForPid(0, uuid, didExec() ? -1 : pid_);
            if (handle) {
                if (auto owner = handle->symbolOwnerPath(); owner && !owner->empty()) {
                    if (!path && pid_ != 0) setName(lossyUTF8(lastPathComponent(*owner)));
                    if (owner->front() == '/') setMainBinaryPath(*owner);
                }
            }
        }
    }

    const std::optional<std::string> path = mainBinaryPath();
    if (!isAbsolutePath(path)) return;
    const std::optional<OVApplicationBundle> bundle = OVApplications().applicationBundleForExecutable(*path);
    if (!bundle) return;
    if (bundle->displayName && *bundle->displayName != name()) setBundleName(bundle->displayName);
    static constexpr std::string_view kSystemPrefixes[] = {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/",
                                                           "/usr/libexec/", "/System/"};
    bool system = false;
    for (std::string_view prefix : kSystemPrefixes) system |= beginsWith(*path, prefix);
    if (system)
        setIsThirdParty(false);
    else
        setIsThirdParty(!(bundle->identifier && beginsWith(*bundle->identifier, "halden.")));
}
