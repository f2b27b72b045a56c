// The standard figures of a superpixel labelling scored against ground truth,
// with every definition fixed (docs/metrics.md works them through):
//
// Maps. A labelling is one int32 label a pixel, row-major. Label -1 marks a
// pixel that is not counted; any label below -1 is refused. For a pair of a
// labelling S and a ground truth G, the counted pixels are those with a label
// of at least 0 in both; N is their number, and every figure of the pair
// (boundary recall and precision, both undersegmentation errors, ASA) sees
// only them: |S| and |G| are the counted pixels of a segment. The figures of S
// alone (explained variation, compactness, contour density, the superpixel
// count) count the pixels of S with a label of at least 0.
//
// Boundary pixels. A counted pixel is a boundary pixel of a map when one of
// its 4 neighbours inside the image holds another label value in that map,
// -1 included (a band of -1 drawn between regions marks a boundary).
//
// BR(r): the fraction of G's boundary pixels that have one of S's boundary
// pixels within Chebyshev distance r ((2r+1) x (2r+1) window, clipped at the
// image border); 1 when G has none. BP(r): the same with S and G swapped.
// UE = (1/N) sum_G sum_{S meets G} min(|S n G|, |S \ G|).
// UE_lev = (1/|{G}|) sum_G (sum_{S meets G} |S| - |G|) / |G|.
// ASA = (1/N) sum_S max_G |S n G|.
// A pair with no counted pixel scores as a perfect match: BR = BP = ASA = 1,
// UE = UE_lev = 0.
//
// EV = sum_S |S| |mu_S - mu|^2 / sum_p |I_p - mu|^2 over the red, green and
// blue values (0-255) of the pixels of S with a label of at least 0; 1 when
// that sum is 0 (one colour, or no such pixel).
// CO = (1/N) sum_S |S| 4 pi |S| / P_S^2, P_S the pixel edges between S and
// another label value (-1 included) or the image border; 0 without a pixel.
// CD = (S's boundary pixels) / N, with S's boundary pixels taken over its own
// pixels of label at least 0; 0 without a pixel.
// Superpixels: the distinct labels of at least 0 in S.
//
// Several ground truths: each gets its own figures (perGroundTruth, in their
// order) and the fields of SegmentationMetrics hold their mean. With none, the
// five ground-truth fields are NaN and perGroundTruth is empty.
//
// Cost: linear in the pixels, whatever the tolerance, plus the labels'
// range; labels up to the pixel count index tables directly, larger ones go
// through one extra hashing pass. Every figure is the same double at every
// thread count: the counts are integers, and each double sum runs in a fixed
// order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/image_io.h"

namespace vesk {

// A label map in a caller's memory: width * height labels, row-major, rows
// packed with no gap.
struct LabelView {
    const std::int32_t* data = nullptr;
    int width = 0;
    int height = 0;
};

struct MetricsOptions {
    int tolerance = 2;  // r of the boundary recall and precision, in pixels
    int threads = 0;    // as Vesk::SetThreadCount: 0 means every CPU
};

struct GroundTruthScores {
    double boundaryRecall = 0;
    double boundaryPrecision = 0;
    double undersegmentationError = 0;
    double undersegmentationErrorLev = 0;
    double asa = 0;
};

struct SegmentationMetrics {
    // The mean of perGroundTruth's figures.
    double boundaryRecall = 0;
    double boundaryPrecision = 0;
    double undersegmentationError = 0;
    double undersegmentationErrorLev = 0;
    double asa = 0;
    // Only with an image.
    bool hasExplainedVariation = false;
    double explainedVariation = 0;
    double compactness = 0;
    double contourDensity = 0;
    int superpixels = 0;
    std::vector<GroundTruthScores> perGroundTruth;
};

// Scores labels against every map of groundTruths and, when image is not
// null, its colours (1, 3 or 4 channels, read as vesk::packPixels reads them).
// Throws std::invalid_argument for a negative size, no data for a non-empty
// map or image, a ground truth or image of another size than labels, a label
// below -1, a channel count other than 1, 3 or 4, or a negative tolerance.
SegmentationMetrics computeMetrics(const LabelView& labels, const std::vector<LabelView>& groundTruths,
                                   const PixelView* image, const MetricsOptions& options = {});

// The names of the figures as Python dict keys, CSV columns and JSON keys, in
// this order: boundary_recall, boundary_precision, undersegmentation_error,
// undersegmentation_error_lev, asa, explained_variation, compactness,
// contour_density, superpixels.
const std::vector<std::string>& metricNames();

}  // namespace vesk
