// PNG straight into packed words with libpng, set up as the imaging library
// sets it up for its 8-bit colour decode: palettes expanded, grey spread to
// three colours, 16-bit samples cut to their high byte, alpha dropped (never
// composited), no gamma or colour-profile correction. Rows go straight into
// the packed words; no image-sized buffer lies between.
//
// Anything that could make the two decodes differ goes to the imaging library
// instead: any warning or error from libpng (a CRC error, cut data, a chunk it
// distrusts), an EXIF chunk anywhere in the file (the imaging library turns
// the image by its orientation), a size beyond the imaging library's limits,
// a failed allocation.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image_io/direct_decode.h"
#include "image_io/png_rows.h"

namespace vesk::detail {

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kKnownByteOrder = true;
constexpr bool kLittleEndian = true;
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kKnownByteOrder = true;
constexpr bool kLittleEndian = false;
#else
constexpr bool kKnownByteOrder = false;
constexpr bool kLittleEndian = false;
#endif

// The imaging library's own limits on a decoded image, unless its
// environment variables set others: then every file goes to it.
constexpr png_uint_32 kMaxSide = png_uint_32{1} << 20;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 30;
constexpr const char* kLimitVariables[] = {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT",
                                           "OPENCV_IO_MAX_IMAGE_PIXELS"};

bool imagingLibraryLimitsChanged() {
    for (const char* name : kLimitVariables)
        if (std::getenv(name) != nullptr) return true;
    return false;
}

struct MemoryStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

// An error leaves libpng at once through its own jump buffer; a warning is
// only noted, and libpng goes on as it was made to, but the file is then left
// to the imaging library, which may read it differently. Nothing is printed.
struct Complaints {
    bool warned = false;
};

void stopOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void noteWarning(png_structp png, png_const_charp) {
    static_cast<Complaints*>(png_get_error_ptr(png))->warned = true;
}

void readFromMemory(png_structp png, png_bytep out, std::size_t count) {
    MemoryStream& stream = *static_cast<MemoryStream*>(png_get_io_ptr(png));
    if (count > stream.size - stream.offset) png_error(png, "cut short");
    std::memcpy(out, stream.data + stream.offset, count);
    stream.offset += count;
}

class PngReader {
public:
    PngReader() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &complaints_, stopOnError, noteWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool created() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    bool warned() const { return complaints_.warned; }

private:
    Complaints complaints_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

bool hasExifChunk(png_structp png, png_infop info) { return png_get_valid(png, info, PNG_INFO_eXIf) != 0; }

using Output = PngOutput;

}  // namespace

PngOutput setPngOutput(png_structp png, png_infop info) {
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const bool grey = (colourType & PNG_COLOR_MASK_COLOR) == 0;
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (grey && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (bitDepth == 16) png_set_strip_16(png);
    // A palette's transparency comes out of the expansion as alpha.
    if ((colourType & PNG_COLOR_MASK_ALPHA) != 0 ||
        (colourType == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) != 0))
        png_set_strip_alpha(png);
    if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE)
        return grey ? Output::GreyRows : Output::RgbRows;
    if (grey) png_set_gray_to_rgb(png);
    if (kLittleEndian) {
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(png);
    return Output::PackedImage;
}

int pngOutputChannels(const PngOutput output) {
    switch (output) {
    case Output::GreyRows: return 1;
    case Output::RgbRows: return 3;
    case Output::PackedImage: return 4;
    }
    return 0;
}

namespace {

Output setOutput(png_structp png, png_infop info) { return setPngOutput(png, info); }
int channelsOf(const Output output) { return pngOutputChannels(output); }

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    Output output = Output::RgbRows;
};

// Reads up to the first image data and sets the output up. False on any
// complaint of libpng and for what is left to the imaging library.
bool readHeader(PngReader& reader, MemoryStream& stream, Header& header) {
    png_structp png = reader.png();
    png_infop info = reader.info();
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_read_fn(png, &stream, readFromMemory);
    // Many editors embed an sRGB profile libpng knows to be slightly wrong and
    // warns about. Profiles change no pixel of either decode (neither asks for
    // colour correction), so that comparison is skipped; every other check of
    // the profile still stands.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_read_info(png, info);
    if (reader.warned() || hasExifChunk(png, info)) return false;
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || std::uint64_t{w} * h > kMaxPixels) return false;
    const Output output = setOutput(png, info);
    if (output == Output::PackedImage && !kKnownByteOrder) return false;
    png_read_update_info(png, info);
    const int channels = channelsOf(output);
    if (reader.warned() || png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != channels ||
        png_get_rowbytes(png, info) != std::size_t{w} * channels)
        return false;
    header.width = w;
    header.height = h;
    header.output = output;
    return true;
}

}  // namespace

