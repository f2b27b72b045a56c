#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/neighbours.h"
#include "engine/row_spans.h"
#include "engine/run_forest.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"

// The growth is depth-free: the lists themselves are the work list, so a
// region as large as the image needs no deeper nesting than a small one.
void Vesk::FindNextRecursively(const std::vector<int>& labels, std::vector<int>& nlabels, const int& height,
                               const int& width, const int& h, const int& w, const int& lab,
                               std::vector<int>& xvec, std::vector<int>& yvec, int& count) {
    const char* const function = "FindNextRecursively";
    const std::size_t sz = vesk::detail::pixelCount(width, height, function);
    vesk::detail::requireLength(labels.size(), sz, function, "labels");
    vesk::detail::requireLength(nlabels.size(), sz, function, "nlabels");
    if (h < 0 || h >= height || w < 0 || w >= width)
        vesk::detail::reject(function, "(w, h) lies outside the image");
    // A negative label would leave the grown pixels unassigned, to be found again.
    if (lab < 0) vesk::detail::reject(function, "lab must not be negative");
    const std::size_t room = std::min(xvec.size(), yvec.size());
    if (count < 0 || static_cast<std::size_t>(count) > room)
        vesk::detail::reject(function, "count lies outside xvec or yvec");
    const int oldlab = labels[h * width + w];
    int pending = count;
    int x = w;
    int y = h;
    for (;;) {
        for (int i = 0; i < 8; i++) {
            const int xx = x + dx8[i];
            const int yy = y + dy8[i];
            if (xx >= 0 && xx < width && yy >= 0 && yy < height) {
                const int ind = yy * width + xx;
                if (nlabels[ind] < 0 && labels[ind] == oldlab) {
                    if (static_cast<std::size_t>(count) >= room)
                        vesk::detail::reject(function, "xvec and yvec are too short for the segment");
                    xvec[count] = xx;
                    yvec[count] = yy;
                    count++;
                    nlabels[ind] = lab;
                }
            }
        }
        if (pending >= count) break;
        x = xvec[pending];
        y = yvec[pending];
        pending++;
    }
}

namespace {

using vesk::detail::RootedSegment;
using vesk::detail::RunForest;
using vesk::detail::SegmentNumbering;

// Below this many pixels per strip, a thread costs more than it saves.
const long long minPixelsPerStrip = 65536;

// The label that pixels outside a mask carry through the pass: no
// clustering label is this low.
constexpr int kOutside = INT_MIN;

// The pass labels runs instead of pixels. A run is a maximal stretch of one
// input label within a row; runs get ids in raster order. Same-label runs
// that touch across rows are joined (union-find, each set rooted at its
// earliest run, so every parent precedes its child); the sets are then
// numbered in the raster order of their first pixels. Each segment is a whole
// 8-connected component of the input map (a same-label pixel next to an
// earlier segment would have joined it), so the sets are exactly the segments
// the pixel-by-pixel growth would build, met in the same order.
//
// The rows are cut into strips. Each strip finds and joins its own runs on a
// thread of its own, under ids that follow on from the earlier strips'; the
// seams between strips are then joined in order, every segment gets its
// label in order (a pass over segments, not pixels), and the strips write the
// final labels in parallel. The sets, their roots and so every label are the
// same at any number of strips.
//
// With a mask, the pixels outside form segments of their own that end as -1,
// are never numbered and are no piece's neighbour; a small piece with no
// neighbour inside is numbered, so that no label covers two pieces. Each row
// is read only within its span (row_spans.h): the pixels before and after it
// are outside and join no run, so they form no runs at all and are only
// set to -1 at the end.
class RunLabeling {
public:
    RunLabeling(std::vector<int>& labels, const int width, const int height, const int threads,
                const std::uint8_t* mask)
        : m_map(labels.data()), m_mask(mask), m_width(width), m_height(height) {
        const long long sz = static_cast<long long>(width) * height;
        const int workers = vesk::detail::threadsForWork(threads, sz, minPixelsPerStrip);
        // A few strips per thread, so a thread slowed by other work on its
        // CPU leaves its share to the others.
        const int strips = std::max(1, std::min(height, workers == 1 ? 1 : 4 * workers));
        m_strips.resize(static_cast<std::size_t>(strips));
        for (int s = 0; s < strips; s++) {
            const auto rows = vesk::detail::splitRange(height, strips, s);
            m_strips[s].y0 = rows.first;
            m_strips[s].y1 = rows.second;
        }
        m_rowFirst.resize(static_cast<std::size_t>(height) + 1);
        m_spans.resize(static_cast<std::size_t>(height), {0, width});
        m_pool = std::make_unique<vesk::detail::WorkerPool>(workers);
    }

