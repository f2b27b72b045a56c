#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/conversion.h"
#include "engine/row_spans.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"
#include "vesk/simd.h"

namespace {

// The 8-bit channels enter the matrix as they are (no gamma linearisation);
// the division by 255 is folded into the D65 white-point divisors.
inline void rgbToLab(const double R, const double G, const double B, double& lval, double& aval,
                     double& bval) {
    const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
    const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
    const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;

    const double cubeRoot = 0.3333333333333333;
    const double epsilon = 0.008856;
    // The Y threshold is 0.008856 rounded to single precision, not 0.008856 itself.
    const double epsilonY = 0.008856000378727913;
    const double kappa = 7.787;
    const double offset = 0.13793103448275862;  // 16/116

    double fx, fy, fz;
    if (Y > epsilonY) {
        fy = std::pow(Y, cubeRoot);
        lval = 116.0 * fy - 16.0;
    } else {
        fy = kappa * Y + offset;
        lval = 903.3 * Y;
    }
    fx = X > epsilon ? std::pow(X, cubeRoot) : kappa * X + offset;
    fz = Z > epsilon ? std::pow(Z, cubeRoot) : kappa * Z + offset;

    aval = 500.0 * (fx - fy) + 128.0;
    bval = 200.0 * (fy - fz) + 128.0;
}

// Converting a colour always gives the same bits, so a colour met before can
// take its earlier result. A photo has few distinct colours (a few per cent of
// its pixels) and they recur close together, so a small direct-mapped table of
// recent colours per thread catches most of them; each miss goes through the
// formulas and replaces the table's entry.
class RecentColours {
public:
    // The table grows with the pixels it serves, up to 2^18 entries (8 MiB)
    // shared out among the threads that each keep one: the tables of many
    // threads together stay within what one thread's may take, so they keep
    // their place in the shared cache beside the planes being written.
    RecentColours(const int pixels, const int tables)
        : m_bits(bitsFor(pixels, tables)), m_entries(std::size_t{1} << m_bits) {}

    void convert(const std::uint32_t colour, double& l, double& a, double& b) {
        Entry& e = m_entries[static_cast<std::uint32_t>(colour * 0x9E3779B1u) >> (32 - m_bits)];
        if (e.colour != colour) {
            rgbToLab(static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                     static_cast<int>(colour & 0xFF), e.l, e.a, e.b);
            e.colour = colour;
        }
        l = e.l;
        a = e.a;
        b = e.b;
    }

private:
    struct Entry {
        // No 24-bit colour has this value, so every entry starts empty.
        std::uint32_t colour = 0xFFFFFFFFu;
        double l = 0.0, a = 0.0, b = 0.0;
    };

    // One entry per 16 pixels, a power of two from 2^10 to 2^18 / tables.
    static int bitsFor(const int pixels, const int tables) {
        int most = 18;
        while (most > 10 && (1 << (18 - most)) < tables) most--;
        int bits = 10;
        while (bits < most && (1 << (bits + 1)) <= pixels / 16) bits++;
        return bits;
    }

