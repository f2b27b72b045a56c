#include "volume/volume_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "vesk/utils.h"

namespace vesk::detail {

namespace {

constexpr std::uint64_t kMaxVoxels = 2147483647;

bool fail(Error& error, const ErrorKind kind, const std::string& reason, const std::string& path = {},
          const int systemError = 0) {
    error = Error{kind, systemError, reason, path};
    return false;
}

std::size_t bytesPerValue(const PixelType type) {
    switch (type) {
    case PixelType::UInt8: return 1;
    case PixelType::UInt16: return 2;
    case PixelType::Float32: return 4;
    case PixelType::Float64: return 8;
    }
    return 1;
}

bool littleEndianMachine() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The whole of a regular file; never waits on a FIFO or a device.
bool readWholeFile(const std::string& path, std::string& bytes, Error& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return fail(error, ErrorKind::UnreadableFile, "Error while opening " + path, path, code);
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    int code = !known ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    bool ok = code == 0;
    if (ok) {
        try {
            bytes.resize(static_cast<std::size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return fail(error, ErrorKind::OutOfMemory, "Error : not enough memory", path);
        }
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok = false;
                code = got < 0 ? errno : EIO;
            } else {
                done += static_cast<std::size_t>(got);
            }
        }
    }
    ::close(fd);
    if (!ok) return fail(error, ErrorKind::UnreadableFile, "Error while reading " + path, path, code);
    return true;
}

// --- .npy -----------------------------------------------------------------
// No Debian C++ library reads .npy files, and the format is a short text
// header before the raw values, so the reader is the library's own; it takes
// only the forms a volume can be and refuses the rest with its reason.

struct NpyHeader {
    std::string descr;
    bool fortranOrder = false;
    std::vector<std::uint64_t> shape;
    bool hasDescr = false;
    bool hasOrder = false;
    bool hasShape = false;
};

class HeaderParser {
public:
    explicit HeaderParser(const std::string& text) : m_text(text) {}

    // Empty on success, else why the header does not parse.
    std::string parse(NpyHeader& header) {
        skipSpaces();
        if (!take('{')) return "the header is not a dictionary";
        while (true) {
            skipSpaces();
            if (take('}')) break;
            std::string key;
            if (!readString(key)) return "a key of the header is not a string";
            skipSpaces();
            if (!take(':')) return "the header's key '" + key + "' has no value";
            skipSpaces();
            std::string problem;
            if (key == "descr") {
                if (peek() == '[') return "structured dtypes are not read";
                if (!readString(header.descr)) return "the dtype is not a string";
                header.hasDescr = true;
            } else if (key == "fortran_order") {
                if (!readBool(header.fortranOrder)) return "fortran_order is neither True nor False";
                header.hasOrder = true;
            } else if (key == "shape") {
                if (!readShape(header.shape)) return "the shape is not a tuple of sizes";
                header.hasShape = true;
            } else {
                return "the header has an unknown key '" + key + "'";
            }
            skipSpaces();
            if (take(',')) continue;
            skipSpaces();
            if (!take('}')) return "the header's dictionary does not close";
            break;
        }
        skipSpaces();
        if (m_at != m_text.size()) return "the header has text after its dictionary";
        if (!header.hasDescr || !header.hasOrder || !header.hasShape)
            return "the header lacks descr, fortran_order or shape";
        return {};
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool take(const char c) {
        if (peek() != c) return false;
        m_at++;
        return true;
    }
    void skipSpaces() {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) m_at++;
    }
    bool readString(std::string& out) {
        const char quote = peek();
        if (quote != '\'' && quote != '"') return false;
        const std::size_t end = m_text.find(quote, m_at + 1);
        if (end == std::string::npos) return false;
        out = m_text.substr(m_at + 1, end - m_at - 1);
        m_at = end + 1;
        return true;
    }
    bool readWord(const char* word) {
        const std::size_t length = std::strlen(word);
        if (m_text.compare(m_at, length, word) != 0) return false;
        m_at += length;
        return true;
    }
    bool readBool(bool& out) {
        if (readWord("True")) return out = true, true;
        if (readWord("False")) return out = false, true;
        return false;
    }
    bool readSize(std::uint64_t& out) {
        const std::size_t start = m_at;
        out = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            if (out > kMaxVoxels) return false;
            out = out * 10 + static_cast<std::uint64_t>(m_text[m_at++] - '0');
        }
        return m_at > start;
    }
    bool readShape(std::vector<std::uint64_t>& shape) {
        if (!take('(')) return false;
        while (true) {
            skipSpaces();
            if (take(')')) return true;
            std::uint64_t size = 0;
            if (!readSize(size)) return false;
            shape.push_back(size);
            skipSpaces();
            if (take(',')) continue;
            skipSpaces();
            return take(')');
        }
    }

