// The streamed run against the run in memory, which defines the labels: the
// same bytes at every band size, budget and thread count.
#include "streaming/streamed_segmentation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"

namespace {

using vesk::detail::StreamFailure;
using vesk::detail::StreamLimits;
using vesk_test::ScratchDir;

class VectorSource : public vesk::detail::RowSource {
public:
    VectorSource(const std::vector<std::uint32_t>& words, const int width, const int height)
        : m_words(words), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint32_t* words, const int rows) override {
        ASSERT_LE(m_next + rows, m_height) << "the source is read once";
        std::copy_n(m_words.begin() + static_cast<std::ptrdiff_t>(m_next) * m_width,
                    static_cast<std::size_t>(rows) * m_width, words);
        m_next += rows;
    }

private:
    const std::vector<std::uint32_t>& m_words;
    int m_width, m_height;
    int m_next = 0;
};

// Collects the bands, which must come in order from the top, each with the
// source's own words.
class CollectingSink : public vesk::detail::LabelRowSink {
public:
    CollectingSink(const std::vector<std::uint32_t>& words, const int width)
        : m_words(words), m_width(width) {}
    void writeRows(const std::int32_t* labels, const std::uint32_t* words, const int firstRow,
                   const int rows) override {
        const std::size_t begin = static_cast<std::size_t>(firstRow) * m_width;
        const std::size_t count = static_cast<std::size_t>(rows) * m_width;
        EXPECT_EQ(begin, labels_.size()) << "bands out of order";
        EXPECT_TRUE(std::equal(words, words + count, m_words.begin() + static_cast<std::ptrdiff_t>(begin)));
        labels_.insert(labels_.end(), labels, labels + count);
        bands++;
    }
    std::vector<int> labels_;
    int bands = 0;

private:
    const std::vector<std::uint32_t>& m_words;
    int m_width;
};

struct InMemory {
    std::vector<int> labels;
    int segments = 0;
};

InMemory runInMemory(std::vector<std::uint32_t> words, const int width, const int height, const int K,
                     const double weight) {
    InMemory out;
    Vesk engine;
    engine.DoSuperpixelSegmentation(words, width, height, out.labels, out.segments, K, weight);
    return out;
}

struct Streamed {
    std::vector<int> labels;
    int segments = 0;
    int bands = 0;
};

Streamed runStreamed(const std::vector<std::uint32_t>& words, const int width, const int height, const int K,
                     const double weight, const StreamLimits& limits) {
    VectorSource source(words, width, height);
    CollectingSink sink(words, width);
    Streamed out;
    vesk::SegmentOptions options;
    options.superpixels = K;
    options.weight = weight;
    out.segments = vesk::detail::segmentStreamed(source, nullptr, options, limits, sink);
    out.labels = std::move(sink.labels_);
    out.bands = sink.bands;
    return out;
}

struct Image {
    std::string name;
    int width, height;
    std::vector<std::uint32_t> words;
};

Image generated(const std::string& name, const int width, const int height,
                const std::function<std::uint32_t(int, int)>& colour) {
    Image image{name, width, height, {}};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) image.words.push_back(colour(x, y) & 0xffffffu);
    return image;
}

Image photoCrop(const std::string& file, const int x0, const int y0, const int width, const int height) {
    vesk::PackedImage photo;
    vesk::Error error;
    EXPECT_TRUE(vesk::loadImage(std::string(VESK_TEST_DATA) + "/golden/" + file, photo, error))
        << error.message;
    return generated(file + " crop", width, height, [&](const int x, const int y) {
        return photo.pixels[static_cast<std::size_t>(y0 + y) * photo.width + x0 + x];
    });
}

// Each run is a band size and a thread count.
void expectSameAsInMemory(const Image& image, const int K, const double weight,
                          const std::vector<std::pair<int, int>>& runs) {
    const InMemory expected = runInMemory(image.words, image.width, image.height, K, weight);
    for (const auto& [rows, threadCount] : runs) {
        SCOPED_TRACE(image.name + " " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " K " + std::to_string(K) + ", bands of " + std::to_string(rows) + " rows, " +
                     std::to_string(threadCount) + " threads");
        ScratchDir scratch;
        StreamLimits limits;
        limits.temporaryDirectory = scratch.root();
        limits.threads = threadCount;
        limits.bandRows = rows;
        const Streamed streamed = runStreamed(image.words, image.width, image.height, K, weight, limits);
        EXPECT_EQ(streamed.segments, expected.segments);
        EXPECT_TRUE(streamed.labels == expected.labels);
        EXPECT_TRUE(scratch.entries().empty());
    }
}

}  // namespace

