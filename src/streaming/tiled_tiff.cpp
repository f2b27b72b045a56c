#include "streaming/tiled_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "streaming/streamed_segmentation.h"
#include "utils/temporary_files.h"

namespace vesk::detail {

namespace {

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

int bytesPerPixel(const TiledTiffWriter::Content content) {
    return content == TiledTiffWriter::Content::Labels ? 4 : 3;
}

// A TIFF built in a ScratchFile through libtiff's client I/O, so that libtiff
// may seek back and read what it wrote, and nothing is left on any exit.
struct ScratchIo {
    ScratchFile file;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    int error = 0;
    bool complained = false;
};

tmsize_t scratchRead(thandle_t handle, void* data, tmsize_t size) {
    auto& io = *static_cast<ScratchIo*>(handle);
    const std::uint64_t left = io.size > io.position ? io.size - io.position : 0;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size)));
    if (count > 0 && !io.file.read(io.position, data, count)) {
        io.error = io.file.error();
        return -1;
    }
    io.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t scratchWrite(thandle_t handle, void* data, tmsize_t size) {
    auto& io = *static_cast<ScratchIo*>(handle);
    if (size > 0 && !io.file.write(io.position, data, static_cast<std::size_t>(size))) {
        io.error = io.file.error();
        return -1;
    }
    io.position += static_cast<std::uint64_t>(size);
    io.size = std::max(io.size, io.position);
    return size;
}

toff_t scratchSeek(thandle_t handle, toff_t offset, int whence) {
    auto& io = *static_cast<ScratchIo*>(handle);
    const std::uint64_t from = whence == SEEK_CUR ? io.position : whence == SEEK_END ? io.size : 0;
    io.position = from + offset;
    return io.position;
}

int scratchClose(thandle_t) { return 0; }
toff_t scratchSize(thandle_t handle) { return static_cast<ScratchIo*>(handle)->size; }
int noMapping(thandle_t, void**, toff_t*) { return 0; }
void noUnmapping(thandle_t, void*, toff_t) {}

int noteComplaint(TIFF*, void* user, const char*, const char*, va_list) {
    static_cast<ScratchIo*>(user)->complained = true;
    return 1;
}

int silence(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// One TIFF being written: its pages one after the other, each from bands of
// a tile's height. Deflate runs at its fastest level: on one thread it is
// most of the outputs' time, and the higher levels saved only a few percent
// of the contour image's size.
class TiledTiff {
public:
    TiledTiff(const TiledTiffWriter::Content content, const std::string& directory) : m_content(content) {
        if (!m_io.file.open(directory)) throw std::system_error(m_io.file.error(), std::generic_category());
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, noteComplaint, &m_io);
        TIFFOpenOptionsSetWarningHandlerExtR(options, silence, nullptr);
        m_tiff = TIFFClientOpenExt("tiled", "w8", &m_io, scratchRead, scratchWrite, scratchSeek, scratchClose,
                                   scratchSize, noMapping, noUnmapping, options);
        TIFFOpenOptionsFree(options);
        if (m_tiff == nullptr)
            throw std::system_error(m_io.error != 0 ? m_io.error : EIO, std::generic_category());
    }
    ~TiledTiff() {
        if (m_tiff != nullptr) TIFFClose(m_tiff);
    }
    TiledTiff(const TiledTiff&) = delete;
    TiledTiff& operator=(const TiledTiff&) = delete;

    // Starts a page; reduced marks it a reduced-resolution one.
    bool beginPage(const int width, const int height, const bool reduced) {
        m_width = width;
        m_height = height;
        m_rowsInBand = 0;
        m_bandTop = 0;
        const bool labels = m_content == TiledTiffWriter::Content::Labels;
        const int samples = labels ? 1 : 3;
        bool ok =
            TIFFSetField(m_tiff, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_BITSPERSAMPLE, labels ? 32 : 8) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_SAMPLEFORMAT, labels ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_PHOTOMETRIC, labels ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) ==
                1 &&
            TIFFSetField(m_tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_ZIPQUALITY, 1) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(kTiffTileSide)) == 1 &&
            TIFFSetField(m_tiff, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(kTiffTileSide)) == 1;
        m_band.assign(static_cast<std::size_t>(kTiffTileSide) * rowBytes(), 0);
        m_tile.resize(static_cast<std::size_t>(kTiffTileSide) * kTiffTileSide * bytesPerPixel(m_content));
        return ok;
    }

    bool addRow(const unsigned char* row) {
        std::memcpy(m_band.data() + static_cast<std::size_t>(m_rowsInBand) * rowBytes(), row, rowBytes());
        m_rowsInBand++;
        if (m_rowsInBand == kTiffTileSide || m_bandTop + m_rowsInBand == m_height) return writeBand();
        return true;
    }

    bool endPage() { return TIFFWriteDirectory(m_tiff) == 1 && !m_io.complained; }

    // Closes the TIFF and copies it into pending; false, with the errno, when
    // anything of it failed.
    bool copyInto(PendingFile& pending, const std::string& path, int& error) {
        const bool closed = TIFFFlush(m_tiff) == 1 && !m_io.complained;
        TIFFClose(m_tiff);
        m_tiff = nullptr;
        if (!closed || m_io.error != 0) {
            error = m_io.error != 0 ? m_io.error : EIO;
            return false;
        }
        if (!pending.open(path)) {
            error = pending.error();
            return false;
        }
        std::vector<unsigned char> chunk(
            std::min<std::uint64_t>(kCopyChunkBytes, std::max<std::uint64_t>(m_io.size, 1)));
        for (std::uint64_t at = 0; at < m_io.size; at += chunk.size()) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), m_io.size - at));
            if (!m_io.file.read(at, chunk.data(), count)) {
                error = m_io.file.error();
                pending.discard();
                return false;
            }
            if (!pending.append(chunk.data(), count)) {
                error = pending.error();
                return false;
            }
        }
        if (!pending.finish()) {
            error = pending.error();
            return false;
        }
        return true;
    }

    int error() const { return m_io.error; }

