// The eight neighbour offsets shared by the engine and the contour drawing,
// always walked together from entry 0 to 7:
// left, upper left, above, upper right, right, lower right, below, lower left.
#pragma once

namespace {
const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};
}  // namespace
