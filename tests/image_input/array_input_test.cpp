// Image input for callers that hold pixels in memory (the Python package):
// RGB decoding, packing from strided buffers and the in-memory adjacency
// matrix, each against the tool's own path.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"

namespace {

const std::string kData = VESK_TEST_DATA;

// The callback runs once the dimensions are known: it sizes the vector, then hands its storage
// over to be filled. A failed load is recorded without stopping the test, so the caller still gets
// a vector back.
std::vector<std::uint8_t> decodeRgb(const std::string& path, int& width, int& height) {
    std::vector<std::uint8_t> rgb;
    std::string error;
    const bool loaded = vesk::loadImageRgb(
        path,
        [&](const int w, const int h) {
            width = w;
            height = h;
            // Widening the first factor makes the whole product std::size_t, so it cannot overflow
            // int.
            rgb.resize(static_cast<std::size_t>(w) * h * 3);
            return rgb.data();
        },
        error);
    EXPECT_TRUE(loaded) << error;
    return rgb;
}

// Strides count bytes: channel c of pixel (x, y) lies at data + y * row + x * column + c *
// channel. The view only points at the buffer, which must outlive it.
vesk::PixelView viewOf(const std::uint8_t* data, const int width, const int height, const int channels,
                       const std::ptrdiff_t row, const std::ptrdiff_t column, const std::ptrdiff_t channel) {
    vesk::PixelView view;
    view.data = data;
    view.width = width;
    view.height = height;
    view.channels = channels;
    view.rowStride = row;
    view.columnStride = column;
    view.channelStride = channel;
    return view;
}

// The file packed by loadImage is the reference. The same pixels are laid out in several ways, and
// each view must pack to identical words.
TEST(ArrayInput, EveryLayoutPacksAsTheToolPacksTheFile) {
    for (const char* name : {"fruits.png", "fruits_grey_31x17.png"}) {
        const std::string path = kData + "/golden/" + name;
        vesk::PackedImage tool;
        std::string error;
        ASSERT_TRUE(vesk::loadImage(path, tool, error)) << error;
        int width = 0, height = 0;
        const std::vector<std::uint8_t> rgb = decodeRgb(path, width, height);
        ASSERT_EQ(width, tool.width);
        ASSERT_EQ(height, tool.height);
        const std::size_t pixels = static_cast<std::size_t>(width) * height;

        // The same pixels as RGBA with alpha set, as BGR read backwards per pixel,
        // as column-major planes, and the first channel alone as grey.
        std::vector<std::uint8_t> rgba(pixels * 4, 0x5a), bgr(pixels * 3), planes(pixels * 3), grey(pixels);
        for (std::size_t i = 0; i < pixels; i++) {
            const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
            for (int c = 0; c < 3; c++) {
                rgba[4 * i + c] = rgb[3 * i + c];
                bgr[3 * i + 2 - c] = rgb[3 * i + c];
                // Each plane stores whole columns one after another. In the 31x17 image, channel 1
                // of pixel (2, 3) goes to 1 * 527 + 2 * 17 + 3 = 564.
                planes[c * pixels + static_cast<std::size_t>(x) * height + y] = rgb[3 * i + c];
            }
            grey[i] = rgb[3 * i];
        }
        const bool isGrey = std::string(name).find("grey") != std::string::npos;
        // The BGR view starts at byte 2, the red of the first pixel, and its channel stride of -1
        // walks back to green and blue. In the planar view a step down is 1 byte, a step right is
        // one column of height bytes, and a step between channels is a whole plane.
        std::vector<vesk::PixelView> views = {
            viewOf(rgb.data(), width, height, 3, 3 * width, 3, 1),
            viewOf(rgba.data(), width, height, 4, 4 * width, 4, 1),
            viewOf(bgr.data() + 2, width, height, 3, 3 * width, 3, -1),
            viewOf(planes.data(), width, height, 3, 1, height, static_cast<std::ptrdiff_t>(pixels)),
        };
        // One channel can match the reference only where red, green and blue are equal, so these
        // views are limited to the grey file. The second one picks red out of the RGB buffer by
        // stepping 3 bytes per pixel.
        if (isGrey) {
            views.push_back(viewOf(grey.data(), width, height, 1, width, 1, 0));
            views.push_back(viewOf(rgb.data(), width, height, 1, 3 * width, 3, 0));
        }
        for (std::size_t v = 0; v < views.size(); v++)
            EXPECT_EQ(vesk::packPixels(views[v]).pixels, tool.pixels) << name << " layout " << v;
        // The way back must also be lossless: unpacking the words returns the decoded bytes.
        EXPECT_EQ(vesk::unpackRgb(tool.pixels), rgb) << name;
    }
}

TEST(ArrayInput, PackingOnSeveralThreadsGivesTheSameWords) {
    // Large enough for several bands of rows; one row more than a multiple of them.
    const int width = 1201, height = 977;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    // A fixed multiplicative pattern gives varied bytes that are the same on every run; byte 1,
    // for example, is 187.
    for (std::size_t i = 0; i < rgba.size(); i++)
        rgba[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    std::vector<std::uint32_t> expected;
    // Red goes in the high byte of the 24 bits and alpha is dropped, so the bytes 1, 2, 3, 4
    // become 0x010203.
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        expected.push_back(rgba[i + 2] | rgba[i + 1] << 8 | static_cast<std::uint32_t>(rgba[i]) << 16);
    for (const int threads : {1, 2, 7, 0}) {
        EXPECT_EQ(vesk::packPixels(viewOf(rgba.data(), width, height, 4, 4 * width, 4, 1), threads).pixels,
                  expected)
            << threads << " threads";
        // Here the view declares three channels but still steps 4 bytes per pixel, so alpha is
        // passed over by the stride and the words stay the same.
        EXPECT_EQ(vesk::packPixels(viewOf(rgba.data(), width, height, 3, 4 * width, 4, 1), threads).pixels,
                  expected)
            << threads << " threads, strided";
    }
}

// Both loaders must fail with the same message, whether the file is absent, malformed or too
// large.
TEST(ArrayInput, RgbDecodingRefusesWhatTheToolRefuses) {
    for (const std::string file : {"/nonexistent.png", "/hostile/dicom_assertion.dcm",
                                   "/hostile/bomb_65535x65535.png", "/hostile/bomb_30000x30000.jpg"}) {
        vesk::PackedImage packed;
        std::string toolError, rgbError;
        EXPECT_FALSE(vesk::loadImage(kData + file, packed, toolError));
        bool called = false;
        EXPECT_FALSE(vesk::loadImageRgb(
            kData + file,
            [&](int, int) {
                called = true;
                return static_cast<std::uint8_t*>(nullptr);
            },
            rgbError));
        // The refusal has to come before a pixel buffer is requested, so a huge declared size
        // never makes the caller allocate.
        EXPECT_FALSE(called) << file;
        EXPECT_EQ(rgbError, toolError) << file;
    }
}

TEST(ArrayInput, PackingRefusesAViewItCannotRead) {
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    // Two channels is not an accepted layout.
    EXPECT_THROW(vesk::packPixels(viewOf(pixel, 1, 1, 2, 2, 2, 1)), std::invalid_argument);
    EXPECT_THROW(vesk::packPixels(viewOf(pixel, -1, 1, 3, 3, 3, 1)), std::invalid_argument);
    EXPECT_THROW(vesk::packPixels(viewOf(nullptr, 1, 1, 3, 3, 3, 1)), std::invalid_argument);
    // 65536 * 65536 is 2^32 pixels, one more than 32 bits can count. With zero row and column
    // strides every read would stay inside the small array, so it is the size alone that is
    // refused.
    EXPECT_THROW(vesk::packPixels(viewOf(pixel, 65536, 65536, 3, 0, 0, 1)), std::invalid_argument);
    // A null pointer is accepted when there are no pixels to read, and the result is empty.
    EXPECT_TRUE(vesk::packPixels(viewOf(nullptr, 0, 5, 3, 0, 3, 1)).pixels.empty());
}

TEST(ArrayInput, AdjacencyMatrixHoldsWhatTheExportWrites) {
    std::vector<std::uint32_t> pixels(40 * 30);
    // The mask clears the top byte, leaving a 24-bit colour as in the packed images.
    for (std::size_t i = 0; i < pixels.size(); i++)
        pixels[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xffffff;
    std::vector<int> labels;
    int numlabels = 0;
    Vesk vesk;
    vesk.DoSuperpixelSegmentation(pixels, 40, 30, labels, numlabels, 25, 10.0);
    vesk_test::ScratchDir scratch;
    // The second pass asks for a matrix smaller than the number of labels found, so both functions
    // must treat the surplus labels alike.
    for (const int n : {numlabels, numlabels - 4}) {
        // Both passes use the same path, so the comparison also needs the export to replace the
        // earlier file instead of appending to it.
        const std::string file = scratch.path("adjacency.txt");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(vesk.SaveAdjacencyMatrix(labels, static_cast<unsigned int>(n), 40, 30, file));
        testing::internal::GetCapturedStdout();
        // The export's console output was captured and dropped above; the in-memory call is
        // captured separately because it must print nothing.
        testing::internal::CaptureStdout();
        const std::vector<unsigned char> matrix =
            vesk.AdjacencyMatrix(labels, static_cast<unsigned int>(n), 40, 30);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(matrix.size(), static_cast<std::size_t>(n) * n);
        std::string text;
        // Rebuilds the export's text from the matrix: the row number, then the columns that are
        // set, both counted from 1. Row 0 with columns 1 and 4 set gives "1 2 5".
        for (int r = 0; r < n; r++) {
            text += std::to_string(r + 1);
            for (int c = 0; c < n; c++) {
                if (matrix[static_cast<std::size_t>(r) * n + c]) text += " " + std::to_string(c + 1);
            }
            text += "\n";
        }
        EXPECT_EQ(text, vesk_test::readFile(file)) << "n = " << n;
    }
    // A matrix for 65536 labels would need 2^32 entries.
    EXPECT_THROW(vesk.AdjacencyMatrix(labels, 65536, 40, 30), std::invalid_argument);
    // 40 * 31 is 1240 pixels, but there are only 1200 labels.
    EXPECT_THROW(vesk.AdjacencyMatrix(labels, 4, 40, 31), std::invalid_argument);
}

}  // namespace
