// The X, Y and Z (as the colour conversion computes them) of every step-th
// 24-bit colour, those above the conversion's thresholds, where it takes
// their cube roots.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<double> eightBitXyzArguments(const std::uint32_t step) {
    std::vector<double> args;
    for (std::uint32_t colour = 0; colour < (1u << 24); colour += step) {
        const double R = colour >> 16, G = (colour >> 8) & 0xFF, B = colour & 0xFF;
        const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
        const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
        const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;
        if (X > 0.008856) args.push_back(X);
        if (Y > 0.008856000378727913) args.push_back(Y);
        if (Z > 0.008856) args.push_back(Z);
    }
    return args;
}
