// Every 8-bit colour's cube roots on every kernel against std::pow, bit for
// bit: about 50 million arguments, so under the large label.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/third_power.h"
#include "support/eight_bit_xyz.h"
#include "vesk/simd.h"

namespace {

TEST(ThirdPowerExhaustive, EveryEightBitColourEqualsStdPowOnEveryKernel) {
    const std::vector<double> args = eightBitXyzArguments(1);
    std::vector<double> expected(args.size());
    for (std::size_t i = 0; i < args.size(); i++)
        expected[i] = std::pow(args[i], vesk::detail::kThirdExponent);
    for (const vesk::SimdKernel kernel :
         {vesk::SimdKernel::scalar, vesk::SimdKernel::sse2, vesk::SimdKernel::avx2}) {
        if (!vesk::simdKernelSupported(kernel)) continue;
        std::vector<double> out(args.size());
        vesk::detail::thirdPowersFor(kernel)(args.data(), out.data(), static_cast<int>(args.size()));
        long long wrong = 0;
        for (std::size_t i = 0; i < args.size(); i++)
            wrong += std::memcmp(&out[i], &expected[i], sizeof(double)) != 0;
        EXPECT_EQ(wrong, 0) << vesk::simdKernelName(kernel) << ", of " << args.size();
    }
}

}  // namespace