// Shapes whose segments cross many band seams: one colour (a few segments
// spanning every band), thin stripes (pieces one pixel wide joined only
// diagonally), noise (a stray piece at almost every pixel), a photo, and
// images one pixel wide or high.
TEST(StreamedSegmentation, GeneratedImagesEqualTheRunInMemoryAtEveryBandSizeAndThreadCount) {
    struct Case {
        Image image;
        int K;
        double weight;
    };
    const std::vector<Case> cases = {
        {generated("one colour", 37, 29, [](int, int) { return 0x336699u; }), 12, 10.0},
        {generated("diagonal stripes", 41, 33,
                   [](int x, int y) { return (x + y) % 3 == 0 ? 0xffffffu : 0x102030u; }),
         20, 10.0},
        {generated("vertical stripes", 30, 26, [](int x, int) { return x % 2 ? 0xff0000u : 0x0000ffu; }), 2,
         40.0},
        {generated("noise", 45, 38, [random = std::mt19937(7)](int, int) mutable { return random(); }), 40,
         10.0},
        {generated("noise, tiny segments", 32, 24,
                   [random = std::mt19937(3)](int, int) mutable { return random(); }),
         200, 5.0},
        {photoCrop("fruits.png", 200, 150, 64, 57), 30, 10.0},
        {generated("one column", 1, 53, [](int, int y) { return y < 20 ? 0x00ff00u : 0x0000ffu; }), 3, 10.0},
        {generated("one row", 61, 1, [](int x, int) { return static_cast<std::uint32_t>(x * 0x030201); }), 5,
         10.0},
    };
    for (const Case& c : cases) {
        expectSameAsInMemory(c.image, c.K, c.weight,
                             {{1, 1}, {7, 1}, {16, 1}, {17, 1}, {c.image.height, 1}, {2, 2}, {5, 8}});
    }
}

TEST(StreamedSegmentation, GoldenCasesEqualTheRunInMemory) {
    struct Case {
        std::string file;
        int K;
        double weight;
    };
    for (const Case& c : std::vector<Case>{{"fruits.png", 100, 10},
                                           {"fruits.png", 400, 20},
                                           {"board_64x48.png", 20, 10},
                                           {"aero3.png", 1000, 5},
                                           {"fruits_grey_31x17.png", 200, 10}}) {
        vesk::PackedImage photo;
        vesk::Error error;
        ASSERT_TRUE(vesk::loadImage(std::string(VESK_TEST_DATA) + "/golden/" + c.file, photo, error));
        const Image image{c.file, photo.width, photo.height, photo.pixels};
        // Bands of 320 rows on 4 threads cut aero3's update into groups of
        // clusters, several to a band.
        expectSameAsInMemory(image, c.K, c.weight, {{7, 1}, {37, 4}, {410, 2}, {320, 4}});
    }
}

// With no band size given, the budget sets it: the budgets that are taken
// stream in more bands the smaller they are, always with the same labels;
// one that cannot hold the seeds' tables and a single row is refused.
TEST(StreamedSegmentation, TheBudgetSetsTheBandsAndTooSmallABudgetIsRefused) {
    const Image image = photoCrop("aero3.png", 0, 0, 640, 200);
    const InMemory expected = runInMemory(image.words, image.width, image.height, 300, 10);
    ScratchDir scratch;
    StreamLimits limits;
    limits.temporaryDirectory = scratch.root();
    limits.threads = 2;
    int mostBands = 0, bandsBefore = 0;
    for (const int mebibytes : {64, 32, 24, 20, 18, 17, 16, 15, 14, 13, 12}) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        limits.memoryBytes = static_cast<std::uint64_t>(mebibytes) << 20;
        try {
            const Streamed streamed = runStreamed(image.words, image.width, image.height, 300, 10, limits);
            EXPECT_GE(streamed.bands, bandsBefore);
            bandsBefore = mostBands = streamed.bands;
            EXPECT_EQ(streamed.segments, expected.segments);
            EXPECT_TRUE(streamed.labels == expected.labels);
        } catch (const StreamFailure& failure) {
            EXPECT_EQ(failure.error().kind, vesk::ErrorKind::ImageTooLarge);
            bandsBefore = INT_MAX;
        }
    }
    EXPECT_GT(mostBands, 2);

    limits.memoryBytes = std::uint64_t{1} << 20;
    try {
        runStreamed(image.words, image.width, image.height, 300, 10, limits);
        ADD_FAILURE() << "a budget of 1 MiB was taken";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::ImageTooLarge);
        EXPECT_EQ(
            failure.error().message.rfind("Error : image is too large (a streamed run needs at least ", 0),
            0u)
            << failure.error().message;
        EXPECT_NE(failure.error().message.find(" MiB, 1 MiB available)"), std::string::npos)
            << failure.error().message;
    }
    EXPECT_TRUE(scratch.entries().empty());
}

