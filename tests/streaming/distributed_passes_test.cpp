// The distributed run's passes, run one after the other in this process with
// the plainest driver (every cluster's sums continued band after band, over
// whole bands): the tool's labels, byte for byte, and its contour image, at band sizes below and
// above a search window's height.
#include "distributed/distributed_passes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/png_encoder.h"
#include "streaming/band_passes.h"
#include "streaming/streamed_segmentation.h"
#include "support/scratch_dir.h"
#include "vesk/image_io.h"
#include "vesk/utils.h"

namespace {

using vesk::detail::ClusterSums;
using vesk_test::ScratchDir;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint32_t> pixelsOf(const std::string& path) {
    vesk::PackedImage image;
    vesk::Error error;
    EXPECT_TRUE(vesk::loadImage(path, image, error)) << error.message;
    return image.pixels;
}

// The connectivity pass and the outputs as band tasks, driven as the
// Python driver drives them: the outputs' temporary files held here, the
// labels in bands of bandRows rows, the PNG in bands of pngPieces pieces.
int finishInBands(const std::string& runDirectory, const int width, const int height,
                  const vesk::SegmentOptions& options, const std::string& contourFile,
                  const std::string& labelFile, const int bandRows, const int pngPieces) {
    vesk::PendingFile contour, labels;
    EXPECT_TRUE(contour.open(contourFile));
    EXPECT_TRUE(labels.open(labelFile));
    const std::string finalLabels = vesk::detail::finalLabelsPath(runDirectory, labels.temporaryPath());
    std::vector<int> starts, aboveRows;
    for (int r0 = 0; r0 < height; r0 += bandRows) {
        starts.push_back(r0);
        if (r0 > 0) aboveRows.push_back(r0 - 1);
    }
    const vesk::detail::RunPieces pieces =
        vesk::detail::findRunPieces(runDirectory, width, height, options, aboveRows);
    for (std::size_t b = 0; b < starts.size(); b++) {
        const int r0 = starts[b];
        const int rows = std::min(bandRows, height - r0);
        vesk::detail::labelRunBand(
            runDirectory, finalLabels, width, height, options, r0, rows,
            b > 0 ? pieces.rowCandidates[b - 1] : std::vector<std::int64_t>(),
            pieces.openedBefore[static_cast<std::size_t>(r0)],
            pieces.openedBefore[static_cast<std::size_t>(std::min(height, r0 + rows + 1))],
            1 + static_cast<int>(b % 2));
    }
    const std::vector<int> settled =
        vesk::detail::settleRunMarks(runDirectory, finalLabels, width, height, starts);
    // Run again, as after a lost worker, the task settles the same rows.
    EXPECT_EQ(vesk::detail::settleRunMarks(runDirectory, finalLabels, width, height, starts), settled);
    const int pngRows = pngPieces * vesk::detail::pngRowsPerPiece(width, height);
    std::vector<int> pngStarts;
    std::vector<vesk::detail::PngBand> bands;
    for (int r0 = 0; r0 < height; r0 += pngRows) {
        pngStarts.push_back(r0);
        const int rows = std::min(pngRows, height - r0);
        std::vector<int> inBand;
        for (const int r : settled)
            if (r >= r0 && r < r0 + rows) inBand.push_back(r);
        bands.push_back(vesk::detail::paintRunBand(runDirectory, width, height, r0, rows, inBand, 2));
    }
    for (std::size_t b = 0; b < bands.size(); b++)
        vesk::detail::placePngBand(runDirectory, contour.temporaryPath(), width, height, bands, b,
                                   pngStarts[b]);
    EXPECT_TRUE(contour.finish() && labels.finish());
    EXPECT_TRUE(vesk::commitPendingFiles({&contour, &labels}));
    return pieces.segments;
}

// Seeds grid rows in groups of three, bands of bandRows rows.
int runPasses(const std::string& image, const int K, const double weight, const int bandRows,
              const bool indexed, const std::string& runDirectory, const std::string& contourFile,
              const std::string& labelFile) {
    const vesk::detail::DecodedImage decoded = vesk::detail::decodeIntoRun(image, runDirectory, 0, 0, 2);
    const int width = decoded.width, height = decoded.height;
    const vesk::detail::DistributedPlan plan = vesk::detail::planDistributedRun(width, height, K);
    const std::unique_ptr<vesk::detail::ColourIndex> colours =
        indexed ? vesk::detail::indexRunColours(runDirectory, width, height, 3, 1 << 24) : nullptr;
    vesk::detail::SeedSet seeds;
    for (int first = 0; first < plan.gridRows; first += 3) {
        const vesk::detail::SeedSet group = vesk::detail::seedGridRowsOfRun(
            runDirectory, width, height, K, first, std::min(3, plan.gridRows - first));
        vesk::detail::appendSeeds(seeds, group);
    }
    for (int iteration = 0; iteration < plan.iterations; iteration++) {
        std::vector<ClusterSums> totals(static_cast<std::size_t>(plan.seeds));
        std::vector<bool> seen(static_cast<std::size_t>(plan.seeds), false);
        for (int r0 = 0; r0 < height; r0 += bandRows) {
            const int rows = std::min(bandRows, height - r0);
            const vesk::detail::BandSums band =
                vesk::detail::clusterRunBand(runDirectory, width, height, K, weight, seeds, iteration,
                                             plan.iterations, r0, rows, 1 + r0 % 3, colours.get());
            std::vector<std::int32_t> continued;
            std::vector<ClusterSums> running;
            for (std::size_t j = 0; j < band.labels.size(); j++) {
                const std::size_t k = static_cast<std::size_t>(band.labels[j]);
                if (seen[k]) {
                    continued.push_back(band.labels[j]);
                    running.push_back(totals[k]);
                } else {
                    totals[k] = band.sums[j];
                    seen[k] = true;
                }
            }
            vesk::detail::continueRunSums(runDirectory, width, height, K, iteration, r0, rows, continued,
                                          running, colours.get());
            for (std::size_t j = 0; j < continued.size(); j++)
                totals[static_cast<std::size_t>(continued[j])] = running[j];
        }
        if (iteration + 1 < plan.iterations) vesk::detail::moveSeedsToCentres(totals, seeds);
    }
    vesk::SegmentOptions options;
    options.superpixels = K;
    const int segments =
        vesk::detail::finishRun(runDirectory, width, height, options, contourFile, labelFile, 2);
    // The same outputs from the band tasks, at the band size and at one row
    // (each band's marks then all guessed), the PNG in bands of one piece.
    for (const int rows : {bandRows, 1}) {
        const std::string contourInBands = contourFile + ".bands";
        const std::string labelsInBands = labelFile + ".bands";
        EXPECT_EQ(finishInBands(runDirectory, width, height, options, contourInBands, labelsInBands, rows, 1),
                  segments);
        EXPECT_TRUE(fileBytes(contourInBands) == fileBytes(contourFile)) << "bands of " << rows;
        EXPECT_TRUE(fileBytes(labelsInBands) == fileBytes(labelFile)) << "bands of " << rows;
    }
    return segments;
}

}  // namespace