    // Replaces each pixel's input label by its run id and joins touching runs.
    void joinRuns() {
        const int strips = static_cast<int>(m_strips.size());
        // Each row's run count first, so that every strip knows where its ids begin.
        m_pool->run(strips, [&](const int s) {
            if (m_mask) markOutside(m_strips[s]);
            for (int y = m_strips[s].y0; y < m_strips[s].y1; y++) m_rowFirst[y + 1] = countRuns(y);
        });
        m_rowFirst[0] = 0;
        for (int y = 0; y < m_height; y++) m_rowFirst[y + 1] += m_rowFirst[y];
        const std::size_t runs = static_cast<std::size_t>(m_rowFirst[m_height]);
        m_sets.resize(runs);
        m_start.resize(runs);
        if (m_mask) m_outsideRun.resize(runs);
        m_pool->run(strips, [&](const int s) {
            joinStrip(m_strips[s]);
            pointToRoots(m_strips[s]);
        });
        // Only the seams join runs of different strips. The runs whose
        // parents they change (the roots they make children, and the seam
        // rows' runs whose paths the searches shorten) are pointed at their
        // final roots here, so that each strip can then finish its own runs
        // reading no entry that another strip writes.
        std::vector<int> joinedRoots;
        for (int s = 1; s < strips; s++) joinSeam(m_strips[s - 1].lastRow, m_strips[s].firstRow, joinedRoots);
        for (const int id : joinedRoots) m_sets.parent[id] = m_sets.root(id);
        for (const Strip& strip : m_strips)
            for (const std::vector<Run>* row : {&strip.firstRow, &strip.lastRow})
                for (const Run& run : *row) m_sets.parent[run.id] = m_sets.root(run.id);
        if (strips > 1) m_pool->run(strips, [&](const int s) { pointToRoots(m_strips[s]); });
    }

    // Gives every pixel its final label: segments larger than threshold are
    // numbered in the raster order of their first pixels, the others take
    // the label of the last labelled neighbour of their first pixel.
    int assignLabels(const int threshold) {
        // Which segment each small one would take its label from depends on
        // no label, so the strips find it in parallel; only the numbering,
        // one step per segment, is left in order.
        m_pool->run(static_cast<int>(m_strips.size()),
                    [&](const int s) { collectSegments(m_strips[s], threshold); });
        SegmentNumbering numbering;
        for (const Strip& strip : m_strips) numbering.number(strip.segments, m_sets);
        m_pool->run(static_cast<int>(m_strips.size()), [&](const int s) {
            for (int y = m_strips[s].y0; y < m_strips[s].y1; y++) {
                int* const row = m_map + static_cast<std::size_t>(y) * m_width;
                const std::pair<int, int> span = m_spans[y];
                std::fill(row, row + span.first, -1);
                for (int x = span.first; x < span.second; x++) row[x] = m_sets.size[m_sets.parent[row[x]]];
                std::fill(row + span.second, row + m_width, -1);
            }
        });
        return numbering.count();
    }

private:
    struct Run {
        int start;
        int end;
        int value;
        int id;
    };

    struct Strip {
        int y0 = 0, y1 = 0;
        // Kept for the seams: the runs of the strip's first and last rows.
        std::vector<Run> firstRow, lastRow;
        // The segments whose first pixels lie in the strip, in raster order.
        std::vector<RootedSegment> segments;
    };

