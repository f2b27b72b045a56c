// The volume engine's stages on raw planes, for vesk::segmentVolume (rules in
// vesk/volume.h). Like the image stages they check nothing a caller hands
// them: a mask is null for every voxel or one byte per voxel, non-zero inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::detail {

struct VolumeShape {
    int depth = 0, height = 0, width = 0;
    std::size_t sliceSize() const { return static_cast<std::size_t>(height) * width; }
    std::size_t voxels() const { return sliceSize() * depth; }
};

// One plane of doubles per channel of the colour distance, voxel i of
// channel c at planes[c][i].
struct VoxelColours {
    std::vector<const double*> planes;
    int channels() const { return static_cast<int>(planes.size()); }
};

// The grid the seeds are laid on and the windows and distances use.
struct VolumeGrid {
    int layers = 1;
    int step = 2;             // columns between seeds, and the distance's interval
    int rowStep = 2;          // rows between seeds
    double ry = 1.0;          // row spacing over column spacing
    double rz = 1.0;          // slice spacing over column spacing
    double rowReach = 2.0;    // a window's half-height in rows
    double sliceReach = 2.0;  // a window's half-depth in slices
};

VolumeGrid volumeGrid(const VolumeShape& shape, long long inside, int superpixels, double ry, double rz);

// Per seed: its colour (seed n's channel c at colour[n * channels + c]) and position.
struct VolumeSeeds {
    int channels = 3;
    std::vector<double> colour, x, y, z;
    int count() const { return static_cast<int>(x.size()); }
};

// Lays the grid and moves every seed (vesk/volume.h), on up to threads threads.
void placeVolumeSeeds(const VoxelColours& colours, const VolumeShape& shape, const VolumeGrid& grid,
                      const std::uint8_t* mask, int threads, VolumeSeeds& seeds);

struct VolumeClustering {
    int iterations = 10;
    double weight = 10.0;
    bool adaptive = false;
    const std::uint8_t* mask = nullptr;
};

// Local k-means over the volume: refines seeds in place and writes each
// reached voxel's cluster into labels (voxels no window reaches keep theirs).
void clusterVolume(const VoxelColours& colours, const VolumeShape& shape, const VolumeGrid& grid,
                   const VolumeClustering& choices, int threads, VolumeSeeds& seeds,
                   std::vector<int>& labels);

// The 26-connected pass (vesk/volume.h): relabels in place and returns the
// segment count. With a mask, voxels outside become -1 and take no part, and
// a small piece with no labelled neighbour inside is numbered as a segment.
int relabelConnectedVolume(std::vector<int>& labels, const VolumeShape& shape, int threshold, int threads,
                           const std::uint8_t* mask);

// The 26 neighbour offsets (dz, dy, dx) in the order of vesk/volume.h: the
// slice's 8 in the engine's order, then the slice before, then the one after.
struct VoxelOffset {
    int dz, dy, dx;
};
extern const VoxelOffset kVolumeNeighbours[26];

}  // namespace vesk::detail
