// The outputs written band by band are byte for byte those of the in-memory
// run: the row encoder against encodePng, the contour painting row by row
// against DrawContoursAroundSegments, and the label file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render/png_encoder.h"
#include "streaming/band_writers.h"
#include "support/scratch_dir.h"
#include "support/synthetic_partition.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"
#include "vesk/render.h"

namespace {

using vesk::detail::PngRowEncoder;
using vesk::detail::StreamFailure;
using vesk::detail::ToolOutputWriter;
using vesk_test::ScratchDir;

constexpr std::uint32_t kRed = 0xff0000;

std::string encodedWhole(const std::vector<std::uint32_t>& words, const int width, const int height,
                         const std::size_t pieceBytes) {
    vesk::LargeBuffer<unsigned char> out;
    EXPECT_TRUE(vesk::detail::encodePng(words.data(), width, height, out, 1, pieceBytes));
    return std::string(out.begin(), out.end());
}

// Hands the rows over in bands of the given sizes in turn, the last repeated.
template <typename Take>
void inBands(const int height, const std::vector<int>& bands, const Take& take) {
    for (std::size_t b = 0, row = 0; static_cast<int>(row) < height; b++) {
        const int rows = std::min(bands[std::min(b, bands.size() - 1)], height - static_cast<int>(row));
        take(static_cast<int>(row), rows);
        row += static_cast<std::size_t>(rows);
    }
}

TEST(PngRowEncoder, BytesEqualTheWholeEncode) {
    struct Case {
        int width, height;
        std::size_t pieceBytes;
        int threads;
        std::vector<int> bands;
    };
    // Pieces of one row, a few rows and the whole image; flat and noisy
    // pieces take different strategies.
    const std::vector<Case> cases = {
        {1, 1, 1 << 20, 1, {1}}, {37, 23, 1, 1, {1}},       {37, 23, 200, 3, {5, 2}},
        {37, 23, 200, 8, {23}},  {64, 40, 1 << 20, 2, {7}}, {5, 100, 64, 4, {3, 11}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> words = vesk_test::noiseImage(c.width, c.height, 5);
        // A flat lower half, whose pieces deflate by runs.
        std::fill(words.begin() + words.size() / 2, words.end(), 0x123456u);
        std::string streamed;
        PngRowEncoder encoder(
            c.width, c.height,
            [&streamed](const unsigned char* bytes, const std::size_t size) {
                streamed.append(reinterpret_cast<const char*>(bytes), size);
                return true;
            },
            c.threads, c.pieceBytes);
        inBands(c.height, c.bands, [&](const int row, const int rows) {
            EXPECT_TRUE(encoder.addRows(words.data() + static_cast<std::size_t>(row) * c.width, rows));
        });
        EXPECT_TRUE(encoder.finished());
        EXPECT_TRUE(streamed == encodedWhole(words, c.width, c.height, c.pieceBytes))
            << c.width << " x " << c.height << " in pieces of " << c.pieceBytes << " bytes";
    }
}

TEST(PngRowEncoder, StopsWhenTheSinkFails) {
    int calls = 0;
    PngRowEncoder encoder(
        10, 10, [&calls](const unsigned char*, std::size_t) { return ++calls < 2; }, 1, 31);
    const std::vector<std::uint32_t> words = vesk_test::noiseImage(10, 10, 1);
    EXPECT_FALSE(encoder.addRows(words.data(), 10));
    EXPECT_FALSE(encoder.addRows(words.data(), 0));
    EXPECT_FALSE(encoder.finished());
    EXPECT_EQ(calls, 2);
}

// The pair the in-memory tool writes for these labels and pixels.
struct Pair {
    std::string contour;
    std::string labels;
};

Pair inMemoryPair(std::vector<std::uint32_t> words, std::vector<int> labels, const int width,
                  const int height) {
    DrawContoursAroundSegments(words, labels, width, height, kRed);
    vesk::LargeBuffer<unsigned char> png;
    EXPECT_TRUE(vesk::detail::encodePng(words.data(), width, height, png, 0));
    return {std::string(png.begin(), png.end()),
            std::string(reinterpret_cast<const char*>(labels.data()), labels.size() * sizeof(int))};
}

TEST(ToolOutputWriter, PairEqualsTheInMemoryOutputsAtEveryBandSize) {
    struct Case {
        const char* name;
        int width, height, superpixels;
    };
    const std::vector<Case> cases = {{"one pixel", 1, 1, 1},
                                     {"one row", 40, 1, 4},
                                     {"one column", 1, 33, 4},
                                     {"small", 37, 29, 30},
                                     {"several pieces", 700, 1200, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::MosaicSettings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.cells = std::max(1, c.superpixels / 2);
        const std::vector<std::uint32_t> words = vesk_test::makeMosaic(settings).packed();
        std::vector<std::uint32_t> segmented = words;
        std::vector<int> labels;
        int count = 0;
        Vesk engine;
        engine.DoSuperpixelSegmentation(segmented, c.width, c.height, labels, count, c.superpixels, 10.0);
        const Pair expected = inMemoryPair(words, labels, c.width, c.height);

        for (const std::vector<int>& bands :
             {std::vector<int>{1}, std::vector<int>{2, 5}, std::vector<int>{c.height}}) {
            ScratchDir dir;
            {
                ToolOutputWriter writer(c.width, c.height, dir.path("in_vemo.png"), dir.path("in.dat"), kRed,
                                        3);
                inBands(c.height, bands, [&](const int row, const int rows) {
                    const std::size_t at = static_cast<std::size_t>(row) * c.width;
                    writer.writeRows(labels.data() + at, words.data() + at, row, rows);
                });
                // Nothing is in place before the commit.
                EXPECT_EQ(dir.entries().size(), 2u);
                EXPECT_FALSE(std::filesystem::exists(dir.path("in.dat")));
                writer.commit();
            }
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "in_vemo.png"}));
            EXPECT_TRUE(vesk_test::readFile(dir.path("in_vemo.png")) == expected.contour)
                << "bands of " << bands[0];
            EXPECT_TRUE(vesk_test::readFile(dir.path("in.dat")) == expected.labels)
                << "bands of " << bands[0];
        }
    }
}

// A file that cannot grow fails its save with the system's reason, leaves no
// temporary file and keeps the earlier outputs.
TEST(ToolOutputWriter, FailedWriteKeepsTheEarlierPair) {
    ScratchDir dir;
    vesk_test::writeFile(dir.path("in.dat"), "earlier labels");
    vesk_test::writeFile(dir.path("in_vemo.png"), "earlier image");
    const int width = 300, height = 300;
    const std::vector<std::uint32_t> words = vesk_test::noiseImage(width, height, 2);
    const std::vector<std::int32_t> labels(static_cast<std::size_t>(width) * height, 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The signal a file past the limit raises is ignored, so the write fails with EFBIG.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        ToolOutputWriter writer(width, height, dir.path("in_vemo.png"), dir.path("in.dat"), kRed, 2);
        writer.writeRows(labels.data(), words.data(), 0, height);
        writer.commit();
        ADD_FAILURE() << "the outputs were written";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::SaveFailed);
        EXPECT_EQ(failure.error().systemError, EFBIG);
        EXPECT_EQ(failure.error().message, "Error while saving " + dir.path("in.dat"));
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "in_vemo.png"}));
    EXPECT_EQ(vesk_test::readFile(dir.path("in.dat")), "earlier labels");
    EXPECT_EQ(vesk_test::readFile(dir.path("in_vemo.png")), "earlier image");
}

}  // namespace
