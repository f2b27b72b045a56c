// The seeds' move to the lowest gradient of their 3x3 neighbourhood, shared
// by the Lab planes and the planes of any channel count: only the edge
// strength at a pixel differs between them.
#pragma once

#include <cstdint>

#include "engine/neighbours.h"

namespace vesk::detail {

// The gradient a seed's move compares: strengthAt(i) at an interior pixel
// whose four neighbours all take part, 0 elsewhere (as on the border).
template <typename Strength>
double gradientAt(const int width, const int height, const std::uint8_t* mask, const int x, const int y,
                  const Strength& strengthAt) {
    const bool interior = x >= 1 && x < width - 1 && y >= 1 && y < height - 1;
    if (!interior) return 0.0;
    const int i = y * width + x;
    if (mask && !(mask[i - 1] && mask[i + 1] && mask[i - width] && mask[i + width])) return 0.0;
    return strengthAt(i);
}

// The pixel a seed at (ox, oy) moves to. Only the 3x3 neighbourhoods of the
// seeds are ever compared, so their strengths are computed where needed
// instead of building the whole edge map: the same values (0.0 on the
// border, as in a new map) for a fraction of the work and no image-sized
// array. Strictly lower only: the seed keeps its pixel on ties, and among
// neighbours the earlier one in table order wins; neighbours outside the
// mask are never taken.
template <typename Strength>
int lowestGradientPixel(const int width, const int height, const std::uint8_t* mask, const int ox,
                        const int oy, const Strength& strengthAt) {
    int storeind = oy * width + ox;
    double storeStrength = gradientAt(width, height, mask, ox, oy, strengthAt);
    for (int i = 0; i < 8; i++) {
        const int nx = ox + dx8[i];
        const int ny = oy + dy8[i];
        if (nx >= 0 && nx < width && ny >= 0 && ny < height && (!mask || mask[ny * width + nx])) {
            const double strength = gradientAt(width, height, mask, nx, ny, strengthAt);
            if (strength < storeStrength) {
                storeind = ny * width + nx;
                storeStrength = strength;
            }
        }
    }
    return storeind;
}

}  // namespace vesk::detail
