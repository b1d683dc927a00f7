// Linux backend of the desktop-session services: no bundles, and the
// responsiveness probe goes to the user-agent client.
#pragma once

#include "platform/OVApplicationServices.h"

class OVLinuxApplicationServices final : public OVApplicationServices {
public:
    void isAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply) override;
    static OVLinuxApplicationServices& shared();
};
