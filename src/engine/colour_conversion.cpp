#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/row_spans.h"
#include "engine/third_power.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"
#include "vesk/simd.h"

namespace {

// The 8-bit channels enter the matrix as they are (no gamma linearisation);
// the division by 255 is folded into the D65 white-point divisors.
inline void rgbToXyz(const double R, const double G, const double B, double& X, double& Y, double& Z) {
    X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
    Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
    Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;
}

const double epsilon = 0.008856;
// The Y threshold is 0.008856 rounded to single precision, not 0.008856 itself.
const double epsilonY = 0.008856000378727913;

// f(t) below the threshold, where the cube root gives way to a line.
inline double linearPart(const double t) {
    const double kappa = 7.787;
    const double offset = 0.13793103448275862;  // 16/116
    return kappa * t + offset;
}

inline void labOf(const double Y, const double fx, const double fy, const double fz, double& lval,
                  double& aval, double& bval) {
    lval = Y > epsilonY ? 116.0 * fy - 16.0 : 903.3 * Y;
    aval = 500.0 * (fx - fy) + 128.0;
    bval = 200.0 * (fy - fz) + 128.0;
}

inline void rgbToLab(const double R, const double G, const double B, double& lval, double& aval,
                     double& bval) {
    double X, Y, Z;
    rgbToXyz(R, G, B, X, Y, Z);
    const double fy = Y > epsilonY ? std::pow(Y, vesk::detail::kThirdExponent) : linearPart(Y);
    const double fx = X > epsilon ? std::pow(X, vesk::detail::kThirdExponent) : linearPart(X);
    const double fz = Z > epsilon ? std::pow(Z, vesk::detail::kThirdExponent) : linearPart(Z);
    labOf(Y, fx, fy, fz, lval, aval, bval);
}

typedef double Doubles __attribute__((vector_size(32)));
typedef std::int32_t Ints __attribute__((vector_size(16)));

// The colours' X, Y and Z, four at a time: the formulas of rgbToXyz lane for
// lane, so the same bits. The arguments of the cube roots follow, each
// channel's `stride` of them together, 0.5 where no root is wanted.
__attribute__((target("avx2"))) void xyzAvx2(const std::uint32_t* colours, const int count, const int stride,
                                             double* xyz, double* in) {
    for (int i = 0; i < count; i += 4) {
        Ints c;
        std::memcpy(&c, colours + i, sizeof c);
        const Doubles R = __builtin_convertvector((c >> 16) & 0xFF, Doubles);
        const Doubles G = __builtin_convertvector((c >> 8) & 0xFF, Doubles);
        const Doubles B = __builtin_convertvector(c & 0xFF, Doubles);
        const Doubles X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
        const Doubles Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
        const Doubles Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;
        const Doubles half{0.5, 0.5, 0.5, 0.5};
        const Doubles rootX = X > epsilon ? X : half, rootY = Y > epsilonY ? Y : half,
                      rootZ = Z > epsilon ? Z : half;
        std::memcpy(xyz + i, &X, sizeof X);
        std::memcpy(xyz + stride + i, &Y, sizeof Y);
        std::memcpy(xyz + 2 * stride + i, &Z, sizeof Z);
        std::memcpy(in + i, &rootX, sizeof rootX);
        std::memcpy(in + stride + i, &rootY, sizeof rootY);
        std::memcpy(in + 2 * stride + i, &rootZ, sizeof rootZ);
    }
}

// linearPart and labOf lane for lane, from xyzAvx2's values and the roots.
__attribute__((target("avx2"))) void labAvx2(const double* xyz, const double* roots, const int count,
                                             const int stride, double* lab) {
    for (int i = 0; i < count; i += 4) {
        Doubles X, Y, Z, rootX, rootY, rootZ;
        std::memcpy(&X, xyz + i, sizeof X);
        std::memcpy(&Y, xyz + stride + i, sizeof Y);
        std::memcpy(&Z, xyz + 2 * stride + i, sizeof Z);
        std::memcpy(&rootX, roots + i, sizeof rootX);
        std::memcpy(&rootY, roots + stride + i, sizeof rootY);
        std::memcpy(&rootZ, roots + 2 * stride + i, sizeof rootZ);
        const double kappa = 7.787, offset = 0.13793103448275862;
        const Doubles fx = X > epsilon ? rootX : kappa * X + offset;
        const Doubles fy = Y > epsilonY ? rootY : kappa * Y + offset;
        const Doubles fz = Z > epsilon ? rootZ : kappa * Z + offset;
        const Doubles l = Y > epsilonY ? 116.0 * fy - 16.0 : 903.3 * Y;
        const Doubles a = 500.0 * (fx - fy) + 128.0;
        const Doubles b = 200.0 * (fy - fz) + 128.0;
        std::memcpy(lab + i, &l, sizeof l);
        std::memcpy(lab + stride + i, &a, sizeof a);
        std::memcpy(lab + 2 * stride + i, &b, sizeof b);
    }
}

// Colours converted together, so that their cube roots are taken together
// by the kernel's form: the same values as rgbToLab. A root not wanted is
// taken of 0.5, which no form hands on to std::pow. On the AVX2 kernel the
// formulas around the roots run four colours at a time too.
class ColourBatch {
public:
    static constexpr int kMost = 64;

