// Volumes through vesk-batch: .npy arrays of every accepted form read voxel
// for voxel, the forms refused with their reasons, the spacing's syntax, and
// TIFF stacks and .npy files end to end, their labels, raw labels and
// painted pages checked against the engine and the 2-D painting.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"
#include "vesk/render.h"
#include "vesk/report.h"
#include "vesk/volume.h"
#include "volume/volume_files.h"

namespace {

using vesk_test::readFile;
using vesk_test::runTool;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

constexpr int kDepth = 3;
constexpr int kHeight = 18;
constexpr int kWidth = 22;

// Fields of colour that change from slice to slice, with a little noise.
double fieldValue(const int z, const int y, const int x, const int c) {
    const int field = (x < kWidth / 2 ? 0 : 1) + (y < kHeight / 2 ? 0 : 2) + (z == kDepth - 1 ? 4 : 0);
    const int noise = (x * 7 + y * 13 + z * 5 + c * 3) % 9;
    return ((field * 37 + c * 61) % 200 + noise) / 255.0;
}

// A .npy file's bytes as the format has them, written here on its own so that
// the reader is checked against the layout and not against itself.
std::string npyBytes(const std::string& descr, const bool fortran, const std::string& shape,
                     const std::string& data, const int major = 1) {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    const std::size_t prefix = major == 1 ? 10 : 12;
    header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += static_cast<char>(major);
    bytes += '\0';
    for (std::size_t i = 0; i < prefix - 8; i++)
        bytes += static_cast<char>((header.size() >> (8 * i)) & 0xff);
    return bytes + header + data;
}

// The value's bytes as a type of `size` bytes in the given byte order.
std::string valueBytes(const double value, const char type, const int size, const bool big) {
    unsigned char raw[8] = {0};
    if (type == 'f' && size == 4) {
        const float f = static_cast<float>(value);
        std::memcpy(raw, &f, 4);
    } else if (type == 'f') {
        std::memcpy(raw, &value, 8);
    } else {
        const auto whole = static_cast<std::uint64_t>(std::lround(value * (size == 1 ? 255 : 65535)));
        std::memcpy(raw, &whole, 8);
    }
    std::string bytes(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(size));
    if (big) return std::string(bytes.rbegin(), bytes.rend());
    return bytes;
}

struct NpyForm {
    const char* descr;
    bool fortran;
    int channels;  // 0: a (D, H, W) array
};

std::string formData(const NpyForm& form, const int depth, const int height, const int width) {
    const char type = form.descr[1];
    const int size = form.descr[2] - '0';
    const bool big = form.descr[0] == '>';
    const int channels = form.channels == 0 ? 1 : form.channels;
    std::string data;
    const auto add = [&](int z, int y, int x, int c) {
        data += valueBytes(fieldValue(z, y, x, c), type, size, big);
    };
    if (form.fortran) {
        for (int c = 0; c < channels; c++)
            for (int x = 0; x < width; x++)
                for (int y = 0; y < height; y++)
                    for (int z = 0; z < depth; z++) add(z, y, x, c);
    } else {
        for (int z = 0; z < depth; z++)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    for (int c = 0; c < channels; c++) add(z, y, x, c);
    }
    return data;
}

std::string shapeText(const NpyForm& form, const int depth, const int height, const int width) {
    return "(" + std::to_string(depth) + ", " + std::to_string(height) + ", " + std::to_string(width) +
           (form.channels ? ", " + std::to_string(form.channels) : std::string()) + ")";
}

double voxelValue(const vesk::VolumeView& view, const int z, const int y, const int x, const int c) {
    const unsigned char* at = static_cast<const unsigned char*>(view.data) + z * view.sliceStride +
                              y * view.rowStride + x * view.columnStride + c * view.channelStride;
    switch (view.type) {
    case vesk::PixelType::UInt8: return *at / 255.0;
    case vesk::PixelType::UInt16: {
        std::uint16_t v;
        std::memcpy(&v, at, 2);
        return v / 65535.0;
    }
    case vesk::PixelType::Float32: {
        float v;
        std::memcpy(&v, at, 4);
        return v;
    }
    case vesk::PixelType::Float64: {
        double v;
        std::memcpy(&v, at, 8);
        return v;
    }
    }
    return -1.0;
}

TEST(VolumeNpyReader, ReadsEveryAcceptedFormVoxelForVoxel) {
    const NpyForm forms[] = {
        {"|u1", false, 0}, {"<u1", true, 3},  {"<u2", false, 2}, {">u2", true, 0},
        {"<f4", false, 4}, {">f4", false, 1}, {"<f8", true, 3},  {">f8", false, 0},
    };
    for (const NpyForm& form : forms) {
        SCOPED_TRACE(std::string(form.descr) + (form.fortran ? " fortran" : " C") + " channels " +
                     std::to_string(form.channels));
        const int d = 2, h = 3, w = 4;
        const std::string bytes =
            npyBytes(form.descr, form.fortran, shapeText(form, d, h, w), formData(form, d, h, w));
        vesk::detail::VolumeData volume;
        vesk::Error error;
        ASSERT_TRUE(vesk::detail::parseNpyVolume(bytes, volume, error)) << error.message;
        const vesk::VolumeView view = volume.view();
        ASSERT_EQ(view.depth, d);
        ASSERT_EQ(view.height, h);
        ASSERT_EQ(view.width, w);
        ASSERT_EQ(view.channels, form.channels == 0 ? 1 : form.channels);
        const double tolerance = form.descr[2] == '1' ? 0.5 / 255 : form.descr[2] == '2' ? 0.5 / 65535 : 1e-7;
        for (int z = 0; z < d; z++)
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < view.channels; c++)
                        ASSERT_NEAR(voxelValue(view, z, y, x, c), fieldValue(z, y, x, c), tolerance)
                            << z << "," << y << "," << x << "," << c;
    }
}

