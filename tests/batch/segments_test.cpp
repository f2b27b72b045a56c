// Segment figures on fixtures small enough to work out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/segments.h"

namespace {

using vesk_test::grid;

// Checks segment figures, neighbour lists, the mean-colour image and the CSV text against one 4 x
// 3 label map and its pixels, with a 2 x 2 map for corner contact and unused labels. The pixels
// and labels are parallel arrays in raster order that several tests share, so changing either
// means reworking the expected tables. Colours are packed with red in bits 16 to 23, green in 8 to
// 15 and blue lowest, so (1, 2, 3) is 0x010203. Nothing masks the parts, so each must lie in 0 to
// 255.
std::uint32_t rgb(const int r, const int g, const int b) {
    return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
           static_cast<std::uint32_t>(b);
}

// 4 x 3, four segments; label 3 is two pixels whose red is 10 and 11, so its
// mean colour rounds a half.
const std::vector<int> kLabels = grid({{0, 0, 1, 1}, {0, 2, 2, 1}, {3, 3, 2, 1}});
// By label, label 0 owns entries 0, 1 and 4, whose blues 0, 9 and 1 give the mean 10/3; label 1
// owns 2, 3, 7 and 11, whose reds add up to 700.
const std::vector<std::uint32_t> kPixels = {
    rgb(0, 0, 0), rgb(3, 6, 9),   rgb(200, 0, 0),  rgb(200, 0, 0),  rgb(0, 0, 1), rgb(7, 7, 7),
    rgb(8, 8, 8), rgb(200, 0, 0), rgb(10, 0, 255), rgb(11, 0, 255), rgb(9, 9, 9), rgb(100, 50, 0)};

TEST(SegmentStats, HandWorkedFixture) {
    const auto stats = vesk::computeSegmentStats(kPixels, kLabels, 4, 3, 4);
    ASSERT_EQ(stats.size(), 4u);
    struct Expected {
        std::uint64_t count;
        double cx, cy;
        int minX, minY, maxX, maxY;
        double r, g, b;
        int neighbours;
    };
    // Coordinates count from 0 and the box includes its maximum. Label 1 has pixels at x = 2, 3,
    // 3, 3 and y = 0, 0, 1, 2, hence the centroid 11/4 and 3/4. It touches labels 0 and 2 but not
    // 3, hence two neighbours.
    const Expected expected[] = {
        {3, 1.0 / 3, 1.0 / 3, 0, 0, 1, 1, 1.0, 2.0, 10.0 / 3, 3},
        {4, 2.75, 0.75, 2, 0, 3, 2, 700.0 / 4, 50.0 / 4, 0.0, 2},
        {3, 5.0 / 3, 4.0 / 3, 1, 1, 2, 2, 8.0, 8.0, 8.0, 3},
        {2, 0.5, 2.0, 0, 2, 1, 2, 10.5, 0.0, 255.0, 2},
    };
    Vesk engine;
    for (int label = 0; label < 4; label++) {
        SCOPED_TRACE("label " + std::to_string(label));
        const vesk::SegmentStats& s = stats[static_cast<std::size_t>(label)];
        const Expected& e = expected[label];
        EXPECT_EQ(s.label, label);
        EXPECT_EQ(s.pixelCount, e.count);
        EXPECT_DOUBLE_EQ(s.centroidX, e.cx);
        EXPECT_DOUBLE_EQ(s.centroidY, e.cy);
        EXPECT_EQ(s.minX, e.minX);
        EXPECT_EQ(s.minY, e.minY);
        EXPECT_EQ(s.maxX, e.maxX);
        EXPECT_EQ(s.maxY, e.maxY);
        EXPECT_DOUBLE_EQ(s.meanRed, e.r);
        EXPECT_DOUBLE_EQ(s.meanGreen, e.g);
        EXPECT_DOUBLE_EQ(s.meanBlue, e.b);
        EXPECT_EQ(s.neighbourCount, e.neighbours);
        // The engine's Lab of each pixel, averaged in raster order.
        double l = 0, a = 0, b = 0;
        // The order of the additions matters: floating-point sums depend on it, and
        // EXPECT_DOUBLE_EQ allows only four units in the last place.
        for (std::size_t i = 0; i < kPixels.size(); i++) {
            if (kLabels[i] != label) continue;
            double pl, pa, pb;
            // Takes the colour apart the way rgb put it together.
            engine.RGB2LAB(static_cast<int>((kPixels[i] >> 16) & 255),
                           static_cast<int>((kPixels[i] >> 8) & 255), static_cast<int>(kPixels[i] & 255), pl,
                           pa, pb);
            l += pl;
            a += pa;
            b += pb;
        }
        EXPECT_DOUBLE_EQ(s.meanL, l / static_cast<double>(e.count));
        EXPECT_DOUBLE_EQ(s.meanA, a / static_cast<double>(e.count));
        EXPECT_DOUBLE_EQ(s.meanB, b / static_cast<double>(e.count));
    }
    // Figures do not depend on how many threads convert the colours.
    EXPECT_EQ(vesk::segmentStatsCsv(vesk::computeSegmentStats(kPixels, kLabels, 4, 3, 4, 0)),
              segmentStatsCsv(stats));
}

TEST(SegmentStats, CornersCountAsTouchingAndUnusedLabelsAreEmpty) {
    // 0 meets 3 and 1 meets 2 only at the centre corner; label 4 has no pixel.
    const std::vector<int> labels = grid({{0, 1}, {2, 3}});
    // The count of 5 is larger than the number of labels in the map, so the result must still have
    // a fifth, empty list.
    const auto neighbours = vesk::segmentNeighbours(labels, 2, 2, 5);
    // Each list is ascending, names a neighbour once and leaves out the label itself.
    const std::vector<std::vector<int>> expected = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}, {}};
    EXPECT_EQ(neighbours, expected);
    const auto stats =
        vesk::computeSegmentStats(vesk_test::uniformImage(2, 2, rgb(1, 2, 3)), labels, 2, 2, 5);
    EXPECT_EQ(stats[3].neighbourCount, 3);
    EXPECT_EQ(stats[4].pixelCount, 0u);
    // 0 would be a real coordinate, so an empty box is marked by -1.
    EXPECT_EQ(stats[4].minX, -1);
    EXPECT_EQ(stats[4].neighbourCount, 0);
    // With no pixels the means and the centroid come out as zeros, not as the NaN that 0/0 would
    // give.
    EXPECT_EQ(vesk::segmentStatsFields(stats[4]),
              (std::vector<std::string>{"4", "0", "0.0000", "0.0000", "-1", "-1", "-1", "-1", "0.0000",
                                        "0.0000", "0.0000", "0.0000", "0.0000", "0.0000", "0"}));
}

