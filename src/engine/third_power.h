// std::pow(x, 0.3333333333333333) to the bit, at a fraction of its cost, for
// the colour conversion's arguments.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vesk::detail {

// The exponent the conversion raises to: the double nearest 1/3, which is
// (1 - 2^-54) / 3, so that x^c = cbrt(x) * x^(-2^-54 / 3).
const double kThirdExponent = 0.3333333333333333;

namespace third_power {

inline std::uint64_t bitsOf(const double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline double fromBits(const std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Splits a into hi + lo, each of at most 26 significant bits, so that
// products of the halves are exact (the build contracts no a*b+c).
inline void split(const double a, double& hi, double& lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

// The rounding error of a * b: a * b = fl(a * b) + error, exactly.
inline double productError(const double a, const double b, const double product) {
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return ((ah * bh - product) + ah * bl + al * bh) + al * bl;
}

// The cube root of the middle of each of 64 stretches of the mantissa in
// each binade of [2^-8, 2), the middle's reciprocal and its logarithm: each
// found in constant arithmetic, good to a few units in the last place, which
// is all the refinement below needs.
struct Stretch {
    double root, reciprocal, log;
};

const int kStretchBits = 6;
const int kLowestExponent = 1023 - 8;
const int kStretches = 9 << kStretchBits;

constexpr double constantCubeRoot(const double x) {
    // From 1, Newton's steps converge for every x of the range.
    double y = 1.0;
    for (int step = 0; step < 60; step++) y = y - (y * y * y - x) / (3.0 * y * y);
    return y;
}

// ln m for m in [1, 2): 2 atanh((m - 1) / (m + 1)), summed until the terms vanish.
constexpr double constantLog(const double x, const int binade) {
    const double s = (x - 1.0) / (x + 1.0);
    double term = s, sum = 0.0;
    for (int k = 1; k < 80; k += 2) {
        sum += term / k;
        term *= s * s;
    }
    return 2.0 * sum + binade * 0.6931471805599453;
}

constexpr std::array<Stretch, kStretches> stretchTable() {
    std::array<Stretch, kStretches> table{};
    for (int i = 0; i < kStretches; i++) {
        const int binade = (i >> kStretchBits) - 8;
        double scale = 1.0;
        for (int k = 0; k < -binade; k++) scale *= 0.5;
        const double mantissa = 1.0 + ((i & ((1 << kStretchBits) - 1)) + 0.5) / (1 << kStretchBits);
        const double middle = mantissa * scale;
        table[i] = {constantCubeRoot(middle), 1.0 / middle, constantLog(mantissa, binade)};
    }
    return table;
}

constexpr std::array<Stretch, kStretches> kStretchTable = stretchTable();

}  // namespace third_power

// The smallest and largest arguments the fast form takes; the conversion's
// lie in [0.008856, 1.0001].
const double kThirdPowerLowest = 0.00390625;  // 2^-8
const double kThirdPowerHighest = 2.0;

// Returns std::pow(x, kThirdExponent). The cube root is found to about 2e-10
// from the table's nearest stretch, then refined by one Newton step whose residual x - y^3
// is computed exactly in double-double arithmetic, and multiplied by
// x^(-2^-54/3) ~ 1 - ln(x) 2^-54/3. The true power is then known to within
// 0.001 of a unit in the last place, and its nearest double is the answer
// whenever the true value lies closer than 0.47 units to it: std::pow errs by
// at most 0.52 units, so it can give no other double there. Arguments whose
// power lies nearer a midpoint between doubles, or whose nearest double is a
// power of two (where the spacing changes), take std::pow itself, as do
// arguments outside [kThirdPowerLowest, kThirdPowerHighest).
inline double thirdPower(const double x) {
    using namespace third_power;
    if (!(x >= kThirdPowerLowest && x < kThirdPowerHighest)) return std::pow(x, kThirdExponent);
    const Stretch& near = kStretchTable[(bitsOf(x) >> (52 - kStretchBits)) -
                                        (static_cast<std::uint64_t>(kLowestExponent) << kStretchBits)];
    // x = middle (1 + t), |t| < 2^-7: cbrt(1 + t) to its t^3 term is within 2e-10.
    const double t = x * near.reciprocal - 1.0;
    const double y = near.root + near.root * (t * (1.0 / 3.0 + t * (-1.0 / 9.0 + t * (5.0 / 81.0))));
    const double square = y * y;
    const double squareError = productError(y, y, square);
    const double cube = square * y;
    const double cubeError = productError(square, y, cube);
    // x - y^3, where x - cube is exact as the two lie within a factor of two.
    const double residual = ((x - cube) - cubeError) - squareError * y;
    const double rootStep = residual / (3.0 * square);
    const double exponentStep = -y * (near.log + t) * (5.551115123125783e-17 / 3.0);  // 2^-54 / 3
    const double correction = rootStep + exponentStep;
    const double nearest = y + correction;
    const double offset = correction - (nearest - y);
    const std::uint64_t bits = bitsOf(nearest);
    const double unit = fromBits(bits & 0x7FF0000000000000ull) * 2.220446049250313e-16;  // 2^-52
    if ((bits & 0x000FFFFFFFFFFFFFull) == 0 || !(std::fabs(offset) < 0.47 * unit))
        return std::pow(x, kThirdExponent);
    return nearest;
}

}  // namespace vesk::detail

namespace vesk {
enum class SimdKernel;
}

namespace vesk::detail {

// Sets out[i] = std::pow(in[i], kThirdExponent) for i < count, to the bit,
// for any arguments. The arguments are independent, so the vector forms take
// four at a time and many are under way at once.
using ThirdPowers = void (*)(const double* in, double* out, int count);

// The form for a kernel: the scalar one lane by lane, the others four lanes
// at once in vector registers. Every form gives the same bits.
ThirdPowers thirdPowersFor(SimdKernel kernel);

}  // namespace vesk::detail
