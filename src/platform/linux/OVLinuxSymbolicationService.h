// Linux backend of the symbolication service.
#pragma once

#include "platform/OVSymbolicationService.h"

// Creates symbolicators for processes, the kernel and ELF files by handing the work to the
// matching Linux classes; it declares no data of its own, and shared() returns one process-wide
// instance.
class OVLinuxSymbolicationService final : public OVSymbolicationService {
public:
    OVSymbolicatorRef createSymbolicatorForPid(int32_t pid) override;
    OVSymbolicatorRef createKernelSymbolicator() override;
    int createSymbolicatorsForPath(const std::string& path,
                                   const std::function<void(const OVSymbolicatorRef&)>& fn) override;
    std::string architectureFamilyName(int32_t cpuType, int32_t cpuSubtype) override;
    std::string currentArchitecture() override;

    static OVLinuxSymbolicationService& shared();
};