TEST(SegmentStats, MeanColourImageRoundsHalvesUp) {
    const auto image = vesk::meanColourImage(kPixels, kLabels, 4, 3, 4);
    // Label 0: (1, 2, 3.33) -> (1, 2, 3); 1: (175, 12.5, 0) -> (175, 13, 0);
    // 2: (8, 8, 8); 3: (10.5, 0, 255) -> (11, 0, 255).
    const std::uint32_t colour[] = {rgb(1, 2, 3), rgb(175, 13, 0), rgb(8, 8, 8), rgb(11, 0, 255)};
    // Must hold before the loop, which indexes kLabels by the image's positions.
    ASSERT_EQ(image.size(), kLabels.size());
    for (std::size_t i = 0; i < image.size(); i++) EXPECT_EQ(image[i], colour[kLabels[i]]) << "pixel " << i;
}

TEST(SegmentStats, MinusOneIsOutsideEverySegment) {
    // kLabels with its top row outside: label 0 keeps (0,1), label 1 (3,1)
    // and (3,2), and nothing touches through the outside row.
    std::vector<int> labels = kLabels;
    std::fill(labels.begin(), labels.begin() + 4, -1);
    const auto stats = vesk::computeSegmentStats(kPixels, labels, 4, 3, 4);
    const auto alone = [](const std::uint32_t pixel, const int label) {
        return vesk::computeSegmentStats({pixel}, {label}, 1, 1, label + 1)[static_cast<std::size_t>(label)];
    };
    const vesk::SegmentStats zero = stats[0];
    const vesk::SegmentStats expectedZero = alone(kPixels[4], 0);
    EXPECT_EQ(zero.pixelCount, 1u);
    EXPECT_EQ(zero.minX, 0);
    EXPECT_EQ(zero.minY, 1);
    EXPECT_DOUBLE_EQ(zero.centroidY, 1.0);
    EXPECT_DOUBLE_EQ(zero.meanBlue, 1.0);
    EXPECT_DOUBLE_EQ(zero.meanL, expectedZero.meanL);
    EXPECT_EQ(stats[1].pixelCount, 2u);
    EXPECT_DOUBLE_EQ(stats[1].meanRed, 150.0);
    EXPECT_EQ(stats[1].minY, 1);
    const std::vector<std::vector<int>> expectedNeighbours = {{2, 3}, {2}, {0, 1, 3}, {0, 2}};
    EXPECT_EQ(vesk::segmentNeighbours(labels, 4, 3, 4), expectedNeighbours);
    for (int label = 0; label < 4; label++)
        EXPECT_EQ(stats[static_cast<std::size_t>(label)].neighbourCount,
                  static_cast<int>(expectedNeighbours[static_cast<std::size_t>(label)].size()));

    const auto image = vesk::meanColourImage(kPixels, labels, 4, 3, 4);
    for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(image[i], kPixels[i]) << "pixel " << i;
    EXPECT_EQ(image[4], kPixels[4]);
    EXPECT_EQ(image[7], rgb(150, 25, 0));
}

