#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/run_forest.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"
#include "volume/volume_stages.h"

namespace vesk::detail {

namespace {

// Below this many voxels per strip, a thread costs more than it saves.
const long long minVoxelsPerStrip = 65536;

// The label outside voxels carry through the pass: no cluster's is this low.
constexpr int kOutside = INT_MIN;

// The pass on runs, as the image pass works (engine/connectivity.cpp): a run
// is a maximal stretch of one label within a row, where the rows are the
// volume's (z, y) in raster order and runs get ids in raster order. Runs of
// one label that touch (26-connected: the row above in the slice and the
// three rows y - 1, y, y + 1 of the slice before, diagonals included) are
// joined into sets rooted at their earliest run, whose first voxel is the
// segment's first voxel; the sets are numbered in root order.
//
// The rows are cut into strips that join their own runs on threads of their
// own. A row reaches back height + 1 rows, so the first height + 1 rows of a
// strip are joined with the rows before it afterwards, strip after strip;
// the sets and so every label are the same at any number of strips.
class VolumeRuns {
public:
    VolumeRuns(std::vector<int>& labels, const VolumeShape& shape, const int threads,
               const std::uint8_t* mask)
        : m_map(labels.data()), m_mask(mask), m_shape(shape), m_rows(shape.depth * shape.height),
          m_pool(threadsForWork(threads, static_cast<long long>(shape.voxels()), minVoxelsPerStrip)) {
        // One strip per thread: every seam joins height + 1 rows on one
        // thread after the strips, which costs more than the balance that
        // more strips would give.
        const int strips = std::max(1, std::min(m_rows, m_pool.size()));
        for (int s = 0; s < strips; s++) m_strips.push_back(splitRange(m_rows, strips, s));
        m_rowFirst.resize(static_cast<std::size_t>(m_rows) + 1);
    }

    void joinRuns() {
        const int strips = static_cast<int>(m_strips.size());
        m_pool.run(strips, [&](const int s) {
            for (int r = m_strips[s].first; r < m_strips[s].second; r++) m_rowFirst[r + 1] = countRuns(r);
        });
        m_rowFirst[0] = 0;
        for (int r = 0; r < m_rows; r++) m_rowFirst[r + 1] += m_rowFirst[r];
        const std::size_t runs = static_cast<std::size_t>(m_rowFirst[m_rows]);
        m_sets.resize(runs);
        m_start.resize(runs);
        m_end.resize(runs);
        m_value.resize(runs);
        m_pool.run(strips, [&](const int s) {
            const int r0 = m_strips[s].first;
            for (int r = r0; r < m_strips[s].second; r++) {
                markRuns(r);
                forEachRowBefore(r, [&](const int before) {
                    if (before >= r0) joinRows(before, r, nullptr);
                });
            }
            pointToRoots(s);
        });
        std::vector<int> joinedRoots;
        for (int s = 1; s < strips; s++) {
            const int r0 = m_strips[s].first;
            for (int r = r0; r < std::min(m_strips[s].second, r0 + reach()); r++)
                forEachRowBefore(r, [&](const int before) {
                    if (before < r0) joinRows(before, r, &joinedRoots);
                });
        }
        // The seams change the parents of the roots they join and shorten
        // the paths of the runs next to them; those point at their final
        // roots now, so every other run's parent lies in its own strip.
        for (const int id : joinedRoots) m_sets.parent[id] = m_sets.root(id);
        for (int s = 1; s < strips; s++) {
            const int r0 = m_strips[s].first;
            for (int r = std::max(0, r0 - reach()); r < std::min(m_rows, r0 + reach()); r++)
                for (int id = m_rowFirst[r]; id < m_rowFirst[r + 1]; id++)
                    m_sets.parent[id] = m_sets.root(id);
        }
        if (strips > 1) m_pool.run(strips, [&](const int s) { pointToRoots(s); });
    }

    int assignLabels(const int threshold) {
        const int strips = static_cast<int>(m_strips.size());
        std::vector<std::vector<RootedSegment>> segments(static_cast<std::size_t>(strips));
        m_pool.run(strips, [&](const int s) { collectSegments(s, threshold, segments[s]); });
        SegmentNumbering numbering;
        for (const std::vector<RootedSegment>& stripSegments : segments)
            numbering.number(stripSegments, m_sets);
        m_pool.run(strips, [&](const int s) {
            const std::size_t end = static_cast<std::size_t>(m_strips[s].second) * m_shape.width;
            for (std::size_t i = static_cast<std::size_t>(m_strips[s].first) * m_shape.width; i < end; i++)
                m_map[i] = m_sets.size[m_sets.parent[m_map[i]]];
        });
        return numbering.count();
    }

private:
    int reach() const { return m_shape.height + 1; }

    // Calls take(row) for each row that holds neighbours of row r and comes
    // before it: the row above in its slice, then rows y - 1, y, y + 1 of the
    // slice before.
    template <typename Take>
    void forEachRowBefore(const int r, const Take& take) const {
        const int z = r / m_shape.height;
        const int y = r % m_shape.height;
        if (y > 0) take(r - 1);
        if (z == 0) return;
        for (int dy = -1; dy <= 1; dy++)
            if (y + dy >= 0 && y + dy < m_shape.height) take(r - m_shape.height + dy);
    }

