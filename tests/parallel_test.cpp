// Every thread count gives the same planes, seeds and labels as one thread,
// and one thread gives the same as the plain single-pass loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_images.h"
#include "vesk/Vesk.h"
#include "parallel.h"

namespace {

// Runs the segmentation engine at several thread counts and requires results equal to the last
// bit, first against a one-thread run and then against simple loops written out here. Images are
// packed from photos or taken from a noise helper and go through segment, which builds a fresh
// engine for each run, so no state passes between runs. The stage tests keep one engine across
// calls instead, because later stages read what earlier calls left in it. Floating-point values
// are compared without a tolerance, so the order of additions in the plain loops is part of what
// is tested.
const std::string golden = std::string(VESK_TEST_DATA) + "/golden/";

// Packs a photo the way the driver does.
std::vector<std::uint32_t> loadPacked(const std::string& path, int& width, int& height) {
    // IMREAD_COLOR gives three 8-bit channels in blue, green, red order whatever the file holds.
    // An unreadable file gives an empty image, so width and height become 0 and the result is
    // empty.
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    width = image.cols;
    height = image.rows;
    std::vector<std::uint32_t> out;
    for (int y = 0; y < image.rows; y++) {
        // The pointer is fetched for each row because the rows of a Mat need not follow each other
        // without padding. Blue lands in the low byte: blue 64, green 128, red 255 pack to
        // 0xFF8040, with the top byte 0.
        const unsigned char* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; x++)
            out.push_back(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
    }
    return out;
}

struct Segmentation {
    std::vector<int> labels;
    int numlabels = -1;
};

// The image comes by value, so whatever the engine does to its buffer cannot reach the caller's
// copy, which serves again for the next thread count.
Segmentation segment(std::vector<std::uint32_t> image, const int width, const int height,
                     const int K, const double weight, const int threads) {
    Vesk vesk;
    vesk.SetThreadCount(threads);
    Segmentation out;
    vesk.DoSuperpixelSegmentation(image, width, height, out.labels, out.numlabels, K, weight);
    return out;
}

// 0 stands for every available CPU.
const int threadCounts[] = {2, 3, 7, 0};

// Being a void function, it may use ASSERT, but a failed ASSERT leaves only this function and the
// calling test goes on with its next case.
void expectSameAtEveryThreadCount(const std::vector<std::uint32_t>& image, const int width,
                                  const int height, const int K, const double weight) {
    const Segmentation one = segment(image, width, height, K, weight, 1);
    // Pins one label per pixel before any comparison; otherwise two runs that both returned
    // nothing would count as equal. The cast comes before the product so that it is computed in
    // size_t.
    ASSERT_EQ(one.labels.size(), static_cast<std::size_t>(width) * height);
    for (const int threads : threadCounts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Segmentation many = segment(image, width, height, K, weight, threads);
        EXPECT_EQ(many.numlabels, one.numlabels);
        EXPECT_TRUE(many.labels == one.labels);
    }
}

TEST(ThreadCount, FollowsTheSetCountOrTheAffinityMask) {
    Vesk vesk;
    EXPECT_EQ(vesk.ThreadCount(), vesk::availableCpuCount());
    vesk.SetThreadCount(3);
    EXPECT_EQ(vesk.ThreadCount(), 3);
    // Setting 0 must undo the 3 set above, not merely be accepted on a new engine.
    vesk.SetThreadCount(0);
    EXPECT_EQ(vesk.ThreadCount(), vesk::availableCpuCount());
    EXPECT_GE(vesk::availableCpuCount(), 1);
}

TEST(WorkerPool, RunsEveryTaskOnceAtAnySize) {
    for (const int threads : {1, 2, 5}) {
        vesk::WorkerPool pool(threads);
        for (const int tasks : {0, 1, 3, 64}) {
            // Each task increments only its own element, so tasks on different threads share no
            // counter as long as no index is handed out twice.
            std::vector<int> runs(static_cast<std::size_t>(tasks), 0);
            pool.run(tasks, [&](const int t) { runs[t]++; });
            // A skipped task leaves 0 and a repeated one leaves 2 or more, and either lowers the
            // number of ones below the task count.
            EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), tasks) << threads << " " << tasks;
        }
    }
}

