// Checks of what a caller hands a public function. The library runs inside
// other programs (a server, a batch run, an interpreter), so a caller's mistake
// must come back as an exception or a false result, never as an abort or a read
// past the end of a buffer; assertions stay for the engine's own invariants.
#pragma once

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vesk::detail {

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

}  // namespace vesk::detail
