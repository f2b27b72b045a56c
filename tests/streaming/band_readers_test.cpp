// Every input read in bands gives the packed words of its whole decode by
// loadImage, band sizes and formats alike.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
// After the imaging library's headers: libtiff's own 64-bit type names are
// marked deprecated, which would mark the library's names of them too.
#include <tiffio.h>

#include "image_io/probe.h"
#include "streaming/band_readers.h"
#include "support/scratch_dir.h"
#include "vesk/image_io.h"

namespace {

using vesk::detail::BandReader;
using vesk::detail::openBandReader;
using vesk::detail::StreamFailure;
using vesk_test::ScratchDir;

constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;

std::vector<std::uint8_t> noiseBytes(const std::size_t count, const unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The whole image read through the reader in bands of the given sizes, in
// turn, the last one repeated to the end.
std::vector<std::uint32_t> readInBands(BandReader& reader, const std::vector<int>& bands) {
    std::vector<std::uint32_t> words(static_cast<std::size_t>(reader.width()) * reader.height());
    int row = 0;
    for (std::size_t b = 0; row < reader.height(); b++) {
        const int rows = std::min(bands[std::min(b, bands.size() - 1)], reader.height() - row);
        reader.readRows(words.data() + static_cast<std::size_t>(row) * reader.width(), rows);
        row += rows;
    }
    return words;
}

void expectBandsEqualTheWholeDecode(const std::string& path, const bool inBands) {
    vesk::PackedImage whole;
    vesk::Error error;
    ASSERT_TRUE(vesk::loadImage(path, whole, error)) << error.message;
    for (const std::vector<int>& bands :
         {std::vector<int>{1}, std::vector<int>{3, 1, 5}, std::vector<int>{1000}}) {
        std::unique_ptr<BandReader> reader = openBandReader(path, kRoomy, 1);
        ASSERT_EQ(reader->width(), whole.width);
        ASSERT_EQ(reader->height(), whole.height);
        EXPECT_EQ(reader->readsInBands(), inBands) << path;
        EXPECT_TRUE(readInBands(*reader, bands) == whole.pixels) << path << " in bands of " << bands[0];
    }
}

// Bands read each by a reader of its own that moved past the rows above
// without decoding them, as the bands of one file decoded side by side.
void expectSkippingReadersEqualTheWholeDecode(const std::string& path) {
    vesk::PackedImage whole;
    vesk::Error error;
    ASSERT_TRUE(vesk::loadImage(path, whole, error)) << error.message;
    for (const int first : {0, 5, 16, whole.height - 1}) {
        std::unique_ptr<BandReader> reader = openBandReader(path, kRoomy, 1);
        ASSERT_TRUE(reader->skipRows(first));
        const int rows = std::min(9, whole.height - first);
        std::vector<std::uint32_t> band(static_cast<std::size_t>(rows) * whole.width);
        reader->readRows(band.data(), rows);
        const auto from = whole.pixels.begin() + static_cast<std::ptrdiff_t>(first) * whole.width;
        EXPECT_TRUE(std::equal(band.begin(), band.end(), from)) << path << " from row " << first;
    }
}

// ---- TIFF --------------------------------------------------------------------

struct TiffCase {
    const char* name;
    int bits;
    int samples;
    int photometric;
    int extra;  // an extra sample's kind, 0 for none
    bool tiled;
    bool separate;
    int compression;
    bool big;
    // A colour map whose entries all lie below 256, which libtiff takes as 8-bit.
    bool smallMap = false;
};

void writeTiff(const std::string& path, const TiffCase& c, const int width, const int height) {
    TIFF* tiff = TIFFOpen(path.c_str(), c.big ? "w8" : "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.compression);
    if (c.extra != 0) {
        const std::uint16_t extra = static_cast<std::uint16_t>(c.extra);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> red(256), green(256), blue(256);
        for (int i = 0; i < 256; i++) {
            red[i] = static_cast<std::uint16_t>(c.smallMap ? i : i * 257 ^ 0x00ff);
            green[i] = static_cast<std::uint16_t>(c.smallMap ? 255 - i : (255 - i) * 251);
            blue[i] = static_cast<std::uint16_t>(c.smallMap ? i * 7 % 256 : i * 97 % 65536);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    const int planes = c.separate ? c.samples : 1;
    const int perPixel = c.separate ? 1 : c.samples;
    if (c.tiled) {
        const int tile = 16;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        const std::size_t bytes = static_cast<std::size_t>(TIFFTileSize(tiff));
        unsigned seed = 1;
        for (int plane = 0; plane < planes; plane++)
            for (int y = 0; y < height; y += tile)
                for (int x = 0; x < width; x += tile) {
                    std::vector<std::uint8_t> data = noiseBytes(bytes, seed++);
                    ASSERT_GE(TIFFWriteTile(tiff, data.data(), x, y, 0, static_cast<std::uint16_t>(plane)),
                              0);
                }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
        const std::size_t rowBytes = (static_cast<std::size_t>(width) * perPixel * c.bits + 7) / 8;
        for (int plane = 0; plane < planes; plane++)
            for (int y = 0; y < height; y++) {
                std::vector<std::uint8_t> row = noiseBytes(rowBytes, static_cast<unsigned>(y * 7 + plane));
                ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane)), 1);
            }
    }
    TIFFClose(tiff);
}

class TiffBands : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffBands, EqualTheWholeDecode) {
    ScratchDir dir;
    const std::string path = dir.path("in.tif");
    writeTiff(path, GetParam(), 37, 29);
    expectBandsEqualTheWholeDecode(path, true);
    expectSkippingReadersEqualTheWholeDecode(path);
    // The size is read from the header, BigTIFF's too, so a file too large
    // for the run in memory is refused before it is decoded.
    const std::optional<vesk::ImageSize> declared = vesk::readDeclaredImageSize(path);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->width, 37u);
    EXPECT_EQ(declared->height, 29u);
}

