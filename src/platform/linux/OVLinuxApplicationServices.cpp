// The Linux desktop-session services.
#include "platform/linux/OVLinuxApplicationServices.h"

#include "agent/OVUserAgent.h"

// Passes responsiveness probes to the user-agent client, moving the reply callback along, and
// keeps one never-deleted instance as the Linux default.
void OVLinuxApplicationServices::isAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply) {
    OVIsAppResponsive(pid, uid, std::move(reply));
}

OVLinuxApplicationServices& OVLinuxApplicationServices::shared() {
    static auto* services = new OVLinuxApplicationServices();
    return *services;
}
