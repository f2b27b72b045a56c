#include "engine/clustering_kernels.h"

#include <climits>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk::detail {

namespace {

// The row forms' bodies, with internal linkage: the library is built as
// position-independent code, where a call to an exported function cannot be
// inlined, and the window forms need their rows inlined so that a row's
// set-up is hoisted out of the loop over a window's rows.
inline void scalarRow(const double* __restrict lrow, const double* __restrict arow,
                      const double* __restrict brow, double* __restrict distrow, int* __restrict labelrow,
                      const int x1, const double dy2, const double f, const ClusterCentre& c, const int n,
                      const int count) {
    for (int k = 0; k < count; k++) {
        const double dl = lrow[k] - c.l;
        const double da = arow[k] - c.a;
        const double db = brow[k] - c.b;
        const double dc = (dl * dl + da * da) + db * db;
        const double dx = static_cast<double>(x1 + k) - c.x;
        const double D = (dx * dx + dy2) * f + dc;
        if (D < distrow[k]) {
            distrow[k] = D;
            labelrow[k] = n;
        }
    }
}

#ifdef __SSE2__
// Two pixels at a time; the results are selected with masks instead of branches.
inline void sse2Row(const double* __restrict lrow, const double* __restrict arow,
                    const double* __restrict brow, double* __restrict distrow, int* __restrict labelrow,
                    const int x1, const double dy2, const double f, const ClusterCentre& c, const int n,
                    const int count) {
    const __m128d cl = _mm_set1_pd(c.l);
    const __m128d ca = _mm_set1_pd(c.a);
    const __m128d cb = _mm_set1_pd(c.b);
    const __m128d cx = _mm_set1_pd(c.x);
    const __m128d vdy2 = _mm_set1_pd(dy2);
    const __m128d vf = _mm_set1_pd(f);
    const __m128d two = _mm_set1_pd(2.0);
    const __m128i label = _mm_set1_epi32(n);
    __m128d x = _mm_setr_pd(x1, x1 + 1.0);
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128d dl = _mm_sub_pd(_mm_loadu_pd(lrow + k), cl);
        const __m128d da = _mm_sub_pd(_mm_loadu_pd(arow + k), ca);
        const __m128d db = _mm_sub_pd(_mm_loadu_pd(brow + k), cb);
        const __m128d dc = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dl, dl), _mm_mul_pd(da, da)), _mm_mul_pd(db, db));
        const __m128d dx = _mm_sub_pd(x, cx);
        const __m128d D = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(dx, dx), vdy2), vf), dc);
        const __m128d old = _mm_loadu_pd(distrow + k);
        const __m128d closer = _mm_cmplt_pd(D, old);
        _mm_storeu_pd(distrow + k, _mm_or_pd(_mm_and_pd(closer, D), _mm_andnot_pd(closer, old)));
        // The low halves of the two 64-bit masks, as two 32-bit lanes.
        const __m128i closerInts = _mm_shuffle_epi32(_mm_castpd_si128(closer), 0x08);
        const __m128i oldLabels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(labelrow + k));
        const __m128i labels =
            _mm_or_si128(_mm_and_si128(closerInts, label), _mm_andnot_si128(closerInts, oldLabels));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(labelrow + k), labels);
        x = _mm_add_pd(x, two);
    }
    scalarRow(lrow + k, arow + k, brow + k, distrow + k, labelrow + k, x1 + k, dy2, f, c, n, count - k);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Four pixels at a time (no FMA: every product is rounded before it is
// added). Written out because the compiler's own AVX2 form uses masked
// stores, which are slow on some processors.
__attribute__((target("avx2"))) inline void avx2Row(const double* __restrict lrow,
                                                    const double* __restrict arow,
                                                    const double* __restrict brow, double* __restrict distrow,
                                                    int* __restrict labelrow, const int x1, const double dy2,
                                                    const double f, const ClusterCentre& c, const int n,
                                                    const int count) {
    const __m256d cl = _mm256_set1_pd(c.l);
    const __m256d ca = _mm256_set1_pd(c.a);
    const __m256d cb = _mm256_set1_pd(c.b);
    const __m256d cx = _mm256_set1_pd(c.x);
    const __m256d vdy2 = _mm256_set1_pd(dy2);
    const __m256d vf = _mm256_set1_pd(f);
    const __m256d four = _mm256_set1_pd(4.0);
    const __m128i label = _mm_set1_epi32(n);
    // Picks the low half of each 64-bit comparison mask, so four int lanes
    // follow the four distance lanes.
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    // Whole-number columns are exact in double, so counting them up by 4.0
    // gives the same values as converting x1 + k.
    __m256d x = _mm256_setr_pd(x1, x1 + 1.0, x1 + 2.0, x1 + 3.0);
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d dl = _mm256_sub_pd(_mm256_loadu_pd(lrow + k), cl);
        const __m256d da = _mm256_sub_pd(_mm256_loadu_pd(arow + k), ca);
        const __m256d db = _mm256_sub_pd(_mm256_loadu_pd(brow + k), cb);
        const __m256d dc =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dl, dl), _mm256_mul_pd(da, da)), _mm256_mul_pd(db, db));
        const __m256d dx = _mm256_sub_pd(x, cx);
        const __m256d D = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), vdy2), vf), dc);
        const __m256d old = _mm256_loadu_pd(distrow + k);
        const __m256d closer = _mm256_cmp_pd(D, old, _CMP_LT_OQ);
        _mm256_storeu_pd(distrow + k, _mm256_blendv_pd(old, D, closer));
        const __m128 closerInts =
            _mm256_castps256_ps128(_mm256_permutevar8x32_ps(_mm256_castpd_ps(closer), lowHalves));
        const __m128i oldLabels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labelrow + k));
        const __m128 labels = _mm_blendv_ps(_mm_castsi128_ps(oldLabels), _mm_castsi128_ps(label), closerInts);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(labelrow + k), _mm_castps_si128(labels));
        x = _mm256_add_pd(x, four);
    }
    // Many seeds leave windows a few pixels wide, so the last pixels are a
    // large share: two of them go at a time.