constexpr int kNone = COMPRESSION_NONE;
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffBands,
    ::testing::Values(
        TiffCase{"grey", 8, 1, PHOTOMETRIC_MINISBLACK, 0, false, false, kNone, false},
        TiffCase{"white_is_zero", 8, 1, PHOTOMETRIC_MINISWHITE, 0, false, false, kNone, false},
        TiffCase{"grey_alpha", 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, false, false, kNone,
                 false},
        TiffCase{"grey16", 16, 1, PHOTOMETRIC_MINISBLACK, 0, false, false, kNone, false},
        TiffCase{"bilevel", 1, 1, PHOTOMETRIC_MINISBLACK, 0, false, false, kNone, false},
        TiffCase{"rgb", 8, 3, PHOTOMETRIC_RGB, 0, false, false, kNone, false},
        TiffCase{"rgb16", 16, 3, PHOTOMETRIC_RGB, 0, false, false, kNone, false},
        TiffCase{"rgba", 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA, false, false, kNone, false},
        TiffCase{"rgba_associated", 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA, false, false, kNone,
                 false},
        TiffCase{"rgba16", 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA, false, false, kNone, false},
        TiffCase{"palette", 8, 1, PHOTOMETRIC_PALETTE, 0, false, false, kNone, false},
        TiffCase{"rgb_planes", 8, 3, PHOTOMETRIC_RGB, 0, false, true, kNone, false},
        TiffCase{"rgb_tiles", 8, 3, PHOTOMETRIC_RGB, 0, true, false, kNone, false},
        TiffCase{"rgb16_tiles", 16, 3, PHOTOMETRIC_RGB, 0, true, false, kNone, false},
        TiffCase{"palette_tiles", 8, 1, PHOTOMETRIC_PALETTE, 0, true, false, kNone, false},
        TiffCase{"palette_small_map", 8, 1, PHOTOMETRIC_PALETTE, 0, false, false, kNone, false, true},
        TiffCase{"rgb_tiled_planes", 8, 3, PHOTOMETRIC_RGB, 0, true, true, kNone, false},
        TiffCase{"rgb_lzw", 8, 3, PHOTOMETRIC_RGB, 0, false, false, COMPRESSION_LZW, false},
        TiffCase{"rgb_deflate_tiles", 8, 3, PHOTOMETRIC_RGB, 0, true, false, COMPRESSION_ADOBE_DEFLATE,
                 false},
        TiffCase{"grey_packbits", 8, 1, PHOTOMETRIC_MINISBLACK, 0, false, false, COMPRESSION_PACKBITS, false},
        TiffCase{"bigtiff_rgb", 8, 3, PHOTOMETRIC_RGB, 0, false, false, kNone, true},
        TiffCase{"bigtiff_tiles_lzw", 8, 3, PHOTOMETRIC_RGB, 0, true, false, COMPRESSION_LZW, true}),
    [](const ::testing::TestParamInfo<TiffCase>& info) { return std::string(info.param.name); });

// A JPEG-compressed TIFF (YCbCr, the common form of slide scans) through
// libtiff's RGBA interface, as the whole decode reads it.
TEST(TiffBands, JpegCompressedTilesEqualTheWholeDecode) {
    ScratchDir dir;
    const std::string path = dir.path("in.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    const int width = 40, height = 35, tile = 16;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
    unsigned seed = 3;
    for (int y = 0; y < height; y += tile)
        for (int x = 0; x < width; x += tile) {
            std::vector<std::uint8_t> data = noiseBytes(static_cast<std::size_t>(tile) * tile * 3, seed++);
            ASSERT_GE(TIFFWriteTile(tiff, data.data(), x, y, 0, 0), 0);
        }
    TIFFClose(tiff);
    expectBandsEqualTheWholeDecode(path, true);
}

// ---- PNG and JPEG ------------------------------------------------------------

// A PNG written by libpng in one of its layouts, with noise pixels.
void writePng(const std::string& path, const int colourType, const int bitDepth, const bool interlaced,
              const int width, const int height) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    int channels = 1;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> palette(256);
        for (int i = 0; i < 256; i++)
            palette[i] = png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                                   static_cast<png_byte>(i * 7)};
        png_set_PLTE(png, info, palette.data(), 256);
    } else {
        channels = png_get_channels(png, info);
    }
    png_write_info(png, info);
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * channels * bitDepth + 7) / 8;
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<png_bytep> pointers;
    for (int y = 0; y < height; y++) rows.push_back(noiseBytes(rowBytes, static_cast<unsigned>(y + 11)));
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

