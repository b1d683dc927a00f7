/*
 * Chooses the symbolicator for a process, the kernel or an ELF file, and names CPU architectures.
 * For a file, the image is wrapped in an owner, the owner in a one-entry list and the list in a
 * static symbolicator, which goes to the callback.
 */
#include "platform/linux/OVLinuxSymbolicationService.h"

#include <elf.h>

#include "platform/linux/OVLinuxElfImage.h"
#include "platform/linux/OVLinuxElfOwner.h"
#include "platform/linux/OVLinuxKernelSymbolicator.h"
#include "platform/linux/OVLinuxOwnerList.h"
#include "platform/linux/OVLinuxProcessSymbolicator.h"

OVSymbolicatorRef OVLinuxSymbolicationService::createSymbolicatorForPid(int32_t pid) {
    if (pid == 0) return createKernelSymbolicator();
    return OVLinuxProcessSymbolicator::create(pid);
}

OVSymbolicatorRef OVLinuxSymbolicationService::createKernelSymbolicator() { return OVLinuxKernelSymbolicator::create(); }

int OVLinuxSymbolicationService::createSymbolicatorsForPath(const std::string& path,
                                                            const std::function<void(const OVSymbolicatorRef&)>& fn) {
    // A file holds one architecture: at most one symbolicator, whose
    // addresses are the file's own virtual addresses.
    std::shared_ptr<OVLinuxElfImage> image = OVLinuxElfImage::imageForPath(path);
    if (!image) return 0;
    // Position-independent executables have the same ELF type as shared libraries, so a requested
    // interpreter also marks a main binary.
    bool isMain = image->elfType() == ET_EXEC || image->hasInterpreter();
    auto owner = OVLinuxElfOwner::create(image, 0, path, isMain);
    auto owners = std::make_shared<OVLinuxOwnerList>(
        std::vector<OVLinuxOwnerList::Entry>{{owner->baseAddress(), owner->endAddress(), owner}});
    OVSymbolicatorRef symbolicator = std::make_shared<OVLinuxStaticSymbolicator>(std::move(owners));
    // The callback runs before this method returns. An empty one is allowed, and the result is
    // still 1.
    if (fn) fn(symbolicator);
    return 1;
}

// The subtype is ignored. An unlisted type gives an empty string, whereas currentArchitecture
// falls back to "unknown".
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
    // Allocated once on first use and not deleted, so it stays usable while other static objects
    // are destroyed at exit.
    static auto* service = new OVLinuxSymbolicationService();
    return *service;
}
