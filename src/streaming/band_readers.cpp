#include "streaming/band_readers.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "image_io/decode.h"
#include "image_io/direct_decode.h"
#include "image_io/jpeg_session.h"
#include "image_io/png_rows.h"
#include "image_io/probe.h"
#include "vesk/memory.h"

namespace vesk::detail {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void failDecoding(const std::string& path) {
    throw StreamFailure(Error{ErrorKind::NotAnImage, 0, "Error while opening " + path, path});
}

// The reader's checks of a caller's request, which the run never breaks.
void requireRows(const int rows, const int next, const int height) {
    if (rows < 0 || rows > height - next) throw std::invalid_argument("readRows: past the image's last row");
}

// ---- The whole decode --------------------------------------------------------

// The file as loadImage decodes it, held whole.
class WholeImageReader : public BandReader {
public:
    explicit WholeImageReader(PackedImage&& image, std::vector<std::string>&& warnings)
        : m_image(std::move(image)) {
        m_warnings = std::move(warnings);
    }
    int width() const override { return m_image.width; }
    int height() const override { return m_image.height; }
    std::uint64_t heldBytes() const override { return m_image.pixels.size() * sizeof(std::uint32_t); }
    bool readsInBands() const override { return false; }
    void readRows(std::uint32_t* words, const int rows) override {
        requireRows(rows, m_next, m_image.height);
        const std::size_t from = static_cast<std::size_t>(m_next) * m_image.width;
        std::copy_n(m_image.pixels.data() + from, static_cast<std::size_t>(rows) * m_image.width, words);
        m_next += rows;
    }

private:
    PackedImage m_image;
    int m_next = 0;
};

// ---- PNG ---------------------------------------------------------------------

// libpng's complaints: an error jumps back, a warning is noted and refuses
// the file, as the direct decoder leaves such a file to the imaging library.
struct PngComplaints {
    bool warned = false;
};
void stopPngOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void notePngWarning(png_structp png, png_const_charp) {
    static_cast<PngComplaints*>(png_get_error_ptr(png))->warned = true;
}

class PngBandReader : public BandReader {
public:
    PngBandReader(std::string path, FileHandle file) : m_path(std::move(path)), m_file(std::move(file)) {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_complaints, stopPngOnError, notePngWarning);
        if (m_png != nullptr) m_info = png_create_info_struct(m_png);
        if (m_png == nullptr || m_info == nullptr) throw std::bad_alloc();
    }
    ~PngBandReader() override { png_destroy_read_struct(&m_png, &m_info, nullptr); }
    PngBandReader(const PngBandReader&) = delete;
    PngBandReader& operator=(const PngBandReader&) = delete;

    // False for a file the direct decoder would not read row by row.
    bool readHeader() {
        if (setjmp(png_jmpbuf(m_png)) != 0) return false;
        png_init_io(m_png, m_file.get());
        png_set_option(m_png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
        png_read_info(m_png, m_info);
        if (m_complaints.warned || png_get_valid(m_png, m_info, PNG_INFO_eXIf) != 0) return false;
        const png_uint_32 w = png_get_image_width(m_png, m_info);
        const png_uint_32 h = png_get_image_height(m_png, m_info);
        if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX ||
            png_get_interlace_type(m_png, m_info) != PNG_INTERLACE_NONE)
            return false;
        m_output = setPngOutput(m_png, m_info);
        png_read_update_info(m_png, m_info);
        const int channels = pngOutputChannels(m_output);
        if (m_complaints.warned || m_output == PngOutput::PackedImage ||
            png_get_bit_depth(m_png, m_info) != 8 || png_get_channels(m_png, m_info) != channels ||
            png_get_rowbytes(m_png, m_info) != std::size_t{w} * channels)
            return false;
        m_width = static_cast<int>(w);
        m_height = static_cast<int>(h);
        m_row.resize(std::size_t{w} * channels + 1);
        return true;
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint32_t* words, const int rows) override {
        requireRows(rows, m_next, m_height);
        if (!decodeRows(words, rows)) failDecoding(m_path);
    }

private:
    // The last row reads on to the end chunk, as the whole decode does.
    bool decodeRows(std::uint32_t* words, const int rows) {
        if (setjmp(png_jmpbuf(m_png)) != 0) return false;
        for (int i = 0; i < rows; i++, m_next++) {
            png_read_row(m_png, m_row.data(), nullptr);
            packPngRow(m_row.data(), m_output, static_cast<png_uint_32>(m_width),
                       words + static_cast<std::size_t>(i) * m_width);
        }
        if (m_next == m_height) png_read_end(m_png, m_info);
        return !m_complaints.warned && png_get_valid(m_png, m_info, PNG_INFO_eXIf) == 0;
    }

