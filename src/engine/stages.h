// The engine's stages on raw planes, for the Vesk class (the tool's run) and
// vesk::segment (every option). A mask is null for every pixel or
// width*height bytes, non-zero inside; the stages check nothing a caller
// hands them, the public functions do.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::detail {

struct LabPlanes {
    const double* l;
    const double* a;
    const double* b;
};

struct SeedSet {
    std::vector<double> l, a, b, x, y;

    // Trades contents with a caller's five arrays, so the engine's members can
    // lend theirs to a stage without a copy.
    void swapWith(std::vector<double>& ls, std::vector<double>& as, std::vector<double>& bs,
                  std::vector<double>& xs, std::vector<double>& ys) {
        l.swap(ls);
        a.swap(as);
        b.swap(bs);
        x.swap(xs);
        y.swap(ys);
    }
};

// The grid of interval step over a width x height image: the column of each
// grid column and the row of each grid row, ascending. Grid point n sits at
// (columns[n % columns.size()], rows[n / columns.size()]).
void seedGridAxes(int width, int height, int step, std::vector<int>& columns, std::vector<int>& rows);

// The pixels (raster indices) the grid of interval step over the width x
// height image lays its seeds on, in the grid's order: with a mask, grid
// points outside are dropped, and when none is left the first inside pixel
// in raster order is the one seed (none for an empty mask).
std::vector<int> gridSeedPixels(int width, int height, int step, const std::uint8_t* mask);

// Lays the grid of interval step over the width x height image into seeds
// and, when perturb, moves each seed to the lowest-gradient pixel of its 3x3
// neighbourhood. With a mask, grid points outside are dropped, neighbours
// outside are never taken, a pixel next to one outside has gradient 0 as a
// border pixel has, and an inside pixel with no seed left gets the first
// inside pixel in raster order as the one seed. The moves are shared among
// up to `threads` threads.
void placeSeeds(const LabPlanes& planes, int width, int height, int step, bool perturb,
                const std::uint8_t* mask, SeedSet& seeds, int threads);

// Moves every seed as placeSeeds does.
void perturbSeeds(const LabPlanes& planes, int width, int height, const std::uint8_t* mask, SeedSet& seeds,
                  int threads);

struct ClusteringChoices {
    int iterations = 10;
    // Pixels outside are never assigned; their labels stay as they came,
    // and must belong to no cluster (outside 0..seeds-1), as the update
    // reads no pixel outside its row's inside span.
    const std::uint8_t* mask = nullptr;
    // The distance with a colour normaliser per cluster (vesk/segment.h).
    bool adaptive = false;
};

// Local k-means: refines seeds in place and writes each reached pixel's
// cluster into labels; a label outside 0..seeds-1 belongs to no cluster.
void clusterLocally(const LabPlanes& planes, int width, int height, SeedSet& seeds, std::vector<int>& labels,
                    int step, double weight, int threads, const ClusteringChoices& choices);

// The connectivity pass: makes every label one 8-connected piece, absorbs
// pieces of at most threshold pixels into the last labelled neighbour of
// their first pixel and numbers the rest in raster order; returns their
// count. With a mask, pixels outside become -1 and take no part, and a small
// piece with no labelled neighbour inside is numbered as a segment.
int relabelConnectedPieces(std::vector<int>& labels, int width, int height, int threshold, int threads,
                           const std::uint8_t* mask);

}  // namespace vesk::detail
