// The segmentation metrics: hand-worked cases, the slow forms of
// plain_metrics.h on random maps, the bounds between the figures, and the
// same doubles at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "metrics/plain_metrics.h"
#include "support/synthetic_partition.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/metrics.h"

namespace {

using Labels = std::vector<std::int32_t>;

// The dimensions are passed on unchecked against the vector's size. One test relies on this to
// describe a 0x0 map over a vector of 12 labels.
vesk::LabelView view(const Labels& labels, const int width, const int height) {
    return {labels.data(), width, height};
}

// Describes interleaved three-byte pixels with no padding between rows. The view is built from the
// vector's data pointer, so the vector has to stay alive while the view is in use.
vesk::PixelView rgbView(const std::vector<std::uint8_t>& rgb, const int width, const int height) {
    return {rgb.data(), width, height, 3, 3 * static_cast<std::ptrdiff_t>(width), 3, 1};
}

// The grid helper yields int, so the values are copied one by one into the 32-bit label type that
// the views need.
Labels labelGrid(std::initializer_list<std::initializer_list<int>> rows) {
    const std::vector<int> flat = vesk_test::grid(rows);
    return Labels(flat.begin(), flat.end());
}

// Four 2x2 squares.
const Labels kSquares = labelGrid({{0, 0, 1, 1}, {0, 0, 1, 1}, {2, 2, 3, 3}, {2, 2, 3, 3}});

// One ground truth with the scores expected when kSquares is the segmentation. recall is the share
// of the truth's boundary that the squares reach, and precision is the share of the squares'
// boundary that the truth reaches, both within tolerance.
struct HandCase {
    const char* name;
    Labels truth;
    int tolerance;
    double recall, precision, ue, ueLev, asa;
};

TEST(Metrics, HandWorkedCasesOnFourSquares) {
    // Each column has 4 pixels and touches two squares with 8 in total, so its ueLev term is (8 -
    // 4) / 4 = 1. Each square adds min(2, 2) for both of its columns, 16 over the four squares,
    // and keeps 2 of its 4 pixels for asa.
    const Labels columns = labelGrid({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}});
    // The truth's boundary is the 8 pixels of rows 2 and 3, and 6 of them are square-boundary
    // pixels. Of the 12 square-boundary pixels, 6 lie in those rows, row 1 adds 4 at tolerance 1,
    // and the last 2, in row 0, need tolerance 2. For ueLev, region 0 has 12 pixels covered by all
    // 16, and region 1 has 4 covered by 8.
    const Labels bottomRow = labelGrid({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}});
    // Uncounted pixels leave every sum, yet they still differ from their neighbours, so the row
    // above them counts as boundary although only one region exists.
    const Labels bottomUncounted = labelGrid({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {-1, -1, -1, -1}});
    const HandCase cases[] = {
        // 12 of the 16 column-boundary pixels are square-boundary pixels; every
        // square meets two columns half and half.
        {"columns r=0", columns, 0, 12.0 / 16, 1, 16.0 / 16, 1, 8.0 / 16},
        {"columns r=1", columns, 1, 1, 1, 1, 1, 0.5},
        // The two bottom rows are the truth's boundary; the lower squares are
        // split 2 and 2, the upper ones lie inside region 0.
        {"bottom row r=0", bottomRow, 0, 6.0 / 8, 6.0 / 12, 8.0 / 16, (4.0 / 12 + 4.0 / 4) / 2, 12.0 / 16},
        {"bottom row r=1", bottomRow, 1, 1, 10.0 / 12, 8.0 / 16, (4.0 / 12 + 4.0 / 4) / 2, 12.0 / 16},
        {"bottom row r=2", bottomRow, 2, 1, 1, 8.0 / 16, (4.0 / 12 + 4.0 / 4) / 2, 12.0 / 16},
        // One region over 12 counted pixels: its boundary is row 2 beside the
        // -1 row; 10 square-boundary pixels are counted, 4 of them on row 2.
        {"one region, bottom row -1", bottomUncounted, 0, 1, 4.0 / 10, 0, 0, 1},
        {"the squares themselves", kSquares, 0, 1, 1, 0, 0, 1},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The options are the boundary tolerance and then the thread count, here 1. With no image
        // passed, the explained variation has to be reported as absent.
        const vesk::SegmentationMetrics m =
            vesk::computeMetrics(view(kSquares, 4, 4), {view(c.truth, 4, 4)}, nullptr, {c.tolerance, 1});
        EXPECT_DOUBLE_EQ(m.boundaryRecall, c.recall);
        EXPECT_DOUBLE_EQ(m.boundaryPrecision, c.precision);
        EXPECT_DOUBLE_EQ(m.undersegmentationError, c.ue);
        EXPECT_DOUBLE_EQ(m.undersegmentationErrorLev, c.ueLev);
        EXPECT_DOUBLE_EQ(m.asa, c.asa);
        // The figures of the squares alone: 12 boundary pixels of 16, and
        // each square of area 4 has 8 edges, so CO = 4 pi 4 / 64.
        EXPECT_DOUBLE_EQ(m.contourDensity, 12.0 / 16);
        EXPECT_DOUBLE_EQ(m.compactness, M_PI / 4);
        EXPECT_EQ(m.superpixels, 4);
        EXPECT_FALSE(m.hasExplainedVariation);
    }
}

