// Mean and standard deviation of a sample of doubles. Includable from C.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sum / count; 0.0 for a null pointer or a count of 0.
double OVCommonAverageFromArray(const double* values, uint64_t count);

// Square root of sum((mean - v)^2) / (count - 1). The quotient is narrowed to
// single precision and the root taken in single precision. 0.0 when count < 2,
// for a null pointer, or when mean is exactly 0.0.
double OVCommonStandardDeviationFromArray(const double* values, uint64_t count, double mean);

#ifdef __cplusplus
}
#endif
