#include <algorithm>
#include <cassert>

#include "engine/neighbours.h"
#include "vesk/Vesk.h"
#include "infra/parallel.h"
#include "engine/engine_arguments.h"

namespace {

// The squared central differences of the three planes at interior pixel i.
inline double edgeStrength(const double* lvec, const double* avec, const double* bvec,
                           const int width, const int i) {
    const double hl = lvec[i - 1] - lvec[i + 1];
    const double ha = avec[i - 1] - avec[i + 1];
    const double hb = bvec[i - 1] - bvec[i + 1];
    const double vl = lvec[i - width] - lvec[i + width];
    const double va = avec[i - width] - avec[i + width];
    const double vb = bvec[i - width] - bvec[i + width];
    return (hl * hl + ha * ha + hb * hb) + (vl * vl + va * va + vb * vb);
}

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 65536;

}  // namespace

void Vesk::DetectLabEdges(const std::vector<double>& lvec, const std::vector<double>& avec,
                          const std::vector<double>& bvec, const int& width, const int& height,
                          std::vector<double>& edges) {
    const char* const function = "DetectLabEdges";
    const int sz = static_cast<int>(vesk::detail::pixelCount(width, height, function));
    vesk::detail::requirePlanes(lvec, avec, bvec, static_cast<std::size_t>(sz), function);
    edges.resize(static_cast<std::size_t>(sz), 0.0);
    if (width <= 2 || height <= 2) return;
    const int interiorRows = height - 2;
    const int parts = ThreadCount();
    vesk::detail::WorkerPool pool(vesk::detail::threadsForWork(parts, sz, minPixelsPerThread));
    pool.run(parts, [&](const int part) {
        const auto rows = vesk::detail::splitRange(interiorRows, parts, part);
        for (int j = 1 + rows.first; j < 1 + rows.second; j++) {
            for (int k = 1; k < width - 1; k++) {
                const int i = j * width + k;
                edges[i] = edgeStrength(lvec.data(), avec.data(), bvec.data(), width, i);
            }
        }
    });
}

void Vesk::PerturbSeeds(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                        std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                        std::vector<double>& kseedsy) {
    // Only the 3x3 neighbourhoods of the seeds are ever compared, so their
    // strengths are computed where needed instead of building the whole edge
    // map: the same values (0.0 on the border, as in a new map) for a fraction
    // of the work and no image-sized array.
    const int width = m_width;
    const int height = m_height;
    const char* const function = "PerturbSeeds";
    vesk::detail::requirePlanes(m_lChannel, m_aChannel, m_bChannel,
                             vesk::detail::pixelCount(width, height, function), function);
    vesk::detail::seedCount(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, width, height, function);
    const auto strengthAt = [&](const int x, const int y) {
        const bool interior = x >= 1 && x < width - 1 && y >= 1 && y < height - 1;
        return interior ? edgeStrength(m_lChannel.data(), m_aChannel.data(), m_bChannel.data(),
                                       width, y * width + x)
                        : 0.0;
    };

    const int numseeds = static_cast<int>(kseedsl.size());
    for (int n = 0; n < numseeds; n++) {
        const int ox = static_cast<int>(kseedsx[n]);
        const int oy = static_cast<int>(kseedsy[n]);
        const int oind = oy * width + ox;
        int storeind = oind;
        double storeStrength = strengthAt(ox, oy);
        // Strictly lower only: the seed keeps its pixel on ties, and among
        // neighbours the earlier one in table order wins.
        for (int i = 0; i < 8; i++) {
            const int nx = ox + dx8[i];
            const int ny = oy + dy8[i];
            if (nx >= 0 && nx < width && ny >= 0 && ny < height) {
                const double strength = strengthAt(nx, ny);
                if (strength < storeStrength) {
                    storeind = ny * width + nx;
                    storeStrength = strength;
                }
            }
        }
        if (storeind != oind) {
            kseedsx[n] = storeind % width;
            kseedsy[n] = storeind / width;
            kseedsl[n] = m_lChannel[storeind];
            kseedsa[n] = m_aChannel[storeind];
            kseedsb[n] = m_bChannel[storeind];
        }
    }
}

void Vesk::GetKValues_LABXY(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                            std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                            std::vector<double>& kseedsy, const int& STEP,
                            const bool& perturbseeds) {
    const char* const function = "GetKValues_LABXY";
    if (STEP < 1) vesk::detail::reject(function, "STEP must be at least 1");
    vesk::detail::requirePlanes(m_lChannel, m_aChannel, m_bChannel,
                             vesk::detail::pixelCount(m_width, m_height, function), function);
    const int xstrips = static_cast<int>(static_cast<double>(m_width) / static_cast<double>(STEP) + 0.5);
    const int ystrips = static_cast<int>(static_cast<double>(m_height) / static_cast<double>(STEP) + 0.5);

    // The surplus the grid leaves is spread over the columns and rows instead
    // of being left at the right and bottom edges.
    const int xerr = m_width - STEP * xstrips;
    const int yerr = m_height - STEP * ystrips;
    const double xerrperstrip = static_cast<double>(xerr) / static_cast<double>(xstrips);
    const double yerrperstrip = static_cast<double>(yerr) / static_cast<double>(ystrips);

    const int hoff = STEP / 2;
    const int voff = STEP / 2;

    const int numseeds = xstrips * ystrips;
    kseedsl.resize(static_cast<std::size_t>(numseeds));
    kseedsa.resize(static_cast<std::size_t>(numseeds));
    kseedsb.resize(static_cast<std::size_t>(numseeds));
    kseedsx.resize(static_cast<std::size_t>(numseeds));
    kseedsy.resize(static_cast<std::size_t>(numseeds));

    int n = 0;
    for (int y = 0; y < ystrips; y++) {
        const int ye = static_cast<int>(y * yerrperstrip);
        for (int x = 0; x < xstrips; x++) {
            assert(n < numseeds);
            const int xe = static_cast<int>(x * xerrperstrip);
            // The grid can land one past the last column or row (step 2 on an
            // odd side, or a side of half the step); such a seed takes the
            // pixel on the image's edge instead.
            const int X = std::min(hoff + x * STEP + xe, m_width - 1);
            const int Y = std::min(voff + y * STEP + ye, m_height - 1);
            const int i = Y * m_width + X;
            kseedsl[n] = m_lChannel[i];
            kseedsa[n] = m_aChannel[i];
            kseedsb[n] = m_bChannel[i];
            kseedsx[n] = X;
            kseedsy[n] = Y;
            n++;
        }
    }

    if (perturbseeds) PerturbSeeds(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
    assert(n == numseeds);
}