TEST(Metrics, ExplainedVariationByHand) {
    // Grey 0, 60, 120, 180 by column: the squares' means are 30 and 150
    // around 90, so EV = 16 * 60^2 / (4 * (90^2 + 30^2 + 30^2 + 90^2)) = 0.8.
    std::vector<std::uint8_t> grey(16);
    for (int p = 0; p < 16; p++) grey[p] = static_cast<std::uint8_t>(60 * (p % 4));
    // One channel with 4 bytes a row and 1 byte a pixel, so the same entry point is exercised with
    // grey input.
    const vesk::PixelView greyView{grey.data(), 4, 4, 1, 4, 1, 1};
    // A single-region truth, given only to fill the list: the hand calculation for explained
    // variation uses the squares and the grey values alone.
    const Labels one(16, 0);
    const vesk::SegmentationMetrics m =
        vesk::computeMetrics(view(kSquares, 4, 4), {view(one, 4, 4)}, &greyView);
    ASSERT_TRUE(m.hasExplainedVariation);
    EXPECT_DOUBLE_EQ(m.explainedVariation, 0.8);

    // Every pixel is 77, so the total variation is 0 and the ratio would be 0 / 0. The agreed
    // result is exactly 1, and it must also come out when the list of ground truths is empty.
    const std::vector<std::uint8_t> flat(48, 77);
    const vesk::PixelView flatView = rgbView(flat, 4, 4);
    EXPECT_EQ(vesk::computeMetrics(view(kSquares, 4, 4), {}, &flatView).explainedVariation, 1.0);
}

// Blocky random maps: rectangles of random labels, with some -1 pixels.
Labels randomMap(const int width, const int height, const int labels, const double uncounted,
                 std::mt19937& random) {
    // Label 0 is the background wherever no rectangle lands.
    Labels map(static_cast<std::size_t>(width) * height, 0);
    const int blocks = 1 + static_cast<int>(random() % 12);
    // Later rectangles overwrite earlier ones, so a label can end up in several separate pieces or
    // vanish altogether. The metrics must cope with both, as nothing here promises connected
    // regions or consecutive labels.
    for (int b = 0; b < blocks; b++) {
        const int x0 = random() % width, y0 = random() % height;
        // The far corner may lie beyond the map. The loops below clip it, which makes rectangles
        // that touch the right or bottom edge common.
        const int x1 = x0 + 1 + random() % width, y1 = y0 + 1 + random() % height;
        const std::int32_t label = static_cast<std::int32_t>(random() % labels);
        for (int y = y0; y < std::min(y1, height); y++)
            for (int x = x0; x < std::min(x1, width); x++)
                map[static_cast<std::size_t>(y) * width + x] = label;
    }
    // The generator returns 32-bit values, so comparing with the fraction times 2^32 hits that
    // share of pixels: 0.1 marks about one in ten. A fraction of 0 marks none, but still draws one
    // number per pixel.
    for (std::int32_t& l : map)
        if (random() < uncounted * 4294967296.0) l = -1;
    return map;
}