// A temporary file that cannot grow (here a file size limit, as a full disk
// would) fails the run with the system's cause; nothing is left behind.
TEST(StreamedSegmentation, AScratchWriteFailureIsASaveFailureWithItsCause) {
    const Image image =
        generated("noise", 120, 90, [random = std::mt19937(5)](int, int) mutable { return random(); });
    ScratchDir scratch;
    StreamLimits limits;
    limits.temporaryDirectory = scratch.root();
    limits.bandRows = 10;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    vesk::Error error;
    try {
        runStreamed(image.words, image.width, image.height, 50, 10, limits);
    } catch (const StreamFailure& failure) {
        error = failure.error();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(error.kind, vesk::ErrorKind::SaveFailed) << error.message;
    EXPECT_EQ(error.systemError, EFBIG);
    EXPECT_NE(error.message.find("temporary file"), std::string::npos) << error.message;
    EXPECT_TRUE(scratch.entries().empty());
}

TEST(StreamedSegmentation, ATemporaryDirectoryThatCannotBeWrittenIsASaveFailure) {
    const Image image = generated("one colour", 10, 10, [](int, int) { return 0u; });
    StreamLimits limits;
    limits.temporaryDirectory = "/nonexistent-directory-of-vesk";
    try {
        runStreamed(image.words, image.width, image.height, 4, 10, limits);
        ADD_FAILURE() << "the run went on";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::SaveFailed);
        EXPECT_EQ(failure.error().systemError, ENOENT);
    }
}

// A source that fails part way passes its own failure on unchanged.
TEST(StreamedSegmentation, ASourceFailurePassesThrough) {
    class FailingSource : public vesk::detail::RowSource {
    public:
        int width() const override { return 20; }
        int height() const override { return 30; }
        void readRows(std::uint32_t* words, const int rows) override {
            if (m_reads++ == 1) {
                vesk::Error error;
                error.kind = vesk::ErrorKind::DecoderFailed;
                error.message = "Error : imaging library: truncated";
                throw StreamFailure(error);
            }
            std::fill_n(words, static_cast<std::size_t>(rows) * 20, 0x808080u);
        }

    private:
        int m_reads = 0;
    };
    const std::vector<std::uint32_t> none;
    CollectingSink sink(none, 20);
    FailingSource source;
    ScratchDir scratch;
    StreamLimits limits;
    limits.temporaryDirectory = scratch.root();
    limits.bandRows = 8;
    try {
        vesk::SegmentOptions options;
        options.superpixels = 10;
        vesk::detail::segmentStreamed(source, nullptr, options, limits, sink);
        ADD_FAILURE() << "the run went on";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::DecoderFailed);
        EXPECT_EQ(failure.error().message, "Error : imaging library: truncated");
    }
    EXPECT_EQ(sink.bands, 0);
    EXPECT_TRUE(scratch.entries().empty());
}

namespace {

class VectorMask : public vesk::detail::MaskRowSource {
public:
    VectorMask(const std::vector<std::uint8_t>& inside, const int width, const int height)
        : m_inside(inside), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint8_t* inside, const int rows) override {
        ASSERT_LE(m_next + rows, m_height) << "the mask is read once";
        std::copy_n(m_inside.begin() + static_cast<std::ptrdiff_t>(m_next) * m_width,
                    static_cast<std::size_t>(rows) * m_width, inside);
        m_next += rows;
    }

private:
    const std::vector<std::uint8_t>& m_inside;
    int m_width, m_height;
    int m_next = 0;
};

struct MaskCase {
    std::string name;
    // Empty for no mask.
    std::function<bool(int x, int y)> inside;
};

