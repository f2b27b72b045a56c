// DrawContoursAroundSegments on a given number of threads, for callers that
// run several images side by side and give each its share of the CPUs.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::detail {

// As DrawContoursAroundSegments, on up to `threads` threads (0: every
// available CPU); the painted words are the same at every count.
void paintContours(std::vector<std::uint32_t>& ubuff, const std::vector<int>& labels, int width, int height,
                   std::uint32_t color, int threads);

}  // namespace vesk::detail
