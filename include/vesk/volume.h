// Supervoxels: the engine's local clustering on a volume of depth x height x
// width voxels (a microscopy or CT stack, a clip taken as a stack), with a
// third spatial axis and a spacing of its own for each axis.
//
// The rules, for a volume of D slices of H rows of W voxels, spacing
// (sz, sy, sx), N voxels inside the mask and K = superpixels. Every distance
// is measured in units of the column spacing sx, so only the ratios
// ry = sy / sx and rz = sz / sx count:
//
// - Seed layers: L = floor(D * rz / S3 + 0.5) held within 1 .. D, where
//   S3 = cbrt(((N / K) * ry) * rz) is the edge of a cube holding one segment;
//   layer l (0 .. L - 1) lies on slice floor((2l + 1) * D / (2L)).
// - The interval: STEP = floor(sqrt(((N * L) / D) * ry / K) + 0.5) + 2, the
//   engine's interval over the voxels of one layer's share of the volume.
//   Within each layer the seeds lie on the engine's grid (vesk/segment.h)
//   with STEP columns between seeds and max(1, floor(STEP / ry + 0.5)) rows,
//   grid points outside the mask dropped; when no seed is left but a voxel
//   is inside, the first inside voxel in raster order is the one seed.
// - The move: each seed goes to the voxel of lowest gradient among itself
//   and its 26 neighbours (strictly lower; the seed keeps its voxel on a tie
//   and an earlier neighbour wins), in the order: the 8 neighbours of its
//   slice in the engine's order (left, upper left, above, upper right,
//   right, lower right, below, lower left), then the slice before (the voxel
//   straight across, then the 8 in that order), then the slice after; a
//   neighbour outside the volume or the mask is never taken. A voxel's
//   gradient is the engine's in its slice (0 on the slice's border or next
//   to an outside voxel of the slice, else the squared differences of left
//   and right, then of above and below), plus the squared difference of the
//   voxels of the slices before and after when both exist and are inside.
// - The distance of a voxel to cluster k, with dx = x - cx (columns),
//   dy = (y - cy) * ry, dz = (z - cz) * rz and dc the colour distance (as in
//   vesk::segment: ((d0*d0 + d1*d1) + d2*d2) ... over the channels), is
//       D = ((dx*dx + (dy*dy + dz*dz)) * (weight / STEP)^-2) + dc
//   or, adaptive, D = dc / m_k + (dx*dx + (dy*dy + dz*dz)) / (STEP*STEP),
//   evaluated in that order. A cluster's window is its centre plus and minus
//   STEP columns and max(1, STEP / ry) rows, each range cut as the engine
//   cuts its windows (floor of the clipped ends, the end excluded), and the
//   slices from ceil(cz - STEP / rz) to floor(cz + STEP / rz), both included,
//   widened to the slice nearest the centre, floor(cz + 0.5), and clipped to
//   the volume (so slices far thicker than the interval keep each cluster
//   to its own slice).
//   Ties go to the lower cluster. Every round's new centre is the mean of
//   the cluster's voxels, its sums taken slice by slice (from 0, in raster
//   order within the slice) and the slices' sums added in slice order, for
//   the slices that hold some of its voxels; one slice's sums are so the
//   engine's raster sums.
// - The connectivity pass makes every label one 26-connected region and
//   numbers them in raster order of their first voxels; a piece of at most
//   floor((N / K) * min_size_factor) voxels takes the label of a labelled
//   neighbour of its first voxel: the last of its slice in the engine's
//   order, or when its slice holds none, the last of the other slices in
//   the order of the move above (so a piece joins its own slice's segment
//   wherever it can, however thick the slices).
//
// So a volume of one slice is an image: L = 1 on slice 0, the interval, the
// grid, the windows and the distance are the engine's exactly (dz is 0, and
// with ry = 1 every factor is 1.0), no gradient gains a term across slices
// and no neighbour lies in another slice. Its labels are vesk::segment's of
// the same image and options, byte for byte, whatever sz.
#pragma once

#include <cstddef>
#include <vector>

#include "vesk/segment.h"

namespace vesk {

// A volume in a caller's memory, read through byte strides and never kept
// past the call; 1 to 16 channels of one PixelType.
struct VolumeView {
    const void* data = nullptr;
    PixelType type = PixelType::UInt8;
    int depth = 0;
    int height = 0;
    int width = 0;
    int channels = 3;
    std::ptrdiff_t sliceStride = 0;    // bytes from a voxel to the one in the next slice
    std::ptrdiff_t rowStride = 0;      // bytes from a voxel to the one below it
    std::ptrdiff_t columnStride = 0;   // bytes from a voxel to the one on its right
    std::ptrdiff_t channelStride = 0;  // bytes from one channel of a voxel to the next
};

// The distance between neighbouring voxels along each axis, in any one unit.
struct Spacing {
    double z = 1.0;
    double y = 1.0;
    double x = 1.0;
};

// Every option of vesk::segment, with the mask holding depth*height*width
// bytes in raster order (z, then y, then x), and the spacing.
struct VolumeOptions : SegmentOptions {
    Spacing spacing;
};

struct VolumeResult {
    // depth*height*width labels in raster order, as SegmentResult's.
    std::vector<int> labels;
    int count = 0;
};

// Segments a volume into supervoxels by the rules above. Colour spaces and
// pixel types as vesk::segment's ImageView: Lab (the default for 1, 3 and 4
// channels) takes every value on the 8-bit scale (a 16-bit value v as
// v / 257.0, a floating-point value f as f * 255.0 after clamping it to
// [0, 1]); None takes the values as they are (as double); every
// floating-point value must be finite. Throws std::invalid_argument when a
// side is negative or the voxel count passes 2147483647, a non-empty view
// has no data, the type or colour space is none of its enum's, the channel
// count is not 1 to 16, Lab is asked for a count other than 1, 3 or 4, a
// floating-point value is not finite, a spacing is
// not finite or not above 0 or the y or z spacing lies beyond a million
// times the x spacing (or below a millionth of it), and for everything
// vesk::segment refuses in its options (the mask measured against the voxel
// count); std::bad_alloc without the memory. The labels are the same at
// every thread count.
VolumeResult segmentVolume(const VolumeView& volume, const VolumeOptions& options);

}  // namespace vesk
