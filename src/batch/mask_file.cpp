#include "batch/mask_file.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"

namespace vesk::detail {

namespace {

bool fail(Error& error, const ErrorKind kind, std::string message, const std::string& path,
          const int systemError = 0) {
    error = Error{kind, systemError, std::move(message), path};
    return false;
}

// Opened only once it is known to be a regular file, so that a FIFO or a
// device named as a mask is never waited for.
bool checkReadable(const std::string& path, Error& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT)
            return fail(error, ErrorKind::UnreadableFile, "Error : no mask " + path, path, code);
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path, code);
    }
    if (!S_ISREG(st.st_mode))
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path,
                    S_ISDIR(st.st_mode)    ? EISDIR
                    : S_ISFIFO(st.st_mode) ? ESPIPE
                                           : ENODEV);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path,
                    errno != 0 ? errno : EACCES);
    return true;
}

// The channels that say inside or outside: every one but an alpha channel.
int colourChannels(const int channels) { return channels == 2 || channels == 4 ? channels - 1 : channels; }

template <typename Channel>
void markInside(const cv::Mat& image, std::vector<std::uint8_t>& inside) {
    const int channels = image.channels();
    const int colour = colourChannels(channels);
    std::size_t i = 0;
    for (int y = 0; y < image.rows; y++) {
        const Channel* row = image.ptr<Channel>(y);
        for (int x = 0; x < image.cols; x++, i++) {
            const Channel* pixel = row + static_cast<std::size_t>(x) * channels;
            bool any = false;
            for (int c = 0; c < colour; c++) any = any || pixel[c] != 0;
            inside[i] = any ? 1 : 0;
        }
    }
}

[[noreturn]] void failNoPng(const std::string& path) {
    throw StreamFailure(
        Error{ErrorKind::NotAnImage, 0, "Error : the mask " + path + " is no PNG image", path});
}

// A mask read whole, handed on in bands.
class HeldMaskRows : public MaskRowSource {
public:
    explicit HeldMaskRows(ToolJob::Mask&& mask) : m_mask(std::move(mask)) {}
    int width() const override { return m_mask.width; }
    int height() const override { return m_mask.height; }
    void readRows(std::uint8_t* inside, const int rows) override {
        const std::size_t begin = static_cast<std::size_t>(m_next) * m_mask.width;
        std::copy_n(m_mask.inside.data() + begin, static_cast<std::size_t>(rows) * m_mask.width, inside);
        m_next += rows;
    }

private:
    ToolJob::Mask m_mask;
    int m_next = 0;
};

void stopPngOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// The imaging library reads a PNG mask whatever libpng warns of.
void ignorePngWarning(png_structp, png_const_charp) {}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A PNG mask row by row: palettes and grey of fewer than 8 bits are expanded
// as the imaging library expands them, and only zero stays zero either way.
class PngMaskRows : public MaskRowSource {
public:
    PngMaskRows(std::string path, std::FILE* file) : m_path(std::move(path)), m_file(file) {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, stopPngOnError, ignorePngWarning);
        if (m_png != nullptr) m_info = png_create_info_struct(m_png);
        if (m_png == nullptr || m_info == nullptr) throw std::bad_alloc();
    }
    ~PngMaskRows() override { png_destroy_read_struct(&m_png, &m_info, nullptr); }
    PngMaskRows(const PngMaskRows&) = delete;
    PngMaskRows& operator=(const PngMaskRows&) = delete;

    // False for a file not read row by row here.
    bool readHeader() {
        if (setjmp(png_jmpbuf(m_png)) != 0) return false;
        png_init_io(m_png, m_file.get());
        png_read_info(m_png, m_info);
        const png_uint_32 w = png_get_image_width(m_png, m_info);
        const png_uint_32 h = png_get_image_height(m_png, m_info);
        if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX ||
            png_get_interlace_type(m_png, m_info) != PNG_INTERLACE_NONE)
            return false;
        png_set_expand(m_png);
        png_read_update_info(m_png, m_info);
        m_channels = png_get_channels(m_png, m_info);
        m_bytes = png_get_bit_depth(m_png, m_info) == 16 ? 2 : 1;
        if (png_get_rowbytes(m_png, m_info) != std::size_t{w} * m_channels * m_bytes) return false;
        m_width = static_cast<int>(w);
        m_height = static_cast<int>(h);
        m_row.resize(std::size_t{w} * m_channels * m_bytes);
        return true;
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint8_t* inside, const int rows) override {
        if (!decodeRows(inside, rows)) failNoPng(m_path);
    }

