#include "render/huffman_deflate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::detail {

namespace {

constexpr int kLiterals = 256;
constexpr int kEndOfBlock = 256;
constexpr int kLengthCodes = 286;  // literals, the end of block and the lengths
constexpr int kDistanceCodes = 30;
constexpr int kBitLengthCodes = 19;
constexpr int kHeapSize = 2 * kLengthCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBitLengthBits = 7;
constexpr int kRepeatPrevious = 16;  // 3 to 6 copies of the previous length
constexpr int kRepeatZero3 = 17;     // 3 to 10 zeros
constexpr int kRepeatZero11 = 18;    // 11 to 138 zeros

// zlib's sizes: a literal buffer of 1 << (memory level + 6) symbols, of which
// a block holds one less; a window of twice 32 KiB that slides by 32 KiB once
// fewer than the longest match and its lookahead fit above the position.
constexpr std::size_t kBlockSymbols = (std::size_t{1} << (9 + 6)) - 1;
constexpr long kWindowHalf = 32768;
constexpr long kWindowSize = 2 * kWindowHalf;
constexpr long kMinLookahead = 258 + 3 + 1;
constexpr long kSlideFrom = kWindowHalf + (kWindowHalf - kMinLookahead);

constexpr std::array<int, kLengthCodes - kLiterals - 1> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, kDistanceCodes> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<int, kBitLengthCodes> kBitLengthExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the bit length code lengths are sent.
constexpr std::array<int, kBitLengthCodes> kBitLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

int fixedLiteralLength(const int n) { return n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8; }

unsigned reversedBits(unsigned code, int length) {
    unsigned reversed = 0;
    for (; length > 0; length--, code >>= 1) reversed = (reversed << 1) | (code & 1u);
    return reversed;
}

// One tree's nodes: the leaves first, then the inner nodes the build adds.
struct Tree {
    std::array<std::uint32_t, kHeapSize> freq{};
    std::array<std::uint16_t, kHeapSize + 1> length{};  // one past max code: the scans' guard
    std::array<std::uint16_t, kHeapSize> parent{};
    std::array<std::uint16_t, kHeapSize> code{};
    int maxCode = -1;
};

// What a tree is built from: its leaves, their extra bits and which fixed
// code's lengths count towards the fixed block's size.
enum class FixedCode { None, Literals, Distances };
struct TreeKind {
    int elements;
    int extraBase;
    const int* extraBits;
    int maxLength;
    FixedCode fixed;
};

int fixedLengthOf(const TreeKind& kind, const int n) {
    return kind.fixed == FixedCode::Distances ? 5 : fixedLiteralLength(n);
}

// The bits of a block: the dynamic form's (opt) and the fixed form's, both
// counted as zlib counts them, in unsigned arithmetic that may pass below zero
// on the way.
struct BlockBits {
    std::uint64_t dynamic = 0;
    std::uint64_t fixed = 0;
};

class TreeBuilder {
public:
    // zlib's build_tree: a heap of the used leaves by frequency (and depth
    // on ties), at least two of them, combined two by two; then the lengths
    // limited to the kind's maximum and the canonical codes.
    void build(Tree& tree, const TreeKind& kind, BlockBits& bits) {
        m_heapLength = 0;
        m_heapMax = kHeapSize;
        int maxCode = -1;
        for (int n = 0; n < kind.elements; n++) {
            if (tree.freq[n] != 0) {
                m_heap[++m_heapLength] = maxCode = n;
                m_depth[n] = 0;
            } else {
                tree.length[n] = 0;
            }
        }
        while (m_heapLength < 2) {
            const int node = m_heap[++m_heapLength] = maxCode < 2 ? ++maxCode : 0;
            tree.freq[node] = 1;
            m_depth[node] = 0;
            bits.dynamic--;
            if (kind.fixed != FixedCode::None)
                bits.fixed -= static_cast<std::uint64_t>(fixedLengthOf(kind, node));
        }
        tree.maxCode = maxCode;
        for (int n = m_heapLength / 2; n >= 1; n--) siftDown(tree, n);
        int node = kind.elements;
        do {
            const int n = m_heap[1];
            m_heap[1] = m_heap[m_heapLength--];
            siftDown(tree, 1);
            const int m = m_heap[1];
            m_heap[--m_heapMax] = n;
            m_heap[--m_heapMax] = m;
            tree.freq[node] = tree.freq[n] + tree.freq[m];
            m_depth[node] = static_cast<std::uint8_t>(std::max(m_depth[n], m_depth[m]) + 1);
            tree.parent[n] = tree.parent[m] = static_cast<std::uint16_t>(node);
            m_heap[1] = node++;
            siftDown(tree, 1);
        } while (m_heapLength >= 2);
        m_heap[--m_heapMax] = m_heap[1];
        assignLengths(tree, kind, bits);
        assignCodes(tree);
    }

private:
    bool smaller(const Tree& tree, const int n, const int m) const {
        return tree.freq[n] < tree.freq[m] || (tree.freq[n] == tree.freq[m] && m_depth[n] <= m_depth[m]);
    }

