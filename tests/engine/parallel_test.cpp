// Every thread count gives the same planes, seeds and labels as one thread,
// and one thread gives the same as the plain single-pass loops.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/conversion.h"
#include "infra/parallel.h"
#include "support/plain_forms.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/threads.h"

namespace {

// Every coordinate of every seed the same to the last bit.
void expectSameSeeds(const plain::Seeds& engine, const plain::Seeds& expected) {
    EXPECT_EQ(engine.l, expected.l);
    EXPECT_EQ(engine.a, expected.a);
    EXPECT_EQ(engine.b, expected.b);
    EXPECT_EQ(engine.x, expected.x);
    EXPECT_EQ(engine.y, expected.y);
}

const std::string golden = std::string(VESK_TEST_DATA) + "/golden/";

// Packs a photo the way the driver does.
std::vector<std::uint32_t> loadPacked(const std::string& path, int& width, int& height) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    width = image.cols;
    height = image.rows;
    std::vector<std::uint32_t> out;
    for (int y = 0; y < image.rows; y++) {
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

Segmentation segment(std::vector<std::uint32_t> image, const int width, const int height, const int K,
                     const double weight, const int threads) {
    Vesk vesk;
    vesk.SetThreadCount(threads);
    Segmentation out;
    vesk.DoSuperpixelSegmentation(image, width, height, out.labels, out.numlabels, K, weight);
    return out;
}

// 0 stands for every available CPU.
const int threadCounts[] = {2, 3, 7, 0};

void expectSameAtEveryThreadCount(const std::vector<std::uint32_t>& image, const int width, const int height,
                                  const int K, const double weight) {
    const Segmentation one = segment(image, width, height, K, weight, 1);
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
    vesk.SetThreadCount(0);
    EXPECT_EQ(vesk.ThreadCount(), vesk::availableCpuCount());
    EXPECT_GE(vesk::availableCpuCount(), 1);
}

TEST(ThreadCount, PublicCountIsTheCallersAffinityMask) {
    EXPECT_EQ(vesk::resolveThreadCount(0), vesk::availableCpuCount());
    EXPECT_EQ(vesk::resolveThreadCount(-2), vesk::availableCpuCount());
    EXPECT_EQ(vesk::resolveThreadCount(5), 5);
    // The mask of a thread pinned to one CPU counts one, whatever the machine has.
    int pinnedCount = 0;
    std::thread pinned([&pinnedCount] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
        int first = 0;
        while (!CPU_ISSET(first, &mine)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        pinnedCount = vesk::availableCpuCount();
    });
    pinned.join();
    EXPECT_EQ(pinnedCount, 1);
}

TEST(WorkerPool, RunsEveryTaskOnceAtAnySize) {
    for (const int threads : {1, 2, 5}) {
        vesk::detail::WorkerPool pool(threads);
        for (const int tasks : {0, 1, 3, 64}) {
            std::vector<int> runs(static_cast<std::size_t>(tasks), 0);
            pool.run(tasks, [&](const int t) { runs[t]++; });
            EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), tasks) << threads << " " << tasks;
        }
    }
}

TEST(SplitRange, CoversTheRangeInOrderWithoutGaps) {
    for (const int count : {0, 1, 5, 2160}) {
        for (const int parts : {1, 3, 7, 16}) {
            int next = 0;
            for (int p = 0; p < parts; p++) {
                const auto range = vesk::detail::splitRange(count, parts, p);
                EXPECT_EQ(range.first, next);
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
        ASSERT_GT(width, 0);
        expectSameAtEveryThreadCount(image, width, height, c.K, c.weight);
    }
}

TEST(ParallelPipeline, TinyImagesGiveTheSameLabelsAtEveryThreadCount) {
    struct Size {
        int width, height;
    };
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
        fields >> input >> K >> weight >> folder;
        const std::string base = input.substr(0, input.rfind('.'));
        std::ifstream datFile(golden + folder + "/" + base + ".dat", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(datFile)), std::istreambuf_iterator<char>());
        int width = 0, height = 0;
        const std::vector<std::uint32_t> image = loadPacked(golden + input, width, height);
        for (const int threads : {1, 3, 0}) {
            SCOPED_TRACE(folder + " threads " + std::to_string(threads));
            const Segmentation s = segment(image, width, height, K, weight, threads);
            ASSERT_EQ(bytes.size(), s.labels.size() * sizeof(int));
            EXPECT_TRUE(
                std::equal(s.labels.begin(), s.labels.end(), reinterpret_cast<const int*>(bytes.data())));
        }
        checked++;
    }
    EXPECT_EQ(checked, 5);
}