    std::string m_path;
    FileHandle m_file;
    PngComplaints m_complaints;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    PngOutput m_output = PngOutput::RgbRows;
    int m_width = 0;
    int m_height = 0;
    int m_next = 0;
    std::vector<png_byte> m_row;
};

// ---- JPEG --------------------------------------------------------------------

class JpegBandReader : public BandReader {
public:
    JpegBandReader(std::string path, FileHandle file) : m_path(std::move(path)), m_file(std::move(file)) {}

    // False for a file the direct decoder would read otherwise: more than
    // one scan (its coefficients are held whole), turned by its Exif block,
    // or a layout it leaves to the imaging library.
    bool start() {
        if (setjmp(m_session.error.jump)) return false;
        jpeg_decompress_struct& cinfo = m_session.cinfo;
        jpeg_create_decompress(&cinfo);
        jpeg_stdio_src(&cinfo, m_file.get());
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !decodableJpegLayout(cinfo) ||
            jpeg_has_multiple_scans(&cinfo) || jpegOrientation(cinfo) != 1 || cinfo.image_width > INT_MAX ||
            cinfo.image_height > INT_MAX)
            return false;
        cinfo.out_color_space = JCS_EXT_BGRX;
        jpeg_start_decompress(&cinfo);
        if (cinfo.output_components != 4) return false;
        m_width = static_cast<int>(cinfo.output_width);
        m_height = static_cast<int>(cinfo.output_height);
        return m_width > 0 && m_height > 0;
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint32_t* words, const int rows) override {
        requireRows(rows, m_next, m_height);
        if (!decodeRows(words, rows)) failDecoding(m_path);
        const std::size_t count = static_cast<std::size_t>(rows) * m_width;
        for (std::size_t i = 0; i < count; i++) words[i] &= 0x00FFFFFFu;
    }

private:
    bool decodeRows(std::uint32_t* words, const int rows) {
        if (setjmp(m_session.error.jump)) return false;
        jpeg_decompress_struct& cinfo = m_session.cinfo;
        for (int done = 0; done < rows;) {
            JSAMPROW row = reinterpret_cast<JSAMPROW>(words + static_cast<std::size_t>(done) * m_width);
            if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
            done++;
            m_next++;
        }
        if (m_next == m_height) jpeg_finish_decompress(&cinfo);
        return true;
    }

    std::string m_path;
    FileHandle m_file;
    JpegSession m_session;
    int m_width = 0;
    int m_height = 0;
    int m_next = 0;
};

// ---- TIFF --------------------------------------------------------------------

