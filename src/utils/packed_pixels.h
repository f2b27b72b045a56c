// The engine's packed pixel, 0x00RRGGBB: blue in bits 0-7, green in 8-15, red
// in 16-23; bits 24-31 are ignored when a word is unpacked. One place reads
// the bytes out of a word for every writer, the image input and the figures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::detail {

constexpr std::uint8_t redOf(const std::uint32_t word) { return static_cast<std::uint8_t>(word >> 16); }
constexpr std::uint8_t greenOf(const std::uint32_t word) { return static_cast<std::uint8_t>(word >> 8); }
constexpr std::uint8_t blueOf(const std::uint32_t word) { return static_cast<std::uint8_t>(word); }

// Three bytes a word, red first: the order of the Python arrays.
inline void unpackToRgb(const std::uint32_t* words, const std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; i++) {
        *out++ = redOf(words[i]);
        *out++ = greenOf(words[i]);
        *out++ = blueOf(words[i]);
    }
}

// Three bytes a word, blue first: the imaging library's order.
inline void unpackToBgr(const std::uint32_t* words, const std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; i++) {
        *out++ = blueOf(words[i]);
        *out++ = greenOf(words[i]);
        *out++ = redOf(words[i]);
    }
}

}  // namespace vesk::detail