TEST(DistributedPasses, InSequenceTheyWriteTheToolsPair) {
    struct Case {
        std::string file;
        int K;
        double weight;
        std::string folder;
        int bandRows;
        // Colours looked up in the image's index, or converted.
        bool indexed;
    };
    const std::vector<Case> cases = {
        {"fruits.png", 100, 10, "fruits_K100_w10", 7, true},
        {"fruits.png", 100, 10, "fruits_K100_w10", 211, false},
        {"fruits.png", 400, 20, "fruits_K400_w20", 33, true},
        {"board_64x48.png", 20, 10, "board_64x48_K20_w10", 5, false},
        {"fruits_grey_31x17.png", 200, 10, "fruits_grey_31x17_K200_w10", 1, true},
    };
    const std::string golden = std::string(VESK_TEST_DATA) + "/golden/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " K " + std::to_string(c.K) + ", bands of " + std::to_string(c.bandRows) +
                     (c.indexed ? ", colours indexed" : ""));
        ScratchDir run, out;
        const std::string base = c.file.substr(0, c.file.rfind('.'));
        runPasses(golden + c.file, c.K, c.weight, c.bandRows, c.indexed, run.root(),
                  out.path(base + "_vemo.png"), out.path(base + ".dat"));
        EXPECT_TRUE(fileBytes(out.path(base + ".dat")) == fileBytes(golden + c.folder + "/" + base + ".dat"));
        EXPECT_TRUE(pixelsOf(out.path(base + "_vemo.png")) ==
                    pixelsOf(golden + c.folder + "/" + base + "_vemo.png"));
    }
}

TEST(DistributedPasses, ArgumentsOutsideTheRunAreRefused) {
    ScratchDir run;
    const std::string image = std::string(VESK_TEST_DATA) + "/golden/board_64x48.png";
    vesk::detail::decodeIntoRun(image, run.root(), 0, 0, 1);
    const vesk::detail::DistributedPlan plan = vesk::detail::planDistributedRun(64, 48, 20);
    const vesk::detail::SeedSet seeds =
        vesk::detail::seedGridRowsOfRun(run.root(), 64, 48, 20, 0, plan.gridRows);
    std::vector<std::int32_t> unsorted = {3, 1};
    std::vector<ClusterSums> two(2);
    const auto kindOf = [](const auto& call) {
        try {
            call();
        } catch (const vesk::detail::StreamFailure& failure) {
            return failure.error().kind;
        }
        return vesk::ErrorKind::None;
    };
    using vesk::ErrorKind;
    EXPECT_EQ(kindOf([&] { vesk::detail::planDistributedRun(0, 48, 20); }), ErrorKind::BadArgument);
    EXPECT_EQ(kindOf([&] { vesk::detail::seedGridRowsOfRun(run.root(), 64, 48, 20, plan.gridRows, 1); }),
              ErrorKind::BadArgument);
    EXPECT_EQ(kindOf([&] {
                  vesk::detail::clusterRunBand(run.root(), 64, 48, 20, 10, seeds, 0, 10, 40, 9, 1, nullptr);
              }),
              ErrorKind::BadArgument);
    EXPECT_EQ(kindOf([&] {
                  vesk::detail::clusterRunBand(run.root(), 64, 48, 20, 10, seeds, 10, 10, 0, 8, 1, nullptr);
              }),
              ErrorKind::BadArgument);
    EXPECT_EQ(kindOf([&] {
                  vesk::detail::continueRunSums(run.root(), 64, 48, 20, 0, 0, 8, unsorted, two, nullptr);
              }),
              ErrorKind::BadArgument);
    // The labels of an iteration no task wrote cannot be read.
    EXPECT_EQ(kindOf([&] {
                  std::vector<std::int32_t> one = {0};
                  std::vector<ClusterSums> sums(1);
                  vesk::detail::continueRunSums(run.root(), 64, 48, 20, 0, 0, 8, one, sums, nullptr);
              }),
              ErrorKind::SaveFailed);
}
