// The table-driven Huffman coder must write exactly the bytes zlib writes at
// the PNG encoder's settings for the same input fed in the same calls: block
// ends from a full literal buffer and from the window's slides, stored,
// fixed and dynamic blocks, code lengths cut to 15 bits, and both endings.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "render/huffman_deflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// zlib itself: a raw stream at level 1, memory level 9, Huffman coding only,
// given `chunk` bytes a call and ended as `end` says.
Bytes deflatedByZlib(const Bytes& data, const std::size_t chunk, const vesk::detail::DeflateEnd end) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t size = std::min(chunk, data.size() - at);
        const bool last = at + size == data.size();
        stream.next_in = const_cast<unsigned char*>(data.data() + at);
        stream.avail_in = static_cast<uInt>(size);
        const int flush = !last                                     ? Z_NO_FLUSH
                          : end == vesk::detail::DeflateEnd::Finish ? Z_FINISH
                                                                    : Z_FULL_FLUSH;
        const int status = deflate(&stream, flush);
        EXPECT_EQ(status, flush == Z_FINISH ? Z_STREAM_END : Z_OK);
        EXPECT_EQ(stream.avail_in, 0u);
    }
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

Bytes deflatedByCoder(const Bytes& data, const std::size_t chunk, const vesk::detail::DeflateEnd end) {
    Bytes out(deflateBound(nullptr, static_cast<uLong>(data.size())) + 64);
    out.resize(
        vesk::detail::deflateHuffmanOnly(data.data(), data.size(), chunk, end, out.data(), out.size()));
    return out;
}

enum class Content {
    Filtered,   // mostly small differences, as a photo's Sub-filtered rows
    Noise,      // uniform bytes, which only a stored block keeps at their size
    OneValue,   // a single literal: the tree gets a second leaf of its own
    TwoValues,  // two literals
    Fibonacci,  // frequencies in a Fibonacci series: lengths beyond 15 bits cut back
    NoiseThenFlat,
};

Bytes contentOf(const Content content, const std::size_t size, const unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    switch (content) {
    case Content::Filtered: {
        std::geometric_distribution<int> step(0.08);
        for (unsigned char& b : data) {
            const int d = std::min(step(random), 127);
            b = static_cast<unsigned char>(random() % 2 ? d : -d);
        }
        break;
    }
    case Content::Noise:
        for (unsigned char& b : data) b = static_cast<unsigned char>(random());
        break;
    case Content::OneValue: std::fill(data.begin(), data.end(), 7); break;
    case Content::TwoValues:
        for (unsigned char& b : data) b = random() % 5 == 0 ? 200 : 3;
        break;
    case Content::Fibonacci: {
        // Symbol s appears F(s) times, in shuffled order, so one block of
        // 32767 bytes wants code lengths of about 20 bits.
        std::size_t a = 1, b = 1;
        std::size_t at = 0;
        for (int symbol = 0; at < size; symbol = (symbol + 1) % 22) {
            if (symbol == 0) a = b = 1;
            for (std::size_t k = 0; k < a && at < size; k++)
                data[at++] = static_cast<unsigned char>(symbol * 11);
            const std::size_t next = a + b;
            a = b;
            b = next;
        }
        std::shuffle(data.begin(), data.end(), random);
        break;
    }
    case Content::NoiseThenFlat:
        for (std::size_t i = 0; i < size; i++)
            data[i] =
                i < size / 2 ? static_cast<unsigned char>(random()) : static_cast<unsigned char>(i / 5000);
        break;
    }
    return data;
}

struct Case {
    const char* what;
    Content content;
    std::size_t size;
    std::size_t chunk;
};

// 32767 literals fill a block; 151-byte rows (a 50-pixel row) divide it, so
// a piece of 217 or 434 of them ends its last block on its last byte; a
// 1444-byte row is a 481-pixel one; chunks past 64 KiB are rows wider than
// the window.
const Case kCases[] = {
    {"one byte", Content::Filtered, 1, 1},
    {"a few rows: a fixed block", Content::Filtered, 3 * 151, 151},
    {"photo rows", Content::Filtered, 321 * 1444, 1444},
    {"photo rows in one call", Content::Filtered, 200000, 200000},
    {"rows wider than the window", Content::Filtered, 3 * 100003, 100003},
    {"byte by byte", Content::Filtered, 70000, 1},
    {"rows that fill blocks exactly", Content::Filtered, 434 * 151, 151},
    {"one block exactly", Content::TwoValues, 217 * 151, 151},
    {"noise: stored blocks until a slide", Content::Noise, 300 * 1444, 1444},
    {"noise in odd rows", Content::Noise, 250000, 977},
    {"one value", Content::OneValue, 100000, 1444},
    {"two values", Content::TwoValues, 90000, 601},
    {"lengths cut to 15 bits", Content::Fibonacci, 5 * 32767, 1444},
    {"noise then flat", Content::NoiseThenFlat, 400000, 4000},
};

TEST(HuffmanDeflate, WritesZlibsBytesForEveryBlockKindChunkingAndEnd) {
    for (const Case& c : kCases) {
        for (const auto end : {vesk::detail::DeflateEnd::FullFlush, vesk::detail::DeflateEnd::Finish}) {
            SCOPED_TRACE(std::string(c.what) +
                         (end == vesk::detail::DeflateEnd::Finish ? ", finished" : ", flushed"));
            const Bytes data = contentOf(c.content, c.size, static_cast<unsigned>(c.size));
            const Bytes expected = deflatedByZlib(data, c.chunk, end);
            const Bytes coded = deflatedByCoder(data, c.chunk, end);
            ASSERT_EQ(coded.size(), expected.size());
            EXPECT_TRUE(coded == expected)
                << "first difference at byte "
                << std::mismatch(coded.begin(), coded.end(), expected.begin()).first - coded.begin();
        }
    }
}

TEST(HuffmanDeflate, RefusesRoomTooSmallAndEmptyInput) {
    const Bytes data = contentOf(Content::Filtered, 5000, 1);
    const std::size_t needed = deflatedByZlib(data, 500, vesk::detail::DeflateEnd::Finish).size();
    Bytes out(needed);
    EXPECT_EQ(vesk::detail::deflateHuffmanOnly(data.data(), data.size(), 500,
                                               vesk::detail::DeflateEnd::Finish, out.data(), needed),
              needed);
    EXPECT_EQ(vesk::detail::deflateHuffmanOnly(data.data(), data.size(), 500,
                                               vesk::detail::DeflateEnd::Finish, out.data(), needed - 1),
              0u);
    EXPECT_EQ(vesk::detail::deflateHuffmanOnly(data.data(), 0, 500, vesk::detail::DeflateEnd::Finish,
                                               out.data(), out.size()),
              0u);
}

}  // namespace