#ifdef __SSE2__
    sse2Row(lrow + k, arow + k, brow + k, distrow + k, labelrow + k, x1 + k, dy2, f, c, n, count - k);
#else
    scalarRow(lrow + k, arow + k, brow + k, distrow + k, labelrow + k, x1 + k, dy2, f, c, n, count - k);
#endif
}
#endif

// The window's rows through the row kernel Row, a constant, so that the
// window forms (flatten) have it inlined and its set-up hoisted out of the
// loop over rows.
template <auto Row>
inline void eachWindowRow(const double* l, const double* a, const double* b, int* labels,
                          const std::ptrdiff_t stride, double* dist, const std::ptrdiff_t distStride,
                          const int x1, const int y1, const int rows, const double f, const ClusterCentre& c,
                          const int n, const int count) {
    for (int r = 0; r < rows; r++) {
        const double dy = static_cast<double>(y1 + r) - c.y;
        Row(l, a, b, dist, labels, x1, dy * dy, f, c, n, count);
        l += stride;
        a += stride;
        b += stride;
        labels += stride;
        dist += distStride;
    }
}

}  // namespace

void assignRowAdaptiveScalar(const double* __restrict lrow, const double* __restrict arow,
                             const double* __restrict brow, double* __restrict distrow,
                             int* __restrict labelrow, const int x1, const double dy2, const double S2,
                             const double m, const ClusterCentre& c, const int n, const int count) {
    for (int k = 0; k < count; k++) {
        const double dl = lrow[k] - c.l;
        const double da = arow[k] - c.a;
        const double db = brow[k] - c.b;
        const double dc = (dl * dl + da * da) + db * db;
        const double dx = static_cast<double>(x1 + k) - c.x;
        const double D = dc / m + (dx * dx + dy2) / S2;
        if (D < distrow[k]) {
            distrow[k] = D;
            labelrow[k] = n;
        }
    }
}

void assignRowScalar(const double* lrow, const double* arow, const double* brow, double* distrow,
                     int* labelrow, const int x1, const double dy2, const double f, const ClusterCentre& c,
                     const int n, const int count) {
    scalarRow(lrow, arow, brow, distrow, labelrow, x1, dy2, f, c, n, count);
}

