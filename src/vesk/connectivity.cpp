#include <cassert>
#include <cstddef>

#include "neighbours.h"
#include "vesk/Vesk.h"
#include "../utils/arguments.h"

// The growth is depth-free: the lists themselves are the work list, so a
// region as large as the image needs no deeper nesting than a small one.
void Vesk::FindNextRecursively(const std::vector<int>& labels, std::vector<int>& nlabels,
                               const int& height, const int& width, const int& h, const int& w,
                               const int& lab, std::vector<int>& xvec, std::vector<int>& yvec,
                               int& count) {
    const char* const function = "FindNextRecursively";
    const std::size_t sz = vesk_args::pixelCount(width, height, function);
    vesk_args::requireLength(labels.size(), sz, function, "labels");
    vesk_args::requireLength(nlabels.size(), sz, function, "nlabels");
    if (h < 0 || h >= height || w < 0 || w >= width) vesk_args::reject(function, "(w, h) lies outside the image");
    // A negative label would leave the grown pixels unassigned, to be found again.
    if (lab < 0) vesk_args::reject(function, "lab must not be negative");
    const std::size_t room = std::min(xvec.size(), yvec.size());
    if (count < 0 || static_cast<std::size_t>(count) > room) vesk_args::reject(function, "count lies outside xvec or yvec");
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
                        vesk_args::reject(function, "xvec and yvec are too short for the segment");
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

// The pass labels runs instead of pixels. A run is a maximal stretch of one
// input label within a row. One raster sweep gives every run an id and joins
// the ids of same-label runs that touch across rows (union-find, each set
// rooted at its earliest run); a second sweep numbers the sets in the raster
// order of their first pixels and writes the final labels. Each segment is a
// whole 8-connected component of the input map (a same-label pixel next to an
// earlier segment would have joined it), so the sets are exactly the segments
// the pixel-by-pixel growth would build, met in the same order.
class RunLabeling {
public:
    RunLabeling(std::vector<int>& labels, const int width, const int height)
        : m_map(labels.data()), m_width(width), m_height(height) {
        // A pixel starts at most one run. Reserving touches no memory, so only
        // as much as the image's runs need is ever backed by pages.
        const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        m_parent.reserve(pixels);
        m_size.reserve(pixels);
        m_rowRuns.reserve(static_cast<std::size_t>(width));
        m_aboveRuns.reserve(static_cast<std::size_t>(width));
    }

    // Replaces each pixel's input label by its run id and joins touching
    // runs. A row's input labels are needed only until its runs are known;
    // the values of the row above are kept with its runs.
    void joinRuns() {
        for (int y = 0; y < m_height; y++) {
            m_aboveRuns.swap(m_rowRuns);
            m_rowRuns.clear();
            int* row = m_map + static_cast<std::size_t>(y) * m_width;
            std::size_t above = 0;
            int start = 0;
            while (start < m_width) {
                const int value = row[start];
                int end = start + 1;
                while (end < m_width && row[end] == value) ++end;
                const int id = static_cast<int>(m_parent.size());
                m_parent.push_back(id);
                m_size.push_back(end - start);
                for (int x = start; x < end; x++) row[x] = id;
                m_rowRuns.push_back({start, end, value, id});
                above = joinWithRunsAbove(above, start, end, value, id);
                start = end;
            }
        }
    }

    // Gives every pixel its final label: segments larger than threshold are
    // numbered in the raster order of their first pixels, the others take
    // the label of the last labelled neighbour of their first pixel.
    int assignLabels(const int threshold) {
        numberSegments();
        int lab = 0;
        int adjlabel = 0;
        int next = 0;
        std::size_t index = 0;
        for (int y = 0; y < m_height; y++) {
            for (int x = 0; x < m_width; x++, index++) {
                const int segment = m_parent[m_map[index]];
                if (segment == next) {
                    if (m_size[segment] > threshold) {
                        m_size[segment] = lab++;
                    } else {
                        adjlabel = adjacentLabel(x, y, segment, adjlabel);
                        m_size[segment] = adjlabel;
                    }
                    next++;
                }
                m_map[index] = m_size[segment];
            }
        }
        return lab;
    }

private:
    struct Run {
        int start;
        int end;
        int value;
        int id;
    };

    // Joins run id (columns start..end-1) with every run of the same value
    // in the row above that touches it, diagonals included. Runs above that
    // end before column end cannot touch the next run of this row, so the
    // returned position skips them.
    std::size_t joinWithRunsAbove(std::size_t above, const int start, const int end,
                                  const int value, const int id) {
        const std::size_t count = m_aboveRuns.size();
        while (above < count && m_aboveRuns[above].end < start) ++above;
        for (std::size_t k = above; k < count && m_aboveRuns[k].start <= end; k++)
            if (m_aboveRuns[k].value == value) join(m_aboveRuns[k].id, id);
        while (above < count && m_aboveRuns[above].end < end) ++above;
        return above;
    }

    int root(int id) {
        while (m_parent[id] != id) {
            m_parent[id] = m_parent[m_parent[id]];
            id = m_parent[id];
        }
        return id;
    }

    // The earlier root stays root, so every set is rooted at its first run
    // and every parent precedes its child.
    void join(const int a, const int b) {
        const int ra = root(a);
        const int rb = root(b);
        if (ra == rb) return;
        const int first = ra < rb ? ra : rb;
        const int second = ra < rb ? rb : ra;
        m_parent[second] = first;
        m_size[first] += m_size[second];
    }

    // Replaces each run's parent by its segment number and moves each
    // segment's size to that number's place. Runs are met in raster order,
    // so roots come in the order of their segments' first pixels, and a
    // parent, always earlier, is already renumbered when its child is met.
    void numberSegments() {
        int segments = 0;
        for (std::size_t id = 0; id < m_parent.size(); id++) {
            if (m_parent[id] == static_cast<int>(id)) {
                m_size[segments] = m_size[id];
                m_parent[id] = segments++;
            } else {
                m_parent[id] = m_parent[m_parent[id]];
            }
        }
    }

    // The label of the last neighbour of (x, y) in dx8/dy8 order that was
    // labelled when segment's growth would begin: every pixel before (x, y)
    // in raster order, and later ones that belong to earlier segments. The
    // neighbours are tried from the last one back, so the first that counts
    // decides. Earlier pixels already hold final labels; later ones still
    // hold run ids.
    int adjacentLabel(const int x, const int y, const int segment, const int fallback) const {
        for (int n = 7; n >= 0; n--) {
            const int nx = x + dx8[n];
            const int ny = y + dy8[n];
            if (nx < 0 || nx >= m_width || ny < 0 || ny >= m_height) continue;
            const int entry = m_map[static_cast<std::size_t>(ny) * m_width + nx];
            if (ny < y || (ny == y && nx < x)) return entry;
            const int other = m_parent[entry];
            if (other < segment) return m_size[other];
        }
        return fallback;
    }

    // Input labels, then run ids, then final labels.
    int* m_map;
    const int m_width;
    const int m_height;
    // Per run: its parent, then its segment number. Per set root: its size;
    // then per segment number: its size, then its final label.
    std::vector<int> m_parent;
    std::vector<int> m_size;
    std::vector<Run> m_rowRuns;
    std::vector<Run> m_aboveRuns;
};

}  // namespace

void Vesk::EnforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                    int& numlabels, const int K) {
    const char* const function = "EnforceLabelConnectivity";
    const int sz = static_cast<int>(vesk_args::pixelCount(width, height, function));
    if (K < 1) vesk_args::reject(function, "K must be at least 1");
    vesk_args::requireLength(labels.size(), static_cast<std::size_t>(sz), function, "labels");
    const int SUPSZ = sz / K;
    const int threshold = SUPSZ >> 2;

    // The map is relabelled in place: each row's input labels are read
    // once, before the row is overwritten.
    labels.resize(static_cast<std::size_t>(sz));
    RunLabeling runs(labels, width, height);
    runs.joinRuns();
    numlabels = runs.assignLabels(threshold);
}