TEST(SplitRange, CoversTheRangeInOrderWithoutGaps) {
    // 5 items in 7 or 16 parts force some parts to be empty, and 0 items make them all empty.
    for (const int count : {0, 1, 5, 2160}) {
        for (const int parts : {1, 3, 7, 16}) {
            int next = 0;
            for (int p = 0; p < parts; p++) {
                const auto range = vesk::splitRange(count, parts, p);
                // The second value is one past the end, so each part has to begin exactly where
                // the one before it stopped.
                EXPECT_EQ(range.first, next);
                // Bounds how uneven the parts may be: 2160 in 7 parts allows at most 308 + 1 = 309
                // items in one.
                EXPECT_LE(range.second - range.first, count / parts + 1);
                next = range.second;
            }
            EXPECT_EQ(next, count);
        }
    }
}

// Real photos at several counts and weights, including K above a quarter of
// the pixels (step 2) and a weight of 0 (colour alone decides).
TEST(ParallelPipeline, PhotosGiveTheSameLabelsAtEveryThreadCount) {
    struct Case {
        const char* image;
        int K;
        double weight;
    };
    const Case cases[] = {{"fruits.png", 100, 10.0},    {"fruits.png", 2000, 40.0},
                          {"fruits.png", 100000, 10.0}, {"aero3.png", 1000, 0.0},
                          {"aero3.png", 20, 5.0},       {"board_64x48.png", 1000, 10.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " K " + std::to_string(c.K) + " weight " +
                     std::to_string(c.weight));
        int width = 0, height = 0;
        const std::vector<std::uint32_t> image = loadPacked(golden + c.image, width, height);
        // Stops at a photo that could not be read, since comparing segmentations of an empty image
        // would prove nothing.
        ASSERT_GT(width, 0);
        expectSameAtEveryThreadCount(image, width, height, c.K, c.weight);
    }
}

TEST(ParallelPipeline, TinyImagesGiveTheSameLabelsAtEveryThreadCount) {
    struct Size {
        int width, height;
    };
    // All but 5x3 and 3x5 have at most two rows or columns, so they hold no pixel with eight
    // neighbours. K 1000 exceeds the pixel count of each size, the largest being 17x2 = 34.
    const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {5, 3}, {3, 5}, {17, 2}};
    for (const Size s : sizes) {
        const std::vector<std::uint32_t> image = vesk_test::noiseImage(s.width, s.height, 11);
        for (const int K : {1, 2, 4, 1000}) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " K " +
                         std::to_string(K));
            expectSameAtEveryThreadCount(image, s.width, s.height, K, 10.0);
        }
    }
}

// The label files the goldens hold, at one thread and at every CPU.
TEST(ParallelPipeline, GoldenLabelFilesAtEveryThreadCount) {
    std::ifstream list(golden + "cases.txt");
    ASSERT_TRUE(list.good());
    std::string line;
    int checked = 0;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string input, folder;
        int K = 0;
        double weight = 0.0;
        // Fields are separated by white space and must stand in this order: image, K, weight,
        // folder.
        fields >> input >> K >> weight >> folder;
        // Cuts at the last dot, so fruits.png is paired with fruits.dat in the case's folder.
        const std::string base = input.substr(0, input.rfind('.'));
        std::ifstream datFile(golden + folder + "/" + base + ".dat", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(datFile)),
                                std::istreambuf_iterator<char>());
        int width = 0, height = 0;
        const std::vector<std::uint32_t> image = loadPacked(golden + input, width, height);
        for (const int threads : {1, 3, 0}) {
            SCOPED_TRACE(folder + " threads " + std::to_string(threads));
            const Segmentation s = segment(image, width, height, K, weight, threads);
            // The size must be settled first, because the comparison below reads labels.size()
            // ints out of bytes and would run past a shorter file. A label file that could not be
            // opened gives zero bytes and is caught here too.
            ASSERT_EQ(bytes.size(), s.labels.size() * sizeof(int));
            EXPECT_TRUE(std::equal(s.labels.begin(), s.labels.end(),
                                   reinterpret_cast<const int*>(bytes.data())));
        }
        checked++;
    }
    // Keeps a shortened or emptied list from passing unnoticed; adding or removing a case in
    // cases.txt means changing this number.
    EXPECT_EQ(checked, 5);
}

// The plain form of seeding (a whole edge map) and clustering (one pass over
// every window, one raster pass for the sums), as first written.
struct PlainSeeds {
    // Parallel arrays: index n in all five belongs to seed n, with its colour in l, a, b and its
    // position in x, y.
    std::vector<double> l, a, b, x, y;
};