// The fixed seed makes every run draw the same 150 rounds. The moduli are chosen per setting, so
// sizes, tolerances, label counts and uncounted pixels meet in many combinations.
TEST(Metrics, EqualThePlainFormsOnRandomMaps) {
    std::mt19937 random(21);
    // The sizes include a single pixel, one column and one row, where some or all neighbours are
    // missing.
    const int sizes[][2] = {{1, 1}, {1, 9}, {7, 1}, {5, 4}, {13, 9}, {31, 17}};
    for (int round = 0; round < 150; round++) {
        const int width = sizes[round % 6][0], height = sizes[round % 6][1];
        // Gives tolerances 0, 1, 2 and 7 in turn. The 7 is wider than several of the maps, so the
        // search window is cut off on both sides.
        const int tolerance = round % 4 == 3 ? 7 : round % 4;
        // The segmentation has uncounted pixels every third round and the truth every fifth, so
        // both have them together every fifteenth round, starting with round 0.
        const Labels s = randomMap(width, height, 2 + round % 9, round % 3 == 0 ? 0.1 : 0, random);
        const Labels g = randomMap(width, height, 2 + round % 5, round % 5 == 0 ? 0.2 : 0, random);
        std::vector<std::uint8_t> rgb(3 * s.size());
        for (std::uint8_t& v : rgb) v = static_cast<std::uint8_t>(random() & 0xff);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const vesk::PixelView image = rgbView(rgb, width, height);
        const vesk::SegmentationMetrics m =
            vesk::computeMetrics(view(s, width, height), {view(g, width, height)}, &image, {tolerance, 1});
        // These hold references to s and g, which live until the end of the round.
        const plain_metrics::Map ms{width, height, s}, mg{width, height, g};
        // Recall starts from the truth's boundary and looks for the segmentation's, while
        // precision swaps the two maps. Exchanging the arguments would check each figure against
        // the other.
        EXPECT_DOUBLE_EQ(m.boundaryRecall, plain_metrics::boundaryReach(mg, ms, tolerance));
        EXPECT_DOUBLE_EQ(m.boundaryPrecision, plain_metrics::boundaryReach(ms, mg, tolerance));
        EXPECT_DOUBLE_EQ(m.undersegmentationError, plain_metrics::undersegmentation(ms, mg));
        EXPECT_DOUBLE_EQ(m.undersegmentationErrorLev, plain_metrics::undersegmentationLev(ms, mg));
        EXPECT_DOUBLE_EQ(m.asa, plain_metrics::asa(ms, mg));
        // Compactness and explained variation add up rounded terms, so they are compared within
        // 1e-12 instead of the few units in the last place that EXPECT_DOUBLE_EQ allows.
        EXPECT_NEAR(m.compactness, plain_metrics::compactness(ms), 1e-12);
        EXPECT_DOUBLE_EQ(m.contourDensity, plain_metrics::contourDensity(ms));
        EXPECT_EQ(m.superpixels, plain_metrics::superpixels(ms));
        EXPECT_NEAR(m.explainedVariation, plain_metrics::explainedVariation(ms, rgb), 1e-12);
        // Each S loses at most 2 (|S| - max_G |S n G|) to the overlap error.
        EXPECT_LE(m.undersegmentationError, 2 * (1 - m.asa) + 1e-12);

        // A map scored against itself must give exact values, also in rounds where it has
        // uncounted pixels or no boundary at all.
        const vesk::SegmentationMetrics self =
            vesk::computeMetrics(view(s, width, height), {view(s, width, height)}, nullptr, {tolerance, 1});
        EXPECT_EQ(self.boundaryRecall, 1.0);
        EXPECT_EQ(self.boundaryPrecision, 1.0);
        EXPECT_EQ(self.undersegmentationError, 0.0);
        EXPECT_EQ(self.undersegmentationErrorLev, 0.0);
        EXPECT_EQ(self.asa, 1.0);
    }
}