private:
    bool decodeRows(std::uint8_t* inside, const int rows) {
        if (setjmp(png_jmpbuf(m_png)) != 0) return false;
        const int colour = colourChannels(m_channels);
        const std::size_t pixelBytes = static_cast<std::size_t>(m_channels) * m_bytes;
        const std::size_t colourBytes = static_cast<std::size_t>(colour) * m_bytes;
        for (int r = 0; r < rows; r++) {
            png_read_row(m_png, m_row.data(), nullptr);
            std::uint8_t* const out = inside + static_cast<std::size_t>(r) * m_width;
            for (int x = 0; x < m_width; x++) {
                const png_byte* const pixel = m_row.data() + static_cast<std::size_t>(x) * pixelBytes;
                out[x] =
                    std::any_of(pixel, pixel + colourBytes, [](const png_byte b) { return b != 0; }) ? 1 : 0;
            }
        }
        return true;
    }

    std::string m_path;
    std::unique_ptr<std::FILE, FileCloser> m_file;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    int m_width = 0, m_height = 0, m_channels = 1, m_bytes = 1;
    std::vector<png_byte> m_row;
};

}  // namespace

std::string maskFilePath(const std::string& maskDir, const std::string& relativeBase) {
    if (maskDir.empty()) return relativeBase + ".png";
    return maskDir + (maskDir.back() == '/' ? "" : "/") + relativeBase + ".png";
}

bool readMaskFile(const std::string& path, ToolJob::Mask& mask, Error& error) {
    if (!checkReadable(path, error)) return false;
    try {
        std::vector<std::string>
            decoderLines;  // kept from standard error; an undecodable mask says so itself
        const cv::Mat image = codecs::imread(path, cv::IMREAD_UNCHANGED, decoderLines);
        if (image.empty())
            return fail(error, ErrorKind::NotAnImage, "Error : the mask " + path + " is no PNG image", path);
        if (image.depth() != CV_8U && image.depth() != CV_16U)
            return fail(error, ErrorKind::UnsupportedFormat,
                        "Error : the mask " + path + " is not of 8 or 16 bits a channel", path);
        mask.file = path;
        mask.width = image.cols;
        mask.height = image.rows;
        mask.inside.assign(static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows), 0);
        if (image.depth() == CV_8U)
            markInside<std::uint8_t>(image, mask.inside);
        else
            markInside<std::uint16_t>(image, mask.inside);
        return true;
    } catch (const cv::Exception& e) {
        return fail(error, ErrorKind::DecoderFailed, "Error : imaging library: " + e.err, path);
    } catch (const std::bad_alloc&) {
        return fail(error, ErrorKind::OutOfMemory, "Error : not enough memory for the mask " + path, path);
    }
}

std::unique_ptr<MaskRowSource> openMaskRows(const std::string& path, Error& error) {
    if (!checkReadable(path, error)) return nullptr;
    if (std::FILE* const file = std::fopen(path.c_str(), "rb")) {
        png_byte signature[8] = {};
        const bool png = std::fread(signature, 1, sizeof signature, file) == sizeof signature &&
                         png_sig_cmp(signature, 0, sizeof signature) == 0;
        std::rewind(file);
        if (png) {
            auto rows = std::make_unique<PngMaskRows>(path, file);
            if (rows->readHeader()) return rows;
        } else {
            std::fclose(file);
        }
    }
    ToolJob::Mask whole;
    if (!readMaskFile(path, whole, error)) return nullptr;
    return std::make_unique<HeldMaskRows>(std::move(whole));
}

}  // namespace vesk::detail