    void siftDown(const Tree& tree, int k) {
        const int v = m_heap[k];
        int j = k << 1;
        while (j <= m_heapLength) {
            if (j < m_heapLength && smaller(tree, m_heap[j + 1], m_heap[j])) j++;
            if (smaller(tree, v, m_heap[j])) break;
            m_heap[k] = m_heap[j];
            k = j;
            j <<= 1;
        }
        m_heap[k] = v;
    }

    // zlib's gen_bitlen: each node one deeper than its parent, cut at the
    // maximum; an overflow is repaid by moving leaves down from the deepest
    // length that has room, and the leaves, taken in heap order, get the
    // new lengths.
    void assignLengths(Tree& tree, const TreeKind& kind, BlockBits& bits) {
        m_lengthCount.fill(0);
        // The root's length is 0; its parent field is not read.
        std::array<std::uint16_t, kHeapSize> nodeLength{};
        nodeLength[m_heap[m_heapMax]] = 0;
        int overflow = 0;
        int h = m_heapMax + 1;
        for (; h < kHeapSize; h++) {
            const int n = m_heap[h];
            int length = nodeLength[tree.parent[n]] + 1;
            if (length > kind.maxLength) length = kind.maxLength, overflow++;
            nodeLength[n] = static_cast<std::uint16_t>(length);
            if (n > tree.maxCode) continue;
            tree.length[n] = static_cast<std::uint16_t>(length);
            m_lengthCount[length]++;
            const int extra = n >= kind.extraBase ? kind.extraBits[n - kind.extraBase] : 0;
            const std::uint64_t f = tree.freq[n];
            bits.dynamic += f * static_cast<std::uint64_t>(length + extra);
            if (kind.fixed != FixedCode::None)
                bits.fixed += f * static_cast<std::uint64_t>(fixedLengthOf(kind, n) + extra);
        }
        if (overflow == 0) return;
        do {
            int length = kind.maxLength - 1;
            while (m_lengthCount[length] == 0) length--;
            m_lengthCount[length]--;
            m_lengthCount[length + 1] += 2;
            m_lengthCount[kind.maxLength]--;
            overflow -= 2;
        } while (overflow > 0);
        for (int length = kind.maxLength; length != 0; length--) {
            int count = m_lengthCount[length];
            while (count != 0) {
                const int m = m_heap[--h];
                if (m > tree.maxCode) continue;
                if (tree.length[m] != length) {
                    bits.dynamic += (static_cast<std::uint64_t>(length) - tree.length[m]) * tree.freq[m];
                    tree.length[m] = static_cast<std::uint16_t>(length);
                }
                count--;
            }
        }
    }

