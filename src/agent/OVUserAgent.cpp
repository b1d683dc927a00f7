// The user-agent client. No agent service exists on this system yet, so
// every user is one without a connection: the probe answers "no answer" on
// the background queue, as a failed connection would.
#include "agent/OVUserAgent.h"

#include <utility>

#include "utilities/OVWorkQueue.h"

void OVIsAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply) {
    (void)pid;
    (void)uid;
    if (!reply) return;
    boost::asio::post(OVDefaultPriorityConcurrentQueue(), [reply = std::move(reply)] { reply(false, true, 0.0); });
}
