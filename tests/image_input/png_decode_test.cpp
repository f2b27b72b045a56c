// The direct PNG decoder against the imaging library, file by file: wherever
// it decodes, its words must be those of the imaging library's colour decode
// (from the file and from memory) packed; everything it is not sure of must be
// left to the imaging library. Which files take the direct path is fixed here,
// so that the fast path cannot quietly give itself up.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "support/mat_images.h"
#include "support/scratch_dir.h"

namespace {

// Builds PNG files in memory and checks, for each, whether the direct decoder takes it and, if so,
// whether its pixels equal the imaging library's. A PngSpec with these chunk flags goes through
// writerData and writePng to become bytes; the list builders pair such bytes, or damaged copies of
// them, with the expected answer as TestFiles. expectAsTheImagingLibrary then runs each list
// through both decoders. Contents come from fixed seeds, so a failing file can be made again
// exactly.
enum Chunk : unsigned {
    kTrns = 1u << 0,
    kGama = 1u << 1,
    kSrgb = 1u << 2,
    kIccp = 1u << 3,
    kChrm = 1u << 4,
    kSbit = 1u << 5,
    kBkgd = 1u << 6,
    kText = 1u << 7,  // tEXt, zTXt, pHYs and tIME
    kExifUpright = 1u << 8,
    kExifRotated = 1u << 9,
    kExifAfterData = 1u << 10,
    kSplitData = 1u << 11,  // the image data in many small chunks
    // Shrinks the palette to two entries while 8-bit indices still run up to 255.
    kIndexBeyondPalette = 1u << 12,
};

// Describes one file completely: chunks is an OR of Chunk flags, and seed drives the random
// samples, palette and profile noise, so equal specs give equal contents.
struct PngSpec {
    int width, height;
    int colourType, bitDepth;
    bool interlaced;
    unsigned chunks;
    unsigned seed;
};

// Counts samples per pixel as stored, so a palette image has one, its index, although it decodes
// to three colours.
int channelsOf(const int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette
    }
}

// An RGB or grey ICC profile that libpng accepts: its header, one tag (the
// white point) and noise after it, since libpng takes a profile that
// compresses to only a few dozen bytes for cut short.
std::vector<png_byte> iccProfile(const bool grey, std::mt19937& random) {
    // The layout is a 128-byte header, a tag count at 128, one 12-byte tag entry at 132 and the
    // tag's 20 bytes at 144. That ends at 164, where the noise starts, so the noise never touches
    // a field that is checked.
    std::vector<png_byte> profile(512, 0);
    for (std::size_t i = 164; i < profile.size(); i++) profile[i] = static_cast<png_byte>(random());
    // ICC numbers are big-endian: 144 is written as 00 00 00 90.
    const auto put32 = [&profile](const std::size_t at, const std::uint32_t value) {
        for (int i = 0; i < 4; i++) profile[at + i] = static_cast<png_byte>(value >> (24 - 8 * i));
    };
    const auto putText = [&profile](const std::size_t at, const char* text) {
        for (int i = 0; i < 4; i++) profile[at + i] = static_cast<png_byte>(text[i]);
    };
    // The D50 white point in 16.16 fixed point: 0xF6D6 / 65536 is about 0.9642, then 1.0, then
    // about 0.8249.
    const auto putD50 = [&put32](const std::size_t at) {
        put32(at, 0x0000F6D6);
        put32(at + 4, 0x00010000);
        put32(at + 8, 0x0000D32D);
    };
    // The profile states its own size, and libpng rejects one whose stated size differs from the
    // length it is given.
    put32(0, static_cast<std::uint32_t>(profile.size()));
    put32(8, 0x02100000);
    putText(12, "mntr");
    putText(16, grey ? "GRAY" : "RGB ");
    putText(20, "XYZ ");
    putText(36, "acsp");
    putD50(68);
    put32(128, 1);
    putText(132, "wtpt");
    // Offset and size of the tag's data: 128 + 4 + 12 = 144, and 20 bytes for a type name, four
    // reserved bytes and three numbers.
    put32(136, 144);
    put32(140, 20);
    putText(144, "XYZ ");
    putD50(152);
    return profile;
}

