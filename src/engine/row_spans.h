// The part of each mask row that the masked stages work on: the columns from
// the row's first inside pixel to one past its last. No stage reads or writes
// a plane entry outside these spans, so pages that lie wholly outside them are
// never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vesk::detail {

namespace spans_detail {

// Masks hold long stretches of zeros: they are skipped eight bytes a step.
inline bool anyInside(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word != 0;
}

}  // namespace spans_detail

// The span [first, end) of one mask row of width bytes; {0, 0} when the row
// holds no inside pixel.
inline std::pair<int, int> insideSpan(const std::uint8_t* row, const int width) {
    int first = 0;
    while (first + 8 <= width && !spans_detail::anyInside(row + first)) first += 8;
    while (first < width && !row[first]) first++;
    if (first == width) return {0, 0};
    int end = width;
    while (end - 8 >= first && !spans_detail::anyInside(row + end - 8)) end -= 8;
    while (!row[end - 1]) end--;
    return {first, end};
}

// Every row's span of a width x height mask; nothing without a mask.
inline std::vector<std::pair<int, int>> insideSpans(const std::uint8_t* mask, const int width,
                                                    const int height) {
    std::vector<std::pair<int, int>> spans;
    if (!mask) return spans;
    spans.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; y++)
        spans[y] = insideSpan(mask + static_cast<std::ptrdiff_t>(y) * width, width);
    return spans;
}

}  // namespace vesk::detail