    int m_bits;
    vesk::LargeBuffer<Entry> m_entries;
};

// A pixel outside the mask but within its row's span is never read for its
// value by the later stages; it gets 0.0 rather than its colour's values, so
// that no plane entry the assignment's rows cross is left unwritten.
inline bool outside(const std::uint8_t* mask, const int j) { return mask && !mask[j]; }

void convertRange(const std::uint32_t* words, const int begin, const int end, double* lvec, double* avec,
                  double* bvec, RecentColours& recent, const std::uint8_t* mask) {
    std::uint32_t previous = 0xFFFFFFFFu;
    double l = 0.0, a = 0.0, b = 0.0;
    for (int j = begin; j < end; j++) {
        if (outside(mask, j)) {
            lvec[j] = avec[j] = bvec[j] = 0.0;
            continue;
        }
        const std::uint32_t colour = words[j] & 0xFFFFFFu;
        // Runs of one colour skip even the table.
        if (colour != previous) {
            recent.convert(colour, l, a, b);
            previous = colour;
        }
        lvec[j] = l;
        avec[j] = a;
        bvec[j] = b;
    }
}

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 16384;

// The 2^24 colours in groups of 32. Per group, the low half of the word marks
// the colours the image holds and, once all are marked, the high half holds
// how many colours earlier groups hold: a colour's rank among the image's
// colours is then one load and a population count.
const int colourGroups = 1 << 19;
// The groups are shared out in this many parts; colours crowd into a few
// parts of the colour space, so there are many parts to balance the threads.
const int groupParts = 512;

using Lab = vesk::detail::ColourIndex::Lab;

inline std::uint32_t colourOf(const std::uint32_t word) { return word & 0xFFFFFFu; }

inline std::uint32_t colourBit(const std::uint32_t colour) { return std::uint32_t{1} << (colour & 31); }

void markColours(const std::uint32_t* words, const int begin, const int end,
                 std::atomic<std::uint64_t>* groups, const std::uint8_t* mask) {
    std::uint32_t previous = 0xFFFFFFFFu;
    for (int j = begin; j < end; j++) {
        if (outside(mask, j)) continue;
        const std::uint32_t colour = colourOf(words[j]);
        if (colour == previous) continue;
        previous = colour;
        std::atomic<std::uint64_t>& group = groups[colour >> 5];
        // Most colours were marked before; only a first meeting writes the shared line.
        if (!(group.load(std::memory_order_relaxed) & colourBit(colour)))
            group.fetch_or(colourBit(colour), std::memory_order_relaxed);
    }
}

// Shared by the population-count builds below, so both do exactly the same;
// the unmasked form has no test of the mask in its loop.
template <bool Masked>
__attribute__((always_inline)) inline void lookUpRangeBody(const std::uint32_t* words, const int begin,
                                                           const int end,
                                                           const std::atomic<std::uint64_t>* groups,
                                                           const Lab* values, double* lvec, double* avec,
                                                           double* bvec, const std::uint8_t* mask) {
    std::uint32_t previous = 0xFFFFFFFFu;
    Lab value{0.0, 0.0, 0.0};
    const auto rankOf = [groups](const std::uint32_t colour) {
        const std::uint64_t group = groups[colour >> 5].load(std::memory_order_relaxed);
        const std::uint32_t earlier = static_cast<std::uint32_t>(group) & (colourBit(colour) - 1);
        return (group >> 32) + static_cast<unsigned>(__builtin_popcount(earlier));
    };
    // The index and the values are far larger than the caches and met in no
    // order: both loads are started well before they are needed.
    const int groupAhead = 24, valueAhead = 8;
    for (int j = begin; j < end; j++) {
        // An outside pixel's colour is unmarked, so its rank means nothing
        // and its loads would only crowd the cache.
        if (j + groupAhead < end && (!Masked || mask[j + groupAhead]))
            __builtin_prefetch(&groups[colourOf(words[j + groupAhead]) >> 5]);
        if (j + valueAhead < end && (!Masked || mask[j + valueAhead]))
            __builtin_prefetch(&values[rankOf(colourOf(words[j + valueAhead]))]);
        if (Masked && !mask[j]) {
            lvec[j] = avec[j] = bvec[j] = 0.0;
            continue;
        }
        const std::uint32_t colour = colourOf(words[j]);
        if (colour != previous) {
            previous = colour;
            value = values[rankOf(colour)];
        }
        lvec[j] = value.l;
        avec[j] = value.a;
        bvec[j] = value.b;
    }
}

// The CPU's population-count instruction where it has one; the portable
// build's bit arithmetic otherwise.
__attribute__((target("popcnt"))) void lookUpRangePopcnt(const std::uint32_t* words, const int begin,
                                                         const int end,
                                                         const std::atomic<std::uint64_t>* groups,
                                                         const Lab* values, double* lvec, double* avec,
                                                         double* bvec, const std::uint8_t* mask) {
    if (mask)
        lookUpRangeBody<true>(words, begin, end, groups, values, lvec, avec, bvec, mask);
    else
        lookUpRangeBody<false>(words, begin, end, groups, values, lvec, avec, bvec, mask);
}

void lookUpRangePortable(const std::uint32_t* words, const int begin, const int end,
                         const std::atomic<std::uint64_t>* groups, const Lab* values, double* lvec,
                         double* avec, double* bvec, const std::uint8_t* mask) {
    if (mask)
        lookUpRangeBody<true>(words, begin, end, groups, values, lvec, avec, bvec, mask);
    else
        lookUpRangeBody<false>(words, begin, end, groups, values, lvec, avec, bvec, mask);
}

}  // namespace