// An orientation tag in a big-endian TIFF header: 6 turns the image a quarter.
std::vector<png_byte> exifOrientation(const int orientation) {
    // The 26 bytes are an 8-byte header pointing to offset 8, an entry count of 1, a 12-byte entry
    // (tag 0x0112, type 3 for a 16-bit value, count 1) and a zero offset for no further directory.
    // The 16-bit value sits in the first half of its four-byte field, so the orientation is
    // followed by two zero bytes.
    return {'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
            0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<png_byte>(orientation),
            0,    0,    0, 0,  0, 0};
}

// libpng hands the file over in pieces; the I/O pointer is the string that writePng registered,
// and each piece goes on its end.
void appendToString(png_structp png, png_bytep data, std::size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}
void flushNothing(png_structp) {}
// libpng requires its error handler not to return, so this jumps back to the setjmp in writePng.
void writerError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void writerWarning(png_structp, png_const_charp) {}

// Holds the buffers that libpng is pointed at, so it has to live until writing ends. The rows
// point into pixels: moving the struct keeps them valid, while a copy's rows would still point
// into the source.
struct WriterData {
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;
    std::vector<png_byte> profile;
    std::vector<png_byte> exif;
    std::vector<png_text> text;
};

// All the samples random, indices within the palette unless told otherwise.
WriterData writerData(const PngSpec& s) {
    WriterData d;
    std::mt19937 random(s.seed);
    const int bytesPerSample = s.bitDepth == 16 ? 2 : 1;
    // Rows are rounded up to whole bytes: nine 1-bit samples take (9 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes =
        (static_cast<std::size_t>(s.width) * channelsOf(s.colourType) * s.bitDepth + 7) / 8;
    d.pixels.resize(rowBytes * s.height);
    // A full palette has 2 to the bit depth entries, for example 16 at depth 4, so every index
    // that fits the depth has a colour.
    const int paletteSize = s.colourType == PNG_COLOR_TYPE_PALETTE
                                ? ((s.chunks & kIndexBeyondPalette) ? 2 : std::min(256, 1 << s.bitDepth))
                                : 0;
    if (s.colourType == PNG_COLOR_TYPE_PALETTE && s.bitDepth < 8) {
        // Packed indices: any bit pattern is a valid index of a full palette.
        for (png_byte& b : d.pixels) b = static_cast<png_byte>(random());
    } else if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        const int limit = (s.chunks & kIndexBeyondPalette) ? 256 : paletteSize;
        for (png_byte& b : d.pixels) b = static_cast<png_byte>(random() % limit);
    } else {
        // For 16-bit samples this steps over every second byte and fills the high ones, PNG
        // samples being big-endian; the low bytes follow separately.
        for (std::size_t i = 0; i < d.pixels.size(); i += bytesPerSample)
            d.pixels[i] = static_cast<png_byte>(random());
        if (bytesPerSample == 2)  // low bytes near the rounding edge tell cutting from rounding
            for (std::size_t i = 1; i < d.pixels.size(); i += 2)
                d.pixels[i] = static_cast<png_byte>(random() % 2 ? 0x7F + random() % 3 : random());
    }
    // These pointers hold only as long as pixels is not resized again.
    for (int y = 0; y < s.height; y++) d.rows.push_back(d.pixels.data() + rowBytes * y);
    // Braces evaluate their values from left to right, so the three draws fall to red, green and
    // blue in a fixed order; function arguments would not promise that.
    for (int i = 0; i < paletteSize; i++)
        d.palette.push_back(png_color{static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                                      static_cast<png_byte>(random())});
    for (int i = 0; i < paletteSize; i++) d.paletteAlpha.push_back(static_cast<png_byte>(random()));
    // Palette types carry the colour bit too and get the RGB profile; only grey and grey with
    // alpha get the grey one.
    d.profile = iccProfile((s.colourType & PNG_COLOR_MASK_COLOR) == 0, random);
    d.exif = exifOrientation((s.chunks & kExifRotated) ? 6 : 1);
    // Static because the png_text entries keep plain pointers to these strings and leave the
    // function with d.
    static char keys[][8] = {"Title", "Comment"};
    static char values[][16] = {"generated", "for the decoder"};
    for (int i = 0; i < 2; i++) {
        png_text t{};
        // The uncompressed entry is written as tEXt, the compressed one as zTXt.
        t.compression = i == 0 ? PNG_TEXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_zTXt;
        t.key = keys[i];
        t.text = values[i];
        d.text.push_back(t);
    }
    return d;
}

