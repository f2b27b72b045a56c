// Checks of what a caller hands a public function. The library runs inside
// other programs (a server, a batch run, an interpreter), so a caller's mistake
// must come back as an exception or a false result, never as an abort or a read
// past the end of a buffer; assertions stay for the engine's own invariants.
#pragma once

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vesk_args {

[[noreturn]] inline void reject(const char* function, const std::string& what) {
    throw std::invalid_argument(std::string(function) + ": " + what);
}

// True, with count set to width * height, when both sides are at least 0 and
// the product fits the signed 32-bit pixel index the engine uses.
inline bool pixelCountInRange(const int width, const int height, std::size_t& count) {
    if (width < 0 || height < 0) return false;
    const long long product = static_cast<long long>(width) * height;
    if (product > INT_MAX) return false;
    count = static_cast<std::size_t>(product);
    return true;
}

// width * height, or std::invalid_argument when it is out of range.
inline std::size_t pixelCount(const int width, const int height, const char* function) {
    std::size_t count = 0;
    if (!pixelCountInRange(width, height, count))
        reject(function, "width " + std::to_string(width) + " x height " + std::to_string(height) +
                             " is negative or above 2147483647 pixels");
    return count;
}

inline void requireLength(const std::size_t length, const std::size_t needed, const char* function,
                          const char* what) {
    if (length < needed)
        reject(function, std::string(what) + " holds " + std::to_string(length) +
                             " entries, fewer than the " + std::to_string(needed) + " needed");
}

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
int seedCount(const Seeds& l, const Seeds& a, const Seeds& b, const Seeds& x, const Seeds& y,
              const int width, const int height, const char* function) {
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

}  // namespace vesk_args
