// Invariants of a whole run over many generated images. The generator is a
// fixed-seed splitmix64, so every case (its index is in each failure message)
// reproduces on every platform.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/label_invariants.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"

namespace fs = std::filesystem;

namespace {

// A splitmix64 generator written out here, because the standard fixes the output of `std::mt19937`
// but not of its distributions. Each draw moves the state on, so the order of draws is part of
// what makes a case: adding, dropping or reordering one changes everything drawn after it.
class SplitMix {
public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // Unsigned arithmetic wraps modulo 2^64, so the overflow in these steps is defined and the
        // same everywhere.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [lo, hi] for test generation.
    int between(const int lo, const int hi) {
        // The remainder is 0 to hi - lo, so between(1, 12) adds 0..11 to 1. hi must not be below
        // lo, as hi = lo - 1 would divide by zero, and hi - lo + 1 has to fit an int.
        return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // Keeps the low 24 bits, so the top byte starts clear and only makePixels sets it.
    std::uint32_t colour() { return static_cast<std::uint32_t>(next() & 0xffffff); }

private:
    std::uint64_t state_;
};

// Count stays last: it is the number of patterns, used as the loop bound and the random range in
// generatedCases. A new pattern goes before it and needs a name in patternName and a branch in
// makePixels, where it would otherwise come out as a flat image.
enum class Pattern { Noise, Flat, RowStripes, ColumnStripes, Checkerboard, Gradient, Count };

const char* patternName(const Pattern p) {
    switch (p) {
    case Pattern::Noise: return "noise";
    case Pattern::Flat: return "flat";
    case Pattern::RowStripes: return "row stripes";
    case Pattern::ColumnStripes: return "column stripes";
    case Pattern::Checkerboard: return "checkerboard";
    case Pattern::Gradient: return "gradient";
    case Pattern::Count: break;
    }
    // Reached through Count. The switch has no default, so a compiler that checks enum switches
    // can point out a pattern without a name.
    return "?";
}

struct Case {
    int index = 0;
    int width = 0;
    int height = 0;
    Pattern pattern = Pattern::Noise;
    int K = 1;
    double weight = 10.0;
    std::vector<std::uint32_t> pixels;

    // Goes into the failure trace of each test. The pixels are left out because the fixed seed
    // rebuilds them from the index.
    std::string describe() const {
        std::ostringstream out;
        out << "case " << index << ": " << width << "x" << height << " " << patternName(pattern) << " K=" << K
            << " weight=" << weight;
        return out.str();
    }
};

std::vector<std::uint32_t> makePixels(SplitMix& rng, const Pattern pattern, const int width,
                                      const int height) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    // Both colours and the cell size are drawn for every pattern, used or not.
    const std::uint32_t a = rng.colour(), b = rng.colour();
    const int cell = rng.between(1, 12);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            std::uint32_t word = a;
            switch (pattern) {
            case Pattern::Noise: word = rng.colour(); break;
            case Pattern::Flat: break;
            // With cell 3, rows 0 to 2 get b and rows 3 to 5 get a. A cell at least as large as
            // the image's side leaves a single colour, which is a valid case too.
            case Pattern::RowStripes: word = (y / cell) % 2 ? a : b; break;
            case Pattern::ColumnStripes: word = (x / cell) % 2 ? a : b; break;
            case Pattern::Checkerboard: word = (x / cell + y / cell) % 2 ? a : b; break;
            case Pattern::Gradient: {
                // Runs from 0 at the left edge to 255 at the right: for width 5, x = 2 gives 510 /
                // 4 = 127. The max keeps a one-pixel side from dividing by zero.
                const std::uint32_t r = static_cast<std::uint32_t>(255 * x / std::max(1, width - 1));
                const std::uint32_t g = static_cast<std::uint32_t>(255 * y / std::max(1, height - 1));
                word = r << 16 | g << 8 | ((r + g) / 2);
                break;
            }
            case Pattern::Count: break;
            }
            // The top byte is not part of the colour; it must not matter.
            if (rng.next() % 16 == 0) word |= 0xff000000u;
            pixels[static_cast<std::size_t>(y) * width + x] = word;
        }
    return pixels;
}