struct PngCase {
    const char* name;
    int colourType;
    int bitDepth;
    bool interlaced;
};

class PngBands : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngBands, EqualTheWholeDecode) {
    ScratchDir dir;
    const std::string path = dir.path("in.png");
    writePng(path, GetParam().colourType, GetParam().bitDepth, GetParam().interlaced, 31, 23);
    // An interlaced file's passes span the whole image: it is decoded whole.
    expectBandsEqualTheWholeDecode(path, !GetParam().interlaced);
    // Its rows decode only in sequence.
    EXPECT_FALSE(openBandReader(path, kRoomy, 1)->skipRows(1));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngBands,
                         ::testing::Values(PngCase{"grey", PNG_COLOR_TYPE_GRAY, 8, false},
                                           PngCase{"grey2", PNG_COLOR_TYPE_GRAY, 2, false},
                                           PngCase{"grey16", PNG_COLOR_TYPE_GRAY, 16, false},
                                           PngCase{"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
                                           PngCase{"rgb", PNG_COLOR_TYPE_RGB, 8, false},
                                           PngCase{"rgb16", PNG_COLOR_TYPE_RGB, 16, false},
                                           PngCase{"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
                                           PngCase{"palette", PNG_COLOR_TYPE_PALETTE, 8, false},
                                           PngCase{"interlaced", PNG_COLOR_TYPE_RGB, 8, true}),
                         [](const ::testing::TestParamInfo<PngCase>& info) {
                             return std::string(info.param.name);
                         });

cv::Mat noiseColour(const int width, const int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

TEST(JpegBands, SequentialFilesEqualTheWholeDecode) {
    ScratchDir dir;
    struct Case {
        const char* name;
        cv::Mat image;
        std::vector<int> parameters;
        bool inBands;
    };
    cv::Mat grey(29, 45, CV_8UC1);
    cv::randu(grey, 0, 256);
    const std::vector<Case> cases = {
        {"colour.jpg", noiseColour(45, 29), {cv::IMWRITE_JPEG_QUALITY, 90}, true},
        {"grey.jpg", grey, {}, true},
        {"odd_size.jpg", noiseColour(33, 17), {cv::IMWRITE_JPEG_QUALITY, 100}, true},
        // A progressive file's coefficients are held whole: decoded whole.
        {"progressive.jpg", noiseColour(45, 29), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path(c.name);
        ASSERT_TRUE(cv::imwrite(path, c.image, c.parameters));
        SCOPED_TRACE(c.name);
        expectBandsEqualTheWholeDecode(path, c.inBands);
    }
}

// ---- Refusals ----------------------------------------------------------------

TEST(BandReader, RefusesWithTheLinesOfTheWholeDecode) {
    ScratchDir dir;
    const std::string text = dir.path("notes.png");
    vesk_test::writeFile(text, "not an image");
    const std::string interlaced = dir.path("interlaced.png");
    writePng(interlaced, PNG_COLOR_TYPE_RGB, 8, true, 300, 200);
    const std::string cut = dir.path("cut.png");
    writePng(cut, PNG_COLOR_TYPE_RGB, 8, false, 300, 200);
    const std::string bytes = vesk_test::readFile(cut);
    vesk_test::writeFile(cut, bytes.substr(0, bytes.size() / 2));

    struct Case {
        std::string path;
        std::uint64_t memory;
        vesk::ErrorKind kind;
        std::string line;
    };
    const std::vector<Case> cases = {
        {dir.path("missing.png"), kRoomy, vesk::ErrorKind::UnreadableFile,
         "Error while opening " + dir.path("missing.png")},
        {text, kRoomy, vesk::ErrorKind::NotAnImage, "Error while opening " + text},
        {interlaced, 1 << 20, vesk::ErrorKind::ImageTooLarge,
         "Error : image " + interlaced +
             " cannot be read in bands and is too large (300 x 200 pixels need about 2 MiB, 1 MiB "
             "available)"},
    };
    for (const Case& c : cases) {
        try {
            openBandReader(c.path, c.memory, 1);
            ADD_FAILURE() << c.path << " was opened";
        } catch (const StreamFailure& failure) {
            EXPECT_EQ(failure.error().kind, c.kind) << c.path;
            EXPECT_EQ(failure.error().message, c.line);
            EXPECT_EQ(failure.error().path, c.path);
        }
    }

    // Data cut off is found only where the band reaches it.
    std::unique_ptr<BandReader> reader = openBandReader(cut, 1 << 20, 1);
    std::vector<std::uint32_t> words(300 * 200);
    try {
        reader->readRows(words.data(), 200);
        ADD_FAILURE() << "the cut file was read";
    } catch (const StreamFailure& failure) {
        EXPECT_EQ(failure.error().kind, vesk::ErrorKind::NotAnImage);
        EXPECT_EQ(failure.error().message, "Error while opening " + cut);
    }
}

}  // namespace