    const std::string& m_text;
    std::size_t m_at = 0;
};

// The type and whether the values need their bytes reversed, from a dtype
// such as "<u2"; empty reason on success.
std::string typeOfDescr(const std::string& descr, const bool allowBool, PixelType& type, bool& swap) {
    if (descr.find('O') != std::string::npos) return "object arrays are not read";
    const std::string unsupported = "the dtype '" + descr + "' is none of uint8, uint16, float32 and float64";
    if (descr.size() != 3) return unsupported;
    const char order = descr[0];
    const std::string code = descr.substr(1);
    if (code == "u1" || (allowBool && code == "b1")) {
        type = PixelType::UInt8;
    } else if (code == "u2") {
        type = PixelType::UInt16;
    } else if (code == "f4") {
        type = PixelType::Float32;
    } else if (code == "f8") {
        type = PixelType::Float64;
    } else {
        return unsupported;
    }
    if (order == '|') {
        if (type != PixelType::UInt8) return unsupported;
        swap = false;
    } else if (order == '<' || order == '>' || order == '=') {
        const bool little = order == '<' || (order == '=' && littleEndianMachine());
        swap = type != PixelType::UInt8 && little != littleEndianMachine();
    } else {
        return unsupported;
    }
    return {};
}

void reverseValueBytes(std::vector<unsigned char>& bytes, const std::size_t size) {
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Depth, height, width (and channels) from a shape; empty reason on success.
std::string takeShape(const std::vector<std::uint64_t>& shape, VolumeData& volume) {
    if (shape.size() != 3 && shape.size() != 4)
        return "an array of " + std::to_string(shape.size()) +
               " dimensions is no volume (3 or 4: depth, height, width and channels)";
    std::uint64_t voxels = 1;
    for (std::size_t axis = 0; axis < 3; axis++) {
        if (shape[axis] == 0) return "the volume is empty";
        voxels *= shape[axis];
        if (voxels > kMaxVoxels) return "the volume has more than 2147483647 voxels";
    }
    const std::uint64_t channels = shape.size() == 4 ? shape[3] : 1;
    if (channels < 1 || channels > static_cast<std::uint64_t>(kMaxVolumeChannels))
        return "a volume of " + std::to_string(channels) + " channels (1 to 16 are read)";
    volume.depth = static_cast<int>(shape[0]);
    volume.height = static_cast<int>(shape[1]);
    volume.width = static_cast<int>(shape[2]);
    volume.channels = static_cast<int>(channels);
    return {};
}

std::uint32_t littleEndianNumber(const std::string& bytes, const std::size_t at, const std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; i++)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// --- TIFF -----------------------------------------------------------------

// A TIFF file held in memory, for libtiff's client procedures: the input is
// read whole first (so nothing waits on a FIFO), and the output is written to
// its temporary file and renamed as every output is.
struct MemoryFile {
    std::string bytes;
    std::uint64_t at = 0;
};

tmsize_t memoryRead(thandle_t handle, void* data, tmsize_t size) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    if (size <= 0 || file.at >= file.bytes.size()) return 0;
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.bytes.size() - file.at);
    std::memcpy(data, file.bytes.data() + file.at, static_cast<std::size_t>(count));
    file.at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memoryWrite(thandle_t handle, void* data, tmsize_t size) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    if (size <= 0) return 0;
    try {
        const std::uint64_t end = file.at + static_cast<std::uint64_t>(size);
        if (end > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(&file.bytes[static_cast<std::size_t>(file.at)], data, static_cast<std::size_t>(size));
    file.at += static_cast<std::uint64_t>(size);
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = file.at;
    if (whence == SEEK_END) base = file.bytes.size();
    file.at = base + offset;
    return file.at;
}

int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages, kept for the reason instead of printed.
int keepMessage(TIFF*, void* userData, const char*, const char* format, va_list arguments) {
    std::string& messages = *static_cast<std::string*>(userData);
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    if (messages.empty()) messages = line;
    return 1;
}

int ignoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle openMemoryTiff(MemoryFile& file, const char* mode, std::string& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreMessage, nullptr);
    TIFF* tiff = TIFFClientOpenExt("volume", mode, &file, memoryRead, memoryWrite, memorySeek, memoryClose,
                                   memorySize, memoryMap, memoryUnmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(tiff);
}

struct PageForm {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 8;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
};

PageForm pageForm(TIFF* tiff) {
    PageForm form;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &form.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &form.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &form.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &form.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &form.format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &form.planar);
    return form;
}