// Scores may depend only on which pixels share a label, not on the label values, even when those
// far exceed the 437 pixels of the map.
TEST(Metrics, LabelsAbovePixelCountScoreAsTheirRanks) {
    std::mt19937 random(5);
    const Labels s = randomMap(23, 19, 6, 0.05, random);
    const Labels g = randomMap(23, 19, 4, 0, random);
    Labels spread = s, spreadTruth = g;
    // Labels 0 to 5 become 2000000000 down to 1999960405, which still fit 32 bits. The order is
    // reversed too, and -1 is left alone because it means uncounted.
    for (std::int32_t& l : spread)
        if (l >= 0) l = 2000000000 - 7919 * l;
    // No guard for -1 is needed, since this truth was drawn with an uncounted share of 0. Labels 0
    // to 3 become 17 to 300026.
    for (std::int32_t& l : spreadTruth) l = l * 100003 + 17;
    const vesk::SegmentationMetrics a = vesk::computeMetrics(view(s, 23, 19), {view(g, 23, 19)}, nullptr);
    const vesk::SegmentationMetrics b =
        vesk::computeMetrics(view(spread, 23, 19), {view(spreadTruth, 23, 19)}, nullptr);
    EXPECT_DOUBLE_EQ(a.boundaryRecall, b.boundaryRecall);
    EXPECT_DOUBLE_EQ(a.boundaryPrecision, b.boundaryPrecision);
    EXPECT_DOUBLE_EQ(a.undersegmentationError, b.undersegmentationError);
    EXPECT_DOUBLE_EQ(a.undersegmentationErrorLev, b.undersegmentationErrorLev);
    EXPECT_DOUBLE_EQ(a.asa, b.asa);
    EXPECT_DOUBLE_EQ(a.compactness, b.compactness);
    EXPECT_EQ(a.superpixels, b.superpixels);
}

TEST(Metrics, SeveralGroundTruthsGiveEachAndTheMean) {
    std::mt19937 random(8);
    const Labels s = randomMap(40, 30, 8, 0, random);
    // A braced list is evaluated from left to right, so the three maps draw from the generator in
    // a fixed order.
    const std::vector<Labels> truths = {randomMap(40, 30, 3, 0, random), randomMap(40, 30, 5, 0.1, random),
                                        randomMap(40, 30, 7, 0, random)};
    std::vector<vesk::LabelView> views;
    // The loop variable has to be a reference: a view made from a copy would point into a vector
    // destroyed at the end of the iteration.
    for (const Labels& t : truths) views.push_back(view(t, 40, 30));
    const vesk::SegmentationMetrics all = vesk::computeMetrics(view(s, 40, 30), views, nullptr);
    ASSERT_EQ(all.perGroundTruth.size(), 3u);
    double sum[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 3; i++) {
        // Scoring one truth alone must give exactly the same doubles as scoring it among others,
        // hence EXPECT_EQ and not a tolerance.
        const vesk::SegmentationMetrics one = vesk::computeMetrics(view(s, 40, 30), {views[i]}, nullptr);
        const vesk::GroundTruthScores& each = all.perGroundTruth[i];
        EXPECT_EQ(each.boundaryRecall, one.boundaryRecall);
        EXPECT_EQ(each.boundaryPrecision, one.boundaryPrecision);
        EXPECT_EQ(each.undersegmentationError, one.undersegmentationError);
        EXPECT_EQ(each.undersegmentationErrorLev, one.undersegmentationErrorLev);
        EXPECT_EQ(each.asa, one.asa);
        const double figures[5] = {each.boundaryRecall, each.boundaryPrecision, each.undersegmentationError,
                                   each.undersegmentationErrorLev, each.asa};
        for (int k = 0; k < 5; k++) sum[k] += figures[k];
    }
    // The headline figures are plain means over the truths: each truth weighs the same, however
    // many pixels it counts.
    EXPECT_DOUBLE_EQ(all.boundaryRecall, sum[0] / 3);
    EXPECT_DOUBLE_EQ(all.boundaryPrecision, sum[1] / 3);
    EXPECT_DOUBLE_EQ(all.undersegmentationError, sum[2] / 3);
    EXPECT_DOUBLE_EQ(all.undersegmentationErrorLev, sum[3] / 3);
    EXPECT_DOUBLE_EQ(all.asa, sum[4] / 3);

    // Without any ground truth the comparison scores are NaN, not 0 or 1, and isnan is needed
    // because NaN never compares equal. Compactness does not involve the truth, so it must not
    // change.
    const vesk::SegmentationMetrics none = vesk::computeMetrics(view(s, 40, 30), {}, nullptr);
    EXPECT_TRUE(none.perGroundTruth.empty());
    EXPECT_TRUE(std::isnan(none.boundaryRecall) && std::isnan(none.asa) &&
                std::isnan(none.undersegmentationError));
    EXPECT_EQ(none.compactness, all.compactness);
}

// Stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs with the same bits.
bool sameBits(const double a, const double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Metrics, SameDoublesAtEveryThreadCount) {
    // A segmentation of a mosaic, and a map of one label a pixel (the most
    // labels a table can have), each with enough pixels for many threads.
    const vesk_test::Mosaic mosaic = vesk_test::makeMosaic({640, 480, 300, 40, 8, 4});
    std::vector<std::uint32_t> packed = mosaic.packed();
    std::vector<int> segmented;
    int count = 0;
    Vesk engine;
    engine.DoSuperpixelSegmentation(packed, 640, 480, segmented, count, 500, 10);
    const Labels s(segmented.begin(), segmented.end());
    Labels unique(s.size());
    // Every pixel becomes its own region, 640 * 480 = 307200 labels.
    for (std::size_t p = 0; p < unique.size(); p++) unique[p] = static_cast<std::int32_t>(p);
    const vesk::PixelView image = rgbView(mosaic.rgb, 640, 480);
    // The cast gives both list entries the type const Labels*, without which the list's element
    // type could not be deduced.
    for (const Labels* labels : {&s, static_cast<const Labels*>(&unique)}) {
        // The second truth is the engine's own segmentation, so one of the four comparisons is a
        // map against itself and another sets single pixels against real segments.
        const std::vector<vesk::LabelView> truths = {view(mosaic.truth, 640, 480), view(s, 640, 480)};
        const vesk::SegmentationMetrics one =
            vesk::computeMetrics(view(*labels, 640, 480), truths, &image, {2, 1});
        // The single-threaded result is the reference. Counts that do not divide the 480 rows
        // evenly, such as 7 left out but 15 and 8 kept, matter less than the rule itself: no
        // count, 0 included, may change a bit.
        for (const int threads : {2, 3, 8, 15, 0}) {
            SCOPED_TRACE(threads);
            const vesk::SegmentationMetrics many =
                vesk::computeMetrics(view(*labels, 640, 480), truths, &image, {2, threads});
            for (std::size_t i = 0; i < truths.size(); i++) {
                const vesk::GroundTruthScores &a = one.perGroundTruth[i], &b = many.perGroundTruth[i];
                EXPECT_TRUE(sameBits(a.boundaryRecall, b.boundaryRecall));
                EXPECT_TRUE(sameBits(a.boundaryPrecision, b.boundaryPrecision));
                EXPECT_TRUE(sameBits(a.undersegmentationError, b.undersegmentationError));
                EXPECT_TRUE(sameBits(a.undersegmentationErrorLev, b.undersegmentationErrorLev));
                EXPECT_TRUE(sameBits(a.asa, b.asa));
            }
            EXPECT_TRUE(sameBits(one.explainedVariation, many.explainedVariation));
            EXPECT_TRUE(sameBits(one.compactness, many.compactness));
            EXPECT_TRUE(sameBits(one.contourDensity, many.contourDensity));
            EXPECT_EQ(one.superpixels, many.superpixels);
        }
    }
}

TEST(Metrics, MosaicSegmentationScoresAsARealOne) {
    // The engine finds most of a mosaic's cell borders at 5 times its cells.
    const vesk_test::Mosaic mosaic = vesk_test::makeMosaic(vesk_test::standardMosaics()[0]);
    std::vector<std::uint32_t> packed = mosaic.packed();
    std::vector<int> segmented;
    int count = 0;
    Vesk engine;
    engine.DoSuperpixelSegmentation(packed, mosaic.width, mosaic.height, segmented, count, 5 * mosaic.cells,
                                    10);
    const Labels s(segmented.begin(), segmented.end());
    const vesk::SegmentationMetrics m = vesk::computeMetrics(
        view(s, mosaic.width, mosaic.height), {view(mosaic.truth, mosaic.width, mosaic.height)}, nullptr);
    EXPECT_GT(m.boundaryRecall, 0.8);
    EXPECT_GT(m.asa, 0.9);
    EXPECT_LT(m.undersegmentationError, 0.2);
    // The number of distinct labels found in the map has to agree with the count the engine
    // reported.
    EXPECT_EQ(m.superpixels, count);
}

