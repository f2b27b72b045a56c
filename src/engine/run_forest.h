#pragma once

#include <cstddef>
#include <vector>

namespace vesk::detail {

// The union-find of a connectivity pass over runs of equal labels. The
// earlier root always stays root, so every set is rooted at its first run in
// scan order and every parent precedes its child: the roots met in scan
// order are the segments in the order of their first pixels.
struct RunForest {
    // Per run: its parent, in the end its root.
    std::vector<int> parent;
    // Per root: its set's pixel count, then its segment's final label.
    std::vector<int> size;

    void resize(const std::size_t runs) {
        parent.resize(runs);
        size.resize(runs);
    }

    void open(const int id, const int pixels) {
        parent[id] = id;
        size[id] = pixels;
    }

    int root(int id) {
        while (parent[id] != id) {
            parent[id] = parent[parent[id]];
            id = parent[id];
        }
        return id;
    }

    // Returns the root made a child, or -1 when a and b were in one set.
    int join(const int a, const int b) {
        const int ra = root(a);
        const int rb = root(b);
        if (ra == rb) return -1;
        const int first = ra < rb ? ra : rb;
        const int second = ra < rb ? rb : ra;
        parent[second] = first;
        size[first] += size[second];
        return second;
    }

    // Points the runs first..end-1 straight at their roots. Parents precede
    // their children, so each parent already points at its root when its
    // child is met.
    void pointToRoots(const int first, const int end) {
        for (int id = first; id < end; id++) {
            const int up = parent[id];
            if (up != id) parent[id] = parent[up];
        }
    }
};

// A segment met at its root in scan order.
struct RootedSegment {
    int root;
    bool outside;
    bool large;
    // For a small segment: the root of the segment whose label it takes,
    // or -1 when it keeps the label the segment before it took.
    int neighbour;
};

// Turns each root's size into its segment's label, one segment after
// another in scan order: large segments are numbered, small ones take their
// neighbour's label, outside ones -1.
class SegmentNumbering {
public:
    void number(const std::vector<RootedSegment>& segments, RunForest& sets) {
        for (const RootedSegment& segment : segments) {
            if (segment.outside) {
                sets.size[segment.root] = -1;
            } else if (segment.large) {
                sets.size[segment.root] = m_count++;
            } else {
                if (segment.neighbour >= 0) m_lastLabel = sets.size[segment.neighbour];
                sets.size[segment.root] = m_lastLabel;
            }
        }
    }

    int count() const { return m_count; }

private:
    int m_count = 0;
    int m_lastLabel = 0;
};

}  // namespace vesk::detail
