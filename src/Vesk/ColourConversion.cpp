/*
 * Converts packed RGB pixels into three separate planes of CIELAB values. One method unpacks the
 * pixels and passes each to the other, which does the arithmetic and keeps no state between calls.
 */
#include <cmath>

#include "vesk/Vesk.h"

// The 8-bit channels enter the matrix as they are (no gamma linearisation);
// the division by 255 is folded into the D65 white-point divisors.
void Vesk::RGB2LAB(const int& sR, const int& sG, const int& sB, double& lval, double& aval,
                   double& bval) {
    const double R = sR;
    const double G = sG;
    const double B = sB;

    const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
    const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
    const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;

    const double cubeRoot = 0.3333333333333333;
    const double epsilon = 0.008856;
    // The Y threshold is 0.008856 rounded to single precision, not 0.008856 itself.
    const double epsilonY = 0.008856000378727913;
    // The linear branch meets the cube root at the threshold: 7.787 * 0.008856 + 0.13793 and the
    // cube root of 0.008856 are both about 0.2069.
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

    // The shift by 128 puts neutral colours at 128 instead of 0. White (255, 255, 255) gives X, Y
    // and Z of about 1, hence roughly L 100, a 128, b 128.
    aval = 500.0 * (fx - fy) + 128.0;
    bval = 200.0 * (fy - fz) + 128.0;
}

void Vesk::DoRGBtoLABConversion(const std::vector<std::uint32_t>& ubuff, std::vector<double>& lvec,
                                std::vector<double>& avec, std::vector<double>& bvec) {
    const int sz = static_cast<int>(ubuff.size());
    lvec.resize(static_cast<std::size_t>(sz));
    avec.resize(static_cast<std::size_t>(sz));
    bvec.resize(static_cast<std::size_t>(sz));
    for (int j = 0; j < sz; j++) {
        // Bits 24 to 31 are ignored: 0xFF804020 yields 128, 64, 32.
        const int r = (ubuff[j] >> 16) & 0xFF;
        const int g = (ubuff[j] >> 8) & 0xFF;
        const int b = ubuff[j] & 0xFF;
        RGB2LAB(r, g, b, lvec[j], avec[j], bvec[j]);
    }
}
