// The metrics' view of a label map: every label as a dense table index, the
// row bands the passes run on, and the per-band tables they fill.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "infra/parallel.h"
#include "vesk/large_buffer.h"
#include "vesk/metrics.h"

namespace vesk::detail {

// A map whose labels are -1 or a table index in [0, range). Labels up to the
// pixel count are their own index, so most maps are read where they lie;
// larger ones are renumbered in order of first appearance.
class DenseLabels {
public:
    // Throws std::invalid_argument, naming the map as `what`, for a label below -1.
    DenseLabels(const LabelView& view, WorkerPool& pool, const char* what);

    const std::int32_t* data() const { return m_renumbered.empty() ? m_source : m_renumbered.data(); }
    std::int32_t range() const { return m_range; }

private:
    void renumber(std::size_t pixels);

    const std::int32_t* m_source = nullptr;
    std::int32_t m_range = 0;
    LargeBuffer<std::int32_t> m_renumbered;
};

// Calls pass(band, firstRow, endRow) for `bands` contiguous bands of `height` rows.
void forEachBand(WorkerPool& pool, int bands, int height, const std::function<void(int, int, int)>& pass);

// Calls pass(part, first, end) for `parts` contiguous pieces of [0, count).
void forEachPart(WorkerPool& pool, int parts, int count, const std::function<void(int, int, int)>& pass);

// How many bands may keep a table of `tableEntries` entries each: one per
// thread of the pool, but all tables together no more entries than the
// pixels, so the memory stays linear in the image whatever the labels.
int bandsForTables(const WorkerPool& pool, long long pixels, long long tableEntries);

// Sums the bands' tables entry by entry into the first one, on the pool.
void sumIntoFirst(WorkerPool& pool, std::vector<std::vector<std::int64_t>>& tables);

}  // namespace vesk::detail
