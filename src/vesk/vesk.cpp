/*
 * Drives one segmentation: the arguments are checked first, then the pixels become three colour
 * planes held as members, seeds are taken, clustering works on klabels, and the label map is made
 * connected and its labels counted. Each stage reads what an earlier one left, so the calls cannot
 * be reordered.
 */
#include "vesk/Vesk.h"

#include <climits>
#include <cmath>

#include "parallel.h"
#include "../utils/arguments.h"

Vesk::Vesk() = default;

Vesk::~Vesk() = default;

// For 480000 pixels and K = 100 the root is 69.28, which rounds to 69 and gives a step of 71.
int Vesk::ComputeGridStep(const int pixelCount, const int K) {
    if (pixelCount < 0) vesk_args::reject("ComputeGridStep", "negative pixel count");
    if (K < 1) vesk_args::reject("ComputeGridStep", "K must be at least 1");
    // Two more than the rounded interval, so a window always reaches past the
    // neighbouring seeds.
    return static_cast<int>(std::sqrt(static_cast<double>(pixelCount) / static_cast<double>(K)) + 0.5) + 2;
}

// Zero and negative counts are both stored as 0, which ThreadCount resolves to the available CPUs
// at each call.
void Vesk::SetThreadCount(const int count) { m_threadCount = count > 0 ? count : 0; }

int Vesk::ThreadCount() const { return vesk::resolveThreadCount(m_threadCount); }

void Vesk::DoSuperpixelSegmentation(std::vector<std::uint32_t>& ubuff, const int width,
                                    const int height, std::vector<int>& klabels, int& numlabels,
                                    const int& K, const double weight) {
    const char* const function = "DoSuperpixelSegmentation";
    const int sz = static_cast<int>(vesk_args::pixelCount(width, height, function));
    if (K < 1) vesk_args::reject(function, "K must be at least 1");
    vesk_args::requireLength(ubuff.size(), static_cast<std::size_t>(sz), function, "the pixel buffer");
    if (ubuff.size() > static_cast<std::size_t>(INT_MAX))
        vesk_args::reject(function, "the pixel buffer holds more than 2147483647 words");
    std::vector<double> kseedsl, kseedsa, kseedsb, kseedsx, kseedsy;

    m_width = width;
    m_height = height;
    klabels.resize(static_cast<std::size_t>(sz), -1);

    DoRGBtoLABConversion(ubuff, m_lChannel, m_aChannel, m_bChannel);

    const int step = ComputeGridStep(sz, K);
    GetKValues_LABXY(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, step, true);
    PerformVeskClustering(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, klabels, step, weight);
    EnforceLabelConnectivity(klabels, width, height, numlabels, K);
}
