#include "engine/image_views.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/conversion.h"
#include "engine/row_spans.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"

namespace vesk::detail {

namespace {

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 16384;

// Strides may leave values unaligned, so every value is copied out bytewise.
template <typename T>
T valueAt(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
bool finite(const T value) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(value);
    } else {
        return true;
    }
}

// A value on the conversion's 8-bit scale (vesk/segment.h).
inline double onEightBitScale(const std::uint8_t v) { return v; }
inline double onEightBitScale(const std::uint16_t v) { return v / 257.0; }
inline double onEightBitScale(const double f) { return (f > 0.0 ? (f < 1.0 ? f : 1.0) : 0.0) * 255.0; }
inline double onEightBitScale(const float f) { return onEightBitScale(static_cast<double>(f)); }

template <typename T>
std::uint64_t bitsOf(const T value) {
    using Bits = std::conditional_t<
        sizeof(T) == 8, std::uint64_t,
        std::conditional_t<sizeof(T) == 4, std::uint32_t,
                           std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The bits of a pixel's red, green and blue: equal bits convert to equal
// values. Unused bytes stay zero, so a key whose bytes are all ones is no
// pixel's (for float64, whose three values fill the key, it is a NaN, which
// is refused before any look-up).
template <typename T>
struct ColourKey {
    static constexpr int words = (3 * sizeof(T) + 7) / 8;
    std::uint64_t w[words];

    static ColourKey empty() {
        ColourKey k;
        for (std::uint64_t& word : k.w) word = ~std::uint64_t{0};
        return k;
    }
    // Packed with shifts in registers: words read back from narrower stores
    // would wait for them to reach the cache.
    static ColourKey of(const T (&rgb)[3]) {
        ColourKey k;
        const std::uint64_t r = bitsOf(rgb[0]), g = bitsOf(rgb[1]), b = bitsOf(rgb[2]);
        if constexpr (sizeof(T) == 8) {
            k.w[0] = r;
            k.w[1] = g;
            k.w[2] = b;
        } else if constexpr (sizeof(T) == 4) {
            k.w[0] = r | g << 32;
            k.w[1] = b;
        } else {
            constexpr int bits = 8 * sizeof(T);
            k.w[0] = r | g << bits | b << (2 * bits);
        }
        return k;
    }
    bool operator==(const ColourKey& o) const {
        bool same = true;
        for (int i = 0; i < words; i++) same = same && w[i] == o.w[i];
        return same;
    }
    bool operator!=(const ColourKey& o) const { return !(*this == o); }
    std::uint64_t hash() const {
        // Every bit of every word moves the high bits the slot is taken from.
        std::uint64_t h = 0;
        for (int i = 0; i < words; i++) {
            h ^= w[i];
            h ^= h >> 33;
            h *= 0xFF51AFD7ED558CCDull;
            h ^= h >> 33;
        }
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }
};

// The colours met lately, in a direct-mapped table per thread, as the 8-bit
// conversion keeps them: a photo's colours recur close together, so most
// pixels take an earlier result and only the misses go through the formulas.
// The table is far larger than a core's cache, so a caller finds the slots of
// a few pixels ahead and starts their loads before it needs them.
template <typename T>
class RecentValues {
public:
    // One entry per 16 pixels, a power of two from 2^10 to 2^18 / tables, so
    // the tables of many threads together stay within what one may take.
    RecentValues(const int pixels, const int tables) : m_bits(bitsFor(pixels, tables)) {
        m_entries.resize(std::size_t{1} << m_bits);
        for (Entry& e : m_entries) e = Entry{ColourKey<T>::empty(), 0.0, 0.0, 0.0};
    }

    std::size_t slotOf(const ColourKey<T>& key) const { return key.hash() >> (64 - m_bits); }
    void prefetch(const std::size_t slot) const { __builtin_prefetch(&m_entries[slot]); }

    void convert(const std::size_t slot, const ColourKey<T>& key, const T (&rgb)[3], double& l, double& a,
                 double& b) {
        Entry& e = m_entries[slot];
        if (e.key != key) {
            rgbToLabOnEightBitScale(onEightBitScale(rgb[0]), onEightBitScale(rgb[1]), onEightBitScale(rgb[2]),
                                    e.l, e.a, e.b);
            e.key = key;
        }
        l = e.l;
        a = e.a;
        b = e.b;
    }

private:
    // Whole entries per cache line, so a look-up loads one line.
    static constexpr std::size_t entryAlignment = 8 * ColourKey<T>::words + 24 <= 32 ? 32 : 64;
    struct alignas(entryAlignment) Entry {
        ColourKey<T> key;
        double l, a, b;
    };

    static int bitsFor(const int pixels, const int tables) {
        int most = 18;
        while (most > 10 && (1 << (18 - most)) < tables) most--;
        int bits = 10;
        while (bits < most && (1 << (bits + 1)) <= pixels / 16) bits++;
        return bits;
    }

    int m_bits;
    LargeBuffer<Entry> m_entries;
};

const unsigned char* pixelAddress(const ImageView& view, const int x, const int y) {
    return static_cast<const unsigned char*>(view.data) + y * view.rowStride + x * view.columnStride;
}

// Pixels read ahead of their look-up, so that the table's loads overlap.
const int batchPixels = 16;

// Whether every value of pixels [x0, x1) of row y is finite: outside the
// mask's spans nothing is converted, yet every value is read.
template <typename T>
bool rowStretchFinite(const ImageView& view, const int y, const int x0, const int x1) {
    if constexpr (!std::is_floating_point_v<T>) {
        return true;
    } else {
        bool allFinite = true;
        const unsigned char* p = pixelAddress(view, x0, y);
        for (int x = x0; x < x1; x++, p += view.columnStride)
            for (int c = 0; c < view.channels; c++)
                allFinite = allFinite && finite(valueAt<T>(p + c * view.channelStride));
        return allFinite;
    }
}

template <typename T>
bool convertRows(const ImageView& view, const int r0, const int r1, double* lvec, double* avec, double* bvec,
                 RecentValues<T>& recent, const std::uint8_t* mask) {
    const std::ptrdiff_t colour = view.channels == 1 ? 0 : view.channelStride;
    const std::ptrdiff_t alpha = 3 * view.channelStride;
    ColourKey<T> previous = ColourKey<T>::empty();
    double l = 0.0, a = 0.0, b = 0.0;
    bool allFinite = true;
    T rgb[batchPixels][3];
    ColourKey<T> keys[batchPixels];
    std::size_t slots[batchPixels];
    bool finiteAll[batchPixels];
    bool inside[batchPixels];
    for (int y = r0; y < r1; y++) {
        const std::uint8_t* const maskRow = mask ? mask + static_cast<std::size_t>(y) * view.width : nullptr;
        const std::pair<int, int> span =
            mask ? insideSpan(maskRow, view.width) : std::pair<int, int>{0, view.width};
        allFinite = rowStretchFinite<T>(view, y, 0, span.first) && allFinite;
        allFinite = rowStretchFinite<T>(view, y, span.second, view.width) && allFinite;
        for (int x0 = span.first; x0 < span.second; x0 += batchPixels) {
            const int n = std::min(batchPixels, span.second - x0);
            const unsigned char* p = pixelAddress(view, x0, y);
            ColourKey<T> ahead = previous;
            for (int k = 0; k < n; k++, p += view.columnStride) {
                for (int c = 0; c < 3; c++) rgb[k][c] = valueAt<T>(p + c * colour);
                const bool alphaFinite = view.channels < 4 || finite(valueAt<T>(p + alpha));
                finiteAll[k] = finite(rgb[k][0]) && finite(rgb[k][1]) && finite(rgb[k][2]) && alphaFinite;
                keys[k] = ColourKey<T>::of(rgb[k]);
                inside[k] = !maskRow || maskRow[x0 + k];
                // Runs of one colour skip even the table.
                if (finiteAll[k] && inside[k] && keys[k] != ahead) {
                    slots[k] = recent.slotOf(keys[k]);
                    recent.prefetch(slots[k]);
                    ahead = keys[k];
                }
            }
            const std::size_t first = static_cast<std::size_t>(y) * view.width + x0;
            for (int k = 0; k < n; k++) {
                const std::size_t i = first + k;
                if (!finiteAll[k] || !inside[k]) {
                    allFinite = allFinite && finiteAll[k];
                    lvec[i] = avec[i] = bvec[i] = 0.0;
                    continue;
                }
                if (keys[k] != previous) {
                    recent.convert(slots[k], keys[k], rgb[k], l, a, b);
                    previous = keys[k];
                }
                lvec[i] = l;
                avec[i] = a;
                bvec[i] = b;
            }
        }
    }
    return allFinite;
}

// Parts of the rows for the threads: a few per thread, so a thread slowed by
// other work on its CPU leaves its share to the others.
int rowParts(const int workers, const int height) { return workers == 1 ? 1 : std::min(4 * workers, height); }

template <typename T>
bool convertTyped(const ImageView& view, double* l, double* a, double* b, const int threads,
                  const std::uint8_t* mask) {
    const long long count = static_cast<long long>(view.width) * view.height;
    WorkerPool pool(threadsForWork(std::max(1, threads), count, minPixelsPerThread));
    const int parts = rowParts(pool.size(), view.height);
    const int slots = std::min(pool.size(), parts);
    std::atomic<int> nextPart{0};
    std::atomic<bool> allFinite{true};
    // One table per thread, kept across its parts.
    pool.run(slots, [&](int) {
        RecentValues<T> recent(static_cast<int>(count / slots), slots);
        for (int part = nextPart.fetch_add(1); part < parts; part = nextPart.fetch_add(1)) {
            const auto rows = splitRange(view.height, parts, part);
            if (!convertRows(view, rows.first, rows.second, l, a, b, recent, mask)) allFinite.store(false);
        }
    });
    return allFinite.load();
}

template <typename T>
bool copyTyped(const ImageView& view, double* out, const std::ptrdiff_t pixelStep,
               const std::ptrdiff_t channelStep, const int threads) {
    const long long count = static_cast<long long>(view.width) * view.height;
    WorkerPool pool(threadsForWork(std::max(1, threads), count, minPixelsPerThread));
    const int parts = rowParts(pool.size(), view.height);
    std::atomic<bool> allFinite{true};
    pool.run(parts, [&](const int part) {
        const auto rows = splitRange(view.height, parts, part);
        bool partFinite = true;
        for (int y = rows.first; y < rows.second; y++)
            for (int x = 0; x < view.width; x++) {
                const unsigned char* const p = pixelAddress(view, x, y);
                double* const o = out + (static_cast<std::ptrdiff_t>(y) * view.width + x) * pixelStep;
                for (int c = 0; c < view.channels; c++) {
                    const T value = valueAt<T>(p + c * view.channelStride);
                    partFinite = partFinite && finite(value);
                    o[c * channelStep] = static_cast<double>(value);
                }
            }
        if (!partFinite) allFinite.store(false);
    });
    return allFinite.load();
}

}  // namespace

bool convertViewToLab(const ImageView& view, double* l, double* a, double* b, const int threads,
                      const std::uint8_t* mask) {
    if (view.width == 0 || view.height == 0) return true;
    switch (view.type) {
    case PixelType::UInt16: return convertTyped<std::uint16_t>(view, l, a, b, threads, mask);
    case PixelType::Float32: return convertTyped<float>(view, l, a, b, threads, mask);
    case PixelType::Float64: return convertTyped<double>(view, l, a, b, threads, mask);
    case PixelType::UInt8: break;
    }
    return convertTyped<std::uint8_t>(view, l, a, b, threads, mask);
}

bool copyViewValues(const ImageView& view, double* out, const std::ptrdiff_t pixelStep,
                    const std::ptrdiff_t channelStep, const int threads) {
    if (view.width == 0 || view.height == 0) return true;
    switch (view.type) {
    case PixelType::UInt16: return copyTyped<std::uint16_t>(view, out, pixelStep, channelStep, threads);
    case PixelType::Float32: return copyTyped<float>(view, out, pixelStep, channelStep, threads);
    case PixelType::Float64: return copyTyped<double>(view, out, pixelStep, channelStep, threads);
    case PixelType::UInt8: break;
    }
    return copyTyped<std::uint8_t>(view, out, pixelStep, channelStep, threads);
}

}  // namespace vesk::detail
