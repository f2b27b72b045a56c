// The run-based connectivity pass and the row-wise contour drawing must give
// exactly what the straightforward pixel-by-pixel forms of plain_forms.h give.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "render/contours.h"
#include "support/plain_forms.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"

namespace {

struct LabelMap {
    std::string name;
    int width;
    int height;
    std::vector<int> labels;
};

using Generator = int (*)(int x, int y, std::mt19937& random);

struct Pattern {
    const char* name;
    Generator generate;
};

const Pattern patterns[] = {
    {"uniform", [](int, int, std::mt19937&) { return 7; }},
    {"random2", [](int, int, std::mt19937& r) { return static_cast<int>(r() % 2); }},
    {"random3", [](int, int, std::mt19937& r) { return static_cast<int>(r() % 3); }},
    {"random40", [](int, int, std::mt19937& r) { return static_cast<int>(r() % 40); }},
    {"random_with_unassigned", [](int, int, std::mt19937& r) { return static_cast<int>(r() % 3) - 1; }},
    {"vertical_stripes", [](int x, int, std::mt19937&) { return (x / 3) % 4; }},
    {"horizontal_stripes", [](int, int y, std::mt19937&) { return y % 2; }},
    {"diagonal_stripes", [](int x, int y, std::mt19937&) { return (x + y) % 3; }},
    {"anti_diagonal_stripes", [](int x, int y, std::mt19937&) { return ((x - y) % 5 + 5) % 5; }},
    {"checkerboard", [](int x, int y, std::mt19937&) { return (x + y) % 2; }},
    {"checkerboard_blocks", [](int x, int y, std::mt19937&) { return (x / 4 + y / 4) % 2; }},
    {"spiral_like_rings", [](int x, int y, std::mt19937&) { return ((x > y ? x : y) / 2) % 2; }},
    {"noisy_blocks",
     [](int x, int y, std::mt19937& r) {
         // Blocks of one cluster index with scattered fragments of others,
         // the way a clustering leaves them.
         const int block = (x / 9) * 131 + (y / 7);
         return r() % 11 == 0 ? static_cast<int>(r() % 5) + block : block;
     }},
    {"staggered_comb",
     [](int x, int y, std::mt19937&) {
         // Teeth that begin further down the further left they stand, joined
         // by a bar near the bottom: the seams meet them latest root first,
         // so the joins chain roots of many strips, most outside the seam rows.
         return (x % 4 == 0 && y >= 300 - 2 * ((x / 4) % 150)) || y == 400 ? 1 : 0;
     }},
    {"unassigned_holes",
     [](int x, int y, std::mt19937& r) { return r() % 7 == 0 ? -1 : (x / 5 + 3 * (y / 5)) % 6; }},
};

const int sizes[][2] = {{1, 1},
                        {1, 7},
                        {7, 1},
                        {2, 2},
                        {3, 3},
                        {1, 300},
                        {300, 1},
                        {2, 19},
                        {17, 13},
                        {64, 48},
                        {301, 207},
                        {256, 311},
                        // Large enough to be cut into strips on several threads.
                        {640, 421}};

std::vector<LabelMap> generatedMaps() {
    std::vector<LabelMap> maps;
    std::mt19937 random(12345);
    for (const auto& size : sizes) {
        for (const Pattern& pattern : patterns) {
            LabelMap map{
                std::string(pattern.name) + "_" + std::to_string(size[0]) + "x" + std::to_string(size[1]),
                size[0],
                size[1],
                {}};
            for (int y = 0; y < map.height; y++)
                for (int x = 0; x < map.width; x++) map.labels.push_back(pattern.generate(x, y, random));
            maps.push_back(std::move(map));
        }
    }
    return maps;
}

// The clustering's own output on a real photo, before connectivity.
LabelMap clusteredPhoto(const std::string& file, const int K, const double weight) {
    const cv::Mat image = cv::imread(std::string(VESK_TEST_DATA) + "/golden/" + file, cv::IMREAD_COLOR);
    EXPECT_FALSE(image.empty()) << file;
    std::vector<std::uint32_t> ubuff;
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++) {
            const cv::Vec3b& p = image.at<cv::Vec3b>(y, x);
            ubuff.push_back(p[0] | p[1] << 8 | p[2] << 16);
        }
    Vesk vesk;
    std::vector<int> labels;
    int numlabels = 0;
    // The whole run stores the image size and Lab planes in the engine; the
    // clustering is then repeated on a fresh map to keep its raw output.
    vesk.DoSuperpixelSegmentation(ubuff, image.cols, image.rows, labels, numlabels, K, weight);
    std::vector<double> l, a, b, x, y;
    const int step = Vesk::ComputeGridStep(image.cols * image.rows, K);
    vesk.GetKValues_LABXY(l, a, b, x, y, step, true);
    LabelMap map{file + "_K" + std::to_string(K), image.cols, image.rows,
                 std::vector<int>(static_cast<std::size_t>(image.cols) * image.rows, -1)};
    vesk.PerformVeskClustering(l, a, b, x, y, map.labels, step, weight);
    return map;
}

std::vector<LabelMap> photoMaps() {
    return {clusteredPhoto("fruits.png", 100, 10),     clusteredPhoto("fruits.png", 5000, 40),
            clusteredPhoto("aero3.png", 1000, 5),      clusteredPhoto("aero3.png", 90000, 10),
            clusteredPhoto("board_64x48.png", 20, 10), clusteredPhoto("fruits_grey_31x17.png", 200, 10)};
}