// The pixel type of a page's samples; empty reason on success.
std::string typeOfPage(const PageForm& form, PixelType& type) {
    if (form.format == SAMPLEFORMAT_UINT && form.bits == 8) {
        type = PixelType::UInt8;
    } else if (form.format == SAMPLEFORMAT_UINT && form.bits == 16) {
        type = PixelType::UInt16;
    } else if (form.format == SAMPLEFORMAT_IEEEFP && form.bits == 32) {
        type = PixelType::Float32;
    } else if (form.format == SAMPLEFORMAT_IEEEFP && form.bits == 64) {
        type = PixelType::Float64;
    } else {
        return "samples of " + std::to_string(form.bits) +
               " bits in this format are not read (8 or 16 bits unsigned, 32 or 64 bits floating point)";
    }
    if (form.samples < 1 || form.samples > kMaxVolumeChannels)
        return "a page of " + std::to_string(form.samples) + " samples a pixel (1 to 16 are read)";
    if (form.planar != PLANARCONFIG_CONTIG) return "pages with the samples in separate planes are not read";
    return {};
}

std::uint8_t eightBit(const VolumeData& volume, const unsigned char* value) {
    switch (volume.type) {
    case PixelType::UInt8: return *value;
    case PixelType::UInt16: {
        std::uint16_t v = 0;
        std::memcpy(&v, value, sizeof v);
        return static_cast<std::uint8_t>(std::floor(v / 257.0 + 0.5));
    }
    case PixelType::Float32:
    case PixelType::Float64: {
        double f = 0.0;
        if (volume.type == PixelType::Float32) {
            float g = 0.0f;
            std::memcpy(&g, value, sizeof g);
            f = g;
        } else {
            std::memcpy(&f, value, sizeof f);
        }
        if (!(f > 0.0)) f = 0.0;  // NaN as 0 too: the engine refuses it before any picture is made
        if (f > 1.0) f = 1.0;
        return static_cast<std::uint8_t>(std::floor(f * 255.0 + 0.5));
    }
    }
    return 0;
}

}  // namespace

std::size_t VolumeData::voxelCount() const {
    return static_cast<std::size_t>(depth) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(width);
}

VolumeView VolumeData::view() const {
    const auto value = static_cast<std::ptrdiff_t>(bytesPerValue(type));
    VolumeView v;
    v.data = bytes.empty() ? nullptr : bytes.data();
    v.type = type;
    v.depth = depth;
    v.height = height;
    v.width = width;
    v.channels = channels;
    const std::ptrdiff_t d = depth, h = height, w = width;
    if (fortranOrder) {
        v.sliceStride = value;
        v.rowStride = value * d;
        v.columnStride = value * d * h;
        v.channelStride = value * d * h * w;
    } else {
        v.channelStride = value;
        v.columnStride = value * channels;
        v.rowStride = value * channels * w;
        v.sliceStride = value * channels * w * h;
    }
    return v;
}

