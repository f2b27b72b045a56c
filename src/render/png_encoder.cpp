// zlib does the deflating; it is written out here rather than left to the
// imaging library because that one deflates the whole image on one thread,
// which made the PNG the longest stage of a run on many cores. libdeflate
// would be faster per thread but cannot end a piece with a flush, so its
// pieces could not be joined into one stream.
#include "png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "../vesk/parallel.h"
#include "vesk/large_buffer.h"

namespace vesk {

namespace {

void putBigEndian(unsigned char* at, const std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Appends one whole chunk: length, type, data, CRC of type and data.
void appendChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data,
                 const std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + 12 + size);
    putBigEndian(&out[at], static_cast<std::uint32_t>(size));
    std::memcpy(&out[at + 4], type, 4);
    if (size > 0) std::memcpy(&out[at + 8], data, size);
    const uLong crc = crc32(0L, &out[at + 4], static_cast<uInt>(4 + size));
    putBigEndian(&out[at + 8 + size], static_cast<std::uint32_t>(crc));
}

// One row with the Sub filter (type 1): each byte less the same channel's
// byte one pixel to the left, straight from the packed words.
void filterRow(const std::uint32_t* words, const int width, unsigned char* row) {
    row[0] = 1;
    unsigned char r0 = 0, g0 = 0, b0 = 0;
    for (int x = 0; x < width; x++) {
        const std::uint32_t w = words[x];
        const unsigned char r = static_cast<unsigned char>(w >> 16);
        const unsigned char g = static_cast<unsigned char>(w >> 8);
        const unsigned char b = static_cast<unsigned char>(w);
        row[1 + 3 * x] = static_cast<unsigned char>(r - r0);
        row[2 + 3 * x] = static_cast<unsigned char>(g - g0);
        row[3 + 3 * x] = static_cast<unsigned char>(b - b0);
        r0 = r;
        g0 = g;
        b0 = b;
    }
}

// A piece's IDAT chunk, complete with its length and CRC, and the Adler-32
// and length of the filtered bytes it holds.
struct Piece {
    LargeBuffer<unsigned char> chunk;
    uLong adler = 1;
    std::size_t rawBytes = 0;
    bool ok = false;
};

// A raw deflate stream that ends itself when destroyed.
class RawDeflater {
public:
    RawDeflater() {
        m_stream.zalloc = Z_NULL;
        m_stream.zfree = Z_NULL;
        m_stream.opaque = Z_NULL;
        // Level 1 with run-length matching: the contour image is a photo with
        // one-pixel lines, where longer searches gain little for their time.
        m_ok = deflateInit2(&m_stream, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
    }
    ~RawDeflater() {
        if (m_ok) deflateEnd(&m_stream);
    }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    bool ok() const { return m_ok; }
    // The most bytes deflating size bytes can give, flushes aside.
    std::size_t bound(const std::size_t size) { return deflateBound(&m_stream, static_cast<uLong>(size)); }

    // Compresses size bytes onto the end of out with the given flush mode.
    bool deflateInto(const unsigned char* data, const std::size_t size, const int flush,
                     LargeBuffer<unsigned char>& out) {
        m_stream.next_in = const_cast<unsigned char*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        for (;;) {
            if (out.size() == out.capacity()) out.reserve(out.capacity() * 2 + 4096);
            const std::size_t used = out.size();
            const std::size_t room = out.capacity() - used;
            out.resize(out.capacity());
            m_stream.next_out = out.data() + used;
            m_stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
            const uInt before = m_stream.avail_out;
            const int status = deflate(&m_stream, flush);
            out.resize(used + (before - m_stream.avail_out));
            if (status == Z_STREAM_ERROR) return false;
            if (flush == Z_FINISH ? status == Z_STREAM_END
                                  : m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return true;
        }
    }

private:
    z_stream m_stream{};
    bool m_ok = false;
};

void encodePiece(const std::uint32_t* pixels, const int width, const int rowBegin,
                 const int rowEnd, const bool first, const bool last, Piece& piece) {
    RawDeflater deflater;
    if (!deflater.ok()) return;
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    std::vector<unsigned char> row(rowBytes);
    LargeBuffer<unsigned char>& chunk = piece.chunk;
    // Room for the chunk's length and type, the stream header and the most
    // deflate can make of the piece; pages past what is written stay untouched.
    const std::size_t raw = rowBytes * static_cast<std::size_t>(rowEnd - rowBegin);
    chunk.reserve(8 + 2 + deflater.bound(raw) + 64);
    chunk.resize(8);
    std::memcpy(&chunk[4], "IDAT", 4);
    if (first) {
        // zlib header: deflate with a 32 KiB window, fastest level, no dictionary.
        chunk.push_back(0x78);
        chunk.push_back(0x01);
    }
    for (int y = rowBegin; y < rowEnd; y++) {
        filterRow(pixels + static_cast<std::size_t>(y) * width, width, row.data());
        piece.adler = adler32(piece.adler, row.data(), static_cast<uInt>(rowBytes));
        const int flush = y + 1 < rowEnd ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
        if (!deflater.deflateInto(row.data(), rowBytes, flush, chunk)) return;
    }
    piece.rawBytes = rowBytes * static_cast<std::size_t>(rowEnd - rowBegin);
    const std::size_t dataBytes = chunk.size() - 8;
    if (dataBytes > 0x7FFFFFFFu) return;
    putBigEndian(&chunk[0], static_cast<std::uint32_t>(dataBytes));
    const uLong crc = crc32(0L, &chunk[4], static_cast<uInt>(4 + dataBytes));
    chunk.resize(chunk.size() + 4);
    putBigEndian(&chunk[chunk.size() - 4], static_cast<std::uint32_t>(crc));
    piece.ok = true;
}

}  // namespace

bool encodePng(const std::uint32_t* pixels, const int width, const int height,
               std::vector<unsigned char>& out, const int threads, const std::size_t pieceBytes) {
    out.clear();
    if (width <= 0 || height <= 0) return false;
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    const int rowsPerPiece =
        static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(height, pieceBytes / rowBytes)));
    const int pieces = (height + rowsPerPiece - 1) / rowsPerPiece;