private:
    std::size_t rowBytes() const { return static_cast<std::size_t>(m_width) * bytesPerPixel(m_content); }

    // The band's tiles, the parts beyond the image's edges zero.
    bool writeBand() {
        const std::size_t pixel = static_cast<std::size_t>(bytesPerPixel(m_content));
        const std::size_t tileRow = kTiffTileSide * pixel;
        for (int left = 0; left < m_width; left += kTiffTileSide) {
            const std::size_t inside =
                static_cast<std::size_t>(std::min(kTiffTileSide, m_width - left)) * pixel;
            std::fill(m_tile.begin(), m_tile.end(), 0);
            for (int y = 0; y < m_rowsInBand; y++)
                std::memcpy(m_tile.data() + y * tileRow, m_band.data() + y * rowBytes() + left * pixel,
                            inside);
            const std::uint32_t tile = TIFFComputeTile(m_tiff, static_cast<std::uint32_t>(left),
                                                       static_cast<std::uint32_t>(m_bandTop), 0, 0);
            if (TIFFWriteEncodedTile(m_tiff, tile, m_tile.data(), static_cast<tmsize_t>(m_tile.size())) < 0)
                return false;
        }
        m_bandTop += m_rowsInBand;
        m_rowsInBand = 0;
        return !m_io.complained;
    }

    TiledTiffWriter::Content m_content;
    ScratchIo m_io;
    TIFF* m_tiff = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_bandTop = 0;
    int m_rowsInBand = 0;
    std::vector<unsigned char> m_band;
    std::vector<unsigned char> m_tile;
};

// A reduced page, made row by row from the page above it and kept in
// scratch space as plain RGB rows until the pages before it are written.
struct TiledTiffWriter::Level {
    int width;
    int height;
    ScratchFile rows;
    std::vector<unsigned char> waiting;  // the upper row of the pair to come
    bool hasWaiting = false;
    int rowsMade = 0;
};

TiledTiffWriter::TiledTiffWriter(const Content content, std::string path, const int width, const int height,
                                 const std::string& scratchDirectory)
    : m_content(content), m_path(std::move(path)), m_width(width), m_height(height) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("TiledTiffWriter: the size must be positive");
    try {
        m_tiff = std::make_unique<TiledTiff>(content, scratchDirectory);
    } catch (const std::system_error& e) {
        fail(e.code().value());
    }
    if (!m_tiff->beginPage(width, height, false)) fail(m_tiff->error());
    const std::vector<std::pair<int, int>> pages = pageSizes(content, width, height);
    for (std::size_t i = 1; i < pages.size(); i++) {
        auto level = std::make_unique<Level>();
        level->width = pages[i].first;
        level->height = pages[i].second;
        if (!level->rows.open(scratchDirectory)) fail(level->rows.error());
        level->waiting.resize(static_cast<std::size_t>(pages[i - 1].first) * 3);
        m_levels.push_back(std::move(level));
    }
}

TiledTiffWriter::~TiledTiffWriter() = default;

std::vector<std::pair<int, int>> TiledTiffWriter::pageSizes(const Content content, int width, int height) {
    std::vector<std::pair<int, int>> pages{{width, height}};
    if (content == Content::Labels) return pages;
    while (width > kTiffTileSide || height > kTiffTileSide) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        pages.emplace_back(width, height);
    }
    return pages;
}

std::uint64_t TiledTiffWriter::heldBytes(const Content content, const int width) {
    const std::uint64_t row = static_cast<std::uint64_t>(std::max(width, 1)) * bytesPerPixel(content);
    const std::uint64_t tile = std::uint64_t{kTiffTileSide} * kTiffTileSide * bytesPerPixel(content);
    // The band and a tile, libtiff's deflate state and buffers, and for the
    // contour image a waiting row per reduced page (they halve) and the
    // row being reduced.
    return kTiffTileSide * row + 3 * tile + (std::uint64_t{1} << 20) +
           (content == Content::Contours ? 3 * row : 0) + kCopyChunkBytes;
}