int noteTiffComplaint(TIFF*, void* user, const char*, const char*, va_list) {
    *static_cast<bool*>(user) = true;
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// How the samples become words. The imaging library reads 8-bit grey and
// RGB samples as they are (an associated alpha or a grey image's alpha left
// out), 16-bit grey by its high byte and 16-bit RGB rounded to the nearest of
// 255 steps; every other layout through libtiff's RGBA interface, which
// expands palettes (8-bit ones are expanded here as it expands them),
// inverts white-is-zero grey and premultiplies an unassociated alpha.
enum class TiffRoute { Samples, Rgba };

class TiffBandReader : public BandReader {
public:
    explicit TiffBandReader(std::string path) : m_path(std::move(path)) {}

    // False for a file the imaging library would turn or does not read.
    bool open() {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, noteTiffComplaint, &m_failed);
        TIFFOpenOptionsSetWarningHandlerExtR(options, noteTiffComplaint, &m_warned);
        // "m": read, not mapped. libtiff maps the whole file by default,
        // which would count a slide's gigabytes against the address space
        // and its touched pages against the resident memory.
        m_tiff.reset(TIFFOpenExt(m_path.c_str(), "rm", options));
        TIFFOpenOptionsFree(options);
        if (!m_tiff) return false;
        TIFF* tiff = m_tiff.get();
        std::uint32_t w = 0, h = 0;
        std::uint16_t orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &m_bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &m_samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &m_photometric)) return false;
        if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX || orientation != ORIENTATION_TOPLEFT)
            return false;
        // The imaging library refuses other depths before it decodes.
        if (m_bits != 1 && m_bits != 8 && m_bits != 16) return false;
        m_width = static_cast<int>(w);
        m_height = static_cast<int>(h);
        m_tiled = TIFFIsTiled(tiff) != 0;
        m_separate = planar == PLANARCONFIG_SEPARATE;
        m_route = samplesRoute() ? TiffRoute::Samples : TiffRoute::Rgba;
        char reason[1024];
        if (m_route == TiffRoute::Rgba && !TIFFRGBAImageOK(tiff, reason)) return false;
        if (m_tiled) {
            std::uint32_t tileWidth = 0, tileLength = 0;
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
            if (tileWidth == 0 || tileLength == 0) return false;
            m_blockWidth = tileWidth;
            m_blockRows = tileLength;
        } else {
            std::uint32_t rowsPerStrip = h;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
            m_blockWidth = w;
            m_blockRows = std::min(rowsPerStrip, h);
        }
        return !m_failed;
    }

    // The rows one block of the file holds across the image's width, as
    // packed words: what the reader holds beside the caller's band.
    std::uint64_t blockBytes() const {
        return std::uint64_t{m_blockRows} * m_width * (sizeof(std::uint32_t) + m_samples * (m_bits + 7) / 8);
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    std::uint64_t heldBytes() const override { return blockBytes(); }
    void readRows(std::uint32_t* words, const int rows) override {
        requireRows(rows, m_next, m_height);
        for (int i = 0; i < rows; i++, m_next++) {
            if (m_next >= m_blockFirst + static_cast<int>(m_blockRowsRead)) loadBlock(m_next);
            const std::size_t at = static_cast<std::size_t>(m_next - m_blockFirst) * m_width;
            std::copy_n(m_block.data() + at, static_cast<std::size_t>(m_width),
                        words + static_cast<std::size_t>(i) * m_width);
        }
        if (m_failed) failDecoding(m_path);
    }
    bool skipRows(const int rows) override {
        requireRows(rows, m_next, m_height);
        m_next += rows;
        return true;
    }

private:
    bool samplesRoute() {
        std::uint16_t extraCount = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(m_tiff.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
        const bool associated = extraCount == 1 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
        if (m_bits == 8 && m_photometric == PHOTOMETRIC_MINISBLACK) return m_samples == 1 || m_samples == 2;
        if (m_bits == 8 && m_photometric == PHOTOMETRIC_RGB)
            return m_samples == 3 || (m_samples == 4 && associated);
        if (m_bits == 16 && m_photometric == PHOTOMETRIC_MINISBLACK) return m_samples == 1;
        if (m_bits == 16 && m_photometric == PHOTOMETRIC_RGB) return m_samples == 3;
        if (m_bits == 8 && m_photometric == PHOTOMETRIC_PALETTE && m_samples == 1) return readPalette();
        return false;
    }

    // The colour map as libtiff's RGBA interface takes it: 8-bit when every
    // entry is below 256, else the high byte of each 16-bit entry.
    bool readPalette() {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(m_tiff.get(), TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
        const bool eightBit =
            std::all_of(red, red + 256, [](const std::uint16_t v) { return v < 256; }) &&
            std::all_of(green, green + 256, [](const std::uint16_t v) { return v < 256; }) &&
            std::all_of(blue, blue + 256, [](const std::uint16_t v) { return v < 256; });
        const int shift = eightBit ? 0 : 8;
        m_palette.resize(256);
        for (int i = 0; i < 256; i++)
            m_palette[i] = std::uint32_t{static_cast<std::uint8_t>(red[i] >> shift)} << 16 |
                           std::uint32_t{static_cast<std::uint8_t>(green[i] >> shift)} << 8 |
                           static_cast<std::uint8_t>(blue[i] >> shift);
        return true;
    }

    // Decodes the block of rows starting at row first into m_block.
    void loadBlock(const int first) {
        const std::uint32_t row = static_cast<std::uint32_t>(first) / m_blockRows * m_blockRows;
        m_blockFirst = static_cast<int>(row);
        m_blockRowsRead = std::min<std::uint32_t>(m_blockRows, static_cast<std::uint32_t>(m_height) - row);
        m_block.resize(static_cast<std::size_t>(m_blockRows) * m_width);
        if (m_route == TiffRoute::Rgba)
            loadRgbaBlock(row);
        else
            loadSampleBlock(row);
    }

    void loadRgbaBlock(const std::uint32_t row) {
        TIFF* tiff = m_tiff.get();
        std::vector<std::uint32_t> raster(static_cast<std::size_t>(m_blockWidth) * m_blockRows);
        for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(m_width); x += m_blockWidth) {
            const int read = m_tiled ? TIFFReadRGBATile(tiff, x, row, raster.data())
                                     : TIFFReadRGBAStrip(tiff, row, raster.data());
            if (!read) {
                m_failed = true;
                return;
            }
            // The raster's rows run from the bottom up; a tile's are whole
            // tiles, a strip's only as many as it holds.
            const std::uint32_t columns = std::min<std::uint32_t>(m_blockWidth, m_width - x);
            const std::uint32_t rasterRows = m_tiled ? m_blockRows : m_blockRowsRead;
            for (std::uint32_t y = 0; y < m_blockRowsRead; y++) {
                const std::uint32_t* in = raster.data() + std::size_t{rasterRows - 1 - y} * m_blockWidth;
                std::uint32_t* out = m_block.data() + std::size_t{y} * m_width + x;
                for (std::uint32_t c = 0; c < columns; c++)
                    out[c] = TIFFGetR(in[c]) << 16 | TIFFGetG(in[c]) << 8 | TIFFGetB(in[c]);
            }
        }
    }

    void loadSampleBlock(const std::uint32_t row) {
        TIFF* tiff = m_tiff.get();
        const int planes = m_separate ? m_samples : 1;
        const int perPixel = m_separate ? 1 : m_samples;
        const std::size_t sampleBytes = m_bits / 8;
        const std::size_t blockBytes = m_tiled ? static_cast<std::size_t>(TIFFTileSize(tiff))
                                               : static_cast<std::size_t>(TIFFStripSize(tiff));
        std::vector<std::uint8_t> raw(blockBytes);
        const std::size_t rowBytes = static_cast<std::size_t>(m_blockWidth) * perPixel * sampleBytes;
        // Only the colour planes are read: alpha is left out.
        const int colourPlanes = std::min(planes, m_photometric == PHOTOMETRIC_RGB ? 3 : 1);
        for (int plane = 0; plane < colourPlanes; plane++) {
            for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(m_width); x += m_blockWidth) {
                const tmsize_t got =
                    m_tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, row, 0, plane), raw.data(),
                                                  static_cast<tmsize_t>(blockBytes))
                            : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, row, plane), raw.data(),
                                                   static_cast<tmsize_t>(blockBytes));
                if (got < 0) {
                    m_failed = true;
                    return;
                }
                const std::uint32_t columns = std::min<std::uint32_t>(m_blockWidth, m_width - x);
                for (std::uint32_t y = 0; y < m_blockRowsRead; y++)
                    packSamples(raw.data() + y * rowBytes, perPixel, plane, columns,
                                m_block.data() + std::size_t{y} * m_width + x);
            }
        }
    }

    // One row of samples into words: every colour of a pixel packed file, or
    // one plane's colour of a separate one, added to what the other planes left.
    void packSamples(const std::uint8_t* in, const int perPixel, const int plane, const std::uint32_t columns,
                     std::uint32_t* out) const {
        const bool rgb = m_photometric == PHOTOMETRIC_RGB;
        const auto sample = [&](const std::uint32_t x, const int s) -> std::uint32_t {
            const std::size_t index = std::size_t{x} * perPixel + s;
            if (m_bits == 8) return in[index];
            std::uint16_t value;
            std::memcpy(&value, in + 2 * index, 2);
            return rgb ? (std::uint32_t{value} + 128) / 257 : std::uint32_t{value} >> 8;
        };
        for (std::uint32_t x = 0; x < columns; x++) {
            if (!m_palette.empty()) {
                out[x] = m_palette[in[x]];
            } else if (!rgb) {
                const std::uint32_t grey = sample(x, 0);
                out[x] = grey * 0x010101u;
            } else if (!m_separate) {
                out[x] = sample(x, 0) << 16 | sample(x, 1) << 8 | sample(x, 2);
            } else {
                const std::uint32_t shift = 16 - 8 * plane;
                out[x] = (plane == 0 ? 0 : out[x]) | sample(x, 0) << shift;
            }
        }
    }

    std::string m_path;
    std::unique_ptr<TIFF, TiffCloser> m_tiff;
    bool m_failed = false;
    bool m_warned = false;
    std::uint16_t m_bits = 1;
    std::uint16_t m_samples = 1;
    std::uint16_t m_photometric = 0;
    bool m_tiled = false;
    bool m_separate = false;
    TiffRoute m_route = TiffRoute::Samples;
    std::uint32_t m_blockWidth = 0;
    std::uint32_t m_blockRows = 0;
    int m_width = 0;
    int m_height = 0;
    int m_next = 0;
    int m_blockFirst = 0;
    std::uint32_t m_blockRowsRead = 0;
    std::vector<std::uint32_t> m_block;
    // An 8-bit palette's colours as words, empty for any other file.
    std::vector<std::uint32_t> m_palette;
};