// Half of the sides are at most 16 and only about one in seven comes from the full range up to
// 300, which keeps hundreds of whole runs affordable while still reaching large images.
int side(SplitMix& rng) {
    const int pick = rng.between(0, 99);
    if (pick < 50) return rng.between(1, 16);
    if (pick < 85) return rng.between(1, 64);
    return rng.between(1, 300);
}

// The requested superpixel count, at least 1 in every branch because pixels is at least 1. Case 3
// gives 1 to 8 for a single pixel, and for the largest image, 90000 pixels, its bound of 360004
// still fits an int.
int count(SplitMix& rng, const int pixels) {
    switch (rng.between(0, 5)) {
    case 0: return 1;
    case 1: return rng.between(1, 20);
    case 2: return rng.between(1, std::max(1, pixels));
    case 3: return rng.between(pixels, 4 * pixels + 4);  // more superpixels than pixels
    case 4: return std::numeric_limits<int>::max();
    default: return rng.between(1, 400);
    }
}

// Ordinary compactness weights next to zero, negative, huge, infinite and NaN ones: the label map
// has to be valid for all of them.
double weight(SplitMix& rng) {
    static const double weights[] = {0.0,
                                     10.0,
                                     1.0,
                                     40.0,
                                     -3.0,
                                     -1e6,
                                     1e9,
                                     1e300,
                                     0.001,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    return weights[rng.next() % (sizeof weights / sizeof weights[0])];
}

std::vector<Case> generatedCases(const int howMany) {
    SplitMix rng(20261221);
    std::vector<Case> cases;
    // Shapes at the edges first, then random ones.
    const int fixedShapes[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 300}, {300, 1}, {3, 3}, {300, 300}};
    for (const auto& shape : fixedShapes) {
        // Eight shapes times six patterns make the first 48 cases, which are kept even if howMany
        // is smaller.
        for (int p = 0; p < static_cast<int>(Pattern::Count); p++) {
            Case c;
            c.width = shape[0];
            c.height = shape[1];
            c.pattern = static_cast<Pattern>(p);
            cases.push_back(c);
        }
    }
    while (static_cast<int>(cases.size()) < howMany) {
        Case c;
        c.width = side(rng);
        c.height = side(rng);
        c.pattern = static_cast<Pattern>(rng.between(0, static_cast<int>(Pattern::Count) - 1));
        cases.push_back(c);
    }
    // K, weight and pixels are drawn only after all the shapes. Changing the number of cases
    // therefore keeps the earlier shapes but gives every case, the fixed shapes included, other
    // parameters and pixels.
    for (std::size_t i = 0; i < cases.size(); i++) {
        Case& c = cases[i];
        c.index = static_cast<int>(i);
        c.K = count(rng, c.width * c.height);
        c.weight = weight(rng);
        c.pixels = makePixels(rng, c.pattern, c.width, c.height);
    }
    return cases;
}

constexpr int kCaseCount = 600;
constexpr std::uint32_t kRed = 0xff0000;

// Built on first use and shared by the tests, so they see identical cases. Tests work on a copy of
// the pixels, which stay as the reference.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = generatedCases(kCaseCount);
    return all;
}

// Label map shape, numbering and connectivity; the same result from an engine
// reused for a second image and from a fresh one.
TEST(Property, PipelineLabelMapsAreValidAndRepeatable) {
    // One engine takes all cases in turn, so sizes grow and shrink between calls and anything left
    // over from an earlier image would show.
    Vesk reused;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.describe());
        std::vector<std::uint32_t> buffer = c.pixels;
        std::vector<int> labels;
        int numlabels = -7;
        reused.DoSuperpixelSegmentation(buffer, c.width, c.height, labels, numlabels, c.K, c.weight);
        ASSERT_TRUE(vesk_test::isValidLabelMap(labels, c.width, c.height, numlabels));
        EXPECT_EQ(buffer, c.pixels) << "the pipeline changed its input";
        if (c.index % 4 == 0) {
            std::vector<int> fresh;
            // Starts at another value than numlabels, so a count that neither run wrote would not
            // compare equal.
            int freshCount = -1;
            Vesk().DoSuperpixelSegmentation(buffer, c.width, c.height, fresh, freshCount, c.K, c.weight);
            EXPECT_EQ(fresh, labels);
            EXPECT_EQ(freshCount, numlabels);
        }
    }
}

