// Small generated fixtures shared by the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace vesk_test {

// Flattens a label map written row by row.
inline std::vector<int> grid(std::initializer_list<std::initializer_list<int>> rows) {
    std::vector<int> out;
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

inline std::vector<std::uint32_t> uniformImage(const int width, const int height, const std::uint32_t word) {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, word);
}

// Random colours from a fixed seed, so a failure reproduces.
inline std::vector<std::uint32_t> noiseImage(const int width, const int height, const unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    for (std::uint32_t& word : out) word = random() & 0xffffffu;
    return out;
}

}  // namespace vesk_test