TEST(Metrics, RefusesWhatItCannotScore) {
    const Labels ok(16, 0);
    const Labels belowMinusOne = labelGrid({{0, 0, 0, 0}, {0, -2, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    const std::vector<std::uint8_t> rgb(48, 0);
    const vesk::PixelView image = rgbView(rgb, 4, 4);
    // Each faulty view is a copy of the valid one with a single field changed, so a refusal can
    // only come from that field.
    vesk::PixelView twoChannels = image;
    twoChannels.channels = 2;
    vesk::PixelView smaller = image;
    smaller.height = 3;
    vesk::PixelView noPixels = image;
    noPixels.data = nullptr;
    // Holds views and a raw image pointer, so the label vectors and pixel views above must outlive
    // the table.
    struct Refusal {
        const char* name;
        vesk::LabelView labels;
        std::vector<vesk::LabelView> truths;
        const vesk::PixelView* image;
        int tolerance;
    };
    // Each row breaks one rule and keeps the rest valid. The 2x8 truth has the same 16 pixels as
    // the 4x4 map, so comparing pixel counts alone would let it through.
    const Refusal refusals[] = {
        {"negative width", {ok.data(), -4, 4}, {}, nullptr, 2},
        {"no label data", {nullptr, 4, 4}, {}, nullptr, 2},
        {"no truth data", view(ok, 4, 4), {{nullptr, 4, 4}}, nullptr, 2},
        {"truth of another size", view(ok, 4, 4), {{ok.data(), 2, 8}}, nullptr, 2},
        {"label below -1", view(belowMinusOne, 4, 4), {view(ok, 4, 4)}, nullptr, 2},
        {"truth label below -1", view(ok, 4, 4), {view(belowMinusOne, 4, 4)}, nullptr, 2},
        {"two channels", view(ok, 4, 4), {}, &twoChannels, 2},
        {"image of another size", view(ok, 4, 4), {}, &smaller, 2},
        {"no pixel data", view(ok, 4, 4), {}, &noPixels, 2},
        {"negative tolerance", view(ok, 4, 4), {view(ok, 4, 4)}, nullptr, -1},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_THROW(vesk::computeMetrics(r.labels, r.truths, r.image, {r.tolerance, 1}),
                     std::invalid_argument);
    }
}

TEST(Metrics, EmptyAndUncountedMapsScoreAsAPerfectMatch) {
    const Labels uncounted(12, -1);
    const Labels some(12, 3);
    // In all three cases no pixel is counted in both maps: the segmentation is all -1, the truth
    // is all -1, or the size is 0x0. Every ratio would be 0 / 0, and the agreed results are 1 for
    // the shares and 0 for the errors.
    for (const auto& [s, g, width, height] :
         {std::tuple{&uncounted, &some, 4, 3}, std::tuple{&some, &uncounted, 4, 3},
          std::tuple{&some, &some, 0, 0}}) {
        const vesk::SegmentationMetrics m =
            vesk::computeMetrics(view(*s, width, height), {view(*g, width, height)}, nullptr);
        EXPECT_EQ(m.boundaryRecall, 1.0);
        EXPECT_EQ(m.boundaryPrecision, 1.0);
        EXPECT_EQ(m.undersegmentationError, 0.0);
        EXPECT_EQ(m.undersegmentationErrorLev, 0.0);
        EXPECT_EQ(m.asa, 1.0);
    }
}

TEST(Metrics, NamesInTheirFixedOrder) {
    // The comparison is by position, so reordering the names fails here just as renaming, adding
    // or dropping one does.
    const std::vector<std::string> expected = {"boundary_recall",
                                               "boundary_precision",
                                               "undersegmentation_error",
                                               "undersegmentation_error_lev",
                                               "asa",
                                               "explained_variation",
                                               "compactness",
                                               "contour_density",
                                               "superpixels"};
    EXPECT_EQ(vesk::metricNames(), expected);
}

}  // namespace
