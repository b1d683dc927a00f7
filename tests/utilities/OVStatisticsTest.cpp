/*
 * Checks the average and the standard deviation helpers on small arrays, including null and
 * too-short input, which give 0. The caller supplies the mean to the deviation function, and the
 * last test fixes the precision of its square root.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "utilities/OVStatistics.h"

namespace {

TEST(OVStatistics, Average) {
    const double values[] = {1, 2, 3, 4};
    EXPECT_EQ(OVCommonAverageFromArray(values, 4), 2.5);
    EXPECT_EQ(OVCommonAverageFromArray(values, 0), 0.0);
    EXPECT_EQ(OVCommonAverageFromArray(nullptr, 4), 0.0);
}

TEST(OVStatistics, StandardDeviationEdgeCases) {
    const double values[] = {1, 2, 3};
    // The divisor is n - 1: (1 + 0 + 1) / 2 = 1. A single value would divide by zero, so it yields
    // 0.
    EXPECT_EQ(OVCommonStandardDeviationFromArray(values, 3, 2.0), 1.0);
    EXPECT_EQ(OVCommonStandardDeviationFromArray(values, 3, 0.0), 0.0);  // mean exactly 0 means "none"
    EXPECT_EQ(OVCommonStandardDeviationFromArray(values, 1, 1.0), 0.0);
    EXPECT_EQ(OVCommonStandardDeviationFromArray(values, 0, 1.0), 0.0);
    EXPECT_EQ(OVCommonStandardDeviationFromArray(nullptr, 3, 2.0), 0.0);
}

TEST(OVStatistics, StandardDeviationRootIsSinglePrecision) {
    const double values[] = {2, 4, 4, 4, 5, 5, 7, 9};
    double sd = OVCommonStandardDeviationFromArray(values, 8, 5.0);
    // Sum of squares 32 over 7, narrowed, rooted in float.
    EXPECT_EQ(sd, static_cast<double>(std::sqrt(static_cast<float>(32.0 / 7.0))));
    // Guards the check above: it would prove nothing if the float and double roots were equal.
    EXPECT_NE(sd, std::sqrt(32.0 / 7.0));
}

}  // namespace
