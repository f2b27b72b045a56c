// The engine's stages against the numbers the algorithm defines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/test_images.h"
#include "vesk/Vesk.h"

namespace {

using vesk_test::grid;
using vesk_test::uniformImage;

TEST(GridStep, WorkedValues) {
    struct Case {
        int width, height, K, step;
    };
    const Case cases[] = {
        {100, 100, 100, 12}, {25, 25, 100, 5},  {24, 25, 100, 4}, {481, 321, 100, 41},
        {640, 480, 200, 41}, {10, 10, 1000, 2}, {10, 10, 400, 3},  // N/K = 0.25 exactly
    };
    for (const Case& c : cases)
        EXPECT_EQ(Vesk::ComputeGridStep(c.width * c.height, c.K), c.step)
            << c.width << "x" << c.height << " K=" << c.K;
}

TEST(ColourConversion, WorkedColours) {
    struct Case {
        int r, g, b;
        double l, a, bb;
    };
    const Case cases[] = {
        {0, 0, 0, 0.0, 128.0, 128.0},
        {255, 255, 255, 100.0, 128.0, 128.0},
        {255, 0, 0, 53.240588, 208.094167, 195.201537},
        {0, 255, 0, 87.735099, 41.818742, 211.177477},
        {0, 0, 255, 32.295673, 207.187002, 20.138253},
        {1, 1, 1, 3.542353, 128.0, 128.0},  // linear segment of L
        {2, 2, 2, 7.084706, 128.0, 128.0},
        {3, 3, 3, 10.382646, 128.0, 128.0},  // first grey above the threshold
    };
    Vesk vesk;
    for (const Case& c : cases) {
        double l, a, b;
        vesk.RGB2LAB(c.r, c.g, c.b, l, a, b);
        EXPECT_NEAR(l, c.l, 5e-7) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(a, c.a, 5e-7) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(b, c.bb, 5e-7) << c.r << "," << c.g << "," << c.b;
    }
}

TEST(ColourConversion, BufferIgnoresTopByteAndFitsPlanes) {
    Vesk vesk;
    const std::vector<std::uint32_t> plain = {0x102030, 0x00ff00, 0x000000};
    const std::vector<std::uint32_t> dirty = {0xab102030, 0xff00ff00, 0x01000000};
    std::vector<double> l1, a1, b1;
    std::vector<double> l2(10, 7.0), a2(10, 7.0), b2(1, 7.0);  // wrong lengths on purpose
    vesk.DoRGBtoLABConversion(plain, l1, a1, b1);
    vesk.DoRGBtoLABConversion(dirty, l2, a2, b2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    ASSERT_EQ(l2.size(), 3u);
    double l, a, b;
    vesk.RGB2LAB(0x10, 0x20, 0x30, l, a, b);
    EXPECT_EQ(l1[0], l);
    EXPECT_EQ(a1[0], a);
    EXPECT_EQ(b1[0], b);

    std::vector<double> le(4, 1.0), ae(4, 1.0), be(4, 1.0);
    vesk.DoRGBtoLABConversion({}, le, ae, be);
    EXPECT_TRUE(le.empty() && ae.empty() && be.empty());
}

// Lays the grid over a uniform image of the given size without perturbation.
struct Seeds {
    std::vector<double> l, a, b, x, y;
};
Seeds gridSeeds(const int width, const int height, const int step) {
    Vesk vesk;
    std::vector<std::uint32_t> image = uniformImage(width, height, 0x808080);
    std::vector<int> labels;
    int numlabels = 0;
    vesk.DoSuperpixelSegmentation(image, width, height, labels, numlabels, 1, 10.0);
    Seeds s;
    vesk.GetKValues_LABXY(s.l, s.a, s.b, s.x, s.y, step, false);
    return s;
}

std::vector<double> distinct(const std::vector<double>& v) {
    std::vector<double> out;
    for (const double d : v)
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    return out;
}

TEST(SeedGrid, SurplusSpreadOverColumnsAndRows) {
    const Seeds a = gridSeeds(640, 480, 57);
    ASSERT_EQ(a.x.size(), 88u);
    EXPECT_EQ(distinct(a.x), (std::vector<double>{28, 86, 144, 202, 260, 318, 377, 435, 493, 551, 609}));
    EXPECT_EQ(distinct(a.y), (std::vector<double>{28, 88, 148, 208, 268, 328, 388, 448}));
    // Row-major seed order: the whole top grid row first.
    EXPECT_EQ(a.x[1], 86);
    EXPECT_EQ(a.y[1], 28);
    EXPECT_EQ(a.x[11], 28);
    EXPECT_EQ(a.y[11], 88);

    const Seeds b = gridSeeds(481, 321, 41);  // negative surpluses
    ASSERT_EQ(b.x.size(), 96u);
    EXPECT_EQ(distinct(b.x), (std::vector<double>{20, 61, 101, 141, 181, 221, 261, 301, 341, 381, 421, 461}));
    EXPECT_EQ(distinct(b.y), (std::vector<double>{20, 61, 101, 141, 181, 221, 261, 301}));

    const Seeds c = gridSeeds(10, 10, 7);
    ASSERT_EQ(c.x.size(), 1u);
    EXPECT_EQ(c.x[0], 3);
    EXPECT_EQ(c.y[0], 3);

    // 122 pixels of surplus over 14 columns: 7 * (122/14) lies just below 61.
    const Seeds d = gridSeeds(14 * 250 + 122, 125, 250);
    ASSERT_EQ(d.x.size(), 14u);
    EXPECT_EQ(d.x[7], 125 + 7 * 250 + 60);
}

TEST(SeedGrid, SeedsCarryTheirPixelsColour) {
    Vesk vesk;
    std::vector<std::uint32_t> image(9 * 9);
    for (int i = 0; i < 81; i++) image[i] = static_cast<std::uint32_t>(i * 3) << 8;
    std::vector<int> labels;
    int numlabels = 0;
    vesk.DoSuperpixelSegmentation(image, 9, 9, labels, numlabels, 1, 10.0);
    Seeds s;
    vesk.GetKValues_LABXY(s.l, s.a, s.b, s.x, s.y, 4, false);
    ASSERT_EQ(s.x.size(), 4u);
    for (std::size_t n = 0; n < 4; n++) {
        double l, a, b;
        const int g = static_cast<int>(s.y[n] * 9 + s.x[n]) * 3;
        vesk.RGB2LAB(0, g, 0, l, a, b);
        EXPECT_EQ(s.l[n], l);
        EXPECT_EQ(s.a[n], a);
        EXPECT_EQ(s.b[n], b);
    }
}

TEST(SeedGrid, PositionPastTheEdgeIsClampedToTheLastPixel) {
    // step 2 on a width of 5: the third column lands on x = 5, one past the edge.
    const Seeds s = gridSeeds(5, 3, 2);
    ASSERT_EQ(s.x.size(), 3u * 2u);
    EXPECT_EQ(distinct(s.x), (std::vector<double>{1, 3, 4}));
    EXPECT_EQ(distinct(s.y), (std::vector<double>{1, 2}));
}

TEST(EdgeMap, OnlyInteriorPixelsAreComputed) {
    Vesk vesk;
    const std::vector<double> l = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> a = {0, 0, 0, 1, 0, 4, 0, 0, 0};
    const std::vector<double> b(9, 0.0);
    std::vector<double> edges;
    vesk.DetectLabEdges(l, a, b, 3, 3, edges);
    // Horizontal: (4-6)^2 + (1-4)^2; vertical: (2-8)^2.
    EXPECT_EQ(edges, (std::vector<double>{0, 0, 0, 0, 4 + 9 + 36, 0, 0, 0, 0}));

    std::vector<double> kept = {5, 5, 5, 5};
    vesk.DetectLabEdges(l, a, b, 2, 2, kept);
    EXPECT_EQ(kept, (std::vector<double>{5, 5, 5, 5})) << "no interior: existing entries stay";
}

TEST(Perturbation, LowestGradientWithTiesToSeedThenTableOrder) {
    // Greys by column: the edge strength is the same down a column and zero
    // in column 4, whose neighbours 3 and 5 are equal.
    const int width = 7, height = 7;
    const int greys[width] = {0, 0, 200, 100, 100, 100, 250};
    std::vector<std::uint32_t> image(width * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) image[y * width + x] = greys[x] * 0x010101u;
    Vesk vesk;
    std::vector<int> labels;
    int numlabels = 0;
    vesk.DoSuperpixelSegmentation(image, width, height, labels, numlabels, 1, 10.0);

    // Seed (3, 3): the zero column lies to its right; upper right comes first.
    // Seed (4, 3): already at the lowest strength, so it stays.
    // Seed (0, 0): on the border, strength 0, never moves.
    // Seed (1, 1): its own strength is non-zero and its border neighbours are
    // 0, so it moves to the first of them in table order, the left one.
    Seeds s;
    s.x = {3, 4, 0, 1};
    s.y = {3, 3, 0, 1};
    s.l = s.a = s.b = {-1, -1, -1, -1};
    vesk.PerturbSeeds(s.l, s.a, s.b, s.x, s.y);
    EXPECT_EQ(s.x, (std::vector<double>{4, 4, 0, 0}));
    EXPECT_EQ(s.y, (std::vector<double>{2, 3, 0, 1}));
    double l, a, b;
    vesk.RGB2LAB(100, 100, 100, l, a, b);
    EXPECT_EQ(s.l[0], l);
    EXPECT_EQ(s.a[0], a);
    EXPECT_EQ(s.b[0], b);
    EXPECT_EQ(s.l[1], -1) << "a seed that stays keeps all its values";
}

// Runs the connectivity pass on a map given row by row.
std::vector<int> connect(std::vector<int> labels, const int width, const int height, const int K,
                         int& numlabels) {
    Vesk vesk;
    numlabels = -7;
    vesk.EnforceLabelConnectivity(labels, width, height, numlabels, K);
    return labels;
}

TEST(Connectivity, SegmentsAreConnectedAndNumberedInRasterOrder) {
    int n = 0;
    EXPECT_EQ(connect(std::vector<int>(12, 5), 4, 3, 1, n), std::vector<int>(12, 0));
    EXPECT_EQ(n, 1);

    // Corner contact joins; the same label on two separate regions splits.
    EXPECT_EQ(connect(grid({{1, 2, 2}, {2, 1, 2}, {1, 2, 1}}), 3, 3, 9, n),
              grid({{0, 1, 1}, {1, 0, 1}, {0, 1, 0}}));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(connect(grid({{4, 4, 9, 4}, {4, 4, 9, 4}}), 4, 2, 8, n), grid({{0, 0, 1, 2}, {0, 0, 1, 2}}));
    EXPECT_EQ(n, 3);

    // -1 is a label like any other.
    EXPECT_EQ(connect(grid({{-1, -1, 3}, {3, 3, 3}}), 3, 2, 6, n), grid({{0, 0, 1}, {1, 1, 1}}));
    EXPECT_EQ(n, 2);

    std::vector<int> empty;
    EXPECT_TRUE(connect(empty, 0, 5, 1, n).empty());
    EXPECT_EQ(n, 0);
}

TEST(Connectivity, AbsorptionThreshold) {
    // 100 x 100 with K = 100: nominal size 100, threshold 25.
    for (const int stripe : {25, 26}) {
        std::vector<int> labels(100 * 100, 0);
        for (int x = 0; x < stripe; x++) labels[50 * 100 + x] = 1;  // a run on row 50
        int n = 0;
        const std::vector<int> out = connect(labels, 100, 100, 100, n);
        if (stripe == 25) {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(out, std::vector<int>(100 * 100, 0));
        } else {
            EXPECT_EQ(n, 2) << "26 pixels keep a label of their own";
            EXPECT_EQ(out[50 * 100 + 26], 0);
            EXPECT_EQ(out[50 * 100], 1);
        }
    }
}

TEST(Connectivity, SmallSegmentJoinsLastAssignedNeighbourOfItsFirstPixel) {
    // K = 2 over 4 x 3: threshold 1. The lone 7 at (1, 1) has its left
    // neighbour in the 1-segment and its lower-left one in the 2-segment, which
    // grew there before the scan reached it: the later neighbour wins.
    int n = 0;
    EXPECT_EQ(connect(grid({{1, 1, 2, 2}, {1, 7, 2, 2}, {2, 2, 2, 2}}), 4, 3, 2, n),
              grid({{0, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}}));
    EXPECT_EQ(n, 2);
}

TEST(Connectivity, SmallFirstSegmentKeepsZeroAndNextIsZeroToo) {
    // 8 x 8, K = 4: threshold 4. The 2-pixel segment at (0, 0) keeps 0, and
    // the big one is numbered 0 as well.
    std::vector<int> labels(64, 1);
    labels[0] = labels[1] = 2;
    int n = 0;
    EXPECT_EQ(connect(labels, 8, 8, 4, n), std::vector<int>(64, 0));
    EXPECT_EQ(n, 1);

    // No segment larger than the threshold: all 0, numlabels 0.
    EXPECT_EQ(connect(grid({{1, 2}, {3, 4}}), 2, 2, 1, n), std::vector<int>(4, 0));
    EXPECT_EQ(n, 0);
}

TEST(Connectivity, ThresholdZeroWhenFewerThanFourPixelsPerSuperpixel) {
    int n = 0;
    EXPECT_EQ(connect(grid({{5, 6, 5}, {6, 5, 6}}), 3, 2, 2, n), grid({{0, 1, 0}, {1, 0, 1}}));
    EXPECT_EQ(n, 2);
}

TEST(Connectivity, OneRegionOfSixteenMegapixelsNeedsNoDeepStack) {
    const int side = 4096;
    int n = 0;
    const std::vector<int> out = connect(std::vector<int>(side * side, 3), side, side, 1, n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(side) * side);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(side) * side);
}

TEST(FindNextRecursively, AppendsTheComponentAfterExistingEntries) {
    Vesk vesk;
    const std::vector<int> labels = grid({{1, 1, 2}, {2, 1, 2}, {1, 2, 1}});
    std::vector<int> nlabels(9, -1);
    std::vector<int> xs(9, -9), ys(9, -9);
    nlabels[0] = 4;
    xs[0] = 0;
    ys[0] = 0;
    int count = 1;
    vesk.FindNextRecursively(labels, nlabels, 3, 3, 0, 0, 4, xs, ys, count);
    EXPECT_EQ(count, 5);  // (0,0) (1,0) (1,1) (0,2) (2,2)
    EXPECT_EQ(nlabels, grid({{4, 4, -1}, {-1, 4, -1}, {4, -1, 4}}));
    std::vector<int> indices;
    for (int i = 0; i < count; i++) indices.push_back(ys[i] * 3 + xs[i]);
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 4, 6, 8}));
}

