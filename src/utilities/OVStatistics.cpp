/*
 * Two independent passes over a caller's array; the deviation takes the mean as an argument and
 * does not recompute it.
 */
#include "utilities/OVStatistics.h"

#include <cmath>

#include "utilities/OVNumeric.h"

double OVCommonAverageFromArray(const double* values, uint64_t count) {
    if (!values || count == 0) return 0.0;
    double sum = 0.0;
    for (uint64_t i = 0; i < count; ++i) sum += values[i];
    return sum / static_cast<double>(count);
}

double OVCommonStandardDeviationFromArray(const double* values, uint64_t count, double mean) {
    // Fewer than two values would make count - 1 zero or wrap; {2, 4} with mean 3 gives 2 / 1, so
    // about 1.414.
    if (!values || count < 2 || mean == 0.0) return 0.0;
    double sum = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
        double d = mean - values[i];
        sum += d * d;
    }
    float quotient = OVNarrowToFloat(sum / static_cast<double>(count - 1));
    return static_cast<double>(std::sqrt(quotient));
}