// Only records the chunks in info; png_write_info puts them in the file. It therefore has to run
// after the header and palette are set and before that call.
void setAncillaryChunks(png_structp png, png_infop info, const PngSpec& s, WriterData& d) {
    const bool colour = (s.colourType & PNG_COLOR_MASK_COLOR) != 0;
    // Palette colours have 8 bits whatever the depth of the index, so the maximum is 255 there;
    // otherwise depth 2 gives 3 and depth 16 gives 65535.
    const int sampleMax = (1 << (s.colourType == PNG_COLOR_TYPE_PALETTE ? 8 : s.bitDepth)) - 1;
    if (s.chunks & kTrns) {
        if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
            // A palette image has an alpha value for each entry; the other types name a single
            // colour that counts as transparent.
            png_set_tRNS(png, info, d.paletteAlpha.data(), static_cast<int>(d.paletteAlpha.size()), nullptr);
        } else {
            png_color_16 key{};
            // Scaling by the maximum keeps the key within the depth: 85 for grey and red at 8
            // bits, 1 at 2 bits, where random samples are sure to hit it often.
            key.gray = key.red = static_cast<png_uint_16>(sampleMax / 3);
            key.green = key.blue = static_cast<png_uint_16>(sampleMax / 2);
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    if (s.chunks & kGama) png_set_gAMA_fixed(png, info, 100000);  // linear: far from the usual 1/2.2
    if (s.chunks & kSrgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (s.chunks & kIccp)
        png_set_iCCP(png, info, "generated", PNG_COMPRESSION_TYPE_BASE, d.profile.data(),
                     static_cast<png_uint_32>(d.profile.size()));
    if (s.chunks & kChrm)
        png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    if (s.chunks & kSbit) {
        png_color_8 bits{};
        const int depth = s.colourType == PNG_COLOR_TYPE_PALETTE ? 8 : s.bitDepth;
        // Claims two bits fewer than are stored, 6 of 8 or 14 of 16; the lower bound of 1 keeps
        // the field from reaching zero or below at depths 1 and 2.
        bits.red = bits.green = bits.blue = bits.gray = static_cast<png_byte>(std::max(1, depth - 2));
        bits.alpha = static_cast<png_byte>(depth);
        png_set_sBIT(png, info, &bits);
    }
    if (s.chunks & kBkgd) {
        png_color_16 background{};
        // Only palette images use the index, and entry 1 exists even in the smallest palette made
        // here, which has two.
        background.index = 1;
        background.red = background.gray = static_cast<png_uint_16>(sampleMax);
        background.green = static_cast<png_uint_16>(colour ? 0 : sampleMax);
        background.blue = static_cast<png_uint_16>(colour ? sampleMax / 2 : sampleMax);
        png_set_bKGD(png, info, &background);
    }
    if (s.chunks & kText) {
        png_set_text(png, info, d.text.data(), static_cast<int>(d.text.size()));
        png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
        png_time time{2020, 2, 29, 12, 30, 15};
        png_set_tIME(png, info, &time);
    }
    if (s.chunks & (kExifUpright | kExifRotated))
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(d.exif.size()), d.exif.data());
}

// Written with libpng's writer in memory.
std::string writePng(const PngSpec& s) {
    std::string file;
    WriterData d = writerData(s);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, writerError, writerWarning);
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = png_create_info_struct(png);
    // Any libpng error during writing lands here through writerError, so a refused spec surfaces
    // as an exception with its seed rather than as a partial file.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        png_destroy_info_struct(png, &endInfo);
        throw std::runtime_error("the writer refused " + std::to_string(s.seed));
    }
    png_set_write_fn(png, &file, appendToString, flushNothing);
    // A negative value switches off libpng's own check of indices against the palette size, which
    // these files break on purpose.
    if (s.chunks & kIndexBeyondPalette) png_set_check_for_invalid_index(png, -1);
    // Limits each IDAT chunk to 64 bytes of data, so even a small image spreads over many of them.
    if (s.chunks & kSplitData) png_set_compression_buffer_size(png, 64);
    // Lets the writer pick a filter row by row instead of keeping to one.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    // The header comes first because setting the palette checks it against the colour type and bit
    // depth given here.
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.bitDepth,
                 s.colourType, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (s.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, d.palette.data(), static_cast<int>(d.palette.size()));
    setAncillaryChunks(png, info, s, d);
    png_write_info(png, info);
    // Takes full-size rows and runs all seven passes itself when the file is interlaced.
    png_write_image(png, d.rows.data());
    if (s.chunks & kExifAfterData)
        png_set_eXIf_1(png, endInfo, static_cast<png_uint_32>(d.exif.size()), d.exif.data());
    // Chunks held in endInfo go between the image data and IEND; with a null pointer only IEND is
    // written.
    png_write_end(png, (s.chunks & kExifAfterData) ? endInfo : nullptr);
    png_destroy_info_struct(png, &endInfo);
    png_destroy_write_struct(&png, &info);
    return file;
}