std::vector<std::uint8_t> maskOf(const MaskCase& mask, const int width, const int height) {
    std::vector<std::uint8_t> inside;
    if (!mask.inside) return inside;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) inside.push_back(mask.inside(x, y) ? 1 : 0);
    return inside;
}

Streamed runStreamedWith(const Image& image, const std::vector<std::uint8_t>& inside,
                         const vesk::SegmentOptions& options, const StreamLimits& limits) {
    VectorSource source(image.words, image.width, image.height);
    VectorMask mask(inside, image.width, image.height);
    CollectingSink sink(image.words, image.width);
    Streamed out;
    out.segments =
        vesk::detail::segmentStreamed(source, inside.empty() ? nullptr : &mask, options, limits, sink);
    out.labels = std::move(sink.labels_);
    out.bands = sink.bands;
    return out;
}

vesk::SegmentResult segmentInMemory(const Image& image, const std::vector<std::uint8_t>& inside,
                                    vesk::SegmentOptions options) {
    options.mask = vesk::MaskView{inside.empty() ? nullptr : inside.data(), inside.size()};
    return vesk::segment(vesk::PackedImage{image.width, image.height, image.words}, options);
}

}  // namespace

// Every option of vesk::segment, alone and together, with masks that leave
// out a border, split the image, hold one pixel (which no grid point meets),
// nothing or everything: the streamed labels are vesk::segment's at every
// band size (one row, an odd count, the whole image) and thread count.
TEST(StreamedSegmentation, EveryOptionAndMaskEqualsTheRunInMemory) {
    const Image photo = photoCrop("fruits.png", 120, 90, 47, 39);
    // Noise leaves a small piece at almost every pixel, many of them on the mask's edge.
    const Image noise =
        generated("noise", 47, 39, [random = std::mt19937(11)](int, int) mutable { return random(); });
    using Options = vesk::SegmentOptions;
    const auto iterations = [](const int n) { return [n](Options& o) { o.iterations = n; }; };
    const auto minSizeFactor = [](const double f) { return [f](Options& o) { o.min_size_factor = f; }; };
    const auto noConnectivity = [](Options& o) { o.enforce_connectivity = false; };
    const auto adaptive = [](Options& o) { o.adaptive = true; };
    const auto startLabel1 = [](Options& o) { o.start_label = 1; };
    const auto together = [](Options& o) {
        o.adaptive = true;
        o.iterations = 3;
        o.min_size_factor = 0.5;
        o.start_label = 1;
    };
    const auto unconnectedTogether = [](Options& o) {
        o.enforce_connectivity = false;
        o.adaptive = true;
        o.start_label = 1;
    };
    struct OptionCase {
        std::string name;
        std::function<void(Options&)> set;
    };
    const OptionCase defaults{"defaults", [](Options&) {}};
    const std::vector<OptionCase> each = {
        defaults,
        {"1 iteration", iterations(1)},
        {"3 iterations", iterations(3)},
        {"min_size_factor 0", minSizeFactor(0.0)},
        {"min_size_factor 0.5", minSizeFactor(0.5)},
        {"no connectivity", noConnectivity},
        {"adaptive", adaptive},
        {"start_label 1", startLabel1},
        {"adaptive, 3 iterations, min_size_factor 0.5, start_label 1", together},
        {"no connectivity, adaptive, start_label 1", unconnectedTogether}};
    const MaskCase disc{"disc",
                        [](int x, int y) { return (x - 22) * (x - 22) + (y - 20) * (y - 20) < 17 * 17; }};
    // The small island is below the absorption size and has no neighbour inside.
    const MaskCase islands{"two islands", [](int x, int y) {
                               return (x < 18 && y > 4 && y < 34) || (x >= 44 && x < 46 && y >= 35 && y < 37);
                           }};
    struct Case {
        const Image& image;
        int K;
        MaskCase mask;
        std::vector<OptionCase> options;
    };
    const std::vector<Case> cases = {
        {photo, 30, {"no mask", {}}, each},
        {photo, 30, disc, {each[4], each[5], each[6], each[7], each[8], each[9]}},
        {photo, 30, islands, {defaults, each[3], each[8]}},
        {photo, 30, {"full", [](int, int) { return true; }}, {each[8]}},
        {photo, 30, {"one pixel", [](int x, int y) { return x == 1 && y == 1; }}, {defaults, each[9]}},
        {photo, 30, {"empty", [](int, int) { return false; }}, {each[7]}},
        {noise, 40, disc, {defaults, each[4]}},
        {noise, 40, islands, {defaults}},
    };
    for (const Case& c : cases) {
        const Image& image = c.image;
        const MaskCase& maskCase = c.mask;
        const std::vector<std::uint8_t> inside = maskOf(maskCase, image.width, image.height);
        for (const OptionCase& optionCase : c.options) {
            vesk::SegmentOptions options;
            options.superpixels = c.K;
            optionCase.set(options);
            const vesk::SegmentResult expected = segmentInMemory(image, inside, options);
            for (const auto& [rows, threads] : std::vector<std::pair<int, int>>{{1, 1}, {7, 3}, {39, 2}}) {
                SCOPED_TRACE(image.name + ", " + maskCase.name + ", " + optionCase.name + ", bands of " +
                             std::to_string(rows) + " rows, " + std::to_string(threads) + " threads");
                ScratchDir scratch;
                StreamLimits limits;
                limits.temporaryDirectory = scratch.root();
                limits.threads = threads;
                limits.bandRows = rows;
                const Streamed streamed = runStreamedWith(image, inside, options, limits);
                EXPECT_EQ(streamed.segments, expected.count);
                EXPECT_TRUE(streamed.labels == expected.labels);
                EXPECT_TRUE(scratch.entries().empty());
            }
        }
    }
}

