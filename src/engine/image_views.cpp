#include "engine/image_views.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/conversion.h"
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
        std::memset(k.w, 0xFF, sizeof k.w);
        return k;
    }
    static ColourKey of(const T (&rgb)[3]) {
        ColourKey k;
        std::memset(k.w, 0, sizeof k.w);
        std::memcpy(k.w, rgb, sizeof rgb);
        return k;
    }
    bool operator==(const ColourKey& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
    bool operator!=(const ColourKey& o) const { return !(*this == o); }
    std::uint64_t hash() const {
        std::uint64_t h = 0;
        for (int i = 0; i < words; i++) h = (h ^ w[i]) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }
};

// The colours met lately, in a direct-mapped table per thread, as the 8-bit
// conversion keeps them: a photo's colours recur close together, so most
// pixels take an earlier result and only the misses go through the formulas.
template <typename T>
class RecentValues {
public:
    // One entry per 16 pixels, a power of two from 2^10 to 2^18 / tables, so
    // the tables of many threads together stay within what one may take.
    RecentValues(const int pixels, const int tables) : m_bits(bitsFor(pixels, tables)) {
        m_entries.resize(std::size_t{1} << m_bits);
        std::fill(m_entries.begin(), m_entries.end(), Entry{ColourKey<T>::empty(), 0.0, 0.0, 0.0});
    }

    void convert(const ColourKey<T>& key, const T (&rgb)[3], double& l, double& a, double& b) {
        Entry& e = m_entries[key.hash() >> (64 - m_bits)];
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
    struct Entry {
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

template <typename T>
bool convertRows(const ImageView& view, const int r0, const int r1, double* lvec, double* avec, double* bvec,
                 RecentValues<T>& recent) {
    const bool grey = view.channels == 1;
    ColourKey<T> previous = ColourKey<T>::empty();
    double l = 0.0, a = 0.0, b = 0.0;
    bool allFinite = true;
    for (int y = r0; y < r1; y++) {
        for (int x = 0; x < view.width; x++) {
            const unsigned char* const p = pixelAddress(view, x, y);
            T rgb[3];
            for (int c = 0; c < 3; c++) rgb[c] = valueAt<T>(p + (grey ? 0 : c) * view.channelStride);
            const std::size_t i = static_cast<std::size_t>(y) * view.width + x;
            const bool alphaFinite = view.channels < 4 || finite(valueAt<T>(p + 3 * view.channelStride));
            if (!(finite(rgb[0]) && finite(rgb[1]) && finite(rgb[2]) && alphaFinite)) {
                allFinite = false;
                lvec[i] = avec[i] = bvec[i] = 0.0;
                continue;
            }
            const ColourKey<T> key = ColourKey<T>::of(rgb);
            // Runs of one colour skip even the table.
            if (key != previous) {
                recent.convert(key, rgb, l, a, b);
                previous = key;
            }
            lvec[i] = l;
            avec[i] = a;
            bvec[i] = b;
        }
    }
    return allFinite;
}

// Parts of the rows for the threads: a few per thread, so a thread slowed by
// other work on its CPU leaves its share to the others.
int rowParts(const int workers, const int height) { return workers == 1 ? 1 : std::min(4 * workers, height); }

template <typename T>
bool convertTyped(const ImageView& view, double* l, double* a, double* b, const int threads) {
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
            if (!convertRows(view, rows.first, rows.second, l, a, b, recent)) allFinite.store(false);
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

bool convertViewToLab(const ImageView& view, double* l, double* a, double* b, const int threads) {
    if (view.width == 0 || view.height == 0) return true;
    switch (view.type) {
    case PixelType::UInt16: return convertTyped<std::uint16_t>(view, l, a, b, threads);
    case PixelType::Float32: return convertTyped<float>(view, l, a, b, threads);
    case PixelType::Float64: return convertTyped<double>(view, l, a, b, threads);
    case PixelType::UInt8: break;
    }
    return convertTyped<std::uint8_t>(view, l, a, b, threads);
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