    void assignCodes(Tree& tree) const {
        std::array<unsigned, kMaxBits + 1> next{};
        unsigned code = 0;
        for (int length = 1; length <= kMaxBits; length++) {
            code = (code + m_lengthCount[length - 1]) << 1;
            next[length] = code;
        }
        for (int n = 0; n <= tree.maxCode; n++) {
            const int length = tree.length[n];
            if (length != 0) tree.code[n] = static_cast<std::uint16_t>(reversedBits(next[length]++, length));
        }
    }

    std::array<int, kHeapSize> m_heap{};
    std::array<std::uint8_t, kHeapSize> m_depth{};
    std::array<int, kMaxBits + 1> m_lengthCount{};
    int m_heapLength = 0;
    int m_heapMax = 0;
};

const TreeKind kLengthTree = {kLengthCodes, kLiterals + 1, kLengthExtraBits.data(), kMaxBits,
                              FixedCode::Literals};
const TreeKind kDistanceTree = {kDistanceCodes, 0, kDistanceExtraBits.data(), kMaxBits, FixedCode::Distances};
const TreeKind kBitLengthTree = {kBitLengthCodes, 0, kBitLengthExtraBits.data(), kMaxBitLengthBits,
                                 FixedCode::None};

// Bits out in deflate's order, the first bit the lowest of the first byte.
class BitWriter {
public:
    BitWriter(unsigned char* out, const std::size_t room) : m_out(out), m_room(room) {}

    void put(const std::uint32_t value, const int count) {
        m_bits |= static_cast<std::uint64_t>(value) << m_count;
        m_count += count;
        if (m_count >= 32) spill();
    }
    // The codes of size bytes from a table of code | length << 16. Three
    // codes of at most 15 bits fit beside the fewer than 8 bits held after
    // each whole-byte flush, which stores 8 bytes at once while the room has them.
    void putCodes(const unsigned char* bytes, const std::size_t size, const std::uint32_t* table) {
        std::size_t i = 0;
        if (!m_overflow) {
            while (m_count >= 8) flushWholeBytes();
            // Locals, since the stores through the output could otherwise
            // alias the members and keep them in memory.
            std::uint64_t bits = m_bits;
            int count = m_count;
            std::size_t at = m_at;
            unsigned char* const out = m_out;
            const std::size_t room = m_room;
            for (; i + 3 <= size && room - at >= 8; i += 3) {
                for (int k = 0; k < 3; k++) {
                    const std::uint32_t entry = table[bytes[i + static_cast<std::size_t>(k)]];
                    bits |= static_cast<std::uint64_t>(entry & 0xFFFFu) << count;
                    count += static_cast<int>(entry >> 16);
                }
                // Byte by byte, in an order the compiler makes one store of.
                unsigned char* const to = out + at;
                to[0] = static_cast<unsigned char>(bits);
                to[1] = static_cast<unsigned char>(bits >> 8);
                to[2] = static_cast<unsigned char>(bits >> 16);
                to[3] = static_cast<unsigned char>(bits >> 24);
                to[4] = static_cast<unsigned char>(bits >> 32);
                to[5] = static_cast<unsigned char>(bits >> 40);
                to[6] = static_cast<unsigned char>(bits >> 48);
                to[7] = static_cast<unsigned char>(bits >> 56);
                const int whole = count >> 3;
                at += static_cast<std::size_t>(whole);
                bits >>= 8 * whole;
                count &= 7;
            }
            m_bits = bits;
            m_count = count;
            m_at = at;
        }
        for (; i < size; i++) put(table[bytes[i]] & 0xFFFFu, static_cast<int>(table[bytes[i]] >> 16));
    }
    // Pads with zeros to the next whole byte.
    void alignToByte() {
        while (m_count > 0) {
            putByte(static_cast<unsigned char>(m_bits));
            m_bits >>= 8;
            m_count = std::max(0, m_count - 8);
        }
    }
    // Whole bytes after alignToByte.
    void putBytes(const unsigned char* data, const std::size_t size) {
        if (!fits(size)) return;
        std::memcpy(m_out + m_at, data, size);
        m_at += size;
    }
    bool overflowed() const { return m_overflow; }
    std::size_t written() const { return m_at; }

private:
    bool fits(const std::size_t size) {
        if (m_overflow || m_room - m_at < size) m_overflow = true;
        return !m_overflow;
    }
    void putByte(const unsigned char byte) {
        if (fits(1)) m_out[m_at++] = byte;
    }
    void flushWholeBytes() {
        putByte(static_cast<unsigned char>(m_bits));
        m_bits >>= 8;
        m_count -= 8;
    }
    void spill() {
        if (fits(4)) {
            const std::uint32_t low = static_cast<std::uint32_t>(m_bits);
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
                static_cast<unsigned char>(low >> 16), static_cast<unsigned char>(low >> 24)};
            std::memcpy(m_out + m_at, bytes, 4);
            m_at += 4;
        }
        m_bits >>= 32;
        m_count -= 32;
    }