TEST(Pipeline, LabelMapSizeAndReuseOfOneEngine) {
    const std::vector<std::uint32_t> small = vesk_test::noiseImage(37, 23, 7);
    const std::vector<std::uint32_t> other = vesk_test::noiseImage(20, 41, 8);

    auto fresh = [](std::vector<std::uint32_t> image, int w, int h, int K, int& n) {
        Vesk vesk;
        std::vector<int> labels;
        vesk.DoSuperpixelSegmentation(image, w, h, labels, n, K, 10.0);
        return labels;
    };
    int n1 = 0, n2 = 0;
    const std::vector<int> a = fresh(small, 37, 23, 30, n1);
    const std::vector<int> b = fresh(other, 20, 41, 12, n2);
    ASSERT_EQ(a.size(), 37u * 23u);
    EXPECT_GT(n1, 1);
    EXPECT_EQ(*std::max_element(a.begin(), a.end()), n1 - 1);

    Vesk reused;
    std::vector<std::uint32_t> img1 = small, img2 = other;
    std::vector<int> la, lb(5000, 99);  // longer than needed: cut
    int m1 = -5, m2 = -5;
    reused.DoSuperpixelSegmentation(img1, 37, 23, la, m1, 30, 10.0);
    std::vector<int> lb2;
    reused.DoSuperpixelSegmentation(img2, 20, 41, lb2, m2, 12, 10.0);
    EXPECT_EQ(la, a);
    EXPECT_EQ(m1, n1);
    EXPECT_EQ(lb2, b);
    EXPECT_EQ(m2, n2);

    reused.DoSuperpixelSegmentation(img2, 20, 41, lb, m2, 12, 10.0);
    EXPECT_EQ(lb.size(), 20u * 41u);
}