// The conversion through the image's distinct colours, on its own and as
// the engine picks it for large images: the photo with varied top bytes, the
// colours at both ends of the index's groups and of the colour space, and
// noise; then large images on either side of the choice (a tiled photo takes
// the distinct colours, noise has too many and takes the recent-colour tables).
TEST(ParallelStages, DistinctColourConversionEqualsThePlainFormulas) {
    int width = 0, height = 0;
    std::vector<std::uint32_t> photo = loadPacked(golden + "fruits.png", width, height);
    for (std::size_t i = 0; i < photo.size(); i += 3) photo[i] |= static_cast<std::uint32_t>(i % 251) << 24;
    std::vector<std::uint32_t> edges;
    for (int repeat = 0; repeat < 3; repeat++)
        for (const std::uint32_t colour : {0x000000u, 0x00001Fu, 0x000020u, 0x00003Fu, 0x7FFFE0u, 0x7FFFDFu,
                                           0xFFFFE0u, 0xFFFFFEu, 0xFFFFFFu, 0xFF000000u})
            edges.push_back(colour + static_cast<std::uint32_t>(repeat) * 0x01000000u);
    const std::vector<std::uint32_t> small[] = {photo, edges, vesk_test::noiseImage(301, 97, 11)};
    for (const std::vector<std::uint32_t>& image : small) {
        const plain::Planes expected = plain::convert(image);
        std::set<std::uint32_t> colours;
        for (const std::uint32_t word : image) colours.insert(word & 0xFFFFFFu);
        const int count = static_cast<int>(image.size());
        for (const int threads : {1, 3, 12}) {
            SCOPED_TRACE(std::to_string(count) + " pixels, threads " + std::to_string(threads));
            std::vector<double> L(image.size(), -1.0), A(image.size(), -1.0), B(image.size(), -1.0);
            const long long distinct = static_cast<long long>(colours.size());
            EXPECT_FALSE(vesk::detail::convertToLabByDistinctColours(image.data(), count, L.data(), A.data(),
                                                                     B.data(), threads, distinct - 1));
            EXPECT_TRUE(L == std::vector<double>(image.size(), -1.0));
            ASSERT_TRUE(vesk::detail::convertToLabByDistinctColours(image.data(), count, L.data(), A.data(),
                                                                    B.data(), threads, distinct));
            EXPECT_TRUE(L == expected.l && A == expected.a && B == expected.b);
        }
    }

    const int side = 1025;
    ASSERT_GE(side * side, vesk::detail::minPixelsForDistinctColours);
    std::vector<std::uint32_t> tiled(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            tiled[static_cast<std::size_t>(y) * side + x] =
                photo[static_cast<std::size_t>(y % height) * width + (x + y / height) % width];
    const std::vector<std::uint32_t> large[] = {tiled, vesk_test::noiseImage(side, side, 5)};
    for (const std::vector<std::uint32_t>& image : large) {
        const plain::Planes expected = plain::convert(image);
        for (const int threads : {1, 5}) {
            Vesk vesk;
            vesk.SetThreadCount(threads);
            std::vector<double> L, A, B;
            vesk.DoRGBtoLABConversion(image, L, A, B);
            EXPECT_TRUE(L == expected.l && A == expected.a && B == expected.b) << threads << " threads";
        }
    }
}

// With a mask only the inside pixels are converted, on both roads (a table
// of recent colours, every distinct colour once); the outside ones within
// their row's span get 0.0, and the planes outside the spans are never
// written. Stripes of uneven widths (every colour of a stripe also outside
// it) fill nearly every row's span; the others leave stretches of rows, and
// whole rows, untouched.
TEST(ParallelStages, MaskedConversionConvertsTheInsidePixelsAlone) {
    struct Image {
        std::vector<std::uint32_t> words;
        int width, height;
    };
    std::vector<Image> images(2);
    images[0].words = loadPacked(golden + "fruits.png", images[0].width, images[0].height);
    images[1] = {vesk_test::noiseImage(301, 97, 11), 301, 97};
    struct Mask {
        const char* name;
        bool (*inside)(int x, int y, int width, int height);
    };
    const Mask masks[] = {
        {"stripes",
         [](int x, int y, int w, int) {
             const long i = static_cast<long>(y) * w + x;
             return (i / 37) % 3 == 1 || i % 101 == 0;
         }},
        {"left half", [](int x, int, int w, int) { return x < w / 2; }},
        {"disc",
         [](int x, int y, int w, int h) {
             const long dx = 2L * x - w, dy = 2L * y - h, r = std::min(w, h) / 2;
             return dx * dx + dy * dy <= 4 * r * r;
         }},
        {"a column and an empty band of rows",
         [](int x, int y, int w, int h) { return x == w / 3 && (y < h / 3 || y >= 2 * h / 3); }},
    };
    for (const Image& image : images) {
        const plain::Planes expected = plain::convert(image.words);
        const int count = static_cast<int>(image.words.size());
        for (const Mask& m : masks) {
            std::vector<std::uint8_t> mask(image.words.size());
            // Per pixel: inside, outside within its row's span, or outside the span.
            std::vector<int> place(image.words.size(), 2);
            for (int y = 0; y < image.height; y++) {
                int first = image.width, last = -1;
                for (int x = 0; x < image.width; x++)
                    if (m.inside(x, y, image.width, image.height)) {
                        mask[y * image.width + x] = 1;
                        first = std::min(first, x);
                        last = x;
                    }
                for (int x = first; x <= last; x++)
                    place[y * image.width + x] = mask[y * image.width + x] ? 0 : 1;
            }
            for (const int threads : {1, 3}) {
                for (const bool distinct : {false, true}) {
                    SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(count) + " pixels, threads " +
                                 std::to_string(threads) +
                                 (distinct ? ", distinct colours" : ", recent colours"));
                    std::vector<double> L(image.words.size(), -1.0), A(L), B(L);
                    if (distinct)
                        ASSERT_TRUE(vesk::detail::convertToLabByDistinctColours(
                            image.words.data(), count, L.data(), A.data(), B.data(), threads, count,
                            mask.data(), image.width));
                    else
                        vesk::detail::convertToLab(image.words.data(), count, L.data(), A.data(), B.data(),
                                                   threads, mask.data(), image.width);
                    for (std::size_t i = 0; i < mask.size(); i++) {
                        const double untouched = -1.0;
                        ASSERT_EQ(L[i], place[i] == 0 ? expected.l[i] : place[i] == 1 ? 0.0 : untouched) << i;
                        ASSERT_EQ(A[i], place[i] == 0 ? expected.a[i] : place[i] == 1 ? 0.0 : untouched) << i;
                        ASSERT_EQ(B[i], place[i] == 0 ? expected.b[i] : place[i] == 1 ? 0.0 : untouched) << i;
                    }
                }
            }
        }
    }
}

