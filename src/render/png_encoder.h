// A PNG encoder for packed words that deflates the image in pieces on several
// threads. Each piece of whole rows is compressed on its own and ended with a
// full flush, so the pieces join into one valid zlib stream whose Adler-32 is
// combined from theirs. The piece size alone decides the bytes, so a file is
// the same at every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/large_buffer.h"
#include "vesk/utils.h"

namespace vesk::detail {

// Rows of about this many filtered bytes make one piece.
constexpr std::size_t kPngPieceBytes = std::size_t{1} << 20;

// Encodes width x height packed words (blue in bits 0-7, green 8-15, red
// 16-23, the top byte ignored) as an 8-bit RGB PNG into out, on up to
// `threads` threads (0: every available CPU). False when the size cannot be
// encoded (not positive) or zlib fails; throws std::bad_alloc without memory.
bool encodePng(const std::uint32_t* pixels, int width, int height, LargeBuffer<unsigned char>& out,
               int threads, std::size_t pieceBytes = kPngPieceBytes);

// Receives a file's bytes in order, a run at a time; false stops the writing.
using PngSink = std::function<bool(const unsigned char* bytes, std::size_t size)>;

// encodePng's bytes, handed to sink in order while later pieces are still
// being deflated, so that writing them out overlaps the encoding; sink is
// called from one thread at a time, not always the caller's. False when the
// size cannot be encoded, zlib fails or sink returns false; sink then has had
// only a first part of the file, and no call after its false.
bool streamPng(const std::uint32_t* pixels, int width, int height, const PngSink& sink, int threads,
               std::size_t pieceBytes = kPngPieceBytes);

// encodePng's bytes made from rows handed over in order, a few at a time, so
// that no more than a few pieces of the image are held: the pieces are those
// of encodePng (the same rows, strategies and flushes), so the file is byte
// for byte the one encodePng makes of the whole image. Bytes go to sink in
// order, on the calling thread; pieces are deflated on up to `threads`
// threads (0: every available CPU) once as many as there are threads are
// complete.
class PngRowEncoder {
public:
    // Throws std::invalid_argument for a size that is not positive.
    PngRowEncoder(int width, int height, PngSink sink, int threads, std::size_t pieceBytes = kPngPieceBytes);
    ~PngRowEncoder();
    PngRowEncoder(const PngRowEncoder&) = delete;
    PngRowEncoder& operator=(const PngRowEncoder&) = delete;

    // Takes the next `rows` rows of width words; false once zlib or the sink
    // failed (nothing more is handed on then) or rows pass the image's end.
    bool addRows(const std::uint32_t* words, int rows);
    // True when every row was given and the whole file handed on.
    bool finished() const;

private:
    struct State;
    bool encodeHeldPieces();
    std::unique_ptr<State> m_state;
};

// encodePng's file made in bands of rows by separate callers, each band
// whole pieces: the head, every band's pieces in order, then the tail, which
// closes the stream with the Adler-32 of every band's filtered bytes
// combined in order (adler32_combine).
//
// The rows of one of encodePng's pieces for an image of that size; a band
// starts at a multiple of them and holds a multiple of them, unless it ends
// the image.
int pngRowsPerPiece(int width, int height);
std::vector<unsigned char> pngHead(int width, int height);
std::vector<unsigned char> pngTail(unsigned long adler);
// The pieces of rows [firstRow, firstRow + rows) of a width x height image,
// whose words are given, handed to sink in order (the calling thread),
// deflated on up to `threads` threads (0: every available CPU). adler gets
// the Adler-32 of the band's filtered bytes and filteredBytes their count.
// False when the band does not start or end where pieces do, zlib fails or
// sink returns false.
bool encodePngBand(const std::uint32_t* words, int width, int height, int firstRow, int rows,
                   const PngSink& sink, int threads, unsigned long& adler, std::uint64_t& filteredBytes);

// Encodes the first width*height words of ubuff as an 8-bit BGR image in the
// format of filename's extension into encoded, into storage whose pages are
// touched only where bytes are written; true on success. False when the format
// is unknown or cannot be written, or when width or height is not positive,
// width*height passes 2147483647 or ubuff holds fewer than width*height words.
bool encodeImageFile(const std::vector<std::uint32_t>& ubuff, int width, int height,
                     const std::string& filename, LargeBuffer<unsigned char>& encoded);

// encodeImageFile's bytes written into pending as the file for filename
// (PendingFile::open, append, finish), a PNG while it is encoded; true when
// pending holds the complete file. A PNG is deflated on up to `threads`
// threads (0: every available CPU). On false nothing is left behind, and
// pending.error() is 0 when the image could not be encoded, else why the
// writing failed.
bool stageImageFile(const std::vector<std::uint32_t>& ubuff, int width, int height,
                    const std::string& filename, PendingFile& pending, int threads = 0);

}  // namespace vesk::detail
