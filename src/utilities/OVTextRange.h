// The address range of a binary's text, from its segments.
#pragma once

#include "platform/OVSymbolicationService.h"

// From the smallest start to the largest end of the owner's segments whose
// name begins with "__TEXT" or "MACH_HEADER". A null owner, or one without
// such a segment, gives location all-ones and length 0.
OVSymRange KRSymbolOwnerGetRangeOfText_SP(const OVSymOwnerRef& owner);