#ifdef __SSE2__
void assignRowSse2(const double* lrow, const double* arow, const double* brow, double* distrow, int* labelrow,
                   const int x1, const double dy2, const double f, const ClusterCentre& c, const int n,
                   const int count) {
    sse2Row(lrow, arow, brow, distrow, labelrow, x1, dy2, f, c, n, count);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void assignRowAvx2(const double* lrow, const double* arow, const double* brow,
                                                   double* distrow, int* labelrow, const int x1,
                                                   const double dy2, const double f, const ClusterCentre& c,
                                                   const int n, const int count) {
    avx2Row(lrow, arow, brow, distrow, labelrow, x1, dy2, f, c, n, count);
}
#endif

__attribute__((flatten)) void assignWindowScalar(const double* l, const double* a, const double* b,
                                                 int* labels, const std::ptrdiff_t stride, double* dist,
                                                 const std::ptrdiff_t distStride, const int x1, const int y1,
                                                 const int rows, const double f, const ClusterCentre& c,
                                                 const int n, const int count) {
    eachWindowRow<scalarRow>(l, a, b, labels, stride, dist, distStride, x1, y1, rows, f, c, n, count);
}

#ifdef __SSE2__
__attribute__((flatten)) void assignWindowSse2(const double* l, const double* a, const double* b, int* labels,
                                               const std::ptrdiff_t stride, double* dist,
                                               const std::ptrdiff_t distStride, const int x1, const int y1,
                                               const int rows, const double f, const ClusterCentre& c,
                                               const int n, const int count) {
    eachWindowRow<sse2Row>(l, a, b, labels, stride, dist, distStride, x1, y1, rows, f, c, n, count);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Up to this many columns a window's squared column offsets are computed
// once for all its rows: many seeds leave windows of a few pixels, whose
// rows would otherwise spend a good share of their work on them.
constexpr int kSmallWindowColumns = 32;

// The window's rows as avx2Row gives them, each pixel's dx * dx taken from
// the window's table (the same product of the same difference).
__attribute__((target("avx2"))) inline void avx2SmallWindow(
    const double* __restrict l, const double* __restrict a, const double* __restrict b,
    int* __restrict labels, const std::ptrdiff_t stride, double* __restrict dist,
    const std::ptrdiff_t distStride, const int x1, const int y1, const int rows, const double f,
    const ClusterCentre& c, const int n, const int count) {
    alignas(32) double squares[kSmallWindowColumns];
    for (int k = 0; k < count; k++) {
        const double dx = static_cast<double>(x1 + k) - c.x;
        squares[k] = dx * dx;
    }
    const __m256d cl = _mm256_set1_pd(c.l);
    const __m256d ca = _mm256_set1_pd(c.a);
    const __m256d cb = _mm256_set1_pd(c.b);
    const __m256d vf = _mm256_set1_pd(f);
    const __m128i label = _mm_set1_epi32(n);
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m128d cl2 = _mm256_castpd256_pd128(cl);
    const __m128d ca2 = _mm256_castpd256_pd128(ca);
    const __m128d cb2 = _mm256_castpd256_pd128(cb);
    const __m128d vf2 = _mm256_castpd256_pd128(vf);
    for (int r = 0; r < rows; r++) {
        const double dy = static_cast<double>(y1 + r) - c.y;
        const double dy2 = dy * dy;
        const __m256d vdy2 = _mm256_set1_pd(dy2);
        int k = 0;
        for (; k + 4 <= count; k += 4) {
            const __m256d dl = _mm256_sub_pd(_mm256_loadu_pd(l + k), cl);
            const __m256d da = _mm256_sub_pd(_mm256_loadu_pd(a + k), ca);
            const __m256d db = _mm256_sub_pd(_mm256_loadu_pd(b + k), cb);
            const __m256d dc = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dl, dl), _mm256_mul_pd(da, da)),
                                             _mm256_mul_pd(db, db));
            const __m256d D =
                _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_load_pd(squares + k), vdy2), vf), dc);
            const __m256d old = _mm256_loadu_pd(dist + k);
            const __m256d closer = _mm256_cmp_pd(D, old, _CMP_LT_OQ);
            _mm256_storeu_pd(dist + k, _mm256_blendv_pd(old, D, closer));
            const __m128 closerInts =
                _mm256_castps256_ps128(_mm256_permutevar8x32_ps(_mm256_castpd_ps(closer), lowHalves));
            const __m128i oldLabels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + k));
            const __m128 chosen =
                _mm_blendv_ps(_mm_castsi128_ps(oldLabels), _mm_castsi128_ps(label), closerInts);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(labels + k), _mm_castps_si128(chosen));
        }
        for (; k + 2 <= count; k += 2) {
            const __m128d dl = _mm_sub_pd(_mm_loadu_pd(l + k), cl2);
            const __m128d da = _mm_sub_pd(_mm_loadu_pd(a + k), ca2);
            const __m128d db = _mm_sub_pd(_mm_loadu_pd(b + k), cb2);
            const __m128d dc =
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(dl, dl), _mm_mul_pd(da, da)), _mm_mul_pd(db, db));
            const __m128d D = _mm_add_pd(
                _mm_mul_pd(_mm_add_pd(_mm_load_pd(squares + k), _mm256_castpd256_pd128(vdy2)), vf2), dc);
            const __m128d old = _mm_loadu_pd(dist + k);
            const __m128d closer = _mm_cmplt_pd(D, old);
            _mm_storeu_pd(dist + k, _mm_blendv_pd(old, D, closer));
            const __m128i closerInts = _mm_shuffle_epi32(_mm_castpd_si128(closer), 0x08);
            const __m128i oldLabels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(labels + k));
            const __m128i chosen =
                _mm_or_si128(_mm_and_si128(closerInts, label), _mm_andnot_si128(closerInts, oldLabels));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(labels + k), chosen);
        }
        for (; k < count; k++) {
            const double dl = l[k] - c.l;
            const double da = a[k] - c.a;
            const double db = b[k] - c.b;
            const double dc = (dl * dl + da * da) + db * db;
            const double D = (squares[k] + dy2) * f + dc;
            if (D < dist[k]) {
                dist[k] = D;
                labels[k] = n;
            }
        }
        l += stride;
        a += stride;
        b += stride;
        labels += stride;
        dist += distStride;
    }
}

}  // namespace

