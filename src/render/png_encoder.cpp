// zlib does the deflating; it is written out here rather than left to the
// imaging library because that one deflates the whole image on one thread,
// which made the PNG the longest stage of a run on many cores. libdeflate
// cannot end a piece with a flush, so its pieces could not be joined into one
// stream; on one thread, deflating the whole image at once, it was only about
// a tenth faster than zlib here and needs the filtered image whole.
#include "render/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "infra/parallel.h"
#include "render/huffman_deflate.h"
#include "utils/packed_pixels.h"
#include "vesk/large_buffer.h"

namespace vesk::detail {

namespace {

void putBigEndian(unsigned char* at, const std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Writes one whole chunk at `at`: length, type, data, CRC of type and
// data; returns its bytes.
std::size_t writeChunk(unsigned char* at, const char* type, const unsigned char* data,
                       const std::size_t size) {
    putBigEndian(at, static_cast<std::uint32_t>(size));
    std::memcpy(at + 4, type, 4);
    if (size > 0) std::memcpy(at + 8, data, size);
    const uLong crc = crc32(0L, at + 4, static_cast<uInt>(4 + size));
    putBigEndian(at + 8 + size, static_cast<std::uint32_t>(crc));
    return 12 + size;
}

// One row with the Sub filter (type 1): each byte less the same channel's
// byte one pixel to the left, straight from the packed words.
void filterRow(const std::uint32_t* words, const int width, unsigned char* row) {
    row[0] = 1;
    unsigned char r0 = 0, g0 = 0, b0 = 0;
    for (int x = 0; x < width; x++) {
        const std::uint32_t w = words[x];
        const unsigned char r = redOf(w);
        const unsigned char g = greenOf(w);
        const unsigned char b = blueOf(w);
        row[1 + 3 * x] = static_cast<unsigned char>(r - r0);
        row[2 + 3 * x] = static_cast<unsigned char>(g - g0);
        row[3 + 3 * x] = static_cast<unsigned char>(b - b0);
        r0 = r;
        g0 = g;
        b0 = b;
    }
}

// Where one piece's IDAT chunk goes in the file and how far it got: its
// length, type, data and CRC, and the Adler-32 and length of the filtered
// bytes it holds.
struct Piece {
    std::size_t slot = 0;   // offset of its room in the output
    std::size_t room = 0;   // bytes of that room
    std::size_t bytes = 0;  // bytes of the whole chunk once encoded
    uLong adler = 1;
    std::size_t rawBytes = 0;
    bool ok = false;
};

// Level 1: the contour image is a photo with one-pixel lines, where longer
// searches gain little for their time. The largest memory level halves the
// blocks, and so the Huffman trees built, for 64 KiB more of state per thread.
constexpr int kLevel = 1;
constexpr int kMemoryLevel = 9;
// A photo's filtered bytes hold few runs (about one pixel in twenty equals
// its left neighbour in the contour image), so Huffman coding alone makes a
// file only about 1.5 % larger than run-length matching does, in three
// quarters of zlib's time and a quarter of that again in the table coder
// (huffman_deflate.h). Flat pieces, as drawings and screenshots have,
// shrink many times over with runs, so a piece takes run-length matching
// when at least this share of its pixels repeat their left neighbour.
constexpr int kRunSharePercent = 20;
constexpr int kDefaultStrategy = Z_RLE;

// The strategy for a piece; it depends on the piece's pixels alone.
int pieceStrategy(const std::uint32_t* pixels, const int width, const int rowBegin, const int rowEnd) {
    std::size_t repeats = 0;
    for (int y = rowBegin; y < rowEnd; y++) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * width;
        for (int x = 1; x < width; x++) repeats += ((row[x] ^ row[x - 1]) & 0xFFFFFFu) == 0;
    }
    const std::size_t pixelsInPiece =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(rowEnd - rowBegin);
    return repeats * 100 >= pixelsInPiece * kRunSharePercent ? Z_RLE : Z_HUFFMAN_ONLY;
}

// A raw deflate stream, made once per thread and reset between pieces, that
// ends itself when destroyed.
class RawDeflater {
public:
    RawDeflater() {
        m_stream.zalloc = Z_NULL;
        m_stream.zfree = Z_NULL;
        m_stream.opaque = Z_NULL;
        m_ok = deflateInit2(&m_stream, kLevel, Z_DEFLATED, -15, kMemoryLevel, kDefaultStrategy) == Z_OK;
    }
    ~RawDeflater() {
        if (m_ok) deflateEnd(&m_stream);
    }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    bool ok() const { return m_ok; }
    // Before a piece: a fresh stream with the piece's strategy (set before any
    // input, so that no block is ended for it).
    bool reset(const int strategy) {
        return deflateReset(&m_stream) == Z_OK && deflateParams(&m_stream, kLevel, strategy) == Z_OK;
    }