    explicit ColourBatch(const vesk::SimdKernel kernel)
        : m_powers(vesk::detail::thirdPowersFor(kernel)), m_vector(kernel == vesk::SimdKernel::avx2) {}

    // colourAt(i) gives the i-th colour (0xRRGGBB), store(i, l, a, b) takes
    // its values; count is at most kMost.
    template <typename ColourAt, typename Store>
    void convert(const int count, const ColourAt& colourAt, const Store& store) {
        // Each channel's values together, in a whole number of fours.
        const int stride = (count + 3) / 4 * 4;
        for (int i = 0; i < count; i++) m_colours[i] = colourAt(i);
        for (int i = count; i < stride; i++) m_colours[i] = 0;
        if (m_vector) {
            xyzAvx2(m_colours, stride, stride, m_xyz, m_in);
            m_powers(m_in, m_roots, 3 * stride);
            labAvx2(m_xyz, m_roots, stride, stride, m_lab);
        } else {
            convertOneByOne(count, stride);
        }
        for (int i = 0; i < count; i++) store(i, m_lab[i], m_lab[stride + i], m_lab[2 * stride + i]);
    }

private:
    void convertOneByOne(const int count, const int stride) {
        for (int i = 0; i < count; i++) {
            const std::uint32_t colour = m_colours[i];
            double& X = m_xyz[i];
            double& Y = m_xyz[stride + i];
            double& Z = m_xyz[2 * stride + i];
            rgbToXyz(static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                     static_cast<int>(colour & 0xFF), X, Y, Z);
            m_in[i] = X > epsilon ? X : 0.5;
            m_in[stride + i] = Y > epsilonY ? Y : 0.5;
            m_in[2 * stride + i] = Z > epsilon ? Z : 0.5;
        }
        m_powers(m_in, m_roots, 3 * stride);
        for (int i = 0; i < count; i++) {
            const double X = m_xyz[i], Y = m_xyz[stride + i], Z = m_xyz[2 * stride + i];
            labOf(Y, X > epsilon ? m_roots[i] : linearPart(X),
                  Y > epsilonY ? m_roots[stride + i] : linearPart(Y),
                  Z > epsilon ? m_roots[2 * stride + i] : linearPart(Z), m_lab[i], m_lab[stride + i],
                  m_lab[2 * stride + i]);
        }
    }

    vesk::detail::ThirdPowers m_powers;
    bool m_vector;
    std::uint32_t m_colours[kMost];
    double m_xyz[3 * kMost];
    double m_in[3 * kMost];
    double m_roots[3 * kMost];
    double m_lab[3 * kMost];
};

// A pixel outside the mask but within its row's span is never read for its
// value by the later stages; it gets 0.0 rather than its colour's values, so
// that no plane entry the assignment's rows cross is left unwritten.
inline bool outside(const std::uint8_t* mask, const int j) { return mask && !mask[j]; }

// Converting a colour always gives the same bits, so a colour met before can
// take its earlier result. A photo has few distinct colours (a few per cent of
// its pixels) and they recur close together, so a small direct-mapped table of
// recent colours per thread catches most of them; the misses go through the
// formulas together, a block of pixels at a time, and replace the table's entries.
class RecentColours {
public:
    // The table grows with the pixels it serves, up to 2^18 entries (8 MiB)
    // shared out among the threads that each keep one: the tables of many
    // threads together stay within what one thread's may take, so they keep
    // their place in the shared cache beside the planes being written.
    RecentColours(const int pixels, const int tables)
        : m_bits(bitsFor(pixels, tables)), m_entries(std::size_t{1} << m_bits),
          m_batch(vesk::activeSimdKernel()) {}

