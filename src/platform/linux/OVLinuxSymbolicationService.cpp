#include "platform/linux/OVLinuxSymbolicationService.h"

// Symbolicators are not built yet on this backend: every creation fails, which
// callers treat as "nothing known about this address".
OVSymbolicatorRef OVLinuxSymbolicationService::createSymbolicatorForPid(int32_t) { return nullptr; }

OVSymbolicatorRef OVLinuxSymbolicationService::createKernelSymbolicator() { return nullptr; }

int OVLinuxSymbolicationService::createSymbolicatorsForPath(const std::string&,
                                                            const std::function<void(const OVSymbolicatorRef&)>&) {
    return 0;
}

std::string OVLinuxSymbolicationService::architectureFamilyName(int32_t cpuType, int32_t) {
    // CPU type 7 is 32-bit x86; the 0x01000000 bit marks its 64-bit form.
    switch (cpuType) {
        case 7: return "i386";
        case 0x01000007: return "x86_64";
        case 12: return "arm";
        case 0x0100000C: return "arm64";
        default: return {};
    }
}

std::string OVLinuxSymbolicationService::currentArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

OVLinuxSymbolicationService& OVLinuxSymbolicationService::shared() {
    static auto* service = new OVLinuxSymbolicationService();
    return *service;
}