    // Starts writing at `at`, with `room` bytes there.
    void output(unsigned char* at, const std::size_t room) {
        m_stream.next_out = at;
        m_stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        m_room = room;
    }
    std::size_t written() const { return m_room - m_stream.avail_out; }

    // Compresses size bytes with the given flush mode; false when the room
    // runs out, which the bound it was given rules out.
    bool deflateRow(const unsigned char* data, const std::size_t size, const int flush) {
        m_stream.next_in = const_cast<unsigned char*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        const int status = deflate(&m_stream, flush);
        if (status == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH) return status == Z_STREAM_END;
        return m_stream.avail_in == 0 && m_stream.avail_out != 0;
    }

private:
    z_stream m_stream{};
    std::size_t m_room = 0;
    bool m_ok = false;
};

// Bytes of the chunk framing around a piece's deflate data: length, type,
// the stream header on the first piece and the CRC.
constexpr std::size_t kChunkFraming = 8 + 2 + 4;
// Room beyond deflateBound for the full flush ending every piece but the last.
constexpr std::size_t kFlushRoom = 64;

// The room a piece of rawBytes filtered bytes may need, framing included.
std::size_t pieceRoom(const std::size_t rawBytes) {
    return kChunkFraming + deflateBound(nullptr, static_cast<uLong>(rawBytes)) + kFlushRoom;
}

// What one thread keeps for every piece it deflates: the piece's filtered
// rows and, made only for a piece that takes run-length matching, zlib's stream.
struct PieceCoder {
    std::vector<unsigned char> filtered;
    std::unique_ptr<RawDeflater> runLength;
};

// Deflates one piece of rows straight into its room in the output.
void encodePiece(PieceCoder& coder, const std::uint32_t* pixels, const int width, const int rowBegin,
                 const int rowEnd, const bool first, const bool last, unsigned char* room, Piece& piece) {
    const int strategy = pieceStrategy(pixels, width, rowBegin, rowEnd);
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    const std::size_t rawBytes = rowBytes * static_cast<std::size_t>(rowEnd - rowBegin);
    coder.filtered.resize(rawBytes);
    for (int y = rowBegin; y < rowEnd; y++)
        filterRow(pixels + static_cast<std::size_t>(y) * width, width,
                  coder.filtered.data() + rowBytes * static_cast<std::size_t>(y - rowBegin));
    piece.adler = adler32(1L, coder.filtered.data(), static_cast<uInt>(rawBytes));
    piece.rawBytes = rawBytes;
    std::memcpy(room + 4, "IDAT", 4);
    std::size_t header = 8;
    if (first) {
        // zlib header: deflate with a 32 KiB window, fastest level, no dictionary.
        room[8] = 0x78;
        room[9] = 0x01;
        header = 10;
    }
    const std::size_t dataRoom = piece.room - header - 4;
    std::size_t deflated = 0;
    if (strategy == Z_HUFFMAN_ONLY) {
        // The rows go in one call each, as zlib would be given them.
        deflated =
            deflateHuffmanOnly(coder.filtered.data(), rawBytes, rowBytes,
                               last ? DeflateEnd::Finish : DeflateEnd::FullFlush, room + header, dataRoom);
        if (deflated == 0) return;
    } else {
        if (!coder.runLength) coder.runLength = std::make_unique<RawDeflater>();
        RawDeflater& deflater = *coder.runLength;
        if (!deflater.ok() || !deflater.reset(strategy)) return;
        deflater.output(room + header, dataRoom);
        for (int y = rowBegin; y < rowEnd; y++) {
            const int flush = y + 1 < rowEnd ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
            const unsigned char* row =
                coder.filtered.data() + rowBytes * static_cast<std::size_t>(y - rowBegin);
            if (!deflater.deflateRow(row, rowBytes, flush)) return;
        }
        deflated = deflater.written();
    }
    const std::size_t dataBytes = header - 8 + deflated;
    if (dataBytes > 0x7FFFFFFFu) return;
    putBigEndian(room, static_cast<std::uint32_t>(dataBytes));
    const uLong crc = crc32(0L, room + 4, static_cast<uInt>(4 + dataBytes));
    putBigEndian(room + 8 + dataBytes, static_cast<std::uint32_t>(crc));
    piece.bytes = 8 + dataBytes + 4;
    piece.ok = true;
}

// Bytes before the first piece: the signature and the IHDR chunk.
constexpr std::size_t kHead = 8 + 25;
// Bytes after the last piece: the chunk closing the stream and IEND.
constexpr std::size_t kTail = 16 + 12;

void writeHead(unsigned char* at, const int width, const int height) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(at, signature, 8);
    unsigned char header[13];
    putBigEndian(header, static_cast<std::uint32_t>(width));
    putBigEndian(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;   // bits per channel
    header[9] = 2;   // RGB
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, one filter byte per row
    header[12] = 0;  // not interlaced
    writeChunk(at + 8, "IHDR", header, sizeof header);
}

// The stream's checksum closes it in a chunk of its own, since it is known
// only once every piece is done; returns the bytes written.
std::size_t writeTail(unsigned char* at, const uLong adler) {
    unsigned char trailer[4];
    putBigEndian(trailer, static_cast<std::uint32_t>(adler));
    const std::size_t closing = writeChunk(at, "IDAT", trailer, sizeof trailer);
    return closing + writeChunk(at + closing, "IEND", nullptr, 0);
}

// The rows of one piece each, in the piece sizes of deflatePieces.
int rowsPerPieceOf(const int width, const int height, const std::size_t pieceBytes) {
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(height, pieceBytes / rowBytes)));
}