// Counts from one superpixel to more than a quarter of the pixels, where
// nothing is absorbed any more.
std::vector<int> countsFor(const LabelMap& map) {
    const int sz = map.width * map.height;
    return {1, 3, 50, sz / 4 + 1, sz, 4 * sz + 1};
}

void expectConnectivityMatches(const LabelMap& map) {
    for (const int K : countsFor(map)) {
        std::vector<int> expected = map.labels;
        int expectedCount = -5;
        plain::enforceLabelConnectivity(expected, map.width, map.height, expectedCount, K);
        // One strip, a few, and as many as the CPUs allow.
        for (const int threads : {1, 3, 0}) {
            std::vector<int> actual = map.labels;
            int actualCount = -7;
            Vesk vesk;
            vesk.SetThreadCount(threads);
            vesk.EnforceLabelConnectivity(actual, map.width, map.height, actualCount, K);
            ASSERT_EQ(actualCount, expectedCount) << map.name << " K=" << K << " threads " << threads;
            ASSERT_EQ(actual, expected) << map.name << " K=" << K << " threads " << threads;
        }
    }
}

void expectContoursMatch(const LabelMap& map) {
    std::mt19937 random(99);
    std::vector<std::uint32_t> original(map.labels.size());
    for (auto& word : original) word = static_cast<std::uint32_t>(random());
    std::vector<std::uint32_t> expected = original;
    plain::drawContoursAroundSegments(expected, map.labels, map.width, map.height, 0xff0000);
    std::vector<std::uint32_t> actual = original;
    std::vector<int> labels = map.labels;
    DrawContoursAroundSegments(actual, labels, map.width, map.height, 0xff0000);
    ASSERT_EQ(actual, expected) << map.name;
    EXPECT_EQ(labels, map.labels) << map.name;
    // One strip, a few, and as many as the CPUs allow.
    for (const int threads : {1, 3, 0}) {
        std::vector<std::uint32_t> painted = original;
        vesk::detail::paintContours(painted, map.labels, map.width, map.height, 0xff0000, threads);
        ASSERT_EQ(painted, expected) << map.name << " threads " << threads;
    }
}

TEST(ConnectivityIdentity, GeneratedMapsMatchThePlainPass) {
    for (const LabelMap& map : generatedMaps()) expectConnectivityMatches(map);
}

TEST(ConnectivityIdentity, ClusteredPhotosMatchThePlainPass) {
    for (const LabelMap& map : photoMaps()) expectConnectivityMatches(map);
}

// The growth step stays available on its own: from a pixel it appends exactly
// the unassigned same-label pixels 8-connected to it, each labelled once.
TEST(ConnectivityIdentity, GrowthStepCollectsTheComponentOfItsPixel) {
    for (const LabelMap& map : generatedMaps()) {
        const int sz = map.width * map.height;
        const int start = sz / 2;
        const int x = start % map.width, y = start / map.width;
        // The expected component, by a plain flood from the pixel.
        std::vector<char> inComponent(sz, 0);
        std::vector<int> pending{start};
        inComponent[start] = 1;
        while (!pending.empty()) {
            const int i = pending.back();
            pending.pop_back();
            for (int n = 0; n < 8; n++) {
                const int nx = i % map.width + plain::dx8[n], ny = i / map.width + plain::dy8[n];
                if (nx < 0 || nx >= map.width || ny < 0 || ny >= map.height) continue;
                const int j = ny * map.width + nx;
                if (!inComponent[j] && map.labels[j] == map.labels[start]) {
                    inComponent[j] = 1;
                    pending.push_back(j);
                }
            }
        }
        std::vector<int> nlabels(sz, -1), xvec(sz), yvec(sz);
        nlabels[start] = 4;
        xvec[0] = x;
        yvec[0] = y;
        int count = 1;
        Vesk().FindNextRecursively(map.labels, nlabels, map.height, map.width, y, x, 4, xvec, yvec, count);
        std::vector<char> listed(sz, 0);
        for (int c = 0; c < count; c++) {
            const int i = yvec[c] * map.width + xvec[c];
            ASSERT_FALSE(listed[i]) << map.name;
            listed[i] = 1;
        }
        for (int i = 0; i < sz; i++) {
            ASSERT_EQ(listed[i], inComponent[i]) << map.name << " pixel " << i;
            ASSERT_EQ(nlabels[i], inComponent[i] ? 4 : -1) << map.name << " pixel " << i;
        }
    }
}

TEST(ConnectivityIdentity, EmptyImageGivesNoSegments) {
    std::vector<int> labels;
    int numlabels = -1;
    Vesk().EnforceLabelConnectivity(labels, 0, 5, numlabels, 3);
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(numlabels, 0);
}

TEST(ConnectivityIdentity, OneColourRegionOfSixteenMegapixelsCompletes) {
    const int side = 4096;
    std::vector<int> labels(static_cast<std::size_t>(side) * side, 3);
    int numlabels = 0;
    Vesk().EnforceLabelConnectivity(labels, side, side, numlabels, 1000);
    EXPECT_EQ(numlabels, 1);
    EXPECT_EQ(labels, std::vector<int>(labels.size(), 0));
}

TEST(ContourIdentity, GeneratedMapsMatchThePlainDrawing) {
    for (const LabelMap& map : generatedMaps()) expectContoursMatch(map);
}

TEST(ContourIdentity, SegmentedPhotosMatchThePlainDrawing) {
    for (LabelMap map : photoMaps()) {
        expectContoursMatch(map);
        int numlabels = 0;
        Vesk().EnforceLabelConnectivity(map.labels, map.width, map.height, numlabels, 100);
        map.name += "_connected";
        expectContoursMatch(map);
    }
}

}  // namespace