__attribute__((target("avx2"), flatten)) void assignWindowAvx2(
    const double* l, const double* a, const double* b, int* labels, const std::ptrdiff_t stride, double* dist,
    const std::ptrdiff_t distStride, const int x1, const int y1, const int rows, const double f,
    const ClusterCentre& c, const int n, const int count) {
    if (rows > 1 && count <= kSmallWindowColumns) {
        avx2SmallWindow(l, a, b, labels, stride, dist, distStride, x1, y1, rows, f, c, n, count);
        return;
    }
    eachWindowRow<avx2Row>(l, a, b, labels, stride, dist, distStride, x1, y1, rows, f, c, n, count);
}
#endif

void accumulateRowsScalar(const int r0, const int r1, const int width, const std::pair<int, int>* rowSpans,
                          const int first, const int numk, const bool positionsExact,
                          const double* __restrict l, const double* __restrict a, const double* __restrict b,
                          const int* __restrict lab, ClusterSums* __restrict sums) {
    for (int r = r0; r < r1; r++) {
        const std::size_t rowStart = static_cast<std::size_t>(r) * width;
        const double y = r;
        int c = rowSpans ? rowSpans[r].first : 0;
        const int end = rowSpans ? rowSpans[r].second : width;
        while (c < end) {
            const int label = lab[rowStart + c];
            int runEnd = c + 1;
            while (runEnd < end && lab[rowStart + runEnd] == label) runEnd++;
            // A pixel no window has reached yet belongs to no cluster, nor
            // does one a caller's map labelled past the seeds.
            const unsigned k = static_cast<unsigned>(label) - static_cast<unsigned>(first);
            if (k < static_cast<unsigned>(numk)) {
                // A run of one label keeps its sums in registers; the
                // additions are the same, one pixel after the other.
                ClusterSums& stored = sums[k];
                double sl = stored.l, sa = stored.a, sb = stored.b;
                double sx = stored.x, sy = stored.y, count = stored.count;
                if (positionsExact) {
                    for (std::size_t i = rowStart + c; i < rowStart + runEnd; i++) {
                        sl += l[i];
                        sa += a[i];
                        sb += b[i];
                    }
                    const long long run = runEnd - c;
                    sx += static_cast<double>(run * (c + runEnd - 1) / 2);
                    sy += static_cast<double>(run * r);
                    count += static_cast<double>(run);
                } else {
                    for (int column = c; column < runEnd; column++) {
                        const std::size_t i = rowStart + column;
                        sl += l[i];
                        sa += a[i];
                        sb += b[i];
                        sx += column;
                        sy += y;
                        count += 1.0;
                    }
                }
                stored.l = sl;
                stored.a = sa;
                stored.b = sb;
                stored.x = sx;
                stored.y = sy;
                stored.count = count;
            }
            c = runEnd;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// No branch on the labels: the clusters' regions leave rows of a photo cut
// into runs of a few pixels, and a branch at every run's end is mispredicted
// so often that it costs more than the additions. The running sums of the
// current pixel's cluster stay in registers; each pixel either keeps them
// (same label as the pixel before) or takes its cluster's stored sums, adds
// itself and stores the result back. Every cluster so receives exactly the
// additions of the raster pass, one pixel after the other: colour, column,
// row and 1 as doubles. Labels outside 0..numk-1 go to slot numk, which is
// discarded; slot numk + 1 is never written and stands in as the load of a
// pixel that keeps the registers, so that load never waits for the store of
// the pixel before. A stretch of eight pixels none of whose labels is one of
// the clusters adds nothing that is kept, and is stepped over at once: a
// group of the clusters meets such stretches wherever the rows it reads hold
// another group's pixels.
__attribute__((target("avx2"))) void accumulateRowsAvx2(
    const int r0, const int r1, const int width, const std::pair<int, int>* rowSpans, const int first,
    const int numk, const bool, const double* __restrict l, const double* __restrict a,
    const double* __restrict b, const int* __restrict labels, ClusterSums* __restrict sums) {
    const unsigned clusters = static_cast<unsigned>(numk);
    // Whatever the slot holds is only ever blended away.
    const ClusterSums* const unwritten = sums + clusters + 1;
    unsigned previous = clusters + 1;
    __m256d colourColumn = _mm256_load_pd(&unwritten->l);
    __m128d rowCount = _mm_load_pd(&unwritten->y);
    // Labels less first compared as unsigned, by signed comparison of both
    // sides with their top bit flipped.
    const __m256i topBit = _mm256_set1_epi32(INT_MIN);
    const __m256i firstLabels = _mm256_set1_epi32(first);
    const __m256i clusterLimit = _mm256_xor_si256(_mm256_set1_epi32(numk), topBit);
    const __m128d eightColumns = _mm_setr_pd(0.0, 8.0);
    for (int r = r0; r < r1; r++) {
        const std::size_t rowStart = static_cast<std::size_t>(r) * width;
        const __m128d rowOne = _mm_setr_pd(static_cast<double>(r), 1.0);
        const int begin = rowSpans ? rowSpans[r].first : 0;
        const int end = rowSpans ? rowSpans[r].second : width;
        // The high lane holds the column as a double, counted up by 1.0.
        __m128d column = _mm_setr_pd(0.0, static_cast<double>(begin));
        const __m128d nextColumn = _mm_setr_pd(0.0, 1.0);
        const std::size_t rowEnd = rowStart + static_cast<std::size_t>(end);
        for (std::size_t i = rowStart + begin; i < rowEnd; i++) {
            const unsigned label = static_cast<unsigned>(labels[i]) - static_cast<unsigned>(first);
            const unsigned k = label < clusters ? label : clusters;
            if (k == clusters && i + 8 <= rowEnd) {
                const __m256i eight = _mm256_sub_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(labels + i)), firstLabels);
                const __m256i inside = _mm256_cmpgt_epi32(clusterLimit, _mm256_xor_si256(eight, topBit));
                if (_mm256_testz_si256(inside, inside)) {
                    previous = clusters;
                    column = _mm_add_pd(column, eightColumns);
                    i += 7;
                    continue;
                }
            }
            const bool same = k == previous;
            const ClusterSums* const stored = same ? unwritten : sums + k;
            const __m256i keep = _mm256_set1_epi64x(-static_cast<long long>(same));
            colourColumn =
                _mm256_blendv_pd(_mm256_load_pd(&stored->l), colourColumn, _mm256_castsi256_pd(keep));
            rowCount = _mm_blendv_pd(_mm_load_pd(&stored->y), rowCount,
                                     _mm_castsi128_pd(_mm256_castsi256_si128(keep)));
            const __m128d la = _mm_loadh_pd(_mm_load_sd(l + i), a + i);
            const __m128d bx = _mm_loadl_pd(column, b + i);
            const __m256d pixel = _mm256_insertf128_pd(_mm256_castpd128_pd256(la), bx, 1);
            colourColumn = _mm256_add_pd(colourColumn, pixel);
            rowCount = _mm_add_pd(rowCount, rowOne);
            _mm256_store_pd(&sums[k].l, colourColumn);
            _mm_store_pd(&sums[k].y, rowCount);
            previous = k;
            column = _mm_add_pd(column, nextColumn);
        }
    }
}
#endif

AssignRowKernel assignRowKernelFor(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::scalar: return assignRowScalar;
    case SimdKernel::sse2:
#ifdef __SSE2__
        return assignRowSse2;
#else
        return nullptr;
#endif
    case SimdKernel::avx2:
#if defined(__x86_64__) || defined(__i386__)
        return assignRowAvx2;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

AssignWindowKernel assignWindowKernelFor(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::scalar: return assignWindowScalar;
    case SimdKernel::sse2:
#ifdef __SSE2__
        return assignWindowSse2;
#else
        return nullptr;
#endif
    case SimdKernel::avx2:
#if defined(__x86_64__) || defined(__i386__)
        return assignWindowAvx2;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

AccumulateRowsKernel accumulateRowsKernelFor(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::scalar:
    case SimdKernel::sse2: return accumulateRowsScalar;
    case SimdKernel::avx2:
#if defined(__x86_64__) || defined(__i386__)
        return accumulateRowsAvx2;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace vesk::detail
