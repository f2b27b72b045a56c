/*
 * Runs a superpixel segmentation over packed pixels: checks the arguments, converts the pixels
 * into three colour planes, spaces seeds on a grid, clusters around them and then passes the
 * labels through a connectivity step. The planes are members, so they outlast a call. PrepareFor
 * can size them and take their page faults ahead of a run, and ReleaseMemory gives them up.
 */
#include "vesk/Vesk.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include <unistd.h>

#include "engine/conversion.h"
#include "infra/parallel.h"
#include "utils/arguments.h"

Vesk::Vesk() = default;

Vesk::~Vesk() = default;

int Vesk::ComputeGridStep(const int pixelCount, const int K) {
    // A negative count would make the square root NaN, and converting that to int is undefined.
    if (pixelCount < 0) vesk::detail::reject("ComputeGridStep", "negative pixel count");
    if (K < 1) vesk::detail::reject("ComputeGridStep", "K must be at least 1");
    // Two more than the rounded interval, so a window always reaches past the
    // neighbouring seeds.
    return static_cast<int>(std::sqrt(static_cast<double>(pixelCount) / static_cast<double>(K)) + 0.5) + 2;
}

// Negative counts are stored as 0, and ThreadCount resolves the stored value at each use.
void Vesk::SetThreadCount(const int count) { m_threadCount = count > 0 ? count : 0; }

int Vesk::ThreadCount() const { return vesk::resolveThreadCount(m_threadCount); }

namespace {

// Below this many pixels a thread's start costs more than its page faults.
constexpr long long kMinPreparedPixelsPerThread = 1LL << 18;

std::size_t pageBytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// One write per page makes the kernel map (and zero) every page of the range.
void touchPages(double* begin, double* end, const std::size_t stride) {
    // For an empty range, end[-1] would write before its start.
    if (begin == end) return;
    for (double* p = begin; p < end; p += stride) *p = 0.0;
    // begin need not be page-aligned, so the last stride can stop short of the final page. With
    // 512 doubles a page, 600 doubles starting at offset 500 are written at 500 and 1012, yet end
    // at 1099 in a third page.
    end[-1] = 0.0;
}

}  // namespace

void Vesk::PrepareFor(const int width, const int height) {
    const std::size_t sz = vesk::detail::pixelCount(width, height, "PrepareFor");
    m_lChannel.resize(sz);
    m_aChannel.resize(sz);
    m_bChannel.resize(sz);
    double* const planes[3] = {m_lChannel.data(), m_aChannel.data(), m_bChannel.data()};
    for (double* const plane : planes) vesk::adviseHugePages(plane, sz * sizeof(double));
    const int threads =
        vesk::detail::threadsForWork(ThreadCount(), static_cast<long long>(sz), kMinPreparedPixelsPerThread);
    vesk::detail::WorkerPool pool(threads);
    // A few parts per thread, so that one slowed by other work on its CPU
    // leaves its share to the others.
    const int parts = pool.size() == 1 ? 1 : 2 * pool.size();
    const std::size_t stride = std::max<std::size_t>(1, pageBytes() / sizeof(double));
    // Each task is one part of one plane: with 8 parts, task 13 is part 5 of the second plane.
    pool.run(3 * parts, [&](const int task) {
        const std::pair<int, int> range = vesk::detail::splitRange(static_cast<int>(sz), parts, task % parts);
        double* const plane = planes[task / parts];
        touchPages(plane + range.first, plane + range.second, stride);
    });
}

void Vesk::ReleaseMemory() {
    for (vesk::LargeBuffer<double>* plane : {&m_lChannel, &m_aChannel, &m_bChannel}) {
        // Capacity rather than size, so that memory beyond the current length is covered too.
        vesk::releasePages(plane->data(), plane->capacity() * sizeof(double));
        *plane = vesk::LargeBuffer<double>();
    }
}

void Vesk::DoSuperpixelSegmentation(std::vector<std::uint32_t>& ubuff, const int width, const int height,
                                    std::vector<int>& klabels, int& numlabels, const int& K,
                                    const double weight) {
    const char* const function = "DoSuperpixelSegmentation";
    const int sz = static_cast<int>(vesk::detail::pixelCount(width, height, function));
    if (K < 1) vesk::detail::reject(function, "K must be at least 1");
    vesk::detail::requireLength(ubuff.size(), static_cast<std::size_t>(sz), function, "the pixel buffer");
    // The word count is narrowed to int for the conversion, which covers the whole buffer.
    if (ubuff.size() > static_cast<std::size_t>(INT_MAX))
        vesk::detail::reject(function, "the pixel buffer holds more than 2147483647 words");
    std::vector<double> kseedsl, kseedsa, kseedsb, kseedsx, kseedsy;

    // Set before seeding and clustering, whose calls pass no image size.
    m_width = width;
    m_height = height;
    // Only added elements become -1; a reused vector keeps its earlier labels here.
    klabels.resize(static_cast<std::size_t>(sz), -1);

    // The planes are left unwritten until the conversion's threads write them.
    const std::size_t words = ubuff.size();
    m_lChannel.resize(words);
    m_aChannel.resize(words);
    m_bChannel.resize(words);
    vesk::detail::convertToLab(ubuff.data(), static_cast<int>(words), m_lChannel.data(), m_aChannel.data(),
                               m_bChannel.data(), ThreadCount());

    const int step = ComputeGridStep(sz, K);
    GetKValues_LABXY(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, step, true);
    PerformVeskClustering(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, klabels, step, weight);
    EnforceLabelConnectivity(klabels, width, height, numlabels, K);
}
