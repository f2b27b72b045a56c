// Checks of what a caller hands the engine's stages alone: the colour planes
// and the seed arrays. The general checks (pixel counts, buffer lengths) are
// in utils/arguments.h, which the other modules share.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "utils/arguments.h"

namespace vesk::detail {

template <typename Plane>
void requirePlanes(const Plane& l, const Plane& a, const Plane& b, const std::size_t needed,
                   const char* function) {
    requireLength(l.size(), needed, function, "the L plane");
    requireLength(a.size(), needed, function, "the a plane");
    requireLength(b.size(), needed, function, "the b plane");
}

// Seeds come as five arrays of one length, with positions on pixels of the
// width x height image.
template <typename Seeds>
int seedCount(const Seeds& l, const Seeds& a, const Seeds& b, const Seeds& x, const Seeds& y, const int width,
              const int height, const char* function) {
    const std::size_t n = l.size();
    if (a.size() != n || b.size() != n || x.size() != n || y.size() != n)
        reject(function, "the five seed arrays differ in length");
    if (n > static_cast<std::size_t>(INT_MAX)) reject(function, "more than 2147483647 seeds");
    for (std::size_t k = 0; k < n; k++) {
        // Written so that a NaN fails too.
        if (!(x[k] >= 0.0 && x[k] < width && y[k] >= 0.0 && y[k] < height))
            reject(function, "seed " + std::to_string(k) + " lies outside the image");
    }
    return static_cast<int>(n);
}

}  // namespace vesk::detail