// The name labels failures and also becomes a file name in the scratch directory, so it must not
// contain a slash.
struct TestFile {
    std::string name;
    std::string bytes;
    bool decoded;  // what decodePngDirectly must say
};

// An interlaced 9 by 1 RGB image at 8 bits becomes "type2_depth8_adam7_9x1".
std::string describe(const PngSpec& s) {
    return "type" + std::to_string(s.colourType) + "_depth" + std::to_string(s.bitDepth) +
           (s.interlaced ? "_adam7_" : "_") + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Every colour type at every bit depth it allows, plain and interlaced, at
// sizes that put the passes and the packed bits at their edges.
std::vector<TestFile> everyLayout() {
    struct Format {
        int colourType, bitDepth;
    };
    const Format formats[] = {
        {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
        {PNG_COLOR_TYPE_GRAY, 8},        {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},        {PNG_COLOR_TYPE_RGB, 16},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8},   {PNG_COLOR_TYPE_RGB_ALPHA, 16}, {PNG_COLOR_TYPE_PALETTE, 1},
        {PNG_COLOR_TYPE_PALETTE, 2},     {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8}};
    // At 1x1 only the first of the seven passes holds a pixel and the others are empty. Widths 9,
    // 33 and 257 are one more than a multiple of eight, so 1-bit rows end with a single used bit
    // in their last byte.
    const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {5, 3}, {33, 17}, {257, 12}};
    std::vector<TestFile> files;
    // Fifteen formats, six sizes and two layouts use seeds 1 to 180, clear of the ancillary files,
    // which start at 1000.
    unsigned seed = 1;
    for (const Format f : formats)
        for (const auto& size : sizes)
            for (const bool interlaced : {false, true}) {
                const PngSpec s{size[0], size[1], f.colourType, f.bitDepth, interlaced, 0, seed++};
                files.push_back({describe(s), writePng(s), true});
            }
    return files;
}