bool parseNpyVolume(const std::string& bytes, VolumeData& volume, Error& error, const bool allowBool) {
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY", 6) != 0)
        return fail(error, ErrorKind::NotAnImage, "not a .npy file (no \\x93NUMPY magic)");
    const int major = static_cast<unsigned char>(bytes[6]);
    if (major < 1 || major > 3)
        return fail(error, ErrorKind::UnsupportedFormat,
                    ".npy format " + std::to_string(major) + " is not read");
    const std::size_t lengthSize = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + lengthSize)
        return fail(error, ErrorKind::NotAnImage, "the .npy header is truncated");
    const std::size_t headerLength = littleEndianNumber(bytes, 8, lengthSize);
    const std::size_t dataOffset = 8 + lengthSize + headerLength;
    if (dataOffset > bytes.size()) return fail(error, ErrorKind::NotAnImage, "the .npy header is truncated");
    NpyHeader header;
    const std::string text = bytes.substr(8 + lengthSize, headerLength);
    const std::string problem = HeaderParser(text).parse(header);
    if (!problem.empty()) {
        const bool unsupported = problem.find("not read") != std::string::npos;
        return fail(error, unsupported ? ErrorKind::UnsupportedFormat : ErrorKind::NotAnImage, problem);
    }
    VolumeData read;
    bool swap = false;
    std::string reason = typeOfDescr(header.descr, allowBool, read.type, swap);
    if (reason.empty()) reason = takeShape(header.shape, read);
    if (!reason.empty()) return fail(error, ErrorKind::UnsupportedFormat, reason);
    read.fortranOrder = header.fortranOrder;
    const std::size_t size =
        read.voxelCount() * static_cast<std::size_t>(read.channels) * bytesPerValue(read.type);
    const std::size_t held = bytes.size() - dataOffset;
    if (held < size)
        return fail(
            error, ErrorKind::NotAnImage,
            "truncated: " + std::to_string(held) + " bytes of data for a shape of " + std::to_string(size));
    if (held > size)
        return fail(error, ErrorKind::NotAnImage,
                    "the file holds " + std::to_string(held - size) + " bytes beyond its shape's data");
    read.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataOffset), bytes.end());
    if (swap) reverseValueBytes(read.bytes, bytesPerValue(read.type));
    volume = std::move(read);
    return true;
}

bool readNpyVolume(const std::string& path, VolumeData& volume, Error& error, const bool allowBool) {
    std::string bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    if (parseNpyVolume(bytes, volume, error, allowBool)) return true;
    error.path = path;
    return false;
}

bool readTiffVolume(const std::string& path, VolumeData& volume, Error& error) {
    MemoryFile file;
    if (!readWholeFile(path, file.bytes, error)) return false;
    std::string messages;
    const TiffHandle tiff = openMemoryTiff(file, "rm", messages);
    if (!tiff)
        return fail(error, ErrorKind::NotAnImage,
                    messages.empty() ? "not a TIFF file" : "not a TIFF file: " + messages, path);
    VolumeData read;
    const PageForm first = pageForm(tiff.get());
    std::string reason = typeOfPage(first, read.type);
    if (reason.empty() && TIFFIsTiled(tiff.get())) reason = "tiled pages are not read";
    if (!reason.empty()) return fail(error, ErrorKind::UnsupportedFormat, reason, path);
    const std::uint64_t pageVoxels = static_cast<std::uint64_t>(first.width) * first.height;
    if (pageVoxels == 0) return fail(error, ErrorKind::UnsupportedFormat, "the volume is empty", path);
    read.height = static_cast<int>(first.height);
    read.width = static_cast<int>(first.width);
    read.channels = first.samples;
    const std::size_t rowBytes =
        static_cast<std::size_t>(first.width) * first.samples * bytesPerValue(read.type);
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff.get())) != rowBytes)
        return fail(error, ErrorKind::UnsupportedFormat, "the pages' rows are not whole samples", path);
    int page = 0;
    do {
        const PageForm form = pageForm(tiff.get());
        if (form.width != first.width || form.height != first.height || form.samples != first.samples ||
            form.bits != first.bits || form.format != first.format || form.planar != first.planar ||
            TIFFIsTiled(tiff.get()))
            return fail(error, ErrorKind::UnsupportedFormat,
                        "page " + std::to_string(page + 1) + " differs from the first in size or samples",
                        path);
        if (pageVoxels * static_cast<std::uint64_t>(page + 1) > kMaxVoxels)
            return fail(error, ErrorKind::UnsupportedFormat, "the volume has more than 2147483647 voxels",
                        path);
        const std::size_t start = read.bytes.size();
        try {
            read.bytes.resize(start + rowBytes * first.height);
        } catch (const std::bad_alloc&) {
            return fail(error, ErrorKind::OutOfMemory, "Error : not enough memory", path);
        }
        for (std::uint32_t row = 0; row < first.height; row++)
            if (TIFFReadScanline(tiff.get(), &read.bytes[start + rowBytes * row], row, 0) < 0)
                return fail(error, ErrorKind::DecoderFailed,
                            "page " + std::to_string(page + 1) + " cannot be decoded" +
                                (messages.empty() ? std::string() : ": " + messages),
                            path);
        page++;
    } while (TIFFReadDirectory(tiff.get()) == 1);
    read.depth = page;
    volume = std::move(read);
    return true;
}