TEST(Clustering, UnreachedPixelsKeepMinusOneAndCountForNothing) {
    // One seed at column 1 with step 3 on a 20 x 1 row: its window stays on
    // columns 0..3 in every iteration, and the pixels beyond never get a label.
    Vesk vesk;
    std::vector<std::uint32_t> image = uniformImage(20, 1, 0x404040);
    std::vector<int> labels;
    int n = 0;
    vesk.DoSuperpixelSegmentation(image, 20, 1, labels, n, 1, 10.0);
    std::vector<double> l = {50}, a = {128}, b = {128}, x = {1}, y = {0};
    std::vector<int> clustered(20, -1);
    vesk.PerformVeskClustering(l, a, b, x, y, clustered, 3, 10.0);
    std::vector<int> expected(20, -1);
    std::fill(expected.begin(), expected.begin() + 4, 0);
    EXPECT_EQ(clustered, expected);
    EXPECT_EQ(x[0], 1.5);  // the mean of columns 0..3 only
    EXPECT_EQ(y[0], 0.0);
}

TEST(Clustering, EmptyClusterMovesToTheOrigin) {
    // Two seeds on one pixel: the lower-numbered one takes every tie, the other
    // gets nothing and its centre becomes all zeros.
    Vesk vesk;
    std::vector<std::uint32_t> image = uniformImage(6, 6, 0x202020);
    std::vector<int> labels;
    int n = 0;
    vesk.DoSuperpixelSegmentation(image, 6, 6, labels, n, 1, 10.0);
    std::vector<double> l = {10, 10}, a = {128, 128}, b = {128, 128}, x = {2, 2}, y = {2, 2};
    std::vector<int> clustered(36, -1);
    vesk.PerformVeskClustering(l, a, b, x, y, clustered, 8, 10.0);
    EXPECT_EQ(clustered, std::vector<int>(36, 0));
    EXPECT_EQ(l[1], 0.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(x[0], 2.5);
}

TEST(Clustering, NegativeWeightActsLikeItsAbsoluteValue) {
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(30, 20, 3);
    int n1 = 0, n2 = 0;
    std::vector<int> l1, l2;
    std::vector<std::uint32_t> i1 = image, i2 = image;
    Vesk().DoSuperpixelSegmentation(i1, 30, 20, l1, n1, 10, 7.5);
    Vesk().DoSuperpixelSegmentation(i2, 30, 20, l2, n2, 10, -7.5);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(n1, n2);
}

}  // namespace