// Each RGB pixel is read as one 32-bit word, its three bytes and the next
// one, which is why the row buffer has a byte to spare at its end.
void packPngRow(const png_byte* row, const PngOutput output, const png_uint_32 width, std::uint32_t* words) {
    if (output == Output::GreyRows) {
        for (png_uint_32 x = 0; x < width; x++) words[x] = row[x] * std::uint32_t{0x010101};
    } else if (kKnownByteOrder) {
        for (png_uint_32 x = 0; x < width; x++, row += 3) {
            std::uint32_t bytes;
            std::memcpy(&bytes, row, sizeof bytes);
            if (kLittleEndian) bytes = __builtin_bswap32(bytes);
            words[x] = bytes >> 8;
        }
    } else {
        for (png_uint_32 x = 0; x < width; x++, row += 3)
            words[x] = std::uint32_t{row[0]} << 16 | std::uint32_t{row[1]} << 8 | row[2];
    }
}

namespace {

void packRow(const png_byte* row, const Output output, const png_uint_32 width, std::uint32_t* words) {
    packPngRow(row, output, width, words);
}

// Decodes every row and reads on to the end chunk, as the imaging library
// does, so that damage after the image data refuses the file here too. rows
// holds the start of every row of words; row has room for one decoded row.
bool readPixels(PngReader& reader, const Header& header, png_bytepp rows, png_bytep row) {
    png_structp png = reader.png();
    png_infop info = reader.info();
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    if (header.output == Output::PackedImage) {
        png_read_image(png, rows);
    } else {
        for (png_uint_32 y = 0; y < header.height; y++) {
            png_read_row(png, row, nullptr);
            packRow(row, header.output, header.width, reinterpret_cast<std::uint32_t*>(rows[y]));
        }
    }
    png_read_end(png, info);
    return !reader.warned() && !hasExifChunk(png, info);
}

}  // namespace

// Each row is unfiltered from the one above it, out of one deflate stream,
// so the decode takes one thread whatever the count.
DirectDecode decodePngDirectly(const std::uint8_t* data, std::size_t size, PackedImage& image, int) {
    image = PackedImage();
    if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0 || imagingLibraryLimitsChanged())
        return DirectDecode::NotHandled;
    try {
        PngReader reader;
        if (!reader.created()) return DirectDecode::NotHandled;
        MemoryStream stream{data, size, 0};
        Header header;
        if (!readHeader(reader, stream, header)) return DirectDecode::NotHandled;
        PackedImage decoded;
        decoded.width = static_cast<int>(header.width);
        decoded.height = static_cast<int>(header.height);
        decoded.pixels.resize(std::size_t{header.width} * header.height);
        std::vector<png_bytep> rows(header.height);
        for (png_uint_32 y = 0; y < header.height; y++)
            rows[y] = reinterpret_cast<png_bytep>(decoded.pixels.data() + std::size_t{y} * header.width);
        std::vector<png_byte> row(std::size_t{header.width} * channelsOf(header.output) + 1);
        if (!readPixels(reader, header, rows.data(), row.data())) return DirectDecode::NotHandled;
        image = std::move(decoded);
        return DirectDecode::Decoded;
    } catch (const std::bad_alloc&) {
        image = PackedImage();
        return DirectDecode::NotHandled;
    }
}

}  // namespace vesk::detail