    std::vector<Piece> encoded(static_cast<std::size_t>(pieces));
    WorkerPool pool(std::min(resolveThreadCount(threads), pieces));
    pool.run(pieces, [&](const int p) {
        const int begin = p * rowsPerPiece;
        const int end = std::min(height, begin + rowsPerPiece);
        encodePiece(pixels, width, begin, end, p == 0, p + 1 == pieces, encoded[p]);
    });

    uLong adler = adler32(0L, Z_NULL, 0);
    std::size_t total = 8 + 25 + 16 + 12;
    for (const Piece& piece : encoded) {
        if (!piece.ok) return false;
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.rawBytes));
        total += piece.chunk.size();
    }
    out.reserve(total);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), signature, signature + 8);
    unsigned char header[13];
    putBigEndian(header, static_cast<std::uint32_t>(width));
    putBigEndian(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;   // bits per channel
    header[9] = 2;   // RGB
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, one filter byte per row
    header[12] = 0;  // not interlaced
    appendChunk(out, "IHDR", header, sizeof header);
    for (Piece& piece : encoded) {
        out.insert(out.end(), piece.chunk.begin(), piece.chunk.end());
        LargeBuffer<unsigned char>().swap(piece.chunk);
    }
    // The stream's checksum closes it in a chunk of its own, since it is
    // known only once every piece is done.
    unsigned char trailer[4];
    putBigEndian(trailer, static_cast<std::uint32_t>(adler));
    appendChunk(out, "IDAT", trailer, sizeof trailer);
    appendChunk(out, "IEND", nullptr, 0);
    return true;
}

}  // namespace vesk