// Chunks the imaging library may or may not act on, each on the formats
// where it means something. Only an orientation is left to it.
std::vector<TestFile> ancillaryChunks() {
    struct Case {
        const char* name;
        int colourType, bitDepth;
        unsigned chunks;
        bool decoded;
    };
    // Orientation 1 moves no pixel, yet the upright row expects false as well: the presence of the
    // chunk decides, not its value.
    const Case cases[] = {
        {"palette_transparency", PNG_COLOR_TYPE_PALETTE, 8, kTrns, true},
        {"palette4_transparency", PNG_COLOR_TYPE_PALETTE, 4, kTrns | kBkgd, true},
        {"grey_transparent_key", PNG_COLOR_TYPE_GRAY, 8, kTrns, true},
        {"grey2_transparent_key", PNG_COLOR_TYPE_GRAY, 2, kTrns, true},
        {"rgb_transparent_key", PNG_COLOR_TYPE_RGB, 8, kTrns, true},
        {"rgb16_transparent_key", PNG_COLOR_TYPE_RGB, 16, kTrns, true},
        {"rgba_gamma_chromaticities", PNG_COLOR_TYPE_RGB_ALPHA, 8, kGama | kChrm, true},
        {"rgb_srgb", PNG_COLOR_TYPE_RGB, 8, kSrgb, true},
        {"rgb_icc_profile", PNG_COLOR_TYPE_RGB, 8, kIccp, true},
        {"grey_icc_profile", PNG_COLOR_TYPE_GRAY, 8, kIccp, true},
        {"rgba16_significant_bits_background", PNG_COLOR_TYPE_RGB_ALPHA, 16, kSbit | kBkgd | kGama, true},
        {"grey_alpha_background", PNG_COLOR_TYPE_GRAY_ALPHA, 8, kBkgd | kSbit, true},
        {"grey16_gamma", PNG_COLOR_TYPE_GRAY, 16, kGama | kSbit, true},
        {"rgb_text_time_density", PNG_COLOR_TYPE_RGB, 8, kText, true},
        {"rgb_many_data_chunks", PNG_COLOR_TYPE_RGB, 8, kSplitData, true},
        {"rgb_orientation_upright", PNG_COLOR_TYPE_RGB, 8, kExifUpright, false},
        {"rgb_orientation_turned", PNG_COLOR_TYPE_RGB, 8, kExifRotated, false},
        {"rgb_orientation_after_data", PNG_COLOR_TYPE_RGB, 8, kExifRotated | kExifAfterData, false},
        {"palette_index_beyond_palette", PNG_COLOR_TYPE_PALETTE, 8, kIndexBeyondPalette, true},
    };
    std::vector<TestFile> files;
    unsigned seed = 1000;
    for (const Case& c : cases) {
        // Each case is written twice, plain and interlaced, under different seeds. At a width of
        // 23, packed rows end inside a byte: 23 samples of 2 bits fill 46 of 48 bits.
        files.push_back(
            {c.name, writePng({23, 11, c.colourType, c.bitDepth, false, c.chunks, seed++}), c.decoded});
        files.push_back({std::string(c.name) + "_adam7",
                         writePng({23, 11, c.colourType, c.bitDepth, true, c.chunks, seed++}), c.decoded});
    }
    return files;
}

// What the imaging library's own encoder writes.
std::vector<TestFile> imagingLibraryFiles() {
    const cv::Mat colour = vesk_test::noiseMat(47, 29, 7);
    cv::Mat grey, alpha, deep;
    // One channel of the colour image serves twice, as the grey picture and as the alpha channel
    // merged in below.
    cv::extractChannel(colour, grey, 1);
    cv::Mat channels[] = {colour, grey};
    cv::merge(channels, 2, alpha);
    // Multiplying by 257 repeats a byte, 0x12 becoming 0x1212, and adding 3 makes it 0x1215, so
    // the two halves differ. For 255 the sum is 65538, which convertTo clamps to 65535.
    colour.convertTo(deep, CV_16U, 257.0 / 1.0, 3.0);
    std::vector<TestFile> files;
    const auto add = [&files](const std::string& name, const cv::Mat& image, const std::vector<int>& params) {
        std::vector<unsigned char> bytes;
        // An image the encoder refuses is left out of the list without a failure; if all were, the
        // count at the end of expectAsTheImagingLibrary would fail.
        if (!cv::imencode(".png", image, bytes, params)) return;
        files.push_back({name, std::string(bytes.begin(), bytes.end()), true});
    };
    add("written_bgr", colour, {});
    // Level 0 has zlib store the data uncompressed and level 9 has it search hardest, so both
    // kinds of stream are read.
    add("written_bgr_fastest", colour, {cv::IMWRITE_PNG_COMPRESSION, 0});
    add("written_bgr_smallest", colour, {cv::IMWRITE_PNG_COMPRESSION, 9});
    add("written_grey", grey, {});
    add("written_bgra", alpha, {});
    add("written_bgr16", deep, {});
    add("written_bilevel", grey, {cv::IMWRITE_PNG_BILEVEL, 1});
    return files;
}