TEST(VolumeNpyReader, ReadsTheLongerHeaderOfFormatTwo) {
    const NpyForm form{"|u1", false, 0};
    vesk::detail::VolumeData volume;
    vesk::Error error;
    ASSERT_TRUE(vesk::detail::parseNpyVolume(
        npyBytes(form.descr, false, shapeText(form, 1, 2, 2), formData(form, 1, 2, 2), 2), volume, error))
        << error.message;
    EXPECT_EQ(volume.voxelCount(), 4u);
}

// A format 1.0 file of this header text as it stands.
std::string headerOnly(const std::string& header) {
    return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(header.size() & 0xff) +
           static_cast<char>(header.size() >> 8) + header;
}

TEST(VolumeNpyReader, RefusesWhatIsNoVolumeWithItsReason) {
    const std::string fourBytes(4, '\1');
    const struct {
        const char* name;
        std::string bytes;
        vesk::ErrorKind kind;
        const char* reason;
    } cases[] = {
        {"wrong magic", "\x93NUMPX\x01\x00" + npyBytes("|u1", false, "(1, 2, 2)", fourBytes).substr(8),
         vesk::ErrorKind::NotAnImage, "magic"},
        {"five dimensions", npyBytes("|u1", false, "(1, 1, 2, 2, 1)", fourBytes),
         vesk::ErrorKind::UnsupportedFormat, "5 dimensions"},
        {"two dimensions", npyBytes("|u1", false, "(2, 2)", fourBytes), vesk::ErrorKind::UnsupportedFormat,
         "2 dimensions"},
        {"object dtype", npyBytes("|O", false, "(1, 2, 2)", std::string(32, '\0')),
         vesk::ErrorKind::UnsupportedFormat, "object"},
        {"signed dtype", npyBytes("<i4", false, "(1, 2, 2)", std::string(16, '\0')),
         vesk::ErrorKind::UnsupportedFormat, "'<i4'"},
        {"bool, outside a mask", npyBytes("|b1", false, "(1, 2, 2)", fourBytes),
         vesk::ErrorKind::UnsupportedFormat, "'|b1'"},
        {"truncated data", npyBytes("<u2", false, "(1, 2, 2)", std::string(7, '\0')),
         vesk::ErrorKind::NotAnImage, "truncated"},
        {"data beyond the shape", npyBytes("|u1", false, "(1, 2, 2)", std::string(5, '\0')),
         vesk::ErrorKind::NotAnImage, "beyond"},
        {"seventeen channels", npyBytes("|u1", false, "(1, 1, 1, 17)", std::string(17, '\0')),
         vesk::ErrorKind::UnsupportedFormat, "17 channels"},
        {"an empty side", npyBytes("|u1", false, "(0, 2, 2)", ""), vesk::ErrorKind::UnsupportedFormat,
         "empty"},
        {"a cut header", npyBytes("|u1", false, "(1, 2, 2)", fourBytes).substr(0, 30),
         vesk::ErrorKind::NotAnImage, "truncated"},
        {"no shape", headerOnly("{'descr': '|u1', 'fortran_order': False}\n") + fourBytes,
         vesk::ErrorKind::NotAnImage, "lacks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::detail::VolumeData volume;
        vesk::Error error;
        EXPECT_FALSE(vesk::detail::parseNpyVolume(c.bytes, volume, error));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_NE(error.message.find(c.reason), std::string::npos) << error.message;
    }
}

TEST(VolumeSpacing, ParsesThreeSidesAndRefusesTheRest) {
    const vesk::Spacing read = vesk::parseSpacing(" 2.5, 1 ,0.5");
    EXPECT_EQ(read.z, 2.5);
    EXPECT_EQ(read.y, 1.0);
    EXPECT_EQ(read.x, 0.5);
    const struct {
        const char* text;
        const char* reason;
    } refused[] = {
        {"1,1", "three numbers"},       {"1,1,1,1", "is not a number"}, {"0,1,1", "above 0"},
        {"1,-2,1", "above 0"},          {"1,1,nan", "above 0"},         {"inf,1,1", "above 0"},
        {"1,x,1", "is not a number"},   {"1,,1", "is not a number"},    {"", "three numbers"},
        {"1,1 1,1", "is not a number"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        try {
            vesk::parseSpacing(r.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
        }
    }
}

// A uint16 grey stack, a page a slice, written with libtiff itself.
void writeGreyTiffStack(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (int z = 0; z < kDepth; z++) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<std::uint16_t> row(kWidth);
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++)
                row[x] = static_cast<std::uint16_t>(std::lround(fieldValue(z, y, x, 0) * 65535));
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
}

// Every page of an 8-bit RGB TIFF as packed words (blue in the low byte).
std::vector<std::vector<std::uint32_t>> readRgbPages(const std::string& path, int& width, int& height) {
    std::vector<std::vector<std::uint32_t>> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return pages;
    do {
        std::uint32_t w = 0, h = 0;
        std::uint16_t samples = 0, bits = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        if (samples != 3 || bits != 8) break;
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        std::vector<std::uint32_t> page;
        std::vector<std::uint8_t> row(w * 3);
        for (std::uint32_t y = 0; y < h; y++) {
            if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) break;
            for (std::uint32_t x = 0; x < w; x++)
                page.push_back(std::uint32_t{row[3 * x]} << 16 | std::uint32_t{row[3 * x + 1]} << 8 |
                               row[3 * x + 2]);
        }
        pages.push_back(page);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

std::vector<int> npyLabels(const std::string& bytes, std::string& shape) {
    const std::size_t headerLength =
        static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::string header = bytes.substr(10, headerLength);
    shape = header.substr(header.find("'shape': ") + 9);
    shape = shape.substr(0, shape.find(')') + 1);
    std::vector<int> labels((bytes.size() - 10 - headerLength) / 4);
    std::memcpy(labels.data(), bytes.data() + 10 + headerLength, labels.size() * 4);
    return labels;
}

// The 8-bit picture of a voxel the contours are painted on, as its file held it.
std::uint8_t eightBitOf(const double value, const bool sixteenBit) {
    if (!sixteenBit) return static_cast<std::uint8_t>(std::lround(value * 255));
    const auto v = static_cast<std::uint16_t>(std::lround(value * 65535));
    return static_cast<std::uint8_t>(std::floor(v / 257.0 + 0.5));
}

TEST(VolumeBatch, TiffStacksAndNpyFilesEndToEnd) {
    const struct {
        const char* name;
        const char* file;
        bool tiff;
        std::vector<std::string> extra;
        double spacingZ;
        bool masked;
    } cases[] = {
        {"a 16-bit grey TIFF stack", "stack.tif", true, {"--spacing", "3,1,1"}, 3.0, false},
        {"an RGB .npy in Fortran order, masked",
         "cube.npy",
         false,
         {"--iterations", "4", "--mask-dir", "masks"},
         1.0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const int channels = c.tiff ? 1 : 3;
        if (c.tiff) {
            writeGreyTiffStack(dir.path(c.file));
        } else {
            const NpyForm form{"|u1", true, 3};
            writeFile(dir.path(c.file), npyBytes(form.descr, true, shapeText(form, kDepth, kHeight, kWidth),
                                                 formData(form, kDepth, kHeight, kWidth)));
        }
        // The volume's voxels as the engine is to see them: C order, interleaved.
        std::vector<std::uint16_t> voxels;
        for (int z = 0; z < kDepth; z++)
            for (int y = 0; y < kHeight; y++)
                for (int x = 0; x < kWidth; x++)
                    for (int ch = 0; ch < channels; ch++)
                        voxels.push_back(static_cast<std::uint16_t>(
                            std::lround(fieldValue(z, y, x, ch) * (c.tiff ? 65535 : 255))));
        std::vector<std::uint8_t> inside(static_cast<std::size_t>(kDepth) * kHeight * kWidth, 1);
        if (c.masked) {
            std::filesystem::create_directories(dir.path("masks"));
            std::string maskData;
            for (std::size_t i = 0; i < inside.size(); i++) {
                inside[i] = (i % kWidth) < 3 ? 0 : 1;
                maskData += static_cast<char>(inside[i]);
            }
            // NumPy saves a bool mask as "|b1", one byte of 0 or 1 a voxel.
            writeFile(dir.path("masks/cube.npy"),
                      npyBytes("|b1", false,
                               "(" + std::to_string(kDepth) + ", " + std::to_string(kHeight) + ", " +
                                   std::to_string(kWidth) + ")",
                               maskData));
        }
        std::vector<std::string> argv = {
            "vesk-batch",          "-q",        "--volume",    "-k", "12",  "--outputs",
            "contours,labels,npy", "--summary", "summary.csv", "-o", "out", "--report"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(c.file);
        ASSERT_EQ(runTool(VESK_BATCH_BINARY, argv, dir.path("")).status, 0);

        std::vector<std::uint8_t> eight;
        for (const std::uint16_t v : voxels) eight.push_back(static_cast<std::uint8_t>(v));
        vesk::VolumeView view;
        view.type = c.tiff ? vesk::PixelType::UInt16 : vesk::PixelType::UInt8;
        view.data = c.tiff ? static_cast<const void*>(voxels.data()) : eight.data();
        view.depth = kDepth;
        view.height = kHeight;
        view.width = kWidth;
        view.channels = channels;
        const std::ptrdiff_t value = c.tiff ? 2 : 1;
        view.channelStride = value;
        view.columnStride = value * channels;
        view.rowStride = view.columnStride * kWidth;
        view.sliceStride = view.rowStride * kHeight;
        vesk::VolumeOptions options;
        options.superpixels = 12;
        options.spacing.z = c.spacingZ;
        if (c.masked) {
            options.iterations = 4;
            options.mask = vesk::MaskView{inside.data(), inside.size()};
        }
        const vesk::VolumeResult expected = vesk::segmentVolume(view, options);

        const std::string base = std::string(c.file).substr(0, std::string(c.file).find('.'));
        std::string shape;
        EXPECT_EQ(npyLabels(readFile(dir.path("out/" + base + ".npy")), shape), expected.labels);
        EXPECT_EQ(shape, "(3, 18, 22)");
        const std::string dat = readFile(dir.path("out/" + base + ".dat"));
        ASSERT_EQ(dat.size(), expected.labels.size() * 4);
        EXPECT_EQ(std::memcmp(dat.data(), expected.labels.data(), dat.size()), 0);
        if (c.masked) {
            EXPECT_EQ(expected.labels[0], -1);
        }
        // The report holds each slice's labels, and the middle one's thumbnail.
        const std::size_t area = static_cast<std::size_t>(kWidth) * kHeight;
        for (int z = 0; z < kDepth; z++) {
            const auto from = expected.labels.begin() + static_cast<std::ptrdiff_t>(area * z);
            const std::string script = readFile(dir.path("out/index_files/i1_z" + std::to_string(z) + ".js"));
            EXPECT_NE(
                script.find("\"labels\":\"" +
                            vesk::encodeLabelRuns({from, from + static_cast<std::ptrdiff_t>(area)}) + "\""),
                std::string::npos)
                << c.file << " slice " << z;
        }
        EXPECT_TRUE(std::filesystem::exists(dir.path("out/index_files/i1_t.jpg")));

        int width = 0, height = 0;
        const auto pages = readRgbPages(dir.path("out/" + base + "_vemo.tif"), width, height);
        ASSERT_EQ(pages.size(), static_cast<std::size_t>(kDepth));
        ASSERT_EQ(width, kWidth);
        ASSERT_EQ(height, kHeight);
        const std::size_t sliceVoxels = static_cast<std::size_t>(kWidth) * kHeight;
        for (int z = 0; z < kDepth; z++) {
            std::vector<std::uint32_t> painted(sliceVoxels);
            for (std::size_t i = 0; i < sliceVoxels; i++) {
                const std::size_t voxel = (z * sliceVoxels + i) * channels;
                std::uint32_t rgb[3];
                for (int ch = 0; ch < 3; ch++)
                    rgb[ch] = eightBitOf(
                        voxels[voxel + (channels == 3 ? ch : 0)] / (c.tiff ? 65535.0 : 255.0), c.tiff);
                painted[i] = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
            }
            std::vector<int> slice(
                expected.labels.begin() + static_cast<std::ptrdiff_t>(z * sliceVoxels),
                expected.labels.begin() + static_cast<std::ptrdiff_t>((z + 1) * sliceVoxels));
            DrawContoursAroundSegments(painted, slice, kWidth, kHeight, 0xff0000);
            EXPECT_EQ(pages[z], painted) << "page " << z;
        }
        const std::string summary = readFile(dir.path("summary.csv"));
        EXPECT_EQ(summary.substr(0, summary.find('\n')),
                  c.masked ? "path,width,height,depth,superpixels,weight,iterations,mask,labels,milliseconds,"
                             "status,error"
                           : "path,width,height,depth,superpixels,weight,labels,milliseconds,status,error");
        EXPECT_NE(summary.find(std::string(c.file) + ",22,18,3,12,10,"), std::string::npos) << summary;
    }
}

TEST(VolumeBatch, CommandLineRefusesBadSpacings) {
    ScratchDir dir;
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--volume", "--spacing", "0,1,1"}, "--spacing: the spacing \"0,1,1\" is not Z,Y,X: every spacing"},
        {{"--volume", "--spacing", "1,nan,1"}, "every spacing must be finite and above 0"},
        {{"--volume", "--spacing", "1;1;1"}, "is not Z,Y,X (three numbers)"},
        {{"--spacing", "1,1,1"}, "--spacing: only volumes have a spacing (--volume)"},
    };
    for (const auto& c : cases) {
        std::string command = std::string(VESK_BATCH_BINARY);
        for (const std::string& a : c.args) command += " '" + a + "'";
        command += " a.npy 2>&1";
        SCOPED_TRACE(command);
        const vesk_test::RunResult run = runTool("/bin/sh", {"sh", "-c", command}, dir.path(""));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
}

TEST(VolumeBatch, AVolumeThatIsNoneFailsWithItsReason) {
    ScratchDir dir;
    writeFile(dir.path("flat.npy"), npyBytes("|u1", false, "(2, 2)", std::string(4, '\0')));
    vesk::BatchOptions options;
    options.volume = true;
    options.inputs = {dir.path("flat.npy")};
    options.outputDir = dir.path("out");
    std::vector<vesk::BatchImageResult> results;
    vesk::BatchCallbacks callbacks;
    callbacks.onImage = [&](const vesk::BatchImageResult& r) { results.push_back(r); };
    const vesk::BatchReport report = vesk::runBatch(options, callbacks);
    EXPECT_EQ(report.failed, 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].errorKind, vesk::ErrorKind::UnsupportedFormat);
    EXPECT_NE(results[0].error.find("2 dimensions"), std::string::npos) << results[0].error;
    options.outputs = {vesk::BatchOutput::Mean};
    EXPECT_THROW(vesk::runBatch(options), std::invalid_argument);
}

}  // namespace
