#include "engine/third_power.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vesk::detail {

namespace {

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

// ln m for m in [1, 2): 2 atanh((m - 1) / (m + 1)), summed until the terms
// vanish, plus the binade's share.
constexpr double constantLog(const double m, const int binade) {
    const double s = (m - 1.0) / (m + 1.0);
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

void thirdPowersByStdPow(const double* in, double* out, const int count) {
    for (int i = 0; i < count; i++) out[i] = std::pow(in[i], kThirdExponent);
}

typedef double Doubles __attribute__((vector_size(32)));
typedef std::int64_t Words __attribute__((vector_size(32)));
typedef std::uint64_t Bits __attribute__((vector_size(32)));

// Vectors pass by reference, so that the helpers' calling convention is the
// same on every target (they are inlined into the AVX2 form).
// Splits a into hi + lo of at most 26 significant bits each, so that the
// products of halves are exact (the build contracts no a * b + c).
__attribute__((always_inline)) inline void split(const Doubles& a, Doubles& hi, Doubles& lo) {
    const Doubles c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

// The rounding error of a * b: a * b = product + error, exactly.
__attribute__((always_inline)) inline void productError(const Doubles& a, const Doubles& b,
                                                        const Doubles& product, Doubles& error) {
    Doubles ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    error = ((ah * bh - product) + ah * bl + al * bh) + al * bl;
}

// The exponent c is (1 - 2^-54) / 3, so x^c = cbrt(x) x^(-2^-54/3). The cube
// root is found to about 2e-10 from the table's nearest stretch, then refined
// by one Newton step whose residual x - y^3 is computed exactly in
// double-double arithmetic, and multiplied by x^(-2^-54/3) ~ 1 - ln(x)
// 2^-54/3. The true power is then known to within 0.001 of a unit in the
// last place, and its nearest double is the answer whenever the true value
// lies closer than 0.479 units to it: std::pow errs by at most 0.52 units, so
// it can give no other double there. A power lying nearer a midpoint between
// doubles, or whose nearest double is a power of two (where the spacing
// changes), is taken from std::pow, as is any argument outside
// [kThirdPowerLowest, kThirdPowerHighest) (computed on 1.5 meanwhile).
__attribute__((always_inline)) inline void fourThirdPowers(const double* in, double* out) {
    Doubles x;
    std::memcpy(&x, in, sizeof x);
    const Words inRange = (x >= kThirdPowerLowest) & (x < kThirdPowerHighest);
    const Doubles xs = inRange ? x : Doubles{1.5, 1.5, 1.5, 1.5};
    const Bits index =
        ((Bits)xs >> (52 - kStretchBits)) - (static_cast<std::uint64_t>(kLowestExponent) << kStretchBits);
    const Stretch* s[4] = {&kStretchTable[index[0]], &kStretchTable[index[1]], &kStretchTable[index[2]],
                           &kStretchTable[index[3]]};
    const Doubles root{s[0]->root, s[1]->root, s[2]->root, s[3]->root};
    const Doubles reciprocal{s[0]->reciprocal, s[1]->reciprocal, s[2]->reciprocal, s[3]->reciprocal};
    const Doubles log{s[0]->log, s[1]->log, s[2]->log, s[3]->log};
    // x = middle (1 + t), |t| < 2^-7: cbrt(1 + t) to its t^3 term is within 2e-10.
    const Doubles t = xs * reciprocal - 1.0;
    const Doubles y = root + root * (t * (1.0 / 3.0 + t * (-1.0 / 9.0 + t * (5.0 / 81.0))));
    const Doubles square = y * y;
    Doubles squareError, cubeError;
    productError(y, y, square, squareError);
    const Doubles cube = square * y;
    productError(square, y, cube, cubeError);
    // x - y^3, where x - cube is exact as the two lie within a factor of two.
    const Doubles residual = ((xs - cube) - cubeError) - squareError * y;
    const Doubles rootStep = residual / (3.0 * square);
    // ln x ~ ln(middle) + t, within 3e-5: ample for a term of 2^-54.
    const Doubles exponentStep = -y * (log + t) * (5.551115123125783e-17 / 3.0);  // 2^-54 / 3
    const Doubles correction = rootStep + exponentStep;
    const Doubles nearest = y + correction;
    const Doubles offset = correction - (nearest - y);
    const Bits bits = (Bits)nearest;
    const Doubles unit = (Doubles)(bits & 0x7FF0000000000000ull) * 2.220446049250313e-16;  // 2^-52
    const Doubles size = (Doubles)((Bits)offset & 0x7FFFFFFFFFFFFFFFull);
    const Words taken = inRange & ((bits & 0x000FFFFFFFFFFFFFull) != 0) & (size < 0.479 * unit);
    std::memcpy(out, &nearest, sizeof nearest);
    for (int i = 0; i < 4; i++)
        if (!taken[i]) out[i] = std::pow(in[i], kThirdExponent);
}

__attribute__((target("avx2"))) void thirdPowersAvx2(const double* in, double* out, const int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) fourThirdPowers(in + i, out + i);
    if (i == count) return;
    // The last few with lanes of 0.5, whose results are dropped.
    double rest[4] = {0.5, 0.5, 0.5, 0.5}, restOut[4];
    for (int k = 0; i + k < count; k++) rest[k] = in[i + k];
    fourThirdPowers(rest, restOut);
    for (int k = 0; i + k < count; k++) out[i + k] = restOut[k];
}

}  // namespace

ThirdPowers thirdPowersFor(const SimdKernel kernel) {
    return kernel == SimdKernel::avx2 ? thirdPowersAvx2 : thirdPowersByStdPow;
}

}  // namespace vesk::detail
