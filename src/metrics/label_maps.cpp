/*
 * Turns a label map into table indices and supplies the parallel loops and table sums that the
 * metric passes share. The DenseLabels constructor scans the map for its extremes, then either
 * keeps a pointer to the caller's labels or fills its own renumbered copy, so the caller's map
 * must outlive an object that reads it in place. Each parallel loop hands a worker its own band or
 * range, and results meet only after the loop ends, so no locks are taken.
 */
#include "metrics/label_maps.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vesk::detail {

namespace {

// The starting values leave any min or max unchanged, so a band without rows does not disturb the
// merge. An empty map ends with highest at -1 and therefore a range of 0.
struct LabelExtent {
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
    std::int32_t highest = -1;
};

LabelExtent labelExtent(const LabelView& view, WorkerPool& pool) {
    std::vector<LabelExtent> bands(static_cast<std::size_t>(pool.size()));
    forEachBand(pool, pool.size(), view.height, [&](const int band, const int y0, const int y1) {
        LabelExtent extent;
        const std::int32_t* row = view.data + static_cast<std::size_t>(y0) * view.width;
        for (int y = y0; y < y1; y++, row += view.width) {
            for (int x = 0; x < view.width; x++) {
                extent.lowest = std::min(extent.lowest, row[x]);
                extent.highest = std::max(extent.highest, row[x]);
            }
        }
        bands[static_cast<std::size_t>(band)] = extent;
    });
    LabelExtent all;
    for (const LabelExtent& e : bands) {
        all.lowest = std::min(all.lowest, e.lowest);
        all.highest = std::max(all.highest, e.highest);
    }
    return all;
}

}  // namespace

DenseLabels::DenseLabels(const LabelView& view, WorkerPool& pool, const char* what) : m_source(view.data) {
    const std::size_t pixels = static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height);
    const LabelExtent extent = labelExtent(view, pool);
    if (extent.lowest < -1) throw std::invalid_argument(std::string(what) + " holds a label below -1");
    // The negative case is tested first because -1 cast to size_t would be huge. With 6 pixels, a
    // highest label of 5 is kept in place with range 6, while a highest of 6 leads to renumbering.
    if (extent.highest < 0 || static_cast<std::size_t>(extent.highest) < pixels) {
        m_range = extent.highest + 1;
        return;
    }
    renumber(pixels);
}

// Runs on one thread because the new indices depend on the order in which labels appear: 70, -1,
// 9, 70 becomes 0, -1, 1, 0 with range 2.
void DenseLabels::renumber(const std::size_t pixels) {
    m_renumbered.resize(pixels);
    std::unordered_map<std::int32_t, std::int32_t> index;
    for (std::size_t p = 0; p < pixels; p++) {
        const std::int32_t label = m_source[p];
        if (label < 0) {
            m_renumbered[p] = -1;
            continue;
        }
        // The size is read before the insertion, so a new label gets the next free index; a known
        // label keeps its entry, which emplace returns.
        const auto found = index.emplace(label, static_cast<std::int32_t>(index.size()));
        m_renumbered[p] = found.first->second;
    }
    m_range = static_cast<std::int32_t>(index.size());
}

void forEachBand(WorkerPool& pool, const int bands, const int height,
                 const std::function<void(int, int, int)>& pass) {
    forEachPart(pool, bands, height, pass);
}

void forEachPart(WorkerPool& pool, const int parts, const int count,
                 const std::function<void(int, int, int)>& pass) {
    pool.run(parts, [&](const int part) {
        const std::pair<int, int> range = splitRange(count, parts, part);
        pass(part, range.first, range.second);
    });
}

int bandsForTables(const WorkerPool& pool, const long long pixels, const long long tableEntries) {
    // The inner max avoids a division by zero when the range is 0. With 8 threads, 1000 pixels and
    // 300 entries give 3 bands; 2000 entries give a fit of 0, raised to 1.
    const long long fit = pixels / std::max(1LL, tableEntries);
    return static_cast<int>(std::max(1LL, std::min(static_cast<long long>(pool.size()), fit)));
}

void sumIntoFirst(WorkerPool& pool, std::vector<std::vector<std::int64_t>>& tables) {
    if (tables.size() < 2) return;
    const int entries = static_cast<int>(tables[0].size());
    // The entries are split, not the tables, so each worker writes its own slice of the first
    // table. This needs every table to be at least as long as the first.
    forEachPart(pool, pool.size(), entries, [&](int, const int first, const int end) {
        for (std::size_t t = 1; t < tables.size(); t++) {
            for (int k = first; k < end; k++)
                tables[0][static_cast<std::size_t>(k)] += tables[t][static_cast<std::size_t>(k)];
        }
    });
}

}  // namespace vesk::detail