TEST(SegmentStats, CsvLayout) {
    const std::string csv = vesk::segmentStatsCsv(vesk::computeSegmentStats(kPixels, kLabels, 4, 3, 4));
    const std::string header =
        "label,pixels,centroid_x,centroid_y,min_x,min_y,max_x,max_y,mean_red,mean_green,mean_blue,"
        "lab_l,lab_a,lab_b,neighbours\n";
    ASSERT_EQ(csv.compare(0, header.size(), header), 0) << csv;
    // The line break in the pattern ties the 3 to the start of a row, so a 3 in another column
    // cannot match.
    const std::size_t row3 = csv.find("\n3,");
    ASSERT_NE(row3, std::string::npos);
    // The 46 characters include the leading line break and stop inside mean_blue, before the Lab
    // columns.
    EXPECT_EQ(csv.compare(row3, 46, "\n3,2,0.5000,2.0000,0,2,1,2,10.5000,0.0000,255."), 0) << csv;
    // A header and four rows, the last one also ended by a line break.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
}

TEST(SegmentStats, RefusesInconsistentArguments) {
    const std::vector<int> labels = grid({{0, 1}, {1, 0}});
    const auto pixels = vesk_test::uniformImage(2, 2, 0);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> pixels;
        std::vector<int> labels;
        int width, height, numlabels;
    };
    const Case cases[] = {
        {"label map too short", pixels, {0, 1, 1}, 2, 2, 2},
        {"pixels too short", {0, 0, 0}, labels, 2, 2, 2},
        {"label not below numlabels", pixels, labels, 2, 2, 1},
        {"label below -1", pixels, grid({{0, -2}, {1, 0}}), 2, 2, 2},
        {"negative width", pixels, labels, -2, -2, 2},
        {"negative numlabels", {}, {}, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(vesk::computeSegmentStats(c.pixels, c.labels, c.width, c.height, c.numlabels),
                     std::invalid_argument);
        EXPECT_THROW(vesk::meanColourImage(c.pixels, c.labels, c.width, c.height, c.numlabels),
                     std::invalid_argument);
        if (c.pixels.size() == c.labels.size()) {
            EXPECT_THROW(vesk::segmentNeighbours(c.labels, c.width, c.height, c.numlabels),
                         std::invalid_argument);
        }
    }
}

}  // namespace
