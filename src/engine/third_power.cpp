#include "engine/third_power.h"

#include <cstdint>
#include <cstring>

#include "vesk/simd.h"

namespace vesk::detail {

namespace {

using namespace third_power;

typedef double Doubles __attribute__((vector_size(32)));
typedef std::int64_t Words __attribute__((vector_size(32)));
typedef std::uint64_t Bits __attribute__((vector_size(32)));

void thirdPowersScalar(const double* in, double* out, const int count) {
    for (int i = 0; i < count; i++) out[i] = thirdPower(in[i]);
}

// Vectors pass by reference, so that the helpers' calling convention is
// the same on every target (they are inlined into each).
__attribute__((always_inline)) inline void splitLanes(const Doubles& a, Doubles& hi, Doubles& lo) {
    const Doubles c = 134217729.0 * a;
    hi = c - (c - a);
    lo = a - hi;
}

__attribute__((always_inline)) inline void productErrorLanes(const Doubles& a, const Doubles& b,
                                                             const Doubles& product, Doubles& error) {
    Doubles ah, al, bh, bl;
    splitLanes(a, ah, al);
    splitLanes(b, bh, bl);
    error = ((ah * bh - product) + ah * bl + al * bh) + al * bl;
}

// thirdPower's steps, lane for lane in the same order, so each lane gives
// the same bits as it: an argument outside the table's range computes on 1.5
// and is then taken from std::pow, as is each lane thirdPower hands to it.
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
    const Doubles t = xs * reciprocal - 1.0;
    const Doubles y = root + root * (t * (1.0 / 3.0 + t * (-1.0 / 9.0 + t * (5.0 / 81.0))));
    const Doubles square = y * y;
    Doubles squareError, cubeError;
    productErrorLanes(y, y, square, squareError);
    const Doubles cube = square * y;
    productErrorLanes(square, y, cube, cubeError);
    const Doubles residual = ((xs - cube) - cubeError) - squareError * y;
    const Doubles rootStep = residual / (3.0 * square);
    const Doubles exponentStep = -y * (log + t) * (5.551115123125783e-17 / 3.0);  // 2^-54 / 3
    const Doubles correction = rootStep + exponentStep;
    const Doubles nearest = y + correction;
    const Doubles offset = correction - (nearest - y);
    const Bits bits = (Bits)nearest;
    const Doubles unit = (Doubles)(bits & 0x7FF0000000000000ull) * 2.220446049250313e-16;
    const Doubles size = (Doubles)((Bits)offset & 0x7FFFFFFFFFFFFFFFull);
    const Words taken = inRange & ((bits & 0x000FFFFFFFFFFFFFull) != 0) & (size < 0.47 * unit);
    std::memcpy(out, &nearest, sizeof nearest);
    for (int i = 0; i < 4; i++)
        if (!taken[i]) out[i] = std::pow(in[i], kThirdExponent);
}

__attribute__((always_inline)) inline void thirdPowersLanes(const double* in, double* out, const int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) fourThirdPowers(in + i, out + i);
    for (; i < count; i++) out[i] = thirdPower(in[i]);
}

// The build's default target: two SSE2 registers a vector.
void thirdPowersSse2(const double* in, double* out, const int count) { thirdPowersLanes(in, out, count); }

__attribute__((target("avx2"))) void thirdPowersAvx2(const double* in, double* out, const int count) {
    thirdPowersLanes(in, out, count);
}

}  // namespace

ThirdPowers thirdPowersFor(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::avx2: return thirdPowersAvx2;
    case SimdKernel::sse2: return thirdPowersSse2;
    case SimdKernel::scalar: break;
    }
    return thirdPowersScalar;
}

}  // namespace vesk::detail