// Deflates every piece into its room of `file` (whose first kHead bytes it
// fills with the head) and passes each piece's index, in file order, to
// `handOn` as soon as it and every piece before it are done, while later
// pieces are still being deflated. Returns the stream's Adler-32 through
// `adler`; false when zlib failed or handOn returned false, in which case
// the pieces after that one are neither deflated nor handed on.
bool deflatePieces(const std::uint32_t* pixels, const int width, const int height, const int threads,
                   const std::size_t pieceBytes, LargeBuffer<unsigned char>& file,
                   std::vector<Piece>& encoded, const std::function<bool(const Piece&, bool first)>& handOn,
                   uLong& adler) {
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    const int rowsPerPiece = rowsPerPieceOf(width, height, pieceBytes);
    const int pieces = (height + rowsPerPiece - 1) / rowsPerPiece;

    // Each piece is deflated straight into a room of its own in the file,
    // as large as it could ever need. Pages of a room past what its piece
    // fills are never touched.
    encoded.assign(static_cast<std::size_t>(pieces), Piece());
    WorkerPool pool(std::min(resolveThreadCount(threads), pieces));
    // Every thread keeps its coder for all the pieces it takes, so its
    // buffers are made once per thread, not once per piece.
    std::vector<PieceCoder> coders(static_cast<std::size_t>(pool.size()));
    std::size_t end = kHead;
    for (int p = 0; p < pieces; p++) {
        const int rows = std::min(height, (p + 1) * rowsPerPiece) - p * rowsPerPiece;
        encoded[p].slot = end;
        encoded[p].room = pieceRoom(rowBytes * static_cast<std::size_t>(rows));
        end += encoded[p].room;
    }
    file.resize(end + kTail);
    writeHead(file.data(), width, height);

    adler = adler32(0L, Z_NULL, 0);
    // The pieces are handed on in file order by whichever thread finishes
    // the next one, while the others go on deflating; the Adler-32 is
    // combined in that order.
    InOrder order(pieces);
    const auto handOnPiece = [&](const int p) {
        const Piece& piece = encoded[static_cast<std::size_t>(p)];
        if (!piece.ok) return false;
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.rawBytes));
        return handOn(piece, p == 0);
    };
    std::atomic<int> next{0};
    pool.run(pool.size(), [&](const int lane) {
        PieceCoder& coder = coders[static_cast<std::size_t>(lane)];
        for (int p = next++; p < pieces && !order.failed(); p = next++) {
            const int begin = p * rowsPerPiece;
            const int rowEnd = std::min(height, begin + rowsPerPiece);
            encodePiece(coder, pixels, width, begin, rowEnd, p == 0, p + 1 == pieces,
                        file.data() + encoded[p].slot, encoded[p]);
            order.finished(p, handOnPiece);
        }
    });
    return order.allTaken();
}

}  // namespace