std::vector<std::uint8_t> slicePicture(const VolumeData& volume, const int slice) {
    const VolumeView view = volume.view();
    const auto* base = static_cast<const unsigned char*>(view.data) + slice * view.sliceStride;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(volume.height) *
                                  static_cast<std::size_t>(volume.width) * 3);
    const int colour = volume.channels >= 3 ? 3 : 1;
    std::size_t at = 0;
    for (int y = 0; y < volume.height; y++)
        for (int x = 0; x < volume.width; x++) {
            const unsigned char* voxel = base + y * view.rowStride + x * view.columnStride;
            for (int c = 0; c < 3; c++)
                rgb[at++] = eightBit(volume, voxel + (colour == 3 ? c : 0) * view.channelStride);
        }
    return rgb;
}

bool saveTiffPages(const std::vector<std::uint8_t>& rgb, const int depth, const int height, const int width,
                   const std::string& path, Error& error) {
    const std::size_t pageBytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3;
    if (depth < 1 || height < 1 || width < 1 || rgb.size() != pageBytes * static_cast<std::size_t>(depth))
        return fail(error, ErrorKind::SaveFailed, "Error while saving " + path, path);
    MemoryFile file;
    std::string messages;
    {
        // Classic TIFF offsets are 32 bits; a larger file is a BigTIFF.
        const bool big = pageBytes * static_cast<std::size_t>(depth) > (std::size_t{1} << 31);
        const TiffHandle tiff = openMemoryTiff(file, big ? "w8" : "w", messages);
        if (!tiff) return fail(error, ErrorKind::OutOfMemory, "Error while saving " + path, path);
        for (int page = 0; page < depth; page++) {
            TIFF* t = tiff.get();
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(std::min(page, 65535)),
                         static_cast<std::uint16_t>(std::min(depth, 65535)));
            const std::uint8_t* pageStart = rgb.data() + pageBytes * static_cast<std::size_t>(page);
            // libtiff may change the row it is given, so it gets a copy.
            std::vector<std::uint8_t> line(static_cast<std::size_t>(width) * 3);
            for (int row = 0; row < height; row++) {
                std::memcpy(line.data(), pageStart + line.size() * static_cast<std::size_t>(row),
                            line.size());
                if (TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(row), 0) < 0)
                    return fail(error, ErrorKind::OutOfMemory, "Error while saving " + path + ": " + messages,
                                path);
            }
            if (!TIFFWriteDirectory(t))
                return fail(error, ErrorKind::OutOfMemory, "Error while saving " + path + ": " + messages,
                            path);
        }
    }
    if (!replaceFileContents(path, file.bytes.data(), file.bytes.size())) {
        const int code = errno;
        return fail(error, ErrorKind::SaveFailed, "Error while saving " + path, path, code);
    }
    return true;
}

}  // namespace vesk::detail
