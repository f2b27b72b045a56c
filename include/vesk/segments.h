// Figures for every segment of a finished label map: size, position, extent,
// mean colour and how many other segments it touches. The batch tool's
// BASE_segments.csv is segmentStatsCsv of these, so anything else that shows
// segment figures gets the same numbers by calling the same functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

struct SegmentStats {
    int label = 0;
    std::uint64_t pixelCount = 0;
    // Mean column and mean row of the segment's pixels; a pixel sits at its
    // integer coordinates (the engine's x and y), so a single pixel at column
    // 3, row 5 has centroid (3, 5).
    double centroidX = 0.0;
    double centroidY = 0.0;
    // Inclusive bounding box in pixels: columns minX..maxX, rows minY..maxY.
    int minX = -1;
    int minY = -1;
    int maxX = -1;
    int maxY = -1;
    // Mean of the 8-bit channels over the segment's pixels.
    double meanRed = 0.0;
    double meanGreen = 0.0;
    double meanBlue = 0.0;
    // Mean over the segment's pixels of the engine's Lab (Vesk::RGB2LAB): L
    // from 0 to 100, a and b with the engine's +128 offset, so a grey segment
    // has a = b = 128.
    double meanL = 0.0;
    double meanA = 0.0;
    double meanB = 0.0;
    // How many other labels have a pixel among the 8 neighbours (sides and
    // corners) of one of this segment's pixels.
    int neighbourCount = 0;
};

// Statistics of labels 0..numlabels-1 over the packed image pixels (blue in
// bits 0-7, green 8-15, red 16-23) and its label map, both width*height long,
// row-major; entry i of the result is label i. A label that no pixel carries
// has pixelCount 0, every mean and centroid 0, bounding box -1 and no
// neighbours. Sums are exact integers and each mean one division, so the
// figures do not depend on threads. threads is given to the engine's colour
// conversion (0: every CPU the process may use). A label of -1 marks a pixel
// outside every segment (outside a mask): it counts in no segment and touches
// none.
// Throws std::invalid_argument when width or height is negative, a buffer is
// not width*height long, numlabels is negative or a label lies outside -1..numlabels-1.
std::vector<SegmentStats> computeSegmentStats(const std::vector<std::uint32_t>& pixels,
                                              const std::vector<int>& labels, int width, int height,
                                              int numlabels, int threads = 1);

// For every label 0..numlabels-1 the labels that touch it in the 8-connected
// sense of computeSegmentStats, ascending, without itself (and never -1). Throws
// std::invalid_argument on the same faults as computeSegmentStats.
std::vector<std::vector<int>> segmentNeighbours(const std::vector<int>& labels, int width, int height,
                                                int numlabels);

// The image with every pixel painted in its segment's mean colour, each
// channel rounded to the nearest integer (halves upwards); a pixel labelled -1
// keeps its own colour. Throws
// std::invalid_argument on the faults of computeSegmentStats.
std::vector<std::uint32_t> meanColourImage(const std::vector<std::uint32_t>& pixels,
                                           const std::vector<int>& labels, int width, int height,
                                           int numlabels);

// The CSV text of BASE_segments.csv: the header line
// label,pixels,centroid_x,centroid_y,min_x,min_y,max_x,max_y,mean_red,mean_green,mean_blue,lab_l,lab_a,lab_b,neighbours
// then one row per entry of stats, in order; every line ends with "\n". Counts
// and coordinates are integers; centroids and means have four decimals,
// written the same way in every locale.
std::string segmentStatsCsv(const std::vector<SegmentStats>& stats);

// The column names of that header and the fields of one row, as text, for a
// caller that lays the same figures out another way.
std::vector<std::string> segmentStatsColumns();
std::vector<std::string> segmentStatsFields(const SegmentStats& stats);

}  // namespace vesk