    unsigned char* m_out;
    std::size_t m_room;
    std::size_t m_at = 0;
    std::uint64_t m_bits = 0;
    int m_count = 0;
    bool m_overflow = false;
};

// One block as zlib's stream ends it: its bytes, whether they are still in
// the window (so that a stored block may be chosen) and whether it is last.
struct PlannedBlock {
    std::size_t begin;
    std::size_t size;
    bool storable;
    bool last;
};

// zlib's deflate_huff and fill_window on positions alone: where blocks end
// (a full literal buffer, the end of the input) and whether the window still
// holds a block's start when it ends, which a slide taken mid-block undoes.
std::vector<PlannedBlock> planBlocks(const std::size_t size, const std::size_t chunk, const DeflateEnd end) {
    std::vector<PlannedBlock> blocks;
    long position = 0, blockStart = 0, lookahead = 0;
    std::size_t consumed = 0, symbols = 0;
    const auto endBlock = [&](const bool last) {
        blocks.push_back({consumed - symbols, symbols, blockStart >= 0, last});
        blockStart = position;
        symbols = 0;
    };
    for (std::size_t given = 0; given < size;) {
        std::size_t input = std::min(chunk, size - given);
        given += input;
        const bool lastCall = given == size;
        while (true) {
            if (lookahead == 0) {
                do {
                    long more = kWindowSize - lookahead - position;
                    if (position >= kSlideFrom) {
                        position -= kWindowHalf;
                        blockStart -= kWindowHalf;
                        more += kWindowHalf;
                    }
                    if (input == 0) break;
                    const std::size_t read = std::min(input, static_cast<std::size_t>(more));
                    lookahead += static_cast<long>(read);
                    input -= read;
                } while (lookahead < kMinLookahead && input != 0);
                if (lookahead == 0) break;
            }
            const std::size_t taken = std::min(static_cast<std::size_t>(lookahead), kBlockSymbols - symbols);
            symbols += taken;
            consumed += taken;
            lookahead -= static_cast<long>(taken);
            position += static_cast<long>(taken);
            if (symbols == kBlockSymbols) endBlock(false);
        }
        if (!lastCall) continue;
        if (end == DeflateEnd::Finish) {
            endBlock(true);
        } else if (symbols != 0) {
            endBlock(false);
        }
    }
    return blocks;
}

