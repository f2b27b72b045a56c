// The clustering's inner loops on plain pointers, one function per loop and
// instruction set, apart from the logic that chooses what they run over.
// Every form of a loop gives the same bytes as its scalar form: each vector
// lane does exactly the scalar operations in the scalar order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vesk/simd.h"

namespace vesk::detail {

struct ClusterCentre {
    double l, a, b, x, y;
};

// One window row of the assignment, `count` pixels from column x1 on: pixel
// k (planes l, a, b at [k]) takes label n and distance D, in dist[k] and
// labels[k], only if D is strictly below dist[k], with exactly
// D = ((dx*dx + dy2) * f) + ((dl*dl + da*da) + db*db).
using AssignRowKernel = void (*)(const double* l, const double* a, const double* b, double* dist, int* labels,
                                 int x1, double dy2, double f, const ClusterCentre& c, int n, int count);

void assignRowScalar(const double* l, const double* a, const double* b, double* dist, int* labels, int x1,
                     double dy2, double f, const ClusterCentre& c, int n, int count);
// The adaptive distance's row (vesk/segment.h): the same rule with
// D = ((dl*dl + da*da) + db*db) / m + (dx*dx + dy2) / S2, in scalar form alone.
void assignRowAdaptiveScalar(const double* l, const double* a, const double* b, double* dist, int* labels,
                             int x1, double dy2, double S2, double m, const ClusterCentre& c, int n,
                             int count);

#ifdef __SSE2__
void assignRowSse2(const double* l, const double* a, const double* b, double* dist, int* labels, int x1,
                   double dy2, double f, const ClusterCentre& c, int n, int count);
#endif
#if defined(__x86_64__) || defined(__i386__)
void assignRowAvx2(const double* l, const double* a, const double* b, double* dist, int* labels, int x1,
                   double dy2, double f, const ClusterCentre& c, int n, int count);
#endif

// The rows y1 .. y1 + rows - 1 of a window, each as one call of the row
// kernel with dy2 = dy * dy, dy = y - c.y: row r's planes and labels start
// `stride` entries after row r - 1's, its distances `distStride` after. A
// window of many seeds is a few pixels wide, and the row's set-up is then
// a good share of its work.
using AssignWindowKernel = void (*)(const double* l, const double* a, const double* b, int* labels,
                                    std::ptrdiff_t stride, double* dist, std::ptrdiff_t distStride, int x1,
                                    int y1, int rows, double f, const ClusterCentre& c, int n, int count);

void assignWindowScalar(const double* l, const double* a, const double* b, int* labels, std::ptrdiff_t stride,
                        double* dist, std::ptrdiff_t distStride, int x1, int y1, int rows, double f,
                        const ClusterCentre& c, int n, int count);
#ifdef __SSE2__
void assignWindowSse2(const double* l, const double* a, const double* b, int* labels, std::ptrdiff_t stride,
                      double* dist, std::ptrdiff_t distStride, int x1, int y1, int rows, double f,
                      const ClusterCentre& c, int n, int count);
#endif
#if defined(__x86_64__) || defined(__i386__)
void assignWindowAvx2(const double* l, const double* a, const double* b, int* labels, std::ptrdiff_t stride,
                      double* dist, std::ptrdiff_t distStride, int x1, int y1, int rows, double f,
                      const ClusterCentre& c, int n, int count);
#endif

// One cluster's sums in the raster-order update, one cache line per cluster
// (the AVX2 form keeps colour and column in one 256-bit group, row and count
// in a 128-bit one).
struct alignas(64) ClusterSums {
    double l = 0.0, a = 0.0, b = 0.0, x = 0.0;
    double y = 0.0, count = 0.0, unused0 = 0.0, unused1 = 0.0;
};

// Adds rows [r0, r1) of a `width`-wide image to the sums, in raster order:
// every pixel labelled first..first+numk-1 adds its colour, column, row and
// 1 to its cluster's sums (sums[label - first]), as one pass over the pixels
// adds them; other labels add nothing. sums holds numk + 2 entries; the last
// two are the forms' scratch (what they hold afterwards means nothing). Whole-number positions are exact in double while every sum
// stays below 2^53 (positionsExact); then a run of one label may join the
// position sums in one addition. With rowSpans (indexed by image row), row r
// is read only in columns [rowSpans[r].first, rowSpans[r].second): a masked
// run's pixels outside their row's inside span hold no cluster's label, so
// they would add nothing, and are not read at all.
using AccumulateRowsKernel = void (*)(int r0, int r1, int width, const std::pair<int, int>* rowSpans,
                                      int first, int numk, bool positionsExact, const double* l,
                                      const double* a, const double* b, const int* labels, ClusterSums* sums);

void accumulateRowsScalar(int r0, int r1, int width, const std::pair<int, int>* rowSpans, int first, int numk,
                          bool positionsExact, const double* l, const double* a, const double* b,
                          const int* labels, ClusterSums* sums);
#if defined(__x86_64__) || defined(__i386__)
// Adds positions pixel by pixel, which is exact whatever positionsExact says.
void accumulateRowsAvx2(int r0, int r1, int width, const std::pair<int, int>* rowSpans, int first, int numk,
                        bool positionsExact, const double* l, const double* a, const double* b,
                        const int* labels, ClusterSums* sums);
#endif

// The forms the kernel runs; null where this build holds none for it.
// SSE2 has no accumulation of its own and takes the scalar one.
AssignRowKernel assignRowKernelFor(SimdKernel kernel);
AssignWindowKernel assignWindowKernelFor(SimdKernel kernel);
AccumulateRowsKernel accumulateRowsKernelFor(SimdKernel kernel);

}  // namespace vesk::detail
