// The conversion's cube roots on every kernel against std::pow, bit for bit:
// the arguments where the fast form is most likely to slip, a sample of the
// 8-bit colours' X, Y and Z here, and (under the large label) every one.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/third_power.h"
#include "support/eight_bit_xyz.h"
#include "vesk/simd.h"

namespace {

using vesk::SimdKernel;

std::uint64_t bitsOf(const double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Runs every kernel this CPU has over the arguments, in one call, and counts
// the results whose bits differ from std::pow's, naming the first few.
void expectStdPowBits(const std::vector<double>& args) {
    for (const SimdKernel kernel : {SimdKernel::scalar, SimdKernel::sse2, SimdKernel::avx2}) {
        if (!vesk::simdKernelSupported(kernel)) continue;
        std::vector<double> out(args.size(), -1.0);
        vesk::detail::thirdPowersFor(kernel)(args.data(), out.data(), static_cast<int>(args.size()));
        int wrong = 0;
        for (std::size_t i = 0; i < args.size(); i++) {
            const double expected = std::pow(args[i], vesk::detail::kThirdExponent);
            if (bitsOf(out[i]) == bitsOf(expected)) continue;
            if (++wrong <= 5)
                ADD_FAILURE() << vesk::simdKernelName(kernel) << ": " << std::hexfloat << args[i] << " gives "
                              << out[i] << ", std::pow " << expected;
        }
        EXPECT_EQ(wrong, 0) << vesk::simdKernelName(kernel) << ", of " << args.size();
    }
}

TEST(ThirdPower, EdgeArgumentsEqualStdPowOnEveryKernel) {
    const double inf = std::numeric_limits<double>::infinity();
    // The range's ends, the conversion's thresholds, the cubes of powers of
    // two (whose roots sit where the spacing of doubles changes) and the
    // table's stretch boundaries, each with its neighbours; then what lies
    // outside the range.
    std::vector<double> centres = {vesk::detail::kThirdPowerLowest,
                                   vesk::detail::kThirdPowerHighest,
                                   0.008856,
                                   0.008856000378727913,
                                   0.5,
                                   1.0,
                                   1.0 + 1.0 / 64,
                                   1.5,
                                   std::ldexp(1.0, -3),
                                   std::ldexp(1.0, -6),
                                   std::ldexp(1.0, -9)};
    std::vector<double> args;
    for (const double c : centres) {
        double below = c, above = c;
        for (int k = 0; k < 4; k++) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, inf);
            args.push_back(below);
            args.push_back(above);
        }
        args.push_back(c);
    }
    for (const double x : {0.0, -0.0, -0.5, DBL_MIN, DBL_TRUE_MIN, 1e-300, 3.0, 1e300, DBL_MAX, inf, -inf,
                           std::numeric_limits<double>::quiet_NaN()})
        args.push_back(x);
    // An odd count leaves a tail past the last four for the vector forms.
    if (args.size() % 4 == 0) args.push_back(0.75);
    expectStdPowBits(args);
}

TEST(ThirdPower, SampledEightBitColoursEqualStdPowOnEveryKernel) {
    // Every 61st colour: 61 is prime to 256, so each channel takes every value.
    expectStdPowBits(eightBitXyzArguments(61));
}

}  // namespace