// Files of the kind the tool is given, among them one with an sRGB profile
// libpng knows to be slightly wrong, which many editors embed.
std::vector<TestFile> sampleFiles() {
    const std::string golden = std::string(VESK_TEST_DATA) + "/golden/";
    std::vector<TestFile> files;
    for (const char* name : {"board_64x48", "fruits_grey_31x17", "aero3"})
        files.push_back({name, vesk_test::readFile(golden + name + ".png"), true});
    return files;
}

// A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. Its data thus starts
// at offset + 8, its checksum at offset + 8 + length and the next chunk at offset + 12 + length.
struct ChunkPlace {
    std::string type;
    std::size_t offset;  // of its length field
    std::size_t length;  // of its data
};

// Starts after the 8-byte signature and hops from length to length, checking neither checksums nor
// types. IHDR, with 13 bytes of data, runs from 8 to 33.
std::vector<ChunkPlace> chunksOf(const std::string& file) {
    std::vector<ChunkPlace> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const auto byte = [&file](const std::size_t i) { return static_cast<unsigned char>(file[i]); };
        // The top byte is widened before the shift, since as an int a value of 0x80 or more would
        // be moved into the sign bit.
        const std::size_t length =
            std::size_t{byte(at)} << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        chunks.push_back({file.substr(at + 4, 4), at, length});
        at += 12 + length;
    }
    return chunks;
}

// The result refers into the vector passed in, so that vector must outlive it and stay unchanged.
const ChunkPlace& firstChunk(const std::vector<ChunkPlace>& chunks, const std::string& type) {
    for (const ChunkPlace& c : chunks)
        if (c.type == type) return c;
    throw std::runtime_error("no " + type + " chunk");
}

