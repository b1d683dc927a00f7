// Requests to the hang-report agent in a logged-in user's session.
#pragma once

#include <cstdint>

#include "platform/OVApplicationServices.h"

// Asks the agent of user `uid` whether the application `pid` is responsive.
// `reply` runs once on the shared concurrent queue with (got an answer,
// responsive, time of last response); without a connection to an agent it
// receives (false, true, 0.0).
void OVIsAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply);