void Vesk::RGB2LAB(const int& sR, const int& sG, const int& sB, double& lval, double& aval, double& bval) {
    rgbToLab(sR, sG, sB, lval, aval, bval);
}

namespace vesk::detail {

void rgbToLabOnEightBitScale(const double R, const double G, const double B, double& l, double& a,
                             double& b) {
    rgbToLab(R, G, B, l, a, b);
}

namespace {

// Parts of the pixels for the threads: a few per thread, so a thread slowed
// by other work on its CPU leaves its share to the others.
int pixelParts(const int workers, const int count) {
    return workers == 1 ? 1
                        : static_cast<int>(std::min<long long>(
                              4LL * workers, std::max(1, count / static_cast<int>(minPixelsPerThread))));
}

// Calls piece(lo, hi) for each stretch of [begin, end) that lies within its
// row's span (the whole range without a mask): only those stretches are
// converted, so that no page of the planes outside the spans is touched.
template <typename Piece>
void forEachSpanPiece(const int begin, const int end, const std::uint8_t* mask, const int width,
                      const Piece& piece) {
    if (!mask) {
        piece(begin, end);
        return;
    }
    for (int y = begin / width; y * width < end; y++) {
        const int row = y * width;
        const std::pair<int, int> span = insideSpan(mask + row, width);
        const int lo = std::max(begin, row + span.first);
        const int hi = std::min(end, row + span.second);
        if (lo < hi) piece(lo, hi);
    }
}

void convertByRecentColours(const std::uint32_t* words, const int count, double* lvec, double* avec,
                            double* bvec, WorkerPool& pool, const int parts, const std::uint8_t* mask,
                            const int width) {
    // One table per thread, kept across its parts: a table started afresh
    // for every part, and sized for a part, misses far more often, and every
    // miss costs three powers.
    const int slots = std::min(pool.size(), parts);
    std::atomic<int> nextPart{0};
    pool.run(slots, [&](int) {
        RecentColours recent(count / slots, slots);
        for (int part = nextPart.fetch_add(1); part < parts; part = nextPart.fetch_add(1)) {
            const auto range = splitRange(count, parts, part);
            forEachSpanPiece(range.first, range.second, mask, width, [&](const int lo, const int hi) {
                convertRange(words, lo, hi, lvec, avec, bvec, recent, mask);
            });
        }
    });
}

bool convertByDistinctColours(const std::uint32_t* words, const int count, double* lvec, double* avec,
                              double* bvec, WorkerPool& pool, const int parts, const long long mostColours,
                              const std::uint8_t* mask, const int width) {
    ColourIndex index(pool);
    pool.run(parts, [&](const int part) {
        const auto range = splitRange(count, parts, part);
        forEachSpanPiece(range.first, range.second, mask, width, [&](const int lo, const int hi) {
            index.mark(words + lo, hi - lo, mask ? mask + lo : nullptr);
        });
    });
    if (index.colours(pool) > mostColours) return false;
    index.convert(pool);
    pool.run(parts, [&](const int part) {
        const auto range = splitRange(count, parts, part);
        forEachSpanPiece(range.first, range.second, mask, width, [&](const int lo, const int hi) {
            index.lookUp(words + lo, hi - lo, lvec + lo, avec + lo, bvec + lo, mask ? mask + lo : nullptr);
        });
    });
    return true;
}

// A masked conversion is cut into rows of width pixels.
void requireMaskRows(const std::uint8_t* mask, const int width, const int count) {
    if (mask && (width <= 0 || count % width != 0))
        reject("convertToLab", "a mask needs the width of the rows it cuts the pixels into");
}

std::pair<int, int> groupRange(const int part) { return splitRange(colourGroups, groupParts, part); }

}  // namespace

ColourIndex::ColourIndex(WorkerPool& pool) : m_groups(static_cast<std::size_t>(colourGroups)) {
    std::atomic<std::uint64_t>* const group = m_groups.data();
    pool.run(groupParts, [&](const int part) {
        const auto range = groupRange(part);
        for (int g = range.first; g < range.second; g++) group[g].store(0, std::memory_order_relaxed);
    });
}

ColourIndex::~ColourIndex() = default;

void ColourIndex::mark(const std::uint32_t* words, const int count, const std::uint8_t* mask) {
    markColours(words, 0, count, m_groups.data(), mask);
}

long long ColourIndex::colours(WorkerPool& pool) {
    m_partFirst.assign(static_cast<std::size_t>(groupParts) + 1, 0);
    pool.run(groupParts, [&](const int part) {
        const auto range = groupRange(part);
        long long colours = 0;
        for (int g = range.first; g < range.second; g++)
            colours += __builtin_popcountll(m_groups[g].load(std::memory_order_relaxed));
        m_partFirst[part + 1] = colours;
    });
    for (int part = 0; part < groupParts; part++) m_partFirst[part + 1] += m_partFirst[part];
    return m_partFirst[groupParts];
}

void ColourIndex::convert(WorkerPool& pool) {
    m_values.resize(static_cast<std::size_t>(m_partFirst[groupParts]));
    m_colours.resize(m_values.size());
    pool.run(groupParts, [&](const int part) {
        const auto range = groupRange(part);
        std::uint64_t rank = static_cast<std::uint64_t>(m_partFirst[part]);
        for (int g = range.first; g < range.second; g++) {
            const std::uint64_t marks = m_groups[g].load(std::memory_order_relaxed);
            m_groups[g].store(rank << 32 | marks, std::memory_order_relaxed);
            for (int bit = 0; bit < 32; bit++) {
                if (!(marks >> bit & 1)) continue;
                const std::uint32_t colour =
                    static_cast<std::uint32_t>(g) << 5 | static_cast<std::uint32_t>(bit);
                m_colours[rank] = colour;
                Lab& value = m_values[rank++];
                rgbToLab(static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                         static_cast<int>(colour & 0xFF), value.l, value.a, value.b);
            }
        }
    });
    // The population count is no vector instruction, so every kernel but the
    // scalar one takes it where the CPU has it; the scalar kernel stays within
    // what the build targets by default.
    m_popcnt = activeSimdKernel() != SimdKernel::scalar && __builtin_cpu_supports("popcnt");
}

namespace {

__attribute__((always_inline)) inline void rankRangeBody(std::uint32_t* words, const int count,
                                                         const std::atomic<std::uint64_t>* groups) {
    for (int j = 0; j < count; j++) {
        const std::uint32_t colour = colourOf(words[j]);
        const std::uint64_t group = groups[colour >> 5].load(std::memory_order_relaxed);
        const std::uint32_t earlier = static_cast<std::uint32_t>(group) & (colourBit(colour) - 1);
        words[j] =
            static_cast<std::uint32_t>((group >> 32) + static_cast<unsigned>(__builtin_popcount(earlier)));
    }
}

__attribute__((target("popcnt"))) void rankRangePopcnt(std::uint32_t* words, const int count,
                                                       const std::atomic<std::uint64_t>* groups) {
    rankRangeBody(words, count, groups);
}

void rankRangePortable(std::uint32_t* words, const int count, const std::atomic<std::uint64_t>* groups) {
    rankRangeBody(words, count, groups);
}

}  // namespace

void ColourIndex::rank(std::uint32_t* words, const int count) const {
    (m_popcnt ? rankRangePopcnt : rankRangePortable)(words, count, m_groups.data());
}

void ColourIndex::unrank(std::uint32_t* ranks, const int count) const {
    for (int j = 0; j < count; j++) ranks[j] = m_colours[ranks[j]];
}

void ColourIndex::lookUpRanks(const std::uint32_t* ranks, const int count, double* l, double* a,
                              double* b) const {
    const Lab* const values = m_values.data();
    // The values are met in no order, far beyond the caches: each load is
    // started a long way ahead (as many pixels as keep the most misses in
    // flight), and every pixel loads its value, a branch on a run's end
    // being mispredicted more often than the load misses.
    const int ahead = 64;
    const auto copy = [&](const int j) {
        const Lab value = values[ranks[j]];
        l[j] = value.l;
        a[j] = value.a;
        b[j] = value.b;
    };
    int j = 0;
    for (; j + ahead < count; j++) {
        __builtin_prefetch(&values[ranks[j + ahead]]);
        copy(j);
    }
    for (; j < count; j++) copy(j);
}

void ColourIndex::lookUp(const std::uint32_t* words, const int count, double* l, double* a, double* b,
                         const std::uint8_t* mask) const {
    const auto lookUpRange = m_popcnt ? lookUpRangePopcnt : lookUpRangePortable;
    lookUpRange(words, 0, count, m_groups.data(), m_values.data(), l, a, b, mask);
}

bool convertToLabByDistinctColours(const std::uint32_t* words, const int count, double* lvec, double* avec,
                                   double* bvec, const int threads, const long long mostColours,
                                   const std::uint8_t* mask, const int width) {
    if (count <= 0) return true;
    requireMaskRows(mask, width, count);
    const int workers = threadsForWork(std::max(1, threads), count, minPixelsPerThread);
    WorkerPool pool(workers);
    return convertByDistinctColours(words, count, lvec, avec, bvec, pool, pixelParts(workers, count),
                                    mostColours, mask, width);
}

void convertToLab(const std::uint32_t* words, const int count, double* lvec, double* avec, double* bvec,
                  const int threads, const std::uint8_t* mask, const int width) {
    if (count <= 0) return;
    requireMaskRows(mask, width, count);
    const int workers = threadsForWork(std::max(1, threads), count, minPixelsPerThread);
    const int parts = pixelParts(workers, count);
    WorkerPool pool(workers);
    if (count >= minPixelsForDistinctColours &&
        convertByDistinctColours(words, count, lvec, avec, bvec, pool, parts, count / 8, mask, width))
        return;
    convertByRecentColours(words, count, lvec, avec, bvec, pool, parts, mask, width);
}

}  // namespace vesk::detail

void Vesk::DoRGBtoLABConversion(const std::vector<std::uint32_t>& ubuff, std::vector<double>& lvec,
                                std::vector<double>& avec, std::vector<double>& bvec) {
    if (ubuff.size() > static_cast<std::size_t>(INT_MAX))
        vesk::detail::reject("DoRGBtoLABConversion", "the buffer holds more than 2147483647 words");
    const int sz = static_cast<int>(ubuff.size());
    lvec.resize(static_cast<std::size_t>(sz));
    avec.resize(static_cast<std::size_t>(sz));
    bvec.resize(static_cast<std::size_t>(sz));
    vesk::detail::convertToLab(ubuff.data(), sz, lvec.data(), avec.data(), bvec.data(), ThreadCount());
}
