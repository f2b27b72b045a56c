// The tiled BigTIFF outputs read back with libtiff: the labels and the
// contour image pixel for pixel, whether the run was in memory or streamed,
// each reduced page the 2x2 box average of the page before, and a failed
// write leaving nothing behind.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "streaming/streamed_segmentation.h"
#include "streaming/tiled_tiff.h"
#include "support/scratch_dir.h"
#include "tool/streamed_job.h"
#include "vesk/image_io.h"
#include "vesk/tool.h"
#include "vesk/utils.h"

namespace {

using vesk::detail::TiledTiffWriter;
using vesk_test::ScratchDir;
using Content = TiledTiffWriter::Content;

struct Page {
    std::uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, subfileType = 0;
    std::uint16_t samples = 0, bits = 0, format = 0, compression = 0;
    std::vector<unsigned char> bytes;  // the pixels, row after row
};

struct TiffFile {
    bool big = false;
    std::vector<Page> pages;
};

int silentHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Every page of the file, its tiles put together; no pages when it cannot be read.
TiffFile readTiff(const std::string& path) {
    TiffFile file;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentHandler, nullptr);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpenExt(path.c_str(), "r", options), TIFFClose);
    TIFFOpenOptionsFree(options);
    if (!tiff) return file;
    file.big = TIFFIsBigTIFF(tiff.get()) != 0;
    do {
        Page page;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &page.tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &page.tileHeight);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SUBFILETYPE, &page.subfileType);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &page.samples);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &page.bits);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &page.format);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &page.compression);
        if (TIFFIsTiled(tiff.get()) && page.tileWidth > 0) {
            const std::size_t pixel = static_cast<std::size_t>(page.samples) * page.bits / 8;
            page.bytes.resize(std::size_t{page.width} * page.height * pixel);
            std::vector<unsigned char> tile(TIFFTileSize(tiff.get()));
            for (std::uint32_t y = 0; y < page.height; y += page.tileHeight)
                for (std::uint32_t x = 0; x < page.width; x += page.tileWidth) {
                    if (TIFFReadTile(tiff.get(), tile.data(), x, y, 0, 0) < 0) return TiffFile();
                    for (std::uint32_t r = 0; r < page.tileHeight && y + r < page.height; r++)
                        for (std::size_t b = 0; b < std::min(page.tileWidth, page.width - x) * pixel; b++)
                            page.bytes[(std::size_t{y + r} * page.width + x) * pixel + b] =
                                tile[std::size_t{r} * page.tileWidth * pixel + b];
                }
        }
        file.pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tiff.get()) == 1);
    return file;
}

std::vector<unsigned char> rgbOf(const std::vector<std::uint32_t>& words) {
    std::vector<unsigned char> rgb;
    for (const std::uint32_t w : words)
        rgb.insert(rgb.end(), {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                               static_cast<unsigned char>(w)});
    return rgb;
}

std::vector<unsigned char> bytesOf(const std::vector<std::int32_t>& labels) {
    const auto* first = reinterpret_cast<const unsigned char*>(labels.data());
    return std::vector<unsigned char>(first, first + labels.size() * 4);
}

// The page below: each pixel the rounded mean of the up to 2x2 it covers.
std::vector<unsigned char> halved(const std::vector<unsigned char>& rgb, const int width, const int height) {
    const int w = (width + 1) / 2, h = (height + 1) / 2;
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                int sum = 0, count = 0;
                for (int sy = 2 * y; sy < std::min(2 * y + 2, height); sy++)
                    for (int sx = 2 * x; sx < std::min(2 * x + 2, width); sx++, count++)
                        sum += rgb[(static_cast<std::size_t>(sy) * width + sx) * 3 + c];
                out[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    static_cast<unsigned char>((sum + count / 2) / count);
            }
    return out;
}

