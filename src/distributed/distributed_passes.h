// The streamed run's passes cut into tasks that other processes, on other
// machines, can run: each reads only what earlier passes wrote into a shared
// run directory and its own small inputs, writes only its band's region of
// its pass's file, and returns small results, so that a task run again gives
// the same bytes. Whoever drives the passes gathers each pass's results and
// hands them to the next; run one after the other in one process they give
// the labels of segmentStreamed.
//
// The run directory holds the packed words (4 bytes a pixel) and the
// clustering's labels of the last two iterations (4 bytes a pixel each, by
// the iteration's parity). The driver makes it and removes it.
//
// Every function throws StreamFailure, with its vesk::Error, when a file
// cannot be read or written or the arguments are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clustering_kernels.h"
#include "engine/conversion.h"
#include "engine/stages.h"
#include "vesk/segment.h"

namespace vesk::detail {

struct DistributedPlan {
    int step = 0;
    // Rows of the seed grid (the seeds pass's units) and seeds in all.
    int gridRows = 0;
    int seeds = 0;
    int iterations = 0;
};

// What every task computes alike from the image's size and the options (of
// which superpixels, iterations, min_size_factor, enforce_connectivity and
// start_label are taken; the others are left at their defaults). Refuses
// what segmentStreamed refuses (BadArgument, ImageTooLarge).
DistributedPlan planDistributedRun(int width, int height, const SegmentOptions& options);
// The plan with the default options for superpixels.
DistributedPlan planDistributedRun(int width, int height, int superpixels);

struct DecodedImage {
    int width = 0;
    int height = 0;
    // loadImage's warnings of a file decoded whole.
    std::vector<std::string> warnings;
    // The rows decoded end before this one.
    int lastRow = 0;
};

// Decodes rows of the image into the run directory's words file, with the
// pixels loadImage gives. A file whose rows decode apart (a TIFF) has rows
// [firstRow, firstRow + rows) decoded (rows 0: as many as 2^24 pixels
// fill), so that its bands can be decoded side by side; any other file is
// decoded whole, from firstRow 0 only.
DecodedImage decodeIntoRun(const std::string& imagePath, const std::string& runDirectory, int firstRow,
                           int rows, int threads);

// The seeds of grid rows [firstGridRow, firstGridRow + count), in grid order.
SeedSet seedGridRowsOfRun(const std::string& runDirectory, int width, int height, int superpixels,
                          int firstGridRow, int count);

// The Lab values of every colour of the run's image, each converted once, for
// the tasks of one process to look their bands up in (the bits convertToLab
// gives): built from the words file on `threads` threads; null when the image
// holds more than mostColours colours (28 bytes each, beside 4 MiB).
std::unique_ptr<ColourIndex> indexRunColours(const std::string& runDirectory, int width, int height,
                                             int threads, long long mostColours);

// One band's share of an iteration's update: the clusters with pixels in the
// band (ascending), their sums over the band's pixels alone, added from zero
// in raster order (rows counted from the image's top), and the last row of
// the band each has a pixel in. With the adaptive distance, also the largest
// colour distance of each one's pixels in the band, for the next round's
// normalisers (the largest over every band, where it is above 0).
struct BandSums {
    std::vector<std::int32_t> labels;
    std::vector<ClusterSums> sums;
    std::vector<std::int32_t> lastRows;
    std::vector<double> largest;
};

// Assigns rows [firstRow, firstRow + rows) in iteration `iteration` (from 0)
// of `iterations` with the seeds of that iteration, writing the band's labels into the
// iteration's labels file; the labels of pixels that no window reaches come
// from the iteration before. The colours are looked up in colours, or
// converted when it is null. normalisers (one per seed) are the adaptive
// distance's of the round; null for the fixed weight. Returns the band's
// sums, or nothing in the last iteration, whose centres are never used.
BandSums clusterRunBand(const std::string& runDirectory, int width, int height, int superpixels,
                        double weight, const SeedSet& seeds, int iteration, int iterations, int firstRow,
                        int rows, int threads, const ColourIndex* colours,
                        const std::vector<double>* normalisers = nullptr);

// Adds the pixels of rows [firstRow, firstRow + rows) that carry one of
// labels (ascending) onto sums (the running sums of those clusters over every
// band above, one per label), in raster order: a cluster's sums over two
// bands are its sums over the first, continued over the second, which gives
// the bits of one pass over both. Reads the iteration's labels file; the
// colours as clusterRunBand takes them.
void continueRunSums(const std::string& runDirectory, int width, int height, int superpixels, int iteration,
                     int firstRow, int rows, const std::vector<std::int32_t>& labels,
                     std::vector<ClusterSums>& sums, const ColourIndex* colours);

// The next iteration's seeds from every cluster's sums over the image.
void moveSeedsToCentres(const std::vector<ClusterSums>& sums, SeedSet& seeds);

// The connectivity pass over the last iteration's labels (none without
// options.enforce_connectivity: the clusters' numbers are the labels) and
// the outputs, the labels from options.start_label on, written as the tool
// writes them and committed as its pair (an empty name skips one). Returns
// the number of labels. options as planDistributedRun takes them.
int finishRun(const std::string& runDirectory, int width, int height, const SegmentOptions& options,
              const std::string& contourFile, const std::string& labelFile, int threads);

// The run directory's files of the pixels and of an iteration's labels, for
// a driver that removes each once no task reads it any more.
std::string runWordsPath(const std::string& runDirectory);
std::string runLabelsPath(const std::string& runDirectory, int iteration);

// The connectivity pass and the outputs split over bands, each step's bands
// side by side, with the same bytes as finishRun. The driver holds the
// outputs' temporary files (PendingFile::open) and commits them at the end;
// the tasks write into them at their bands' offsets.
//   1. findRunPieces, one task: the pieces over the whole image (the first
//      half of the pass, which works on runs, not pixels) and every
//      candidate's label, kept in the run directory.
//   2. labelRunBand per band (any bands): the band's final labels, offset by
//      start_label, and the contour marks of its rows as if none were marked
//      above its first.
//   3. settleRunMarks, one task: each band's first rows marked again from
//      the marks above them, down to the first row that comes out as it was,
//      into a file of their own (the guessed marks stay, so that the task run
//      again does the same).
//   4. paintRunBand per band of whole PNG pieces (pngRowsPerPiece): the
//      band's contour rows painted and deflated as encodePng deflates them,
//      into the run directory.
//   5. placePngBand per band: its pieces copied to their place in the PNG.
// options as planDistributedRun takes them.
struct RunPieces {
    // Candidates opened before each row, and in all (height + 1 of them).
    std::vector<std::int64_t> openedBefore;
    // Per row asked for, the candidate whose label each of its runs ends with.
    std::vector<std::vector<std::int64_t>> rowCandidates;
    int segments = 0;
};
RunPieces findRunPieces(const std::string& runDirectory, int width, int height, const SegmentOptions& options,
                        const std::vector<int>& rows);

// Where the final labels go: the label file's temporary file, or a file of
// the run directory when no label file is written.
std::string finalLabelsPath(const std::string& runDirectory, const std::string& labelTemporary);

// Rows [firstRow, firstRow + rows) into finalLabels (finalLabelsPath):
// aboveCandidates are the candidates of the runs of the row above
// (rowCandidates; empty for the first band), and the band's candidates (with
// the row below's) are [firstCandidate, endCandidate). Without
// enforce_connectivity the candidates are not looked at.
void labelRunBand(const std::string& runDirectory, const std::string& finalLabels, int width, int height,
                  const SegmentOptions& options, int firstRow, int rows,
                  const std::vector<std::int64_t>& aboveCandidates, std::int64_t firstCandidate,
                  std::int64_t endCandidate, int threads);

// bandStarts: the first rows of labelRunBand's bands, ascending. Returns the
// rows marked again, ascending.
std::vector<int> settleRunMarks(const std::string& runDirectory, const std::string& finalLabels, int width,
                                int height, const std::vector<int>& bandStarts);

// A band's PNG pieces, kept in the run directory: their bytes, and the
// Adler-32 and count of the filtered bytes they hold.
struct PngBand {
    std::uint64_t bytes = 0;
    unsigned long adler = 1;
    std::uint64_t filteredBytes = 0;
};
// settledRows: settleRunMarks's rows within the band.
PngBand paintRunBand(const std::string& runDirectory, int width, int height, int firstRow, int rows,
                     const std::vector<int>& settledRows, int threads);

// Copies band `index` of bands (paintRunBand's, in order; the band's first
// row is firstRow) into the PNG's temporary file after the head and the
// bands before; the first also writes the head, the last the tail.
void placePngBand(const std::string& runDirectory, const std::string& contourTemporary, int width, int height,
                  const std::vector<PngBand>& bands, std::size_t index, int firstRow);

}  // namespace vesk::detail
