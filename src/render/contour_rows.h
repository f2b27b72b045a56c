// The contour painting of DrawContoursAroundSegments one row at a time, for a
// writer that holds only a few rows of labels: the marks of a row follow from
// its labels, those of the rows next to it and the marks of the row above.
#pragma once

#include <cstdint>

namespace vesk::detail {

// Marks and paints one image row. labels holds windowRows rows of width
// labels: the image row itself at index `row`, the image row above it before
// (unless it is the image's first row) and the one below after (unless it is
// the last), so that the window's top and bottom are the image's where they
// are. above has the marks of the image row above (unused on the first row),
// here gets the row's marks, and the marked pixels of paint (the row's words)
// become color.
void paintContourRow(const int* labels, int width, int windowRows, int row, const unsigned char* above,
                     unsigned char* here, std::uint32_t* paint, std::uint32_t color);

}  // namespace vesk::detail