// A mask needs the rows' width to be cut into spans.
TEST(ParallelStages, MaskedConversionRefusesAWidthThatCutsNoRows) {
    const std::vector<std::uint32_t> words(12, 0x808080u);
    const std::vector<std::uint8_t> mask(12, 1);
    std::vector<double> L(12), A(12), B(12);
    for (const int width : {0, 5, -3})
        EXPECT_THROW(
            vesk::detail::convertToLab(words.data(), 12, L.data(), A.data(), B.data(), 1, mask.data(), width),
            std::invalid_argument)
            << width;
}

// The stages one by one against the plain forms: a photo with a stretch of
// one colour whose top bytes differ (so reused conversions and the ignored top
// byte both show), and noise, where nearly every pixel has its own colour,
// with few seeds and with many.
TEST(ParallelStages, ConversionSeedingAndClusteringEqualThePlainLoops) {
    int width = 0, height = 0;
    std::vector<std::uint32_t> photo = loadPacked(golden + "fruits.png", width, height);
    for (int i = 1000; i < 1400; i++) photo[i] = (photo[1000] & 0xFFFFFFu) | (i % 7u) << 24;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> image;
        int width, height, K;
    };
    const Case cases[] = {{"photo", photo, width, height, 300},
                          {"noise", vesk_test::noiseImage(257, 131, 3), 257, 131, 200},
                          // Enough seeds for their moves and the clustering's
                          // per-seed set-up to be shared among threads.
                          {"many seeds", vesk_test::noiseImage(400, 300, 4), 400, 300, 9000}};

    for (const Case& c : cases) {
        const plain::Planes planes = plain::convert(c.image);
        const int step = Vesk::ComputeGridStep(c.width * c.height, c.K);
        plain::Seeds plainSeeds = plain::seeds(planes, c.width, c.height, step);
        std::vector<int> plainLabels(c.image.size(), -1);
        plain::Seeds clustered = plainSeeds;
        plain::cluster(planes, c.width, c.height, step, 10.0, clustered, plainLabels);

        for (const int threads : {1, 2, 4, 12}) {
            SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
            Vesk vesk;
            vesk.SetThreadCount(threads);
            std::vector<double> L, A, B;
            vesk.DoRGBtoLABConversion(c.image, L, A, B);
            EXPECT_TRUE(L == planes.l && A == planes.a && B == planes.b);

            // The pipeline stores the image's size and planes in the engine.
            std::vector<std::uint32_t> copy = c.image;
            std::vector<int> ignored;
            int numlabels = 0;
            vesk.DoSuperpixelSegmentation(copy, c.width, c.height, ignored, numlabels, c.K, 10.0);

            plain::Seeds engine;
            vesk.GetKValues_LABXY(engine.l, engine.a, engine.b, engine.x, engine.y, step, true);
            expectSameSeeds(engine, plainSeeds);

            std::vector<int> engineLabels(c.image.size(), -1);
            vesk.PerformVeskClustering(engine.l, engine.a, engine.b, engine.x, engine.y, engineLabels, step,
                                       10.0);
            EXPECT_TRUE(engineLabels == plainLabels);
            expectSameSeeds(engine, clustered);
        }
    }
}

