// GoogleTest forms of the shared label map and contour checks.
#pragma once

#include <gtest/gtest.h>

#include "support/label_checks.h"

namespace vesk_test {

// Turns the text a vesk_check function returns into a GoogleTest result: an empty string is
// success and anything else becomes the failure message, so EXPECT_TRUE on the call prints what is
// wrong with the labels or pixels.
inline ::testing::AssertionResult isValidLabelMap(const std::vector<int>& labels, const int width,
                                                  const int height, const int numlabels) {
    const std::string problem = vesk_check::labelMapProblem(labels, width, height, numlabels);
    if (problem.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problem;
}

// The two pixel vectors share one type, so the compiler cannot catch them passed in the wrong
// order.
inline ::testing::AssertionResult followsContourRule(const std::vector<std::uint32_t>& before,
                                                     const std::vector<std::uint32_t>& after,
                                                     const std::vector<int>& labels, const int width,
                                                     const int height, const std::uint32_t colour) {
    const std::string problem = vesk_check::contourProblem(before, after, labels, width, height, colour);
    if (problem.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problem;
}

}  // namespace vesk_test