// zlib's scan_tree and send_tree in one: the run-length coding of a tree's
// code lengths, counted into the bit length tree or sent with its codes.
template <typename Step>
void walkLengths(Tree& tree, const int maxCode, Step step) {
    int previous = -1;
    int next = tree.length[0];
    int count = 0;
    int maxCount = next == 0 ? 138 : 7;
    int minCount = next == 0 ? 3 : 4;
    tree.length[static_cast<std::size_t>(maxCode) + 1] = 0xFFFF;
    for (int n = 0; n <= maxCode; n++) {
        const int current = next;
        next = tree.length[static_cast<std::size_t>(n) + 1];
        if (++count < maxCount && current == next) continue;
        if (count < minCount) {
            for (; count > 0; count--) step(current, 0, 0);
        } else if (current != 0) {
            if (current != previous) {
                step(current, 0, 0);
                count--;
            }
            step(kRepeatPrevious, count - 3, 2);
        } else if (count <= 10) {
            step(kRepeatZero3, count - 3, 3);
        } else {
            step(kRepeatZero11, count - 11, 7);
        }
        count = 0;
        previous = current;
        if (next == 0) {
            maxCount = 138, minCount = 3;
        } else if (current == next) {
            maxCount = 6, minCount = 3;
        } else {
            maxCount = 7, minCount = 4;
        }
    }
}

class BlockCoder {
public:
    explicit BlockCoder(BitWriter& out) : m_out(out) {
        for (int n = 0; n <= kEndOfBlock; n++) {
            m_fixedLength[n] = static_cast<std::uint8_t>(fixedLiteralLength(n));
        }
        // The fixed code's canonical codes, as zlib makes them from the lengths of all 288 codes.
        std::array<int, kMaxBits + 1> counts{};
        for (int n = 0; n < 288; n++) counts[fixedLiteralLength(n)]++;
        std::array<unsigned, kMaxBits + 1> next{};
        unsigned code = 0;
        for (int length = 1; length <= kMaxBits; length++) {
            code = (code + (length > 1 ? counts[length - 1] : 0)) << 1;
            next[length] = code;
        }
        for (int n = 0; n <= kEndOfBlock; n++)
            m_fixedCode[n] =
                static_cast<std::uint16_t>(reversedBits(next[m_fixedLength[n]]++, m_fixedLength[n]));
    }

    void code(const unsigned char* data, const PlannedBlock& block) {
        resetTrees();
        countBytes(data + block.begin, block.size);
        BlockBits bits;
        m_builder.build(m_lengths, kLengthTree, bits);
        m_builder.build(m_distances, kDistanceTree, bits);
        const int bitLengthCodes = buildBitLengthTree(bits);
        const std::uint64_t dynamicBytes = (bits.dynamic + 3 + 7) >> 3;
        const std::uint64_t fixedBytes = (bits.fixed + 3 + 7) >> 3;
        const std::uint64_t bestBytes = std::min(dynamicBytes, fixedBytes);
        const unsigned last = block.last ? 1u : 0u;
        if (block.size + 4 <= bestBytes && block.storable) {
            storedBlock(data + block.begin, block.size, last);
        } else if (fixedBytes == bestBytes) {
            m_out.put(2u | last, 3);  // fixed codes: type 1 after the last-block bit
            literals(data + block.begin, block.size, m_fixedCode.data(), m_fixedLength.data());
        } else {
            m_out.put(4u | last, 3);  // dynamic codes: type 2
            sendTrees(bitLengthCodes);
            std::array<std::uint8_t, kEndOfBlock + 1> lengths{};
            for (int n = 0; n <= kEndOfBlock; n++)
                lengths[n] = static_cast<std::uint8_t>(m_lengths.length[n]);
            literals(data + block.begin, block.size, m_lengths.code.data(), lengths.data());
        }
        if (block.last) m_out.alignToByte();
    }

    // An empty stored block, as a full flush ends a piece.
    void emptyStoredBlock() { storedBlock(nullptr, 0, 0); }

private:
    void resetTrees() {
        m_lengths.freq.fill(0);
        m_distances.freq.fill(0);
        m_bitLengths.freq.fill(0);
        m_lengths.freq[kEndOfBlock] = 1;
    }