// Only boundary pixels change, only to the contour colour, and every pixel
// that the rule must paint is painted; the labels stay.
TEST(Property, ContoursPaintOnlyBoundaries) {
    Vesk vesk;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.describe());
        std::vector<std::uint32_t> buffer = c.pixels;
        std::vector<int> labels;
        int numlabels = 0;
        vesk.DoSuperpixelSegmentation(buffer, c.width, c.height, labels, numlabels, c.K, c.weight);
        // Drawing gets the labels themselves, so a copy is needed to show that they were not
        // altered before the contour rule is judged by them.
        const std::vector<int> before = labels;
        DrawContoursAroundSegments(buffer, labels, c.width, c.height, kRed);
        ASSERT_EQ(labels, before);
        EXPECT_TRUE(vesk_test::followsContourRule(c.pixels, buffer, labels, c.width, c.height, kRed));
    }
}

// The label file holds exactly the map; the contour image decodes to the input's size.
TEST(Property, WrittenFilesMatchTheImageSize) {
    // The process id keeps test processes running side by side out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("vesk-property-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string image = (dir / "case_vemo.png").string();
    const std::string labelFile = "case.dat";
    // The slash is needed because directory and file name are simply joined below.
    const std::string labelDir = dir.string() + "/";
    Vesk vesk;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.describe());
        std::vector<std::uint32_t> buffer = c.pixels;
        std::vector<int> labels;
        int numlabels = 0;
        vesk.DoSuperpixelSegmentation(buffer, c.width, c.height, labels, numlabels, c.K, c.weight);
        DrawContoursAroundSegments(buffer, labels, c.width, c.height, kRed);

        ASSERT_TRUE(vesk.SaveLabels(labels, c.width, c.height, labelFile, labelDir));
        // Four bytes per label, so a 300x300 map takes 360000. The same file is rewritten for each
        // case, and the exact size also shows bytes left from a larger one.
        ASSERT_EQ(fs::file_size(labelDir + labelFile), 4u * c.width * c.height);
        std::FILE* in = std::fopen((labelDir + labelFile).c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::vector<int> readBack(labels.size());
        EXPECT_EQ(std::fread(readBack.data(), sizeof(int), readBack.size(), in), readBack.size());
        std::fclose(in);
        EXPECT_EQ(readBack, labels);

        ASSERT_TRUE(SaveImage(buffer, c.width, c.height, image, labels));
        // A file that cannot be decoded gives an empty matrix, whose 0 x 0 size fails both checks.
        const cv::Mat decoded = cv::imread(image, cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.cols, c.width);
        EXPECT_EQ(decoded.rows, c.height);
    }
    fs::remove_all(dir);
    RecordProperty("cases", static_cast<int>(cases().size()));
}

}  // namespace

namespace {

// The checker itself must reject the faults it is there to catch.
TEST(Property, CheckerRejectsBrokenMaps) {
    using vesk_test::isValidLabelMap;
    EXPECT_TRUE(isValidLabelMap({0, 0, 1, 1}, 2, 2, 2));
    EXPECT_TRUE(isValidLabelMap({0, 1, 1, 0}, 2, 2, 2));  // diagonal neighbours connect
    // A count of 0 is accepted with a map of zeros only; the last check below has the same count
    // with a label 1 and must fail.
    EXPECT_TRUE(isValidLabelMap({0, 0, 0}, 3, 1, 0));     // no survivor
    EXPECT_FALSE(isValidLabelMap({0, 0, 0}, 2, 2, 1));    // wrong length
    EXPECT_FALSE(isValidLabelMap({0, 1, 0}, 3, 1, 2));    // label 0 in two pieces
    EXPECT_FALSE(isValidLabelMap({0, 0, 2}, 3, 1, 3));    // label 1 unused
    EXPECT_FALSE(isValidLabelMap({0, -1, 1}, 3, 1, 2));   // unassigned pixel
    EXPECT_FALSE(isValidLabelMap({0, 1, 1}, 3, 1, 0));    // numlabels 0 but labels set
}

}  // namespace
