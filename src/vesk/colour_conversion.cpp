#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"
#include "conversion.h"
#include "parallel.h"
#include "../utils/arguments.h"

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

void convertRange(const std::uint32_t* words, const int begin, const int end, double* lvec,
                  double* avec, double* bvec, RecentColours& recent) {
    std::uint32_t previous = 0xFFFFFFFFu;
    double l = 0.0, a = 0.0, b = 0.0;
    for (int j = begin; j < end; j++) {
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

}  // namespace

void Vesk::RGB2LAB(const int& sR, const int& sG, const int& sB, double& lval, double& aval,
                   double& bval) {
    rgbToLab(sR, sG, sB, lval, aval, bval);
}

namespace vesk {

void convertToLab(const std::uint32_t* words, const int count, double* lvec, double* avec,
                  double* bvec, const int threads) {
    if (count <= 0) return;
    const int workers = threadsForWork(std::max(1, threads), count, minPixelsPerThread);
    // A few parts per thread, so a thread slowed by other work on its CPU
    // leaves its share to the others; each part has its own colour table.
    const int parts = workers == 1 ? 1 : static_cast<int>(std::min<long long>(
                                              4LL * workers, std::max(1, count / static_cast<int>(minPixelsPerThread))));
    WorkerPool pool(workers);
    // One table per thread, kept across its parts: a table started afresh
    // for every part, and sized for a part, misses far more often, and every
    // miss costs three powers.
    const int slots = std::min(pool.size(), parts);
    std::atomic<int> nextPart{0};
    pool.run(slots, [&](int) {
        RecentColours recent(count / slots, slots);
        for (int part = nextPart.fetch_add(1); part < parts; part = nextPart.fetch_add(1)) {
            const auto range = splitRange(count, parts, part);
            convertRange(words, range.first, range.second, lvec, avec, bvec, recent);
        }
    });
}

}  // namespace vesk

void Vesk::DoRGBtoLABConversion(const std::vector<std::uint32_t>& ubuff, std::vector<double>& lvec,
                                std::vector<double>& avec, std::vector<double>& bvec) {
    if (ubuff.size() > static_cast<std::size_t>(INT_MAX))
        vesk_args::reject("DoRGBtoLABConversion", "the buffer holds more than 2147483647 words");
    const int sz = static_cast<int>(ubuff.size());
    lvec.resize(static_cast<std::size_t>(sz));
    avec.resize(static_cast<std::size_t>(sz));
    bvec.resize(static_cast<std::size_t>(sz));
    vesk::convertToLab(ubuff.data(), sz, lvec.data(), avec.data(), bvec.data(), ThreadCount());
}