void TiledTiffWriter::fail(const int error) {
    m_levels.clear();
    m_tiff.reset();
    m_pending.discard();
    throw StreamFailure(
        Error{ErrorKind::SaveFailed, error != 0 ? error : EIO, "Error while saving " + m_path, m_path});
}

void TiledTiffWriter::addLabelRows(const std::int32_t* labels, const int rows) {
    if (m_content != Content::Labels) throw std::logic_error("TiledTiffWriter: not a label image");
    addRows(reinterpret_cast<const unsigned char*>(labels), rows);
}

void TiledTiffWriter::addPixelRows(const std::uint32_t* words, const int rows) {
    if (m_content != Content::Contours) throw std::logic_error("TiledTiffWriter: not a contour image");
    std::vector<unsigned char> rgb(static_cast<std::size_t>(m_width) * 3);
    for (int r = 0; r < rows; r++) {
        const std::uint32_t* row = words + static_cast<std::size_t>(r) * m_width;
        for (int x = 0; x < m_width; x++) {
            rgb[3 * x] = static_cast<unsigned char>(row[x] >> 16);
            rgb[3 * x + 1] = static_cast<unsigned char>(row[x] >> 8);
            rgb[3 * x + 2] = static_cast<unsigned char>(row[x]);
        }
        addRows(rgb.data(), 1);
    }
}

void TiledTiffWriter::addRows(const unsigned char* bytes, const int rows) {
    if (!m_tiff || rows < 0 || rows > m_height - m_rowsTaken)
        throw std::logic_error("TiledTiffWriter: rows beyond the image");
    const std::size_t rowBytes = static_cast<std::size_t>(m_width) * bytesPerPixel(m_content);
    for (int r = 0; r < rows; r++, m_rowsTaken++) {
        const unsigned char* row = bytes + r * rowBytes;
        if (!m_tiff->addRow(row)) fail(m_tiff->error());
        if (!m_levels.empty()) reduceInto(0, row);
    }
}

// Takes a row of the page above m_levels[level]; every second one (and a
// last odd one alone) makes a row of it, each pixel the rounded mean of the
// 2x2 (at the edges 2x1, 1x2 or 1x1) pixels it covers.
void TiledTiffWriter::reduceInto(const std::size_t level, const unsigned char* row) {
    Level& into = *m_levels[level];
    const int aboveWidth = level == 0 ? m_width : m_levels[level - 1]->width;
    const int aboveHeight = level == 0 ? m_height : m_levels[level - 1]->height;
    const std::size_t aboveBytes = static_cast<std::size_t>(aboveWidth) * 3;
    const bool lastOfAbove = 2 * into.rowsMade + (into.hasWaiting ? 1 : 0) + 1 == aboveHeight;
    if (!into.hasWaiting && !lastOfAbove) {
        std::memcpy(into.waiting.data(), row, aboveBytes);
        into.hasWaiting = true;
        return;
    }
    const unsigned char* upper = into.hasWaiting ? into.waiting.data() : row;
    const int rowsCovered = into.hasWaiting ? 2 : 1;
    std::vector<unsigned char> reduced(static_cast<std::size_t>(into.width) * 3);
    for (int x = 0; x < into.width; x++) {
        const int columns = 2 * x + 1 < aboveWidth ? 2 : 1;
        const int count = columns * rowsCovered;
        for (int c = 0; c < 3; c++) {
            int sum = 0;
            for (int dx = 0; dx < columns; dx++) {
                sum += upper[3 * (2 * x + dx) + c];
                if (rowsCovered == 2) sum += row[3 * (2 * x + dx) + c];
            }
            reduced[3 * x + c] = static_cast<unsigned char>((sum + count / 2) / count);
        }
    }
    into.hasWaiting = false;
    if (!into.rows.write(static_cast<std::uint64_t>(into.rowsMade) * reduced.size(), reduced.data(),
                         reduced.size()))
        fail(into.rows.error());
    into.rowsMade++;
    if (level + 1 < m_levels.size()) reduceInto(level + 1, reduced.data());
}

PendingFile& TiledTiffWriter::finish() {
    if (!m_tiff || m_rowsTaken != m_height) throw std::logic_error("TiledTiffWriter: rows are missing");
    if (!m_tiff->endPage()) fail(m_tiff->error());
    std::vector<unsigned char> row;
    for (const std::unique_ptr<Level>& level : m_levels) {
        if (!m_tiff->beginPage(level->width, level->height, true)) fail(m_tiff->error());
        row.resize(static_cast<std::size_t>(level->width) * 3);
        for (int y = 0; y < level->height; y++) {
            if (!level->rows.read(static_cast<std::uint64_t>(y) * row.size(), row.data(), row.size()))
                fail(level->rows.error());
            if (!m_tiff->addRow(row.data())) fail(m_tiff->error());
        }
        if (!m_tiff->endPage()) fail(m_tiff->error());
        level->rows.close();
    }
    int error = 0;
    if (!m_tiff->copyInto(m_pending, m_path, error)) fail(error);
    m_tiff.reset();
    m_levels.clear();
    return m_pending;
}

}  // namespace vesk::detail