    // Finds the strip's spans and marks the pixels outside within them.
    void markOutside(const Strip& strip) {
        for (int y = strip.y0; y < strip.y1; y++) {
            const std::size_t row = static_cast<std::size_t>(y) * m_width;
            const std::pair<int, int> span = vesk::detail::insideSpan(m_mask + row, m_width);
            m_spans[y] = span;
            for (std::size_t i = row + span.first; i < row + span.second; i++)
                if (!m_mask[i]) m_map[i] = kOutside;
        }
    }

    int countRuns(const int y) const {
        const int* row = m_map + static_cast<std::size_t>(y) * m_width;
        const std::pair<int, int> span = m_spans[y];
        int runs = span.first < span.second ? 1 : 0;
        for (int x = span.first + 1; x < span.second; x++) runs += row[x] != row[x - 1];
        return runs;
    }

    // A row's input labels are needed only until its runs are known; the
    // values of the row above are kept with its runs.
    void joinStrip(Strip& strip) {
        std::vector<Run> rowRuns, aboveRuns;
        rowRuns.reserve(static_cast<std::size_t>(m_width));
        aboveRuns.reserve(static_cast<std::size_t>(m_width));
        std::vector<int> starts(static_cast<std::size_t>(m_width) + 1),
            values(static_cast<std::size_t>(m_width) + 1);
        for (int y = strip.y0; y < strip.y1; y++) {
            aboveRuns.swap(rowRuns);
            rowRuns.clear();
            int* row = m_map + static_cast<std::size_t>(y) * m_width;
            const int first = m_rowFirst[y];
            const int runs = markRuns(row, m_spans[y], first, starts.data(), values.data());
            starts[runs] = m_spans[y].second;
            std::size_t above = 0;
            for (int k = 0; k < runs; k++) {
                const int id = first + k;
                const int start = starts[k], end = starts[k + 1];
                m_sets.open(id, end - start);
                m_start[id] = start;
                if (m_mask) m_outsideRun[id] = values[k] == kOutside;
                rowRuns.push_back({start, end, values[k], id});
                if (y > strip.y0) above = joinWithRunsAbove(aboveRuns, above, start, end, values[k], id);
            }
            if (y == strip.y0) strip.firstRow = rowRuns;
        }
        strip.lastRow = rowRuns;
    }

    // Replaces the labels of the row's span by run ids from id on and lists
    // each run's first column and label; returns the run count. Runs are a
    // few pixels long, so a branch on every run's end would be mispredicted
    // once per run: the loop writes every pixel's entry unconditionally and
    // only counts where a run begins (an entry past the last run is
    // overwritten).
    int markRuns(int* row, const std::pair<int, int> span, int id, int* starts, int* values) const {
        if (span.first >= span.second) return 0;
        int previous = row[span.first];
        starts[0] = span.first;
        values[0] = previous;
        row[span.first] = id;
        int runs = 1;
        for (int x = span.first + 1; x < span.second; x++) {
            const int value = row[x];
            const int begins = value != previous;
            starts[runs] = x;
            values[runs] = value;
            runs += begins;
            id += begins;
            row[x] = id;
            previous = value;
        }
        return runs;
    }

    void joinSeam(const std::vector<Run>& aboveRuns, const std::vector<Run>& rowRuns,
                  std::vector<int>& joinedRoots) {
        std::size_t above = 0;
        for (const Run& run : rowRuns)
            above = joinWithRunsAbove(aboveRuns, above, run.start, run.end, run.value, run.id, &joinedRoots);
    }

    // Points every run of the strip straight at its root. Parents precede
    // their children, so each parent already points at the root when its
    // child is met. Once the seams are joined, a parent outside the strip is
    // a root itself, and no strip writes another's roots.
    void pointToRoots(const Strip& strip) { m_sets.pointToRoots(m_rowFirst[strip.y0], m_rowFirst[strip.y1]); }

    void collectSegments(Strip& strip, const int threshold) {
        strip.segments.clear();
        for (int y = strip.y0; y < strip.y1; y++)
            for (int id = m_rowFirst[y]; id < m_rowFirst[y + 1]; id++) {
                if (m_sets.parent[id] != id) continue;
                if (m_mask && m_outsideRun[id]) {
                    strip.segments.push_back({id, true, false, -1});
                    continue;
                }
                bool large = m_sets.size[id] > threshold;
                const int neighbour = large ? -1 : adjacentRoot(m_start[id], y, id);
                if (m_mask && neighbour < 0) large = true;
                strip.segments.push_back({id, false, large, neighbour});
            }
    }