// The mask's buffers are within the budget too: a budget sets the bands of a
// masked run, with vesk::segment's labels, and one too small is refused.
// Options vesk::segment refuses, and a mask of another size, are refused
// before anything is read.
TEST(StreamedSegmentation, AMaskedRunKeepsItsBudgetAndBadOptionsAreRefused) {
    const Image image = photoCrop("aero3.png", 0, 0, 640, 200);
    std::vector<std::uint8_t> inside;
    for (int y = 0; y < image.height; y++)
        for (int x = 0; x < image.width; x++)
            inside.push_back((x - 300) * (x - 300) / 9 + (y - 90) * (y - 90) < 8000);
    vesk::SegmentOptions options;
    options.superpixels = 300;
    options.adaptive = true;
    const vesk::SegmentResult expected = segmentInMemory(image, inside, options);
    ScratchDir scratch;
    StreamLimits limits;
    limits.temporaryDirectory = scratch.root();
    limits.threads = 2;
    limits.memoryBytes = std::uint64_t{19} << 20;
    const Streamed streamed = runStreamedWith(image, inside, options, limits);
    EXPECT_GT(streamed.bands, 2);
    EXPECT_EQ(streamed.segments, expected.count);
    EXPECT_TRUE(streamed.labels == expected.labels);

    limits.memoryBytes = std::uint64_t{1} << 20;
    try {
        runStreamedWith(image, inside, options, limits);
        ADD_FAILURE() << "a budget of 1 MiB was taken";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::ImageTooLarge);
    }

    limits.memoryBytes = 0;
    const std::function<void(vesk::SegmentOptions&)> refused[] = {
        [](vesk::SegmentOptions& o) { o.iterations = 0; },
        [](vesk::SegmentOptions& o) { o.min_size_factor = -0.5; },
        [](vesk::SegmentOptions& o) { o.start_label = INT_MAX - 1000; },
    };
    for (const auto& set : refused) {
        vesk::SegmentOptions bad = options;
        set(bad);
        try {
            runStreamedWith(image, inside, bad, limits);
            ADD_FAILURE() << "the options were taken";
        } catch (const StreamFailure& failure) {
            EXPECT_EQ(failure.error().kind, vesk::ErrorKind::BadArgument) << failure.error().message;
        }
    }
    const std::vector<std::uint8_t> shorter(inside.begin(), inside.end() - image.width);
    VectorSource source(image.words, image.width, image.height);
    VectorMask mask(shorter, image.width, image.height - 1);
    CollectingSink sink(image.words, image.width);
    try {
        vesk::detail::segmentStreamed(source, &mask, options, limits, sink);
        ADD_FAILURE() << "a mask of another size was taken";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::BadArgument);
        EXPECT_EQ(failure.error().message, "Error: the mask is 640 x 199, the image 640 x 200");
    }
    EXPECT_EQ(sink.bands, 0);
    EXPECT_TRUE(scratch.entries().empty());
}