    int* rowOf(const int r) const { return m_map + static_cast<std::size_t>(r) * m_shape.width; }

    int countRuns(const int r) const {
        int* const row = rowOf(r);
        if (m_mask) {
            const std::uint8_t* const maskRow = m_mask + static_cast<std::size_t>(r) * m_shape.width;
            for (int x = 0; x < m_shape.width; x++)
                if (!maskRow[x]) row[x] = kOutside;
        }
        int runs = m_shape.width > 0 ? 1 : 0;
        for (int x = 1; x < m_shape.width; x++) runs += row[x] != row[x - 1];
        return runs;
    }

    // Replaces the row's labels by run ids, noting each run's columns and label.
    void markRuns(const int r) {
        int* const row = rowOf(r);
        int id = m_rowFirst[r];
        int x = 0;
        while (x < m_shape.width) {
            const int value = row[x];
            const int start = x;
            while (x < m_shape.width && row[x] == value) row[x++] = id;
            m_sets.open(id, x - start);
            m_start[id] = start;
            m_end[id] = x;
            m_value[id] = value;
            id++;
        }
    }

    // Joins every run of row r with the runs of the same label in row
    // `before` that it touches, diagonals included.
    void joinRows(const int before, const int r, std::vector<int>* joinedRoots) {
        int above = m_rowFirst[before];
        const int aboveEnd = m_rowFirst[before + 1];
        for (int id = m_rowFirst[r]; id < m_rowFirst[r + 1]; id++) {
            while (above < aboveEnd && m_end[above] < m_start[id]) ++above;
            // Most touching runs of one label are in one set already, and
            // share a parent once joined; those need no search for roots.
            for (int k = above; k < aboveEnd && m_start[k] <= m_end[id]; k++)
                if (m_value[k] == m_value[id] && m_sets.parent[k] != m_sets.parent[id]) {
                    const int child = m_sets.join(k, id);
                    if (joinedRoots && child >= 0) joinedRoots->push_back(child);
                }
        }
    }

    void pointToRoots(const int s) {
        m_sets.pointToRoots(m_rowFirst[m_strips[s].first], m_rowFirst[m_strips[s].second]);
    }

    void collectSegments(const int s, const int threshold, std::vector<RootedSegment>& out) const {
        for (int r = m_strips[s].first; r < m_strips[s].second; r++)
            for (int id = m_rowFirst[r]; id < m_rowFirst[r + 1]; id++) {
                if (m_sets.parent[id] != id) continue;
                if (m_value[id] == kOutside && m_mask) {
                    out.push_back({id, true, false, -1});
                    continue;
                }
                bool large = m_sets.size[id] > threshold;
                const int neighbour = large ? -1 : adjacentRoot(r, m_start[id], id);
                if (m_mask && neighbour < 0) large = true;
                out.push_back({id, false, large, neighbour});
            }
    }

    // The root of the neighbour of the voxel at column x of row r whose
    // label a small segment rooted at segmentRoot takes: the last in the
    // voxel's slice, else the last in the other slices, that was labelled
    // when the segment began to grow (every voxel before it in raster order,
    // and later ones of earlier segments); -1 when none was.
    int adjacentRoot(const int r, const int x, const int segmentRoot) const {
        const int inSlice = adjacentRootAmong(r, x, segmentRoot, 0, 8);
        return inSlice >= 0 ? inSlice : adjacentRootAmong(r, x, segmentRoot, 8, 26);
    }

    // The last labelled neighbour among kVolumeNeighbours[first, end).
    int adjacentRootAmong(const int r, const int x, const int segmentRoot, const int first,
                          const int end) const {
        const int z = r / m_shape.height;
        const int y = r % m_shape.height;
        const std::size_t i = static_cast<std::size_t>(r) * m_shape.width + x;
        for (int n = end - 1; n >= first; n--) {
            const VoxelOffset& o = kVolumeNeighbours[n];
            const int nx = x + o.dx, ny = y + o.dy, nz = z + o.dz;
            if (nx < 0 || nx >= m_shape.width || ny < 0 || ny >= m_shape.height || nz < 0 ||
                nz >= m_shape.depth)
                continue;
            const std::size_t j = (static_cast<std::size_t>(nz) * m_shape.height + ny) * m_shape.width + nx;
            const int other = m_sets.parent[m_map[j]];
            if (m_mask && m_value[other] == kOutside) continue;
            if (j < i || other < segmentRoot) return other;
        }
        return -1;
    }

    // Input labels, then run ids, then final labels.
    int* m_map;
    const std::uint8_t* m_mask;
    VolumeShape m_shape;
    int m_rows;
    WorkerPool m_pool;
    std::vector<std::pair<int, int>> m_strips;
    std::vector<int> m_rowFirst;
    RunForest m_sets;
    LargeBuffer<int> m_start, m_end, m_value;
};

}  // namespace

int relabelConnectedVolume(std::vector<int>& labels, const VolumeShape& shape, const int threshold,
                           const int threads, const std::uint8_t* mask) {
    VolumeRuns runs(labels, shape, threads, mask);
    runs.joinRuns();
    return runs.assignLabels(threshold);
}

}  // namespace vesk::detail