// The clustering against the plain loops where its forms differ most: a
// noise image wider than several of the assignment's column tiles (with a
// photo's rows cut into short runs of one label), seeds on its left half
// only, so the pixels on the right keep the labels of the caller's map
// (-1, and a random cluster's for one in 40) and join the sums of clusters
// whose windows they lie far outside, and counts of clusters few and many per band. The
// threads take the raster-order update in groups of seeds, one, two or
// three groups. Seeds out of grid order leave every group's windows
// scattered over the image.
TEST(ParallelStages, ClusteringOfACallersMapEqualsThePlainLoops) {
    const int width = 1300, height = 60;
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(width, height, 21);
    const plain::Planes planes = plain::convert(image);
    for (const auto& [K, shuffled] : {std::pair{60, false}, std::pair{4000, false}, std::pair{4000, true}}) {
        const int step = Vesk::ComputeGridStep(width * height, K);
        const plain::Seeds all = plain::seeds(planes, width, height, step);
        std::vector<std::size_t> order(all.x.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(8));
        plain::Seeds left;
        for (const std::size_t n : order) {
            if (all.x[n] >= 0.5 * width) continue;
            left.l.push_back(all.l[n]);
            left.a.push_back(all.a[n]);
            left.b.push_back(all.b[n]);
            left.x.push_back(all.x[n]);
            left.y.push_back(all.y[n]);
        }
        const int numk = static_cast<int>(left.x.size());
        std::mt19937 random(5);
        std::vector<int> callers(image.size());
        for (int& label : callers) label = random() % 40 == 0 ? static_cast<int>(random() % numk) : -1;
        std::vector<int> plainLabels = callers;
        plain::Seeds clustered = left;
        plain::cluster(planes, width, height, step, 10.0, clustered, plainLabels);
        ASSERT_GT(std::count(plainLabels.begin(), plainLabels.end(), -1), 0);

        for (const int threads : {1, 2, 3, 12}) {
            SCOPED_TRACE("K " + std::to_string(K) + (shuffled ? " shuffled" : "") + " threads " +
                         std::to_string(threads));
            Vesk vesk;
            vesk.SetThreadCount(threads);
            std::vector<std::uint32_t> copy = image;
            std::vector<int> ignored;
            int numlabels = 0;
            vesk.DoSuperpixelSegmentation(copy, width, height, ignored, numlabels, K, 10.0);
            plain::Seeds engine = left;
            std::vector<int> engineLabels = callers;
            vesk.PerformVeskClustering(engine.l, engine.a, engine.b, engine.x, engine.y, engineLabels, step,
                                       10.0);
            EXPECT_TRUE(engineLabels == plainLabels);
            expectSameSeeds(engine, clustered);
        }
    }
}

TEST(ParallelStages, EdgeMapIsTheSameAtEveryThreadCount) {
    const int width = 301, height = 203;
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(width, height, 5);
    std::vector<double> L, A, B, one, many;
    Vesk vesk;
    vesk.SetThreadCount(1);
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
    EXPECT_EQ(untouchedBorder, 2 * (width + height) - 4);
    EXPECT_TRUE(many == one);
}

}  // namespace