bool encodePng(const std::uint32_t* pixels, const int width, const int height,
               LargeBuffer<unsigned char>& out, const int threads, const std::size_t pieceBytes) {
    out.clear();
    if (width <= 0 || height <= 0) return false;
    std::vector<Piece> encoded;
    uLong adler = 0;
    // The rooms are closed up as the pieces come in order: a piece only
    // moves down over rooms of pieces already handed on.
    std::size_t at = kHead;
    const bool ok = deflatePieces(
        pixels, width, height, threads, pieceBytes, out, encoded,
        [&](const Piece& piece, bool) {
            if (at != piece.slot) std::memmove(out.data() + at, out.data() + piece.slot, piece.bytes);
            at += piece.bytes;
            return true;
        },
        adler);
    if (!ok) {
        out.clear();
        return false;
    }
    at += writeTail(out.data() + at, adler);
    out.resize(at);
    return true;
}

bool streamPng(const std::uint32_t* pixels, const int width, const int height, const PngSink& sink,
               const int threads, const std::size_t pieceBytes) {
    if (width <= 0 || height <= 0) return false;
    LargeBuffer<unsigned char> rooms;
    std::vector<Piece> encoded;
    uLong adler = 0;
    const bool ok = deflatePieces(
        pixels, width, height, threads, pieceBytes, rooms, encoded,
        [&](const Piece& piece, const bool first) {
            // The head sits just before the first piece's room.
            const std::size_t from = first ? 0 : piece.slot;
            return sink(rooms.data() + from, piece.slot + piece.bytes - from);
        },
        adler);
    if (!ok) return false;
    unsigned char tail[kTail];
    return sink(tail, writeTail(tail, adler));
}

int pngRowsPerPiece(const int width, const int height) {
    return rowsPerPieceOf(width, height, kPngPieceBytes);
}

std::vector<unsigned char> pngHead(const int width, const int height) {
    std::vector<unsigned char> head(kHead);
    writeHead(head.data(), width, height);
    return head;
}

std::vector<unsigned char> pngTail(const unsigned long adler) {
    std::vector<unsigned char> tail(kTail);
    tail.resize(writeTail(tail.data(), adler));
    return tail;
}

bool encodePngBand(const std::uint32_t* words, const int width, const int height, const int firstRow,
                   const int rows, const PngSink& sink, const int threads, unsigned long& adler,
                   std::uint64_t& filteredBytes) {
    if (width <= 0 || height <= 0 || firstRow < 0 || rows < 1 || rows > height - firstRow) return false;
    const int rowsPerPiece = pngRowsPerPiece(width, height);
    if (firstRow % rowsPerPiece != 0 || (firstRow + rows < height && rows % rowsPerPiece != 0)) return false;
    const int pieces = (rows + rowsPerPiece - 1) / rowsPerPiece;
    const int imagePieces = (height + rowsPerPiece - 1) / rowsPerPiece;
    const int firstPiece = firstRow / rowsPerPiece;
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    std::vector<Piece> encoded(static_cast<std::size_t>(pieces));
    std::vector<LargeBuffer<unsigned char>> rooms(static_cast<std::size_t>(pieces));
    WorkerPool pool(std::min(resolveThreadCount(threads), pieces));
    std::vector<PieceCoder> coders(static_cast<std::size_t>(pool.size()));
    std::atomic<int> next{0};
    pool.run(pool.size(), [&](const int lane) {
        for (int p = next++; p < pieces; p = next++) {
            const int begin = p * rowsPerPiece;
            const int end = std::min(rows, begin + rowsPerPiece);
            Piece& piece = encoded[static_cast<std::size_t>(p)];
            piece.room = pieceRoom(rowBytes * static_cast<std::size_t>(end - begin));
            rooms[static_cast<std::size_t>(p)].resize(piece.room);
            const int index = firstPiece + p;
            encodePiece(coders[static_cast<std::size_t>(lane)], words, width, begin, end, index == 0,
                        index + 1 == imagePieces, rooms[static_cast<std::size_t>(p)].data(), piece);
        }
    });
    adler = adler32(0L, Z_NULL, 0);
    filteredBytes = 0;
    for (int p = 0; p < pieces; p++) {
        const Piece& piece = encoded[static_cast<std::size_t>(p)];
        if (!piece.ok || !sink(rooms[static_cast<std::size_t>(p)].data(), piece.bytes)) return false;
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.rawBytes));
        filteredBytes += piece.rawBytes;
    }
    return true;
}

struct PngRowEncoder::State {
    int width = 0;
    int height = 0;
    PngSink sink;
    int threads = 0;
    int rowsPerPiece = 0;
    int pieces = 0;
    // Rows held for the pieces not yet deflated, from piece firstHeld on.
    std::vector<std::uint32_t> held;
    int heldRows = 0;
    int firstHeld = 0;
    int piecesPerBatch = 0;
    int rowsGiven = 0;
    uLong adler = 1;
    bool failed = false;
    bool done = false;
    std::vector<PieceCoder> coders;
    std::vector<LargeBuffer<unsigned char>> rooms;
    std::vector<Piece> encoded;
};