    // Joins run id (columns start..end-1) with every run of the same value
    // in the row above that touches it, diagonals included. Runs above that
    // end before column end cannot touch the next run of this row, so the
    // returned position skips them.
    // The roots that the joins make children are added to joinedRoots when
    // given. Within a strip only the strip's own runs are met, so strips
    // join on their threads without meeting.
    std::size_t joinWithRunsAbove(const std::vector<Run>& aboveRuns, std::size_t above, const int start,
                                  const int end, const int value, const int id,
                                  std::vector<int>* joinedRoots = nullptr) {
        const std::size_t count = aboveRuns.size();
        while (above < count && aboveRuns[above].end < start) ++above;
        for (std::size_t k = above; k < count && aboveRuns[k].start <= end; k++)
            if (aboveRuns[k].value == value) {
                const int child = m_sets.join(aboveRuns[k].id, id);
                if (joinedRoots && child >= 0) joinedRoots->push_back(child);
            }
        while (above < count && aboveRuns[above].end < end) ++above;
        return above;
    }

    // The root of the last neighbour of (x, y) in dx8/dy8 order that was
    // labelled when the growth of the segment rooted at run id segmentRoot
    // would begin: every pixel before (x, y) in raster order, and later ones that belong to earlier segments. The
    // neighbours are tried from the last one back, so the first that counts
    // decides; -1 when none counts. Every pixel still holds its run id and
    // every run points at its root.
    int adjacentRoot(const int x, const int y, const int segmentRoot) const {
        for (int n = 7; n >= 0; n--) {
            const int nx = x + dx8[n];
            const int ny = y + dy8[n];
            if (nx < 0 || nx >= m_width || ny < 0 || ny >= m_height) continue;
            if (nx < m_spans[ny].first || nx >= m_spans[ny].second) continue;
            const int other = m_sets.parent[m_map[static_cast<std::size_t>(ny) * m_width + nx]];
            if (m_mask && m_outsideRun[other]) continue;
            if (ny < y || (ny == y && nx < x) || other < segmentRoot) return other;
        }
        return -1;
    }

    // Input labels, then run ids, then final labels.
    int* m_map;
    const std::uint8_t* m_mask;
    const int m_width;
    const int m_height;
    std::vector<Strip> m_strips;
    // The id of each row's first run; the last entry is the run count.
    std::vector<int> m_rowFirst;
    // Each row's span: the whole row without a mask.
    std::vector<std::pair<int, int>> m_spans;
    RunForest m_sets;
    // Per run: its first column, where a small segment's neighbours are
    // looked up (a search of the row for every segment cost more).
    vesk::LargeBuffer<int> m_start;
    // With a mask, per run: whether it lies outside.
    std::vector<unsigned char> m_outsideRun;
    std::unique_ptr<vesk::detail::WorkerPool> m_pool;
};

}  // namespace

int vesk::detail::relabelConnectedPieces(std::vector<int>& labels, const int width, const int height,
                                         const int threshold, const int threads, const std::uint8_t* mask) {
    // The map is relabelled in place: each row's input labels are read
    // once, before the row is overwritten.
    RunLabeling runs(labels, width, height, threads, mask);
    runs.joinRuns();
    return runs.assignLabels(threshold);
}

void Vesk::EnforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                    int& numlabels, const int K) {
    const char* const function = "EnforceLabelConnectivity";
    const int sz = static_cast<int>(vesk::detail::pixelCount(width, height, function));
    if (K < 1) vesk::detail::reject(function, "K must be at least 1");
    vesk::detail::requireLength(labels.size(), static_cast<std::size_t>(sz), function, "labels");
    const int SUPSZ = sz / K;
    const int threshold = SUPSZ >> 2;

    labels.resize(static_cast<std::size_t>(sz));
    numlabels =
        vesk::detail::relabelConnectedPieces(labels, width, height, threshold, ThreadCount(), nullptr);
}