// Moves each seed to the neighbour with the lowest edge value. The eight neighbours are those of
// the starting pixel, even after best has changed, so a seed moves by at most one pixel each way.
// The strict comparison keeps a seed in place on a tie and picks the first of equal neighbours in
// table order.
void plainPerturb(Vesk& vesk, const std::vector<double>& lvec, const std::vector<double>& avec,
                  const std::vector<double>& bvec, const int width, const int height,
                  PlainSeeds& s) {
    const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    std::vector<double> edges;
    vesk.DetectLabEdges(lvec, avec, bvec, width, height, edges);
    for (std::size_t n = 0; n < s.l.size(); n++) {
        const int ox = static_cast<int>(s.x[n]), oy = static_cast<int>(s.y[n]);
        int best = oy * width + ox;
        for (int t = 0; t < 8; t++) {
            const int nx = ox + dx8[t], ny = oy + dy8[t];
            // The bounds come before the lookup: nx equal to width would otherwise index the first
            // pixel of the next row.
            if (nx >= 0 && nx < width && ny >= 0 && ny < height &&
                edges[ny * width + nx] < edges[best])
                best = ny * width + nx;
        }
        // A seed that stays keeps its position and colour untouched. One that moves gets whole
        // coordinates: best 25 at width 10 gives x 5, y 2.
        if (best != oy * width + ox) {
            s.x[n] = best % width;
            s.y[n] = best / width;
            s.l[n] = lvec[best];
            s.a[n] = avec[best];
            s.b[n] = bvec[best];
        }
    }
}

// Runs ten rounds of giving pixels to the nearest seed and moving each seed to the mean of its
// pixels. Distances start afresh each round but labels do not, so a pixel that no window covers
// keeps its label from an earlier round, or the caller's -1.
void plainClustering(const std::vector<double>& L, const std::vector<double>& A,
                     const std::vector<double>& B, const int width, const int height,
                     const int step, const double weight, PlainSeeds& s,
                     std::vector<int>& labels) {
    const int numk = static_cast<int>(s.l.size());
    std::vector<double> dist(static_cast<std::size_t>(width) * height);
    const double S = step;
    const double q = S / weight;
    // Scales squared pixel distance against squared colour distance: step 20 and weight 10 give q
    // = 2 and f = 0.25, so 4 pixels sideways add 4. With weight 0, q is infinite and f is 0,
    // leaving colour alone.
    const double f = 1.0 / (q * q);
    for (int itr = 0; itr < 10; itr++) {
        std::fill(dist.begin(), dist.end(), DBL_MAX);
        for (int n = 0; n < numk; n++) {
            const int y1 = static_cast<int>(std::max(0.0, s.y[n] - S));
            const int y2 = static_cast<int>(std::min(s.y[n] + S, static_cast<double>(height)));
            // Both ends are truncated and the upper one is excluded: x 30.7 with S 20 covers
            // columns 10 to 49.
            const int x1 = static_cast<int>(std::max(0.0, s.x[n] - S));
            const int x2 = static_cast<int>(std::min(s.x[n] + S, static_cast<double>(width)));
            for (int y = y1; y < y2; y++)
                for (int x = x1; x < x2; x++) {
                    const int i = y * width + x;
                    const double dl = L[i] - s.l[n], da = A[i] - s.a[n], db = B[i] - s.b[n];
                    const double ddx = x - s.x[n], ddy = y - s.y[n];
                    // Keep this grouping of the additions. Another one can round differently, and
                    // a last-bit change can hand a pixel to another seed.
                    const double D = (ddx * ddx + ddy * ddy) * f + ((dl * dl + da * da) + db * db);
                    // Seeds are visited in ascending order, so the strict test gives a tie to the
                    // lower seed number.
                    if (D < dist[i]) {
                        dist[i] = D;
                        labels[i] = n;
                    }
                }
        }
        std::vector<double> sl(numk), sa(numk), sb(numk), sx(numk), sy(numk), count(numk);
        // The sums are taken in raster order, since adding the same doubles in another order may
        // change the last bits of the means.
        for (int r = 0, i = 0; r < height; r++)
            for (int c = 0; c < width; c++, i++) {
                const int k = labels[i];
                if (k < 0) continue;
                sl[k] += L[i];
                sa[k] += A[i];
                sb[k] += B[i];
                sx[k] += c;
                sy[k] += r;
                count[k] += 1.0;
            }
        for (int k = 0; k < numk; k++) {
            // A seed without pixels divides by 1 instead of 0, which puts its colour and position
            // at 0. Multiplying by the reciprocal may round differently from dividing, so the form
            // matters for the exact comparison.
            const double inv = 1.0 / (count[k] <= 0 ? 1.0 : count[k]);
            s.l[k] = sl[k] * inv;
            s.a[k] = sa[k] * inv;
            s.b[k] = sb[k] * inv;
            s.x[k] = sx[k] * inv;
            s.y[k] = sy[k] * inv;
        }
    }
}

