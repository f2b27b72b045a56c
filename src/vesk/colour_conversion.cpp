#include <cmath>
#include <cstdint>

#include "vesk/Vesk.h"
#include "parallel.h"
#include "../utils/arguments.h"

namespace {

// The 8-bit channels enter the matrix as they are (no gamma linearisation);
// the division by 255 is folded into the D65 white-point divisors.
inline void rgbToLab(const double R, const double G, const double B, double& lval, double& aval,
                     double& bval) {
    const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
    const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
    const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;

    const double cubeRoot = 0.3333333333333333;
    const double epsilon = 0.008856;
    // The Y threshold is 0.008856 rounded to single precision, not 0.008856 itself.
    const double epsilonY = 0.008856000378727913;
    const double kappa = 7.787;
    const double offset = 0.13793103448275862;  // 16/116

    double fx, fy, fz;
    if (Y > epsilonY) {
        fy = std::pow(Y, cubeRoot);
        lval = 116.0 * fy - 16.0;
    } else {
        fy = kappa * Y + offset;
        lval = 903.3 * Y;
    }
    fx = X > epsilon ? std::pow(X, cubeRoot) : kappa * X + offset;
    fz = Z > epsilon ? std::pow(Z, cubeRoot) : kappa * Z + offset;

    aval = 500.0 * (fx - fy) + 128.0;
    bval = 200.0 * (fy - fz) + 128.0;
}

// A run of equal colours converts to equal values, so only the first word of
// a run goes through the formulas.
void convertRange(const std::uint32_t* words, const int begin, const int end, double* lvec,
                  double* avec, double* bvec) {
    std::uint32_t previous = 0;
    bool havePrevious = false;
    double l = 0.0, a = 0.0, b = 0.0;
    for (int j = begin; j < end; j++) {
        const std::uint32_t colour = words[j] & 0xFFFFFFu;
        if (!havePrevious || colour != previous) {
            rgbToLab(static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                     static_cast<int>(colour & 0xFF), l, a, b);
            previous = colour;
            havePrevious = true;
        }
        lvec[j] = l;
        avec[j] = a;
        bvec[j] = b;
    }
}

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 16384;

}  // namespace

void Vesk::RGB2LAB(const int& sR, const int& sG, const int& sB, double& lval, double& aval,
                   double& bval) {
    rgbToLab(sR, sG, sB, lval, aval, bval);
}

void Vesk::DoRGBtoLABConversion(const std::vector<std::uint32_t>& ubuff, std::vector<double>& lvec,
                                std::vector<double>& avec, std::vector<double>& bvec) {
    if (ubuff.size() > static_cast<std::size_t>(INT_MAX))
        vesk_args::reject("DoRGBtoLABConversion", "the buffer holds more than 2147483647 words");
    const int sz = static_cast<int>(ubuff.size());
    lvec.resize(static_cast<std::size_t>(sz));
    avec.resize(static_cast<std::size_t>(sz));
    bvec.resize(static_cast<std::size_t>(sz));
    if (sz == 0) return;

    const int parts = ThreadCount();
    vesk::WorkerPool pool(vesk::threadsForWork(parts, sz, minPixelsPerThread));
    pool.run(parts, [&](const int part) {
        const auto range = vesk::splitRange(sz, parts, part);
        convertRange(ubuff.data(), range.first, range.second, lvec.data(), avec.data(),
                     bvec.data());
    });
}