// The checksum covers type and data but not the length field, hence length + 4 bytes starting at
// offset + 4. It overwrites the four bytes after the data, which must already exist.
void putCrc(std::string& file, const ChunkPlace& c) {
    const auto* typeAndData = reinterpret_cast<const Bytef*>(file.data() + c.offset + 4);
    const auto crc = static_cast<std::uint32_t>(crc32(0, typeAndData, static_cast<uInt>(c.length + 4)));
    for (int i = 0; i < 4; i++) file[c.offset + 8 + c.length + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// A chunk of this type and data, checksum included.
std::string chunk(const std::string& type, const std::string& data) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<char>(data.size() >> (24 - 8 * i));
    // The four zero bytes only make room for the checksum. With "private" as data the chunk comes
    // to 4 + 4 + 7 + 4 = 19 bytes.
    bytes += type + data + std::string(4, '\0');
    putCrc(bytes, {type, 0, data.size()});  // putCrc measures from the length field
    return bytes;
}

// Files cut short, with bytes or checksums damaged, and with chunks the
// decoder does not know, all from one interlaced file whose image data spans
// many chunks.
std::vector<TestFile> damagedFiles() {
    const std::string base = writePng({31, 19, PNG_COLOR_TYPE_RGB, 8, true, kGama | kText | kSplitData, 77});
    const std::vector<ChunkPlace> chunks = chunksOf(base);
    const ChunkPlace& header = firstChunk(chunks, "IHDR");
    const ChunkPlace& gamma = firstChunk(chunks, "gAMA");
    const ChunkPlace& data = firstChunk(chunks, "IDAT");
    const ChunkPlace& end = firstChunk(chunks, "IEND");
    std::vector<TestFile> files;
    files.push_back({"undamaged", base, true});
    // The cuts fall inside the signature, right after it, inside IHDR, right after IHDR, before
    // and two bytes into the first IDAT, halfway through the image data, inside the last checksum
    // before IEND, before IEND, and one byte short of the whole. A cut before IEND keeps every
    // pixel, yet the file must still be declined.
    const std::size_t cuts[] = {0,
                                7,
                                8,
                                20,
                                33,
                                data.offset,
                                data.offset + 10,
                                (data.offset + end.offset) / 2,
                                end.offset - 3,
                                end.offset,
                                base.size() - 1};
    for (const std::size_t cut : cuts)
        files.push_back({"cut_at_" + std::to_string(cut), base.substr(0, cut), false});

    // Flips one bit of a copy. With fixCrc the checksum of c is recomputed to match, so only the
    // content can give the damage away; without it c is not used.
    const auto damaged = [&](const std::string& name, const std::size_t at, const bool fixCrc,
                             const ChunkPlace& c, const bool decoded) {
        std::string bytes = base;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        if (fixCrc) putCrc(bytes, c);
        files.push_back({name, bytes, decoded});
    };
    damaged("header_checksum", header.offset + 8 + header.length, false, header, false);
    // The third byte of the big-endian width turns 31 into 0x101F, or 4127, far more than the
    // image data can fill.
    damaged("header_width_checksum_fixed", header.offset + 8 + 2, true, header, false);
    damaged("gamma_checksum", gamma.offset + 8 + gamma.length, false, gamma, false);
    damaged("data_byte", data.offset + 8 + data.length / 2, false, data, false);
    // The chunk's checksum now agrees with the altered byte, which leaves the compressed stream
    // itself to show the damage.
    damaged("data_byte_checksum_fixed", data.offset + 8 + data.length / 2, true, data, false);
    damaged("data_checksum", data.offset + 8 + data.length, false, data, false);
    // IEND has no data, so its checksum follows the type directly.
    damaged("end_checksum", end.offset + 8, false, end, false);
    damaged("signature", 3, false, header, false);

    const std::string afterHeader = base.substr(0, header.offset + 12 + header.length);
    const std::string rest = base.substr(header.offset + 12 + header.length);
    // The case of the first letter tells the two apart: a lower-case one marks a chunk that
    // readers may skip, an upper-case one a chunk they must understand.
    files.push_back({"unknown_ancillary_chunk", afterHeader + chunk("vsKe", "private") + rest, true});
    files.push_back({"unknown_critical_chunk", afterHeader + chunk("VSKE", "private") + rest, false});
    files.push_back({"bytes_after_the_end", base + "trailing bytes", true});
    // After the image data, where only reading on to the end finds it.
    std::string lateText = chunk("tEXt", std::string("Comment\0late", 12));
    // The last byte belongs to the checksum, so type and text remain intact.
    lateText.back() = static_cast<char>(lateText.back() ^ 1);
    const std::string beforeEnd = base.substr(0, end.offset);
    files.push_back({"late_text_checksum", beforeEnd + lateText + base.substr(end.offset), false});
    files.push_back(
        {"late_unknown_critical_chunk", beforeEnd + chunk("VSKE", "x") + base.substr(end.offset), false});

    // Sizes beyond libpng's and the imaging library's limits, declared in an
    // otherwise sound header; the image data is never reached.
    for (const std::uint32_t width : {1000001u, 1048577u, 0x7FFFFFFFu}) {
        std::string bytes = base;
        for (int i = 0; i < 4; i++) bytes[header.offset + 8 + i] = static_cast<char>(width >> (24 - 8 * i));
        // With the checksum matching again, the declared width is the only thing left to object
        // to.
        putCrc(bytes, header);
        files.push_back({"width_" + std::to_string(width), bytes, false});
    }
    files.push_back({"not_a_png", "\xFF\xD8\xFF\xE0 not a PNG at all", false});
    return files;
}

// An empty image gives no words. Refused packing records a failure and lets the caller go on to
// its comparison.
std::vector<std::uint32_t> packed(const cv::Mat& decoded) {
    std::vector<std::uint32_t> words;
    if (!decoded.empty() && !vesk::detail::packImage(decoded, words)) ADD_FAILURE() << "packing refused";
    return words;
}

void expectAsTheImagingLibrary(const std::vector<TestFile>& files) {
    vesk_test::ScratchDir dir;
    int decodedCount = 0;
    for (const TestFile& file : files) {
        SCOPED_TRACE(file.name);
        vesk::PackedImage image;
        // The image starts out as a valid 3x3 one with old pixels, so the check below can tell
        // whether a declined file really clears it.
        image.width = image.height = 3;
        image.pixels.assign(9, 0xDEADBEEF);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
        const vesk::detail::DirectDecode result =
            vesk::detail::decodePngDirectly(bytes, file.bytes.size(), image, 1);
        // Works both ways: declining a file that should be taken fails just like taking one that
        // should be declined.
        EXPECT_EQ(result == vesk::detail::DirectDecode::Decoded, file.decoded);
        if (result != vesk::detail::DirectDecode::Decoded) {
            EXPECT_TRUE(image.width == 0 && image.height == 0 && image.pixels.empty());
            continue;
        }
        decodedCount++;
        const std::string path = dir.path(file.name + ".png");
        vesk_test::writeFile(path, file.bytes);
        // Reading from a file and from memory are separate entry points of the imaging library, so
        // the result is held against both.
        const cv::Mat fromFile = cv::imread(path, cv::IMREAD_COLOR);
        const cv::Mat fromMemory =
            cv::imdecode(std::vector<unsigned char>(file.bytes.begin(), file.bytes.end()), cv::IMREAD_COLOR);
        // A failed ASSERT leaves the whole function, so the remaining files of the list are not
        // tried.
        ASSERT_FALSE(fromFile.empty());
        ASSERT_EQ(image.width, fromFile.cols);
        ASSERT_EQ(image.height, fromFile.rows);
        EXPECT_TRUE(image.pixels == packed(fromFile));
        EXPECT_TRUE(image.pixels == packed(fromMemory));
    }
    // Without this, a list whose files were all declined as expected would pass with no pixel ever
    // compared.
    EXPECT_GT(decodedCount, 0);
}

TEST(PngDecode, EveryColourTypeAndBitDepthDecodesAsTheImagingLibrary) {
    expectAsTheImagingLibrary(everyLayout());
}

TEST(PngDecode, AncillaryChunksChangeNoPixelButExifIsLeftToTheImagingLibrary) {
    expectAsTheImagingLibrary(ancillaryChunks());
}

TEST(PngDecode, TheImagingLibrarysOwnFilesDecodeDirectly) {
    expectAsTheImagingLibrary(imagingLibraryFiles());
}

TEST(PngDecode, SampleFilesDecodeDirectly) { expectAsTheImagingLibrary(sampleFiles()); }

// Three files of this list are still expected to decode: the undamaged one, the one with an
// unknown ancillary chunk and the one with bytes after its end.
TEST(PngDecode, DamagedAndCutFilesAreLeftToTheImagingLibrary) { expectAsTheImagingLibrary(damagedFiles()); }

// The imaging library reads its size limits from the environment; with any
// of them set, it alone knows which files it takes.
TEST(PngDecode, SizeLimitsOfTheImagingLibraryInTheEnvironmentLeaveEveryFileToIt) {
    const std::string file = writePng({5, 3, PNG_COLOR_TYPE_RGB, 8, false, 0, 3});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    for (const char* name :
         {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PIXELS"}) {
        SCOPED_TRACE(name);
        vesk::PackedImage image;
        // A value set from outside would spoil the first decode, and unsetenv below would wipe it
        // out.
        ASSERT_EQ(std::getenv(name), nullptr);
        // Shows that the file is one the decoder takes, so the refusal that follows can only come
        // from the variable.
        EXPECT_EQ(vesk::detail::decodePngDirectly(bytes, file.size(), image, 1),
                  vesk::detail::DirectDecode::Decoded);
        // A limit of a billion is far above this 5 by 3 image, so being set is what counts, not
        // the value. The changed answer within one process also means the variable must be looked
        // up again on later calls.
        setenv(name, "1000000000", 1);
        EXPECT_EQ(vesk::detail::decodePngDirectly(bytes, file.size(), image, 1),
                  vesk::detail::DirectDecode::NotHandled);
        // Clears the variable before the next round, so each name is tested alone.
        unsetenv(name);
        // The first decode filled image with 15 pixels; the refused one must have emptied it.
        EXPECT_TRUE(image.pixels.empty());
    }
}

}  // namespace
