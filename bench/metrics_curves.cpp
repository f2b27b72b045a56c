// Segments the standard mosaics (tests/support/synthetic_partition.h) at a
// sweep of counts with the default weight and prints, per count, the mean of
// every metric over the mosaics against their partitions as a Markdown table:
// the figures of docs/metrics.md. Usage: vesk_metrics_curves [COUNT...]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/synthetic_partition.h"
#include "vesk/Vesk.h"
#include "vesk/metrics.h"

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {50, 100, 200, 400, 800, 1600, 3200};
    // The mosaics are built once, so every count is scored on the same images.
    std::vector<vesk_test::Mosaic> mosaics;
    for (const vesk_test::MosaicSettings& settings : vesk_test::standardMosaics())
        mosaics.push_back(vesk_test::makeMosaic(settings));

    std::printf("| k | superpixels | BR | BP | UE | UE_lev | ASA | EV | CO | CD |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const int count : counts) {
        // Starts from zero for each count; the slots follow the order of the figures array below.
        double sum[9] = {};
        for (const vesk_test::Mosaic& mosaic : mosaics) {
            std::vector<std::uint32_t> packed = mosaic.packed();
            std::vector<int> labels;
            int made = 0;
            // A temporary engine per run carries nothing over from the previous mosaic or count.
            Vesk().DoSuperpixelSegmentation(packed, mosaic.width, mosaic.height, labels, made, count, 10.0);
            // The label view points at 32-bit integers, so the labels are copied to that type. The
            // view only borrows the data, so this vector has to live until the metrics are
            // computed.
            const std::vector<std::int32_t> s(labels.begin(), labels.end());
            // Interleaved bytes without row padding: a mosaic 100 pixels wide has a row stride of
            // 300, a column stride of 3 and a channel stride of 1.
            const vesk::PixelView image{mosaic.rgb.data(),
                                        mosaic.width,
                                        mosaic.height,
                                        3,
                                        3 * static_cast<std::ptrdiff_t>(mosaic.width),
                                        3,
                                        1};
            const vesk::SegmentationMetrics m =
                vesk::computeMetrics({s.data(), mosaic.width, mosaic.height},
                                     {{mosaic.truth.data(), mosaic.width, mosaic.height}}, &image);
            // The order must match the table's header after the k column, since the values are
            // printed by index alone.
            const double figures[9] = {static_cast<double>(m.superpixels),
                                       m.boundaryRecall,
                                       m.boundaryPrecision,
                                       m.undersegmentationError,
                                       m.undersegmentationErrorLev,
                                       m.asa,
                                       m.explainedVariation,
                                       m.compactness,
                                       m.contourDensity};
            for (int k = 0; k < 9; k++) sum[k] += figures[k];
        }
        const double n = static_cast<double>(mosaics.size());
        // The mean superpixel count is printed as a whole number; the other eight means get three
        // decimals.
        std::printf("| %d | %.0f |", count, sum[0] / n);
        for (int k = 1; k < 9; k++) std::printf(" %.3f |", sum[k] / n);
        std::printf("\n");
    }
    return 0;
}