    void countBytes(const unsigned char* bytes, const std::size_t size) {
        // Four tables, so that runs of one byte do not wait on one counter.
        std::array<std::array<std::uint32_t, kLiterals>, 4> counts{};
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            counts[0][bytes[i]]++;
            counts[1][bytes[i + 1]]++;
            counts[2][bytes[i + 2]]++;
            counts[3][bytes[i + 3]]++;
        }
        for (; i < size; i++) counts[0][bytes[i]]++;
        for (int c = 0; c < kLiterals; c++)
            m_lengths.freq[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
    }

    int buildBitLengthTree(BlockBits& bits) {
        const auto count = [this](const int symbol, int, int) { m_bitLengths.freq[symbol]++; };
        walkLengths(m_lengths, m_lengths.maxCode, count);
        walkLengths(m_distances, m_distances.maxCode, count);
        m_builder.build(m_bitLengths, kBitLengthTree, bits);
        int maxIndex = kBitLengthCodes - 1;
        for (; maxIndex >= 3; maxIndex--)
            if (m_bitLengths.length[kBitLengthOrder[maxIndex]] != 0) break;
        bits.dynamic += 3 * (static_cast<std::uint64_t>(maxIndex) + 1) + 5 + 5 + 4;
        return maxIndex + 1;
    }

    void sendTrees(const int bitLengthCodes) {
        const int lengthCodes = m_lengths.maxCode + 1;
        const int distanceCodes = m_distances.maxCode + 1;
        m_out.put(static_cast<std::uint32_t>(lengthCodes - 257), 5);
        m_out.put(static_cast<std::uint32_t>(distanceCodes - 1), 5);
        m_out.put(static_cast<std::uint32_t>(bitLengthCodes - 4), 4);
        for (int rank = 0; rank < bitLengthCodes; rank++)
            m_out.put(m_bitLengths.length[kBitLengthOrder[rank]], 3);
        const auto send = [this](const int symbol, const int extra, const int extraBits) {
            m_out.put(m_bitLengths.code[symbol], m_bitLengths.length[symbol]);
            if (extraBits != 0) m_out.put(static_cast<std::uint32_t>(extra), extraBits);
        };
        walkLengths(m_lengths, m_lengths.maxCode, send);
        walkLengths(m_distances, m_distances.maxCode, send);
    }

    void literals(const unsigned char* bytes, const std::size_t size, const std::uint16_t* codes,
                  const std::uint8_t* lengths) {
        std::array<std::uint32_t, kLiterals> table;
        for (int c = 0; c < kLiterals; c++)
            table[c] = codes[c] | static_cast<std::uint32_t>(lengths[c]) << 16;
        m_out.putCodes(bytes, size, table.data());
        m_out.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
    }

    void storedBlock(const unsigned char* bytes, const std::size_t size, const unsigned last) {
        m_out.put(last, 3);  // stored: type 0
        m_out.alignToByte();
        const unsigned char header[4] = {
            static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
            static_cast<unsigned char>(~size), static_cast<unsigned char>(~size >> 8)};
        m_out.putBytes(header, 4);
        if (size != 0) m_out.putBytes(bytes, size);
    }

    BitWriter& m_out;
    TreeBuilder m_builder;
    Tree m_lengths;
    Tree m_distances;
    Tree m_bitLengths;
    std::array<std::uint16_t, kEndOfBlock + 1> m_fixedCode{};
    std::array<std::uint8_t, kEndOfBlock + 1> m_fixedLength{};
};

}  // namespace

std::size_t deflateHuffmanOnly(const unsigned char* data, const std::size_t size, const std::size_t chunk,
                               const DeflateEnd end, unsigned char* out, const std::size_t room) {
    if (size == 0 || chunk == 0) return 0;
    BitWriter writer(out, room);
    BlockCoder coder(writer);
    for (const PlannedBlock& block : planBlocks(size, chunk, end)) coder.code(data, block);
    if (end == DeflateEnd::FullFlush) coder.emptyStoredBlock();
    return writer.overflowed() ? 0 : writer.written();
}

}  // namespace vesk::detail
