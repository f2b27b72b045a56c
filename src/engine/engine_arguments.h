// Checks of what a caller hands the engine's stages alone: the colour planes
// and the seed arrays. The general checks (pixel counts, buffer lengths) are
// in utils/arguments.h, which the other modules share.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <string>

#include "utils/arguments.h"
#include "vesk/segment.h"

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

// The checks every segmentation entry point makes of its options, for an
// image or a volume of `elements` pixels or voxels; `sizeName` is how the
// refusals name that count ("width*height").
inline void checkSegmentOptions(const SegmentOptions& o, const std::size_t elements, const char* function,
                                const std::string& sizeName) {
    if (o.superpixels < 1) reject(function, "superpixels must be at least 1");
    if (!std::isfinite(o.weight) || !(o.weight > 0.0)) reject(function, "weight must be finite and above 0");
    if (o.iterations < 1) reject(function, "iterations must be at least 1");
    if (!std::isfinite(o.min_size_factor) || o.min_size_factor < 0.0)
        reject(function, "min_size_factor must be finite and at least 0");
    if (o.mask.data && o.mask.size != elements)
        reject(function, "the mask holds " + std::to_string(o.mask.size) + " bytes, not " + sizeName + " = " +
                             std::to_string(elements));
    if (!o.mask.data && o.mask.size != 0) reject(function, "the mask has a size but no data");
    if (o.start_label < 0 || o.start_label > INT_MAX - static_cast<long long>(elements))
        reject(function, "start_label must lie from 0 to 2147483647 - " + sizeName);
    if (o.threads < 0) reject(function, "threads must not be negative");
}

}  // namespace vesk::detail