    void convertRange(const std::uint32_t* words, const int begin, const int end, double* lvec, double* avec,
                      double* bvec, const std::uint8_t* mask) {
        for (int j = begin; j < end;) j = convertBlock(words, j, end, lvec, avec, bvec, mask);
    }

private:
    struct Entry {
        // No 24-bit colour has this value, so every entry starts empty.
        std::uint32_t colour = 0xFFFFFFFFu;
        // The block that last used the entry: earlier pixels of that block
        // copy its values at the block's end, so no other colour may take it.
        std::uint32_t block = 0;
        double l = 0.0, a = 0.0, b = 0.0;
    };

    // Up to ColourBatch::kMost pixels from begin, ending early before a pixel
    // whose entry another colour of the block uses; returns where the block
    // ended. The block's new colours are converted together, then
    // every pixel's values are copied out.
    int convertBlock(const std::uint32_t* words, const int begin, const int end, double* lvec, double* avec,
                     double* bvec, const std::uint8_t* mask) {
        m_block++;
        const int stop = std::min(end, begin + ColourBatch::kMost);
        int claimed = 0;
        std::uint32_t previous = 0xFFFFFFFFu;
        const Entry* previousEntry = nullptr;
        int j = begin;
        for (; j < stop; j++) {
            if (outside(mask, j)) {
                m_pixelEntries[j - begin] = nullptr;
                continue;
            }
            const std::uint32_t colour = words[j] & 0xFFFFFFu;
            // Runs of one colour skip even the table.
            if (colour != previous) {
                Entry& e = m_entries[static_cast<std::uint32_t>(colour * 0x9E3779B1u) >> (32 - m_bits)];
                if (e.colour != colour) {
                    if (e.block == m_block) break;
                    e.colour = colour;
                    m_claimed[claimed++] = &e;
                }
                e.block = m_block;
                previous = colour;
                previousEntry = &e;
            }
            m_pixelEntries[j - begin] = previousEntry;
        }
        m_batch.convert(
            claimed, [&](const int i) { return m_claimed[i]->colour; },
            [&](const int i, const double l, const double a, const double b) {
                m_claimed[i]->l = l;
                m_claimed[i]->a = a;
                m_claimed[i]->b = b;
            });
        for (int k = begin; k < j; k++) {
            const Entry* const e = m_pixelEntries[k - begin];
            lvec[k] = e ? e->l : 0.0;
            avec[k] = e ? e->a : 0.0;
            bvec[k] = e ? e->b : 0.0;
        }
        return j;
    }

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
    std::uint32_t m_block = 0;
    ColourBatch m_batch;
    Entry* m_claimed[ColourBatch::kMost];
    const Entry* m_pixelEntries[ColourBatch::kMost];
};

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
                recent.convertRange(words, lo, hi, lvec, avec, bvec, mask);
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
    const SimdKernel kernel = activeSimdKernel();
    pool.run(groupParts, [&](const int part) {
        const auto range = groupRange(part);
        const std::uint64_t first = static_cast<std::uint64_t>(m_partFirst[part]);
        std::uint64_t rank = first;
        for (int g = range.first; g < range.second; g++) {
            const std::uint64_t marks = m_groups[g].load(std::memory_order_relaxed);
            m_groups[g].store(rank << 32 | marks, std::memory_order_relaxed);
            for (int bit = 0; bit < 32; bit++)
                if (marks >> bit & 1)
                    m_colours[rank++] = static_cast<std::uint32_t>(g) << 5 | static_cast<std::uint32_t>(bit);
        }
        ColourBatch batch(kernel);
        for (std::uint64_t start = first; start < rank; start += ColourBatch::kMost) {
            const int count = static_cast<int>(std::min<std::uint64_t>(ColourBatch::kMost, rank - start));
            batch.convert(
                count, [&](const int i) { return m_colours[start + i]; },
                [&](const int i, const double l, const double a, const double b) {
                    m_values[start + i] = Lab{l, a, b};
                });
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
