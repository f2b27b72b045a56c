// Huffman-only deflating with zlib's exact output. The contour PNG's pieces
// of photo rows are coded with literals alone, and zlib spends most of that
// time per byte on bookkeeping for matches it never makes: here each block's
// bytes are counted at once and coded from a table, about a quarter of zlib's
// time. The bytes are zlib's (level 1, memory level 9, Z_HUFFMAN_ONLY, a raw
// stream) for the same input fed in the same chunks, so a file is the same
// whichever of the two coded it.
#pragma once

#include <cstddef>

namespace vesk::detail {

// How a piece's stream is ended after its last chunk.
enum class DeflateEnd {
    FullFlush,  // deflate(Z_FULL_FLUSH): the stream goes on in the next piece
    Finish,     // deflate(Z_FINISH): the stream's last block
};

// Writes into out (room bytes) what a freshly reset zlib stream at those
// settings writes when given `size` bytes of data in calls of `chunk` bytes
// (the last one shorter), each with Z_NO_FLUSH but the last, which ends the
// stream as `end` says. Returns the bytes written; 0 when they would pass
// room (zlib's deflateBound for size, plus a few bytes for the flush, is
// always enough) or when size or chunk is 0.
std::size_t deflateHuffmanOnly(const unsigned char* data, std::size_t size, std::size_t chunk, DeflateEnd end,
                               unsigned char* out, std::size_t room);

}  // namespace vesk::detail
