// The piecewise PNG encoder must write files that both the imaging library and
// libpng decode to exactly the pixels written, whatever the size, the piece
// size and the thread count, and whose bytes do not depend on the threads.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "render/png_encoder.h"
#include "support/scratch_dir.h"
#include "vesk/render.h"

namespace {

struct Size {
    int width, height;
};

// Words with random colours and random top bytes, in runs of about `run`
// pixels, so that the deflater's matches are exercised too; with runs of one,
// noise that no deflater can shrink, so every piece fills nearly all the room
// it was given. Run 0: long runs in the upper half and noise below, so that
// pieces deflated with and without run-length matching join in one file.
std::vector<std::uint32_t> testWords(const Size s, const unsigned seed, const unsigned run = 4) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(s.width) * s.height);
    std::uint32_t colour = 0;
    for (std::uint32_t& w : words) {
        const bool upper = static_cast<std::size_t>(&w - words.data()) < words.size() / 2;
        const unsigned every = run != 0 ? run : upper ? 200 : 1;
        if (random() % every == 0) colour = static_cast<std::uint32_t>(random()) & 0xFFFFFFu;
        w = colour | (static_cast<std::uint32_t>(random()) << 24);
    }
    return words;
}

// Decoded by libpng's simplified reader as RGB bytes; empty on any error.
std::vector<unsigned char> decodeWithLibpng(const std::vector<unsigned char>& file, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return rgb;
}

std::vector<unsigned char> bytesOf(const vesk::LargeBuffer<unsigned char>& file) {
    return std::vector<unsigned char>(file.begin(), file.end());
}

void expectDecodesToWords(const std::vector<unsigned char>& file, const std::vector<std::uint32_t>& words,
                          const Size s) {
    int width = 0, height = 0;
    const std::vector<unsigned char> rgb = decodeWithLibpng(file, width, height);
    ASSERT_EQ(width, s.width);
    ASSERT_EQ(height, s.height);
    const cv::Mat bgr = cv::imdecode(file, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(bgr.cols, s.width);
    ASSERT_EQ(bgr.rows, s.height);
    ASSERT_EQ(bgr.type(), CV_8UC3);
    int wrong = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
            const unsigned char r = words[i] >> 16 & 0xFF, g = words[i] >> 8 & 0xFF, b = words[i] & 0xFF;
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            wrong += rgb[3 * i] != r || rgb[3 * i + 1] != g || rgb[3 * i + 2] != b;
            wrong += p[0] != b || p[1] != g || p[2] != r;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(PngEncoder, BothDecodersGiveThePixelsWrittenAtEverySizeAndPieceSize) {
    // One pixel, one row, one column, odd widths, and rows longer than a
    // whole piece (the 64-byte pieces hold one row of at most 21 pixels).
    const Size sizes[] = {{1, 1},   {1, 9},   {9, 1},   {2, 2},   {3, 5},   {17, 13},
                          {1, 300}, {300, 1}, {255, 7}, {21, 40}, {22, 40}, {641, 97}};
    const std::size_t pieceSizes[] = {64, 1000, vesk::detail::kPngPieceBytes};
    unsigned seed = 1;
    for (const Size s : sizes)
        for (const std::size_t piece : pieceSizes)
            for (const unsigned run : {4u, 1u, 0u}) {
                SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " piece " +
                             std::to_string(piece) + " run " + std::to_string(run));
                const std::vector<std::uint32_t> words = testWords(s, seed++, run);
                vesk::LargeBuffer<unsigned char> file;
                ASSERT_TRUE(vesk::detail::encodePng(words.data(), s.width, s.height, file, 3, piece));
                expectDecodesToWords(bytesOf(file), words, s);
            }
}

TEST(PngEncoder, SameBytesAtEveryThreadCount) {
    const Size s{513, 301};
    const std::vector<std::uint32_t> words = testWords(s, 77, 0);
    vesk::LargeBuffer<unsigned char> one;
    ASSERT_TRUE(vesk::detail::encodePng(words.data(), s.width, s.height, one, 1, 4096));
    for (const int threads : {2, 5, 0}) {
        vesk::LargeBuffer<unsigned char> many;
        ASSERT_TRUE(vesk::detail::encodePng(words.data(), s.width, s.height, many, threads, 4096));
        EXPECT_TRUE(many == one) << threads << " threads";
    }
}

// Streamed, the file comes in order while pieces are still being deflated;
// its bytes must be the one-shot encoder's, and a sink that refuses stops it.
TEST(PngEncoder, StreamedBytesAreTheEncodedFileAndARefusalStopsThem) {
    const Size s{513, 301};
    const std::vector<std::uint32_t> words = testWords(s, 78, 0);
    vesk::LargeBuffer<unsigned char> file;
    ASSERT_TRUE(vesk::detail::encodePng(words.data(), s.width, s.height, file, 1, 4096));
    const std::vector<unsigned char> expected = bytesOf(file);
    for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<unsigned char> streamed;
        int calls = 0;
        ASSERT_TRUE(vesk::detail::streamPng(
            words.data(), s.width, s.height,
            [&](const unsigned char* bytes, const std::size_t size) {
                calls++;
                streamed.insert(streamed.end(), bytes, bytes + size);
                return true;
            },
            threads, 4096));
        EXPECT_TRUE(streamed == expected);
        EXPECT_GT(calls, 10) << "handed on piece by piece";

        for (const int refusedCall : {1, 5}) {
            std::vector<unsigned char> part;
            int made = 0;
            EXPECT_FALSE(vesk::detail::streamPng(
                words.data(), s.width, s.height,
                [&](const unsigned char* bytes, const std::size_t size) {
                    if (++made == refusedCall) return false;
                    part.insert(part.end(), bytes, bytes + size);
                    return true;
                },
                threads, 4096));
            EXPECT_EQ(made, refusedCall) << "no call after a refusal";
            ASSERT_LT(part.size(), expected.size());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin())) << "a first part of the file";
        }
    }
}

TEST(PngEncoder, RefusesSizesWithoutPixels) {
    const std::vector<std::uint32_t> words(4, 0);
    vesk::LargeBuffer<unsigned char> file{1, 2, 3};
    EXPECT_FALSE(vesk::detail::encodePng(words.data(), 0, 4, file, 1));
    EXPECT_FALSE(vesk::detail::encodePng(words.data(), 4, -1, file, 1));
    EXPECT_TRUE(file.empty());
}

// The writer the tool uses: a file named .png (any case) goes through the
// encoder and is read back by the imaging library as written.
TEST(PngEncoder, SaveImageWritesPngFilesThatReadBackAsWritten) {
    const vesk_test::ScratchDir dir;
    const Size s{37, 23};
    const std::vector<std::uint32_t> words = testWords(s, 5);
    std::vector<int> unused;
    for (const std::string name : {"out.png", "OUT.PNG"}) {
        ASSERT_TRUE(SaveImage(words, s.width, s.height, dir.path(name), unused)) << name;
        const std::string bytes = vesk_test::readFile(dir.path(name));
        const std::vector<unsigned char> file(bytes.begin(), bytes.end());
        expectDecodesToWords(file, words, s);
    }
}

}  // namespace
