// The colour conversion on raw planes, for callers that bring their own
// storage (the pipeline's uninitialised planes, the benchmarks).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "vesk/large_buffer.h"

namespace vesk::detail {

class WorkerPool;

// Converts words[0, count) into l, a and b on up to `threads` threads; each
// thread writes (and so first touches) its own contiguous part of the planes.
// With a mask (count bytes, non-zero inside, cut into rows of width pixels;
// std::invalid_argument when width does not divide count) only the inside
// pixels are converted: the outside ones within their row's span (row_spans.h)
// get 0.0 in every plane, and the entries outside the spans are left as they
// were, so that their pages are never touched.
void convertToLab(const std::uint32_t* words, int count, double* l, double* a, double* b, int threads,
                  const std::uint8_t* mask = nullptr, int width = 0);

// The conversion's formulas for one colour whose red, green and blue lie on
// the 8-bit scale (0 to 255, fractions allowed): an 8-bit colour gives
// exactly the values convertToLab gives it.
void rgbToLabOnEightBitScale(double R, double G, double B, double& l, double& a, double& b);

// From this many pixels on, convertToLab converts each distinct colour of the
// image once (when the image holds at most one per 8 pixels); below it, the
// colour space's fixed index costs more than the powers it saves, and colours
// met again are taken from tables of recent ones.
const int minPixelsForDistinctColours = 1 << 20;

// The distinct-colour conversion alone: marks the colours words[0, count)
// hold, converts each once and copies the results out. Returns false, with
// the planes unwritten, when the image holds more than mostColours colours.
// With a mask, as convertToLab.
bool convertToLabByDistinctColours(const std::uint32_t* words, int count, double* l, double* a, double* b,
                                   int threads, long long mostColours, const std::uint8_t* mask = nullptr,
                                   int width = 0);

// The Lab values of the colours an image holds, each converted once, for a
// run that converts the same pixels more than once: every pixel is marked
// (from any threads, a part each), the colours are counted and converted,
// and then any pixels of those colours are looked up (from any threads), as
// often as wanted. The index takes 4 MiB and 28 bytes per colour. With a
// mask (count bytes, non-zero inside), the outside pixels are not marked and
// are looked up as 0.0.
class ColourIndex {
public:
    struct Lab {
        double l, a, b;
    };

    explicit ColourIndex(WorkerPool& pool);
    ~ColourIndex();
    ColourIndex(const ColourIndex&) = delete;
    ColourIndex& operator=(const ColourIndex&) = delete;

    void mark(const std::uint32_t* words, int count, const std::uint8_t* mask = nullptr);
    // The colours marked; before convert.
    long long colours(WorkerPool& pool);
    void convert(WorkerPool& pool);
    void lookUp(const std::uint32_t* words, int count, double* l, double* a, double* b,
                const std::uint8_t* mask = nullptr) const;
    // Replaces each word by its colour's rank among the colours, which
    // lookUpRanks takes instead of the word: the same values, found sooner.
    void rank(std::uint32_t* words, int count) const;
    void lookUpRanks(const std::uint32_t* ranks, int count, double* l, double* a, double* b) const;
    // Turns ranks back into the words of their colours.
    void unrank(std::uint32_t* ranks, int count) const;

private:
    LargeBuffer<std::atomic<std::uint64_t>> m_groups;
    std::vector<long long> m_partFirst;
    LargeBuffer<Lab> m_values;
    LargeBuffer<std::uint32_t> m_colours;
    bool m_popcnt = false;
};

}  // namespace vesk::detail
