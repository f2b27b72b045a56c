// The two halves of computeMetrics: the figures of the labelling alone and
// the figures of the labelling against one ground truth.
#pragma once

#include <cstdint>

#include "metrics/label_maps.h"
#include "vesk/image_io.h"
#include "vesk/metrics.h"

namespace vesk::detail {

struct OwnFigures {
    bool hasExplainedVariation = false;
    double explainedVariation = 0;
    double compactness = 0;
    double contourDensity = 0;
    int superpixels = 0;
};

// S's figures, and S's boundary pixels as 1 in boundary (0 elsewhere; resized
// to the pixel count). image may be null; its size is checked by the caller.
OwnFigures ownFigures(const DenseLabels& labels, int width, int height, const PixelView* image,
                      WorkerPool& pool, LargeBuffer<std::uint8_t>& boundary);

// The scratch arrays of pairFigures, kept from one ground truth to the next.
struct PairScratch {
    LargeBuffer<std::uint8_t> marks;
    LargeBuffer<std::int32_t> byLabel;
};

// The figures of S against one ground truth, given S's boundary from ownFigures.
GroundTruthScores pairFigures(const DenseLabels& labels, const LargeBuffer<std::uint8_t>& labelBoundary,
                              const DenseLabels& truth, int width, int height, int tolerance,
                              WorkerPool& pool, PairScratch& scratch);

}  // namespace vesk::detail
