#include <cassert>
#include <cstddef>

#include "neighbours.h"
#include "vesk/Vesk.h"

// The growth is depth-free: the lists themselves are the work list, so a
// region as large as the image needs no deeper nesting than a small one.
void Vesk::FindNextRecursively(const std::vector<int>& labels, std::vector<int>& nlabels,
                               const int& height, const int& width, const int& h, const int& w,
                               const int& lab, std::vector<int>& xvec, std::vector<int>& yvec,
                               int& count) {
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

// The pass grows each segment run by run instead of pixel by pixel. A run is a
// maximal stretch of one input label within a row. Every segment is a whole
// 8-connected component of the input map (a same-label pixel next to an
// earlier segment would have joined it), so a run touching the segment is
// either unassigned as a whole or already part of it, and one index, its
// first pixel, describes it.
class RunFill {
public:
    RunFill(const std::vector<int>& labels, std::vector<int>& nlabels, const int width,
            const int height)
        : m_labels(labels.data()), m_nlabels(nlabels.data()), m_width(width), m_height(height) {
        // A segment has at most one run per pixel. Reserving touches no
        // memory, so only as much of the list as the largest segment needs
        // is ever backed by pages.
        m_runs.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }

    // Gives label lab to the segment whose first pixel in raster order is
    // start (every pixel before it is assigned) and returns its size.
    int grow(const int start, const int lab) {
        m_runs.clear();
        const int value = m_labels[start];
        const int startRow = start / m_width;
        // The pixel to the left of start is assigned, so it carries another
        // input label and the run begins at start.
        int count = takeRun(start, rowEnd(startRow), value, lab);
        for (std::size_t next = 0; next < m_runs.size(); ++next) {
            const int first = m_runs[next];
            const int y = first / m_width;
            const int x = first - y * m_width;
            const int last = runEnd(first, rowEnd(y), value) - 1 - y * m_width;
            // Diagonal contact reaches one column past each end of the run.
            const int from = x > 0 ? x - 1 : 0;
            const int to = last + 1 < m_width ? last + 1 : last;
            if (y > 0) count += takeRunsAlong(y - 1, from, to, value, lab);
            if (y + 1 < m_height) count += takeRunsAlong(y + 1, from, to, value, lab);
        }
        return count;
    }

    // Gives every pixel of the segment just grown the label lab.
    void relabel(const int lab) {
        for (const int first : m_runs) {
            const int y = first / m_width;
            const int end = rowEnd(y);
            const int value = m_labels[first];
            for (int i = first; i < end && m_labels[i] == value; ++i) m_nlabels[i] = lab;
        }
    }

private:
    int rowEnd(const int y) const { return (y + 1) * m_width; }

    // Index one past the last pixel of the run that begins at first.
    int runEnd(const int first, const int rowEndIndex, const int value) const {
        int i = first + 1;
        while (i < rowEndIndex && m_labels[i] == value) ++i;
        return i;
    }

    // Assigns the unassigned run that begins at first, queues it and returns its length.
    int takeRun(const int first, const int rowEndIndex, const int value, const int lab) {
        const int end = runEnd(first, rowEndIndex, value);
        for (int i = first; i < end; ++i) m_nlabels[i] = lab;
        m_runs.push_back(first);
        return end - first;
    }

    // Takes every unassigned run of value in row y that has a pixel in
    // columns from..to, and returns the number of pixels taken.
    int takeRunsAlong(const int y, const int from, const int to, const int value, const int lab) {
        const int rowStart = y * m_width;
        const int rowEndIndex = rowStart + m_width;
        const int stop = rowStart + to;
        int taken = 0;
        int i = rowStart + from;
        while (i <= stop) {
            if (m_labels[i] != value) {
                ++i;
                continue;
            }
            if (m_nlabels[i] >= 0) {
                // Already part of this segment: skip the rest of its run.
                i = runEnd(i, rowEndIndex, value);
                continue;
            }
            // The run may begin left of the columns that touch the segment.
            int first = i;
            while (first > rowStart && m_labels[first - 1] == value) --first;
            const int end = runEnd(i, rowEndIndex, value);
            taken += takeRun(first, rowEndIndex, value, lab);
            i = end;
        }
        return taken;
    }

    const int* m_labels;
    int* m_nlabels;
    const int m_width;
    const int m_height;
    std::vector<int> m_runs;
};

// The label that a small segment beginning at (x, y) joins: the last assigned
// of its eight neighbours in dx8/dy8 order, or fallback when none is assigned.
int adjacentLabel(const std::vector<int>& nlabels, const int width, const int height, const int x,
                  const int y, const int fallback) {
    int adjlabel = fallback;
    for (int n = 0; n < 8; n++) {
        const int nx = x + dx8[n];
        const int ny = y + dy8[n];
        if (nx >= 0 && nx < width && ny >= 0 && ny < height) {
            const int neighbour = nlabels[static_cast<std::size_t>(ny) * width + nx];
            if (neighbour >= 0) adjlabel = neighbour;
        }
    }
    return adjlabel;
}

}  // namespace

void Vesk::EnforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                    int& numlabels, const int K) {
    assert(K >= 1);
    const int sz = width * height;
    const int SUPSZ = sz / K;
    const int threshold = SUPSZ >> 2;

    std::vector<int> nlabels(static_cast<std::size_t>(sz), -1);
    RunFill fill(labels, nlabels, width, height);

    int lab = 0;
    int oindex = 0;
    int adjlabel = 0;
    for (int j = 0; j < height; j++) {
        for (int k = 0; k < width; k++, oindex++) {
            if (nlabels[oindex] >= 0) continue;
            // A fragment that turns out small joins the label of the last
            // assigned neighbour of its first pixel; a segment starting at
            // (0, 0) has none and keeps the label found before it.
            adjlabel = adjacentLabel(nlabels, width, height, k, j, adjlabel);
            const int count = fill.grow(oindex, lab);
            if (count <= threshold) {
                fill.relabel(adjlabel);
            } else {
                lab++;
            }
        }
    }
    numlabels = lab;
    labels.swap(nlabels);
}
