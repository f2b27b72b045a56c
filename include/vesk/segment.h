// The engine with every option a caller may set: a mask, the iteration count,
// the absorption size, the connectivity pass, adaptive compactness, the first
// label and the thread count. The defaults are the vesk tool's run: they give
// exactly the labels of Vesk::DoSuperpixelSegmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/image_io.h"

namespace vesk {

// A mask in the caller's memory, read and never kept past the call: `size`
// bytes, one per pixel in the image's row-major order; non-zero means inside.
// A null `data` means no mask (every pixel inside).
struct MaskView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// How the distance sees a pixel's channels.
enum class ColourSpace {
    // Lab for 1, 3 and 4 channels (as the tool reads a grey, colour or
    // colour-and-alpha file), None for any other count.
    Automatic,
    // The tool's conversion of red, green and blue to L, a, b: 3 channels,
    // 4 (the fourth, alpha, ignored) or 1 (a grey value taken as all three).
    Lab,
    // The channel values as given, 1 to 16 of them; the colour distance is
    // their squared differences added in channel order.
    None,
};

enum class PixelType { UInt8, UInt16, Float32, Float64 };

// An image of any pixel type in a caller's memory, read through byte strides
// (as PixelView) and never kept past the call; 1 to 16 channels.
//
// For Lab every value enters the conversion on its 8-bit scale, where an
// 8-bit value v enters as v itself: a 16-bit value v as v / 257.0 and a
// floating-point value f as f * 255.0. So a 16-bit image equal to 257 times
// an 8-bit one, and a float64 image equal to the 8-bit one / 255.0, give the
// 8-bit image's labels exactly. Floating-point values are clamped to [0, 1]
// first. For None the values enter as they are (as double), unscaled, so
// the weight must suit their range. Every floating-point value of every
// channel (alpha and pixels outside the mask too) must be finite, for either
// space. The strides have no default: all three must be set (any sign, any
// padding; values may lie unaligned).
struct ImageView {
    const void* data = nullptr;
    PixelType type = PixelType::UInt8;
    int width = 0;
    int height = 0;
    int channels = 3;
    std::ptrdiff_t rowStride = 0;      // bytes from a pixel to the one below it
    std::ptrdiff_t columnStride = 0;   // bytes from a pixel to the one on its right
    std::ptrdiff_t channelStride = 0;  // bytes from one channel of a pixel to the next
};

struct SegmentOptions {
    // The number of superpixels asked for, at least 1 (the tool's K).
    int superpixels = 100;
    // Compactness: how much the distance in the image counts against the
    // distance in colour; finite and above 0.
    double weight = 10.0;
    // Assignment and update rounds of the clustering, at least 1 (the labels
    // come from the last round's assignment, so zero rounds would label nothing).
    int iterations = 10;
    // Pixels outside the mask take no part in anything: no seed lies on one,
    // the clustering neither assigns one nor adds it to a centre, the
    // connectivity pass neither joins nor absorbs through one, and each gets
    // the label -1. The grid interval comes from the count of pixels inside,
    // so about `superpixels` segments fall inside. Seeds of the grid that land
    // outside are dropped; when none is left but some pixel is inside, the
    // first inside pixel in raster order is the one seed. In the seeds' move
    // to the lowest gradient of their 3x3 neighbourhood, a pixel next to one
    // outside counts as a pixel on the image's border does (gradient 0).
    // A mask holding every pixel gives exactly the unmasked labels; a mask
    // holding none gives all -1 and a count of 0.
    MaskView mask;
    // A connected piece of at most floor(nominal * min_size_factor) pixels is
    // absorbed into the segment of the last labelled neighbour of its first
    // pixel, where nominal = (pixels inside) / superpixels in integer
    // division; 0.25 is the tool's rule, 0 absorbs nothing. Finite and at
    // least 0. With a mask, a piece with no labelled neighbour inside (the
    // first piece of an island) is kept as a segment of its own.
    double min_size_factor = 0.25;
    // True: every label is one 8-connected region (inside the mask) and the
    // labels are numbered in the raster order of their first pixels. False:
    // the clustering's cluster numbers as they are, 0 .. seeds - 1, where one
    // number can cover several pieces, a cluster can end with no pixel, and
    // a pixel no search window reached keeps -1; the count is the seeds'.
    bool enforce_connectivity = true;
    // Compactness without a fixed weight. Each cluster k keeps its own colour
    // normaliser m_k, which starts at weight^2. A pixel's distance to
    // cluster k is then
    //     D = ((dl*dl + da*da) + db*db) / m_k + (dx*dx + dy*dy) / (S*S)
    // (dl, da, db: the pixel's Lab values less the centre's; dx, dy: its
    // column and row less the centre's; S: the grid interval), evaluated in
    // that order. After every round's assignment m_k becomes the largest
    // ((dl*dl + da*da) + db*db) between the centre that round measured from
    // and a pixel labelled k; a cluster with no pixel, or whose pixels all
    // have the centre's colour (largest 0), keeps the m_k it had. The
    // fixed-weight distance is ((dx*dx + dy*dy) * (weight/S)^-2) + colour,
    // with one weight for every cluster.
    bool adaptive = false;
    // Added to every label; -1 stays -1. From 0 to 2147483647 - width*height.
    int start_label = 0;
    // Automatic is the tool's choice; see ColourSpace.
    ColourSpace colour_space = ColourSpace::Automatic;
    // Threads as Vesk::SetThreadCount: 0 means every CPU; not negative. The
    // labels are the same at every count.
    int threads = 0;
};

struct SegmentResult {
    // width*height labels, row-major: start_label .. start_label + count - 1,
    // or -1 outside the mask.
    std::vector<int> labels;
    // The number of labels (with enforce_connectivity: the number of segments).
    int count = 0;
};

// Segments image with options. Throws std::invalid_argument when the width or
// height is negative or width*height passes 2147483647, image.pixels does not
// hold exactly width*height words, superpixels is below 1, weight is not
// finite or not above 0, iterations is below 1, min_size_factor is not finite
// or below 0, the mask has data but not width*height bytes (or a size but no
// data), start_label is negative or above 2147483647 - width*height, or
// threads is negative; std::bad_alloc without the memory.
SegmentResult segment(const PackedImage& image, const SegmentOptions& options);

// Segments a view of any pixel type with options; an 8-bit view of 1, 3 or
// 4 channels with ColourSpace::Automatic or Lab gives exactly what packing it with
// packPixels and segmenting the words gives. Throws std::invalid_argument for
// everything segment above refuses, and when the channel count is not 1 to
// 16, Lab is asked for a count other than 1, 3 or 4, the type or colour
// space is none of its enum's, a non-empty view has no data, or a
// floating-point value is not finite.
SegmentResult segment(const ImageView& image, const SegmentOptions& options);

}  // namespace vesk