PngRowEncoder::PngRowEncoder(const int width, const int height, PngSink sink, const int threads,
                             const std::size_t pieceBytes)
    : m_state(std::make_unique<State>()) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("PngRowEncoder: the size must be positive");
    State& s = *m_state;
    s.width = width;
    s.height = height;
    s.sink = std::move(sink);
    s.threads = resolveThreadCount(threads);
    s.rowsPerPiece = rowsPerPieceOf(width, height, pieceBytes);
    s.pieces = (height + s.rowsPerPiece - 1) / s.rowsPerPiece;
    s.piecesPerBatch = std::max(1, std::min(s.threads, s.pieces));
    s.held.resize(static_cast<std::size_t>(s.piecesPerBatch) * s.rowsPerPiece * width);
    s.rooms.resize(static_cast<std::size_t>(s.piecesPerBatch));
    s.encoded.resize(static_cast<std::size_t>(s.piecesPerBatch));
    s.adler = adler32(0L, Z_NULL, 0);
    unsigned char head[kHead];
    writeHead(head, width, height);
    s.failed = !s.sink(head, kHead);
}

PngRowEncoder::~PngRowEncoder() = default;

bool PngRowEncoder::finished() const { return m_state->done; }

bool PngRowEncoder::addRows(const std::uint32_t* words, const int rows) {
    State& s = *m_state;
    if (s.failed || rows < 0 || rows > s.height - s.rowsGiven) return s.failed = true, false;
    const std::size_t heldCapacity = s.held.size() / static_cast<std::size_t>(s.width);
    for (int taken = 0; taken < rows;) {
        const int room = static_cast<int>(heldCapacity) - s.heldRows;
        const int now = std::min(room, rows - taken);
        std::copy_n(words + static_cast<std::size_t>(taken) * s.width,
                    static_cast<std::size_t>(now) * s.width,
                    s.held.data() + static_cast<std::size_t>(s.heldRows) * s.width);
        s.heldRows += now;
        s.rowsGiven += now;
        taken += now;
        if (s.heldRows == static_cast<int>(heldCapacity) || s.rowsGiven == s.height) {
            if (!encodeHeldPieces()) return s.failed = true, false;
        }
    }
    if (s.rowsGiven == s.height && !s.done) {
        unsigned char tail[kTail];
        if (!s.sink(tail, writeTail(tail, s.adler))) return s.failed = true, false;
        s.done = true;
    }
    return true;
}

// Deflates the held rows' pieces side by side and hands them on in order.
bool PngRowEncoder::encodeHeldPieces() {
    State& s = *m_state;
    const int pieces = (s.heldRows + s.rowsPerPiece - 1) / s.rowsPerPiece;
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(s.width);
    WorkerPool pool(std::min(s.threads, pieces));
    if (s.coders.size() < static_cast<std::size_t>(pool.size())) s.coders.resize(pool.size());
    std::atomic<int> next{0};
    pool.run(pool.size(), [&](const int lane) {
        PieceCoder& coder = s.coders[static_cast<std::size_t>(lane)];
        for (int p = next++; p < pieces; p = next++) {
            const int index = s.firstHeld + p;
            const int begin = p * s.rowsPerPiece;
            const int end = std::min(s.heldRows, begin + s.rowsPerPiece);
            Piece& piece = s.encoded[static_cast<std::size_t>(p)];
            piece = Piece();
            piece.room = pieceRoom(rowBytes * static_cast<std::size_t>(end - begin));
            s.rooms[static_cast<std::size_t>(p)].resize(piece.room);
            encodePiece(coder, s.held.data(), s.width, begin, end, index == 0, index + 1 == s.pieces,
                        s.rooms[static_cast<std::size_t>(p)].data(), piece);
        }
    });
    for (int p = 0; p < pieces; p++) {
        const Piece& piece = s.encoded[static_cast<std::size_t>(p)];
        if (!piece.ok || !s.sink(s.rooms[static_cast<std::size_t>(p)].data(), piece.bytes)) return false;
        s.adler = adler32_combine(s.adler, piece.adler, static_cast<z_off_t>(piece.rawBytes));
    }
    s.firstHeld += pieces;
    s.heldRows = 0;
    return true;
}

}  // namespace vesk::detail