bool hasTiffSignature(const std::vector<std::uint8_t>& head) {
    if (head.size() < 4) return false;
    const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

FileHandle openForReading(const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw StreamFailure(Error{ErrorKind::UnreadableFile, errno, "Error while opening " + path, path});
    return file;
}

// A reader of the file in bands when its format has one that decodes it as
// the in-memory run does; null otherwise.
std::unique_ptr<BandReader> bandReaderFor(const ProbedFile& input, const std::uint64_t memoryBytes) {
    const std::vector<std::uint8_t>& head = input.head();
    const std::string& path = input.path();
    if (hasPngSignature(head.data(), head.size())) {
        auto reader = std::make_unique<PngBandReader>(path, openForReading(path));
        if (reader->readHeader()) return reader;
    } else if (hasJpegSignature(head.data(), head.size())) {
        auto reader = std::make_unique<JpegBandReader>(path, openForReading(path));
        if (reader->start()) return reader;
    } else if (hasTiffSignature(head)) {
        auto reader = std::make_unique<TiffBandReader>(path);
        if (reader->open() && reader->blockBytes() <= memoryBytes / 4) return reader;
    }
    return nullptr;
}

}  // namespace

std::string inBandsRefusal(std::string line) {
    const std::size_t at = line.rfind(" is too large (");
    if (at != std::string::npos) line.insert(at, " cannot be read in bands and");
    return line;
}

std::unique_ptr<BandReader> openBandReader(const std::string& path, const std::uint64_t memoryBytes,
                                           const int threads) {
    ProbedFile input(path);
    if (input.systemError() == 0 && !input.head().empty() && !input.hasDicomSignature()) {
        if (std::unique_ptr<BandReader> reader = bandReaderFor(input, memoryBytes)) return reader;
    }
    PackedImage image;
    Error error;
    std::vector<std::string> warnings;
    if (!loadImage(input, image, error, &warnings, memoryBytes, threads)) {
        if (error.kind == ErrorKind::ImageTooLarge) error.message = inBandsRefusal(std::move(error.message));
        throw StreamFailure(std::move(error));
    }
    return std::make_unique<WholeImageReader>(std::move(image), std::move(warnings));
}

}  // namespace vesk::detail
