// Selection of the platform backends in use.
#include <atomic>

#include "platform/OVApplicationServices.h"
#include "platform/OVKernelServices.h"
#include "platform/OVSymbolicationService.h"
#include "platform/linux/OVLinuxApplicationServices.h"
#include "platform/linux/OVLinuxKernelServices.h"
#include "platform/linux/OVLinuxSymbolicationService.h"

namespace {
// Holds one replaceable pointer per platform service and hands out either the installed object or
// the Linux singleton. A null slot means the default, so storing null restores it. The release
// store pairs with the acquire load, so a thread that sees a new pointer also sees the object as
// it was set up before the call.
std::atomic<OVKernelServices*> gKernel{nullptr};
std::atomic<OVSymbolicationService*> gSymbolication{nullptr};
std::atomic<OVApplicationServices*> gApplications{nullptr};
}  // namespace

OVKernelServices& OVKernel() {
    OVKernelServices* k = gKernel.load(std::memory_order_acquire);
    // The slot stays null when the default is used, so a service installed later takes effect on
    // the next call. References handed out earlier still point to the previous service.
    return k ? *k : OVLinuxKernelServices::shared();
}

void OVSetKernelServices(OVKernelServices* services) { gKernel.store(services, std::memory_order_release); }

OVSymbolicationService& OVSymbolication() {
    OVSymbolicationService* s = gSymbolication.load(std::memory_order_acquire);
    return s ? *s : OVLinuxSymbolicationService::shared();
}

void OVSetSymbolicationService(OVSymbolicationService* service) {
    gSymbolication.store(service, std::memory_order_release);
}

OVApplicationServices& OVApplications() {
    OVApplicationServices* a = gApplications.load(std::memory_order_acquire);
    return a ? *a : OVLinuxApplicationServices::shared();
}

void OVSetApplicationServices(OVApplicationServices* services) {
    gApplications.store(services, std::memory_order_release);
}
