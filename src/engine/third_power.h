// std::pow(x, 0.3333333333333333) to the bit, many arguments at a time, for
// the colour conversion's cube roots.
#pragma once

#include "vesk/simd.h"

namespace vesk::detail {

// The exponent the conversion raises to: the double nearest 1/3.
const double kThirdExponent = 0.3333333333333333;

// The smallest and largest arguments the vector form computes itself; it
// hands the others to std::pow. The conversion's lie in [0.008856, 1.0001].
const double kThirdPowerLowest = 0.00390625;  // 2^-8
const double kThirdPowerHighest = 2.0;

// Sets out[i] = std::pow(in[i], kThirdExponent) for i < count, to the bit,
// for any arguments.
using ThirdPowers = void (*)(const double* in, double* out, int count);

// The form for a kernel: the AVX2 kernel's takes four arguments at a time in
// vector registers (the arguments are independent, so many are under way at
// once); the others call std::pow, which their vectors of two do not beat.
ThirdPowers thirdPowersFor(SimdKernel kernel);

}  // namespace vesk::detail