TEST(ParallelStages, ConversionSeedingAndClusteringEqualThePlainLoops) {
    int width = 0, height = 0;
    std::vector<std::uint32_t> image = loadPacked(golden + "fruits.png", width, height);
    // A stretch of equal colours whose top bytes differ, so runs of one colour
    // are converted once and the top byte still counts for nothing.
    for (int i = 1000; i < 1400; i++) image[i] = (image[1000] & 0xFFFFFFu) | (i % 7u) << 24;
    const int step = Vesk::ComputeGridStep(width * height, 300);

    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Vesk vesk;
        vesk.SetThreadCount(threads);
        // The pipeline stores the image's size in the engine for the stages.
        std::vector<std::uint32_t> copy = image;
        std::vector<int> ignored;
        int numlabels = 0;
        vesk.DoSuperpixelSegmentation(copy, width, height, ignored, numlabels, 300, 10.0);

        std::vector<double> L, A, B;
        vesk.DoRGBtoLABConversion(image, L, A, B);
        bool sameColours = true;
        for (std::size_t i = 0; i < image.size(); i++) {
            double l, a, b;
            vesk.RGB2LAB(image[i] >> 16 & 0xFF, image[i] >> 8 & 0xFF, image[i] & 0xFF, l, a, b);
            // Collects the outcome in one flag, so a mismatch is reported once and not for each
            // pixel.
            sameColours = sameColours && l == L[i] && a == A[i] && b == B[i];
        }
        EXPECT_TRUE(sameColours);

        PlainSeeds engine, plain;
        // This call and the two engine stages below receive neither pixels nor image size, so they
        // depend on the engine calls made above.
        vesk.GetKValues_LABXY(engine.l, engine.a, engine.b, engine.x, engine.y, step, false);
        // Copied before either side moves a seed, so both start from the same grid; copied later,
        // the plain seeds would be moved twice.
        plain = engine;
        plainPerturb(vesk, L, A, B, width, height, plain);
        vesk.PerturbSeeds(engine.l, engine.a, engine.b, engine.x, engine.y);
        EXPECT_EQ(engine.x, plain.x);
        EXPECT_EQ(engine.y, plain.y);
        EXPECT_EQ(engine.l, plain.l);

        // Both maps must start alike, because the plain loops leave a pixel untouched when no
        // window reaches it.
        std::vector<int> engineLabels(image.size(), -1), plainLabels(image.size(), -1);
        vesk.PerformVeskClustering(engine.l, engine.a, engine.b, engine.x, engine.y, engineLabels,
                                   step, 10.0);
        plainClustering(L, A, B, width, height, step, 10.0, plain, plainLabels);
        EXPECT_TRUE(engineLabels == plainLabels);
        EXPECT_EQ(engine.l, plain.l);
        EXPECT_EQ(engine.a, plain.a);
        EXPECT_EQ(engine.b, plain.b);
        EXPECT_EQ(engine.x, plain.x);
        EXPECT_EQ(engine.y, plain.y);
    }
}

TEST(ParallelStages, EdgeMapIsTheSameAtEveryThreadCount) {
    const int width = 301, height = 203;
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(width, height, 5);
    std::vector<double> L, A, B, one, many;
    Vesk vesk;
    vesk.SetThreadCount(1);
    // The planes are converted once and feed both maps, so only edge detection runs at different
    // thread counts.
    vesk.DoRGBtoLABConversion(image, L, A, B);
    vesk.DetectLabEdges(L, A, B, width, height, one);
    vesk.SetThreadCount(7);
    many.assign(one.size(), 5.0);  // border entries keep what they held
    vesk.DetectLabEdges(L, A, B, width, height, many);
    int untouchedBorder = 0;
    for (int i = 0; i < width * height; i++) {
        const int x = i % width, y = i / width;
        if (x > 0 && x < width - 1 && y > 0 && y < height - 1) continue;
        untouchedBorder += many[i] == 5.0;
        many[i] = 0.0;  // as in a new map
    }
    // The two rows and two columns share four corners: 2 * (301 + 203) - 4 = 1004 border pixels.
    EXPECT_EQ(untouchedBorder, 2 * (width + height) - 4);
    EXPECT_TRUE(many == one);
}

}  // namespace