// Checks the pages of a contour file: tiled, deflated, 8-bit RGB, each
// reduced one half the one before down to one tile, with the pixels given
// for the first and the box average of the one before for the rest.
void expectContourPyramid(const TiffFile& file, const std::vector<unsigned char>& rgb, int width,
                          int height) {
    ASSERT_TRUE(file.big);
    ASSERT_FALSE(file.pages.empty());
    std::vector<unsigned char> expected = rgb;
    for (std::size_t i = 0; i < file.pages.size(); i++) {
        const Page& page = file.pages[i];
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(page.width, static_cast<std::uint32_t>(width));
        EXPECT_EQ(page.height, static_cast<std::uint32_t>(height));
        EXPECT_EQ(page.subfileType, i == 0 ? 0u : static_cast<std::uint32_t>(FILETYPE_REDUCEDIMAGE));
        EXPECT_EQ(page.samples, 3);
        EXPECT_EQ(page.bits, 8);
        EXPECT_EQ(page.tileWidth, 256u);
        EXPECT_EQ(page.compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_TRUE(page.bytes == expected);
        const bool last = i + 1 == file.pages.size();
        EXPECT_EQ(last, width <= 256 && height <= 256);
        expected = halved(expected, width, height);
        width = (width + 1) / 2;
        height = (height + 1) / 2;
    }
}

void expectLabelImage(const TiffFile& file, const std::vector<std::int32_t>& labels, const int width,
                      const int height) {
    ASSERT_TRUE(file.big);
    ASSERT_EQ(file.pages.size(), 1u);
    const Page& page = file.pages[0];
    EXPECT_EQ(page.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(page.height, static_cast<std::uint32_t>(height));
    EXPECT_EQ(page.samples, 1);
    EXPECT_EQ(page.bits, 32);
    EXPECT_EQ(page.format, SAMPLEFORMAT_INT);
    EXPECT_EQ(page.tileWidth, 256u);
    EXPECT_EQ(page.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_TRUE(page.bytes == bytesOf(labels));
}

std::vector<std::int32_t> readLabelFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int32_t> labels(bytes.size() / 4);
    std::memcpy(labels.data(), bytes.data(), labels.size() * 4);
    return labels;
}

bool noTemporaries(const ScratchDir& dir) {
    for (const std::string& name : dir.entries())
        if (name.rfind(".vesk-tmp-", 0) == 0) return false;
    return true;
}

// Writes the file in bands of the given rows and commits it.
void writeInBands(TiledTiffWriter& writer, const std::vector<std::uint32_t>& words,
                  const std::vector<std::int32_t>& labels, const int width, const int height,
                  const int band) {
    for (int row = 0; row < height; row += band) {
        const int rows = std::min(band, height - row);
        if (labels.empty())
            writer.addPixelRows(words.data() + static_cast<std::size_t>(row) * width, rows);
        else
            writer.addLabelRows(labels.data() + static_cast<std::size_t>(row) * width, rows);
    }
    ASSERT_TRUE(vesk::commitPendingFiles({&writer.finish()}));
}

TEST(TiledTiffWriter, PagesHalveDownToOneTileAndReadBackExact) {
    struct Case {
        int width, height, band;
        std::vector<std::pair<int, int>> pages;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, {{1, 1}}},
        {256, 200, 7, {{256, 200}}},
        {257, 10, 3, {{257, 10}, {129, 5}}},
        {600, 301, 64, {{600, 301}, {300, 151}, {150, 76}}},
        {1030, 3, 1000, {{1030, 3}, {515, 2}, {258, 1}, {129, 1}}},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(TiledTiffWriter::pageSizes(Content::Contours, c.width, c.height), c.pages);
        std::vector<std::uint32_t> words(static_cast<std::size_t>(c.width) * c.height);
        std::vector<std::int32_t> labels(words.size());
        for (std::size_t i = 0; i < words.size(); i++) {
            words[i] = random() & 0xffffff;
            labels[i] = static_cast<std::int32_t>(random());  // negative ones too
        }
        ScratchDir dir;
        TiledTiffWriter contours(Content::Contours, dir.path("c.tif"), c.width, c.height, dir.root());
        writeInBands(contours, words, {}, c.width, c.height, c.band);
        expectContourPyramid(readTiff(dir.path("c.tif")), rgbOf(words), c.width, c.height);
        TiledTiffWriter labelImage(Content::Labels, dir.path("l.tif"), c.width, c.height, dir.root());
        writeInBands(labelImage, words, labels, c.width, c.height, c.band);
        expectLabelImage(readTiff(dir.path("l.tif")), labels, c.width, c.height);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"c.tif", "l.tif"}));
    }
}

// Both runs of the tool, the streamed one in bands of a few rows.
vesk::ToolResult runTool(const vesk::ToolJob& job, const bool streamed) {
    if (!streamed) return vesk::runToolJob(job);
    return vesk::detail::runStreamedJob(job, 0, {}, vesk::detail::segmentStreamed, 16);
}

vesk::ToolJob jobFor(const ScratchDir& dir, const std::string& image) {
    vesk::ToolJob job;
    job.imagePath = image;
    job.superpixels = 100;
    job.threads = 2;
    job.contourFile = dir.path("a_vemo.png");
    job.labelFile = dir.path("a.dat");
    job.labelTiffFile = dir.path("a_labels.tif");
    job.contourTiffFile = dir.path("a_contours.tif");
    return job;
}

const std::string kImage = std::string(VESK_TEST_DATA) + "/golden/fruits.png";

TEST(TiledTiffOutputs, EqualTheLabelsAndTheContourImageInMemoryAndStreamed) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "in memory");
        ScratchDir dir;
        const vesk::ToolJob job = jobFor(dir, kImage);
        const vesk::ToolResult result = runTool(job, streamed);
        ASSERT_TRUE(result.ok) << result.error;
        vesk::PackedImage contours;
        vesk::Error error;
        ASSERT_TRUE(vesk::loadImage(job.contourFile, contours, error));
        expectLabelImage(readTiff(job.labelTiffFile), readLabelFile(job.labelFile), result.width,
                         result.height);
        expectContourPyramid(readTiff(job.contourTiffFile), rgbOf(contours.pixels), result.width,
                             result.height);
    }
}

TEST(TiledTiffOutputs, AFailedWriteLeavesNoTemporary) {
    for (const bool streamed : {false, true})
        for (const bool labels : {false, true}) {
            SCOPED_TRACE(std::string(streamed ? "streamed, " : "in memory, ") +
                         (labels ? "labels" : "contours"));
            ScratchDir dir;
            vesk::ToolJob job = jobFor(dir, kImage);
            // A directory in the way: the file is written whole, its rename fails.
            const std::string& blocked = labels ? job.labelTiffFile : job.contourTiffFile;
            ASSERT_TRUE(std::filesystem::create_directory(blocked));
            std::ofstream(blocked + "/keep").put('x');
            const vesk::ToolResult result = runTool(job, streamed);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.errorKind, vesk::ErrorKind::SaveFailed);
            EXPECT_EQ(result.error, "Error while saving " + blocked);
            EXPECT_EQ(result.errorFile, blocked);
            EXPECT_TRUE(noTemporaries(dir));
            EXPECT_TRUE(std::filesystem::is_directory(blocked));
        }
}

}  // namespace
