/*
 * Checks the inputs, measures the superpixels on their own, then scores them against each ground
 * truth and averages the scores. The labels are made dense once, and ownFigures also fills the
 * boundary marks that every pairFigures call reads, so it has to run before the loop over the
 * ground truths. Bad sizes, missing data or a negative tolerance throw before the worker pool is
 * created; a label below -1 throws later, when its map is made dense.
 */
#include "vesk/metrics.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/figures.h"

namespace vesk {

namespace {

// Below this many pixels a thread more costs more than it saves.
constexpr long long kMinPixelsPerThread = 1 << 15;

void checkMap(const LabelView& map, const char* what) {
    if (map.width < 0 || map.height < 0)
        throw std::invalid_argument(std::string(what) + " has a negative size");
    // Null data is accepted for a map with a zero side, since there is no pixel to read.
    if (!map.data && map.width > 0 && map.height > 0)
        throw std::invalid_argument(std::string(what) + " has no data");
}

void checkInputs(const LabelView& labels, const std::vector<LabelView>& groundTruths, const PixelView* image,
                 const MetricsOptions& options) {
    checkMap(labels, "the labels");
    for (const LabelView& truth : groundTruths) {
        checkMap(truth, "a ground truth");
        // Equal sizes are a precondition of the later passes: they walk both maps with the labels'
        // width and height and would otherwise read past the end of a smaller one.
        if (truth.width != labels.width || truth.height != labels.height)
            throw std::invalid_argument("a ground truth is not of the labels' size");
    }
    if (image) {
        if (image->width != labels.width || image->height != labels.height)
            throw std::invalid_argument("the image is not of the labels' size");
        // The colour reader takes three samples from any image that does not have exactly one
        // channel, so two channels would make it read a sample that is not there.
        if (image->channels != 1 && image->channels != 3 && image->channels != 4)
            throw std::invalid_argument("the image has " + std::to_string(image->channels) +
                                        " channels; 1, 3 or 4 are read");
        if (!image->data && image->width > 0 && image->height > 0)
            throw std::invalid_argument("the image has no data");
    }
    if (options.tolerance < 0) throw std::invalid_argument("the boundary tolerance is negative");
}

// Every ground truth weighs the same, however many pixels it labels: recalls of 0.5 and 1.0 give
// 0.75. Without ground truths the means are NaN, which keeps "not measured" apart from a score of
// 0.
void storeMean(SegmentationMetrics& metrics) {
    const std::vector<GroundTruthScores>& all = metrics.perGroundTruth;
    if (all.empty()) {
        const double none = std::numeric_limits<double>::quiet_NaN();
        metrics.boundaryRecall = metrics.boundaryPrecision = none;
        metrics.undersegmentationError = metrics.undersegmentationErrorLev = metrics.asa = none;
        return;
    }
    GroundTruthScores sum;
    for (const GroundTruthScores& s : all) {
        sum.boundaryRecall += s.boundaryRecall;
        sum.boundaryPrecision += s.boundaryPrecision;
        sum.undersegmentationError += s.undersegmentationError;
        sum.undersegmentationErrorLev += s.undersegmentationErrorLev;
        sum.asa += s.asa;
    }
    const double count = static_cast<double>(all.size());
    metrics.boundaryRecall = sum.boundaryRecall / count;
    metrics.boundaryPrecision = sum.boundaryPrecision / count;
    metrics.undersegmentationError = sum.undersegmentationError / count;
    metrics.undersegmentationErrorLev = sum.undersegmentationErrorLev / count;
    metrics.asa = sum.asa / count;
}

}  // namespace

SegmentationMetrics computeMetrics(const LabelView& labels, const std::vector<LabelView>& groundTruths,
                                   const PixelView* image, const MetricsOptions& options) {
    checkInputs(labels, groundTruths, image, options);
    // One factor is widened first so that the product is not computed in int, where a large map
    // could overflow.
    const long long pixels = static_cast<long long>(labels.width) * labels.height;
    detail::WorkerPool pool(
        detail::threadsForWork(resolveThreadCount(options.threads), pixels, kMinPixelsPerThread));

    // May point straight into the caller's labels, which therefore have to stay alive and
    // unchanged until the function returns.
    const detail::DenseLabels superpixels(labels, pool, "the labels");
    LargeBuffer<std::uint8_t> boundary;
    const detail::OwnFigures own =
        detail::ownFigures(superpixels, labels.width, labels.height, image, pool, boundary);
    SegmentationMetrics metrics;
    metrics.hasExplainedVariation = own.hasExplainedVariation;
    metrics.explainedVariation = own.explainedVariation;
    metrics.compactness = own.compactness;
    metrics.contourDensity = own.contourDensity;
    metrics.superpixels = own.superpixels;

    // Kept outside the loop so that its buffers can be reused; pairFigures resizes them and fills
    // them anew for each ground truth.
    detail::PairScratch scratch;
    for (const LabelView& truth : groundTruths) {
        // Lives for one round only: a renumbered copy is released before the next ground truth is
        // read, and only the scores remain.
        const detail::DenseLabels regions(truth, pool, "a ground truth");
        metrics.perGroundTruth.push_back(detail::pairFigures(
            superpixels, boundary, regions, labels.width, labels.height, options.tolerance, pool, scratch));
    }
    // Reads perGroundTruth, so it has to follow the loop that fills it.
    storeMean(metrics);
    return metrics;
}

const std::vector<std::string>& metricNames() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls do no work.
    static const std::vector<std::string> names{"boundary_recall",
                                                "boundary_precision",
                                                "undersegmentation_error",
                                                "undersegmentation_error_lev",
                                                "asa",
                                                "explained_variation",
                                                "compactness",
                                                "contour_density",
                                                "superpixels"};
    return names;
}

}  // namespace vesk
