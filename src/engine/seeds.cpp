#include <algorithm>
#include <cstdint>

#include "engine/engine_arguments.h"
#include "engine/seed_moves.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "vesk/Vesk.h"

namespace {

// The squared central differences of the three planes at interior pixel i.
inline double edgeStrength(const double* lvec, const double* avec, const double* bvec, const int width,
                           const int i) {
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
// The same for the seeds' moves, each about as costly as a hundred pixels.
const long long minSeedsPerThread = 1024;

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

namespace vesk::detail {

namespace {

// Moves seeds [first, end) as perturbSeeds does.
void moveSeeds(const LabPlanes& planes, const int width, const int height, const std::uint8_t* mask,
               SeedSet& seeds, const int first, const int end) {
    const auto strengthAt = [&planes, width](const int i) {
        return edgeStrength(planes.l, planes.a, planes.b, width, i);
    };
    for (int n = first; n < end; n++) {
        const int ox = static_cast<int>(seeds.x[n]);
        const int oy = static_cast<int>(seeds.y[n]);
        const int storeind = lowestGradientPixel(width, height, mask, ox, oy, strengthAt);
        if (storeind != oy * width + ox) {
            seeds.x[n] = storeind % width;
            seeds.y[n] = storeind / width;
            seeds.l[n] = planes.l[storeind];
            seeds.a[n] = planes.a[storeind];
            seeds.b[n] = planes.b[storeind];
        }
    }
}

}  // namespace

void perturbSeeds(const LabPlanes& planes, const int width, const int height, const std::uint8_t* mask,
                  SeedSet& seeds, const int threads) {
    // Each seed moves on its own.
    const int numseeds = static_cast<int>(seeds.l.size());
    WorkerPool pool(threadsForWork(threads, numseeds, minSeedsPerThread));
    const int parts = pool.size();
    pool.run(parts, [&](const int part) {
        const auto range = splitRange(numseeds, parts, part);
        moveSeeds(planes, width, height, mask, seeds, range.first, range.second);
    });
}

void seedGridAxes(const int width, const int height, const int STEP, std::vector<int>& columns,
                  std::vector<int>& rows) {
    const int xstrips = static_cast<int>(static_cast<double>(width) / static_cast<double>(STEP) + 0.5);
    const int ystrips = static_cast<int>(static_cast<double>(height) / static_cast<double>(STEP) + 0.5);

    // The surplus the grid leaves is spread over the columns and rows instead
    // of being left at the right and bottom edges.
    const int xerr = width - STEP * xstrips;
    const int yerr = height - STEP * ystrips;
    const double xerrperstrip = static_cast<double>(xerr) / static_cast<double>(xstrips);
    const double yerrperstrip = static_cast<double>(yerr) / static_cast<double>(ystrips);

    const int hoff = STEP / 2;
    const int voff = STEP / 2;

    // The grid can land one past the last column or row (step 2 on an odd
    // side, or a side of half the step); such a seed takes the pixel on the
    // image's edge instead.
    columns.resize(static_cast<std::size_t>(std::max(0, xstrips)));
    for (int x = 0; x < xstrips; x++)
        columns[x] = std::min(hoff + x * STEP + static_cast<int>(x * xerrperstrip), width - 1);
    rows.resize(static_cast<std::size_t>(std::max(0, ystrips)));
    for (int y = 0; y < ystrips; y++)
        rows[y] = std::min(voff + y * STEP + static_cast<int>(y * yerrperstrip), height - 1);
}

std::vector<int> gridSeedPixels(const int width, const int height, const int STEP, const std::uint8_t* mask) {
    std::vector<int> columns, rows;
    seedGridAxes(width, height, STEP, columns, rows);
    std::vector<int> pixels;
    pixels.reserve(columns.size() * rows.size());
    for (const int Y : rows)
        for (const int X : columns)
            if (!mask || mask[Y * width + X]) pixels.push_back(Y * width + X);
    if (mask && pixels.empty()) {
        // A mask smaller than a grid cell, or one the grid misses, still gets
        // its pixels clustered.
        const std::size_t sz = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        const std::uint8_t* const first =
            std::find_if(mask, mask + sz, [](const std::uint8_t m) { return m != 0; });
        if (first != mask + sz) pixels.push_back(static_cast<int>(first - mask));
    }
    return pixels;
}

void placeSeeds(const LabPlanes& planes, const int width, const int height, const int STEP,
                const bool perturb, const std::uint8_t* mask, SeedSet& seeds, const int threads) {
    const std::vector<int> pixels = gridSeedPixels(width, height, STEP, mask);
    const int numseeds = static_cast<int>(pixels.size());
    for (std::vector<double>* v : {&seeds.l, &seeds.a, &seeds.b, &seeds.x, &seeds.y})
        v->assign(pixels.size(), 0.0);
    // A million seeds take as long to lay as to move, so both are shared.
    WorkerPool pool(threadsForWork(threads, numseeds, minSeedsPerThread));
    const int parts = pool.size();
    pool.run(parts, [&](const int part) {
        const auto range = splitRange(numseeds, parts, part);
        for (int n = range.first; n < range.second; n++) {
            const int i = pixels[n];
            seeds.l[n] = planes.l[i];
            seeds.a[n] = planes.a[i];
            seeds.b[n] = planes.b[i];
            seeds.x[n] = i % width;
            seeds.y[n] = i / width;
        }
        if (perturb) moveSeeds(planes, width, height, mask, seeds, range.first, range.second);
    });
}

}  // namespace vesk::detail

void Vesk::PerturbSeeds(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                        std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                        std::vector<double>& kseedsy) {
    const char* const function = "PerturbSeeds";
    vesk::detail::requirePlanes(m_lChannel, m_aChannel, m_bChannel,
                                vesk::detail::pixelCount(m_width, m_height, function), function);
    vesk::detail::seedCount(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, m_width, m_height, function);
    vesk::detail::SeedSet seeds;
    seeds.swapWith(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
    vesk::detail::perturbSeeds({m_lChannel.data(), m_aChannel.data(), m_bChannel.data()}, m_width, m_height,
                               nullptr, seeds, ThreadCount());
    seeds.swapWith(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
}

void Vesk::GetKValues_LABXY(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                            std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                            std::vector<double>& kseedsy, const int& STEP, const bool& perturbseeds) {
    const char* const function = "GetKValues_LABXY";
    if (STEP < 1) vesk::detail::reject(function, "STEP must be at least 1");
    vesk::detail::requirePlanes(m_lChannel, m_aChannel, m_bChannel,
                                vesk::detail::pixelCount(m_width, m_height, function), function);
    vesk::detail::SeedSet seeds;
    vesk::detail::placeSeeds({m_lChannel.data(), m_aChannel.data(), m_bChannel.data()}, m_width, m_height,
                             STEP, perturbseeds, nullptr, seeds, ThreadCount());
    kseedsl.swap(seeds.l);
    kseedsa.swap(seeds.a);
    kseedsb.swap(seeds.b);
    kseedsx.swap(seeds.x);
    kseedsy.swap(seeds.y);
}
