// Narrowing helpers for the figures that are defined in single precision.
#pragma once

#include <cfloat>
#include <cmath>

// A double narrowed to float. Values beyond the float range become the
// infinity of their sign instead of the undefined result of a plain cast;
// NaN stays NaN.
inline float OVNarrowToFloat(double value) {
    if (value > static_cast<double>(FLT_MAX)) return HUGE_VALF;
    if (value < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
    return static_cast<float>(value);
}
