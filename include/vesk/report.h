// A report of a batch run that people look at in a browser: index.html in the
// output directory and its files in the folder index_files/ beside it
// (NAME.html and NAME_files/ for a page of another name). The page works when
// opened straight from disk as well as over HTTP: every figure comes through
// script files, so it needs neither fetch nor reading pixels back from images,
// and it loads nothing from the network.
//
// With figures against ground truth (ReportEntry::metrics), run.js holds
// them per image and the page draws the curves of the data set.
//
// Per image the folder holds a thumbnail (at most 160 pixels a side) and its
// boundaries (a PNG of the same size, red where a boundary is, clear elsewhere),
// the photo as a JPEG, and a script with the label map (runs of equal labels,
// LEB128 numbers in base64), the boundary pixels of the contour drawing (as
// runs), and each segment's figures as BASE_segments.csv writes them.
//
// A volume (ReportEntry::depth above 0) is shown by its slices: the grid's
// thumbnail is slice depth/2 (rounded down, counting from 0), and its view
// has a slider over the slices, each with the photo and the script of a 2-D
// image (BASE_zK.jpg and BASE_zK.js, K the slice). So that a deep volume
// keeps the page's folder small, at most kReportMaxSlices slices are written:
// every s-th one, s = ceil(depth / kReportMaxSlices), always with the middle
// one. A slice's segment figures are those of the segment's part in that
// slice, by the 2-D rules.
// Nothing here prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/batch.h"
#include "vesk/error.h"
#include "vesk/metrics.h"
#include "vesk/segments.h"

namespace vesk {

// The most slices of a volume that the report shows.
constexpr int kReportMaxSlices = 64;

struct ReportEntry {
    // The input as the user named it; shown as text, never as markup.
    std::string path;
    // Where the image's outputs went, relative to the output directory (no extension).
    std::string outputBase;
    int width = 0;
    int height = 0;
    // Above 0 for a volume of that many slices of width*height, whose labels
    // and pixels are depth*width*height long, slice after slice (its segments
    // are unused: the writer computes each slice's own).
    int depth = 0;
    int asked = 0;  // superpixels asked for
    double weight = 0.0;
    int made = 0;  // labels made
    double milliseconds = 0.0;
    bool ok = false;
    std::string error;  // the failure's one line when !ok
    // The files of the image's outputs, relative to the output directory
    // (BatchImageResult::written, made relative); its card links to them.
    std::vector<std::string> outputs;
    // Not run because its outputs existed already; shown as done earlier when
    // ok (with its figures), otherwise listed with no picture.
    bool skipped = false;
    // What the decoder warned of while it read the image
    // (BatchImageResult::warnings): a successful entry with warnings has the
    // status "warning" in the page, with their text.
    std::vector<std::string> warnings;
    // For a successful image: width*height labels, the unpainted packed image
    // (blue in bits 0-7, green 8-15, red 16-23) and the statistics of labels
    // 0..made-1 as computeSegmentStats gives them. Unused when !ok. A label
    // of -1 marks a pixel outside the mask: it has no segment, and the page
    // says so under the pointer.
    std::vector<int> labels;
    std::vector<std::uint32_t> pixels;
    std::vector<SegmentStats> segments;
    // What label 0 is called in the image's label files (BatchImageResult::
    // startLabel); the page shows each label so.
    int firstLabel = 0;
    // The image's figures against its ground truth, shown in its view; with
    // them, the grid plots the mean boundary recall, undersegmentation error
    // and ASA of each count asked against the mean superpixels made.
    bool hasMetrics = false;
    vesk::SegmentationMetrics metrics;
};

// Writes a report one image at a time, so a run of any length keeps only a
// few figures per image in memory. add may be called from several threads at
// once; finish once, after the last add.
class ReportWriter {
public:
    // The page is pageName.html and its folder pageName_files/; the folder
    // (and outputDir, when missing) is made on the first add. With threads 0
    // every add writes its files before it returns; otherwise up to that many
    // threads write them in the background, add
    // returns once the entry is queued (waiting while two entries per thread,
    // or 512 MiB of their buffers, are queued), and finish waits for them.
    // Throws std::invalid_argument for a negative threads, or a pageName that
    // is empty, starts with '.' or holds anything but letters, digits, '-', '_' and '.'.
    explicit ReportWriter(std::string outputDir, int threads = 0, std::string pageName = "index");

    // Writes the entry's files (nothing for a failed one) and keeps its row for
    // the page. False, with a reason in error, when a file could not be
    // written (in the background: when the folder could not be made; the
    // others come from finish); the entry is then shown as failed with that reason.
    // Throws std::invalid_argument when a successful entry's labels or pixels
    // are not width*height (*depth) long, its depth is negative or a label is below -1. Every failure here
    // and below comes with its kind (vesk/error.h): SaveFailed, with the
    // errno of a failed write or of the folder that could not be made (0 for
    // pictures that could not be encoded), or OutOfMemory; the overloads
    // taking a string give the line alone.
    bool add(const ReportEntry& entry, vesk::Error& error);
    bool add(const ReportEntry& entry, std::string& error);

    // add for one image of runBatch, as its onImage callback gets it (the run
    // needs keepPixels): reportEntryOf's entry, its statistics computed by the
    // writer, in the background when it has threads. A skipped image is read
    // back from its input and its BASE.dat when both can be read (so a resumed
    // run's report shows every image), otherwise listed as skipped.
    bool addBatchResult(const BatchImageResult& result, double weight, const std::string& outputDir,
                        vesk::Error& error);
    bool addBatchResult(const BatchImageResult& result, double weight, const std::string& outputDir,
                        std::string& error);

    // Waits for the background writers, then writes the run's table and then
    // the page, each replacing an earlier file only once complete, and then
    // removes the image files an earlier report left in the folder (files
    // named as this writer names an image's, of images this report does not
    // show). Rows are shown in the order of their paths. False, with a reason in error, when
    // a file could not be written, an image's files included.
    bool finish(vesk::Error& error);
    bool finish(std::string& error);

    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

private:
    struct State;
    bool enqueue(ReportEntry entry, bool computeStats, std::string earlierLabels, vesk::Error& error);
    bool admit(const ReportEntry& entry, std::string& id, vesk::Error& error);
    void workerLoop();
    void stopWorkers();
    std::unique_ptr<State> m_state;
};

// The writer for a run of runBatch with these options: into its output
// directory, as index.html or, for a shard, index-I-of-N.html, so that shards
// can share a directory; written in the background by as many threads as
// images run at once (options.jobs, or every CPU the process may use for 0).
// Its images come through addBatchResult; the run needs keepPixels.
std::unique_ptr<ReportWriter> batchReportWriter(const BatchOptions& options);

// The whole report at once: every entry through ReportWriter::add, then finish.
// True when every file was written; otherwise error holds the first reason.
bool writeReport(const std::string& outputDir, const std::vector<ReportEntry>& entries, vesk::Error& error);
bool writeReport(const std::string& outputDir, const std::vector<ReportEntry>& entries, std::string& error);

// The entry of one image of runBatch, given to its onImage callback: the
// result's figures, and for a successful image its labels counted from 0
// (less its startLabel, which becomes firstLabel; -1 stays -1), pixels (the
// run needs keepPixels) and computeSegmentStats on threads threads.
// outputBase is made relative to outputDir when it lies below it.
ReportEntry reportEntryOf(const BatchImageResult& result, double weight, const std::string& outputDir,
                          int threads = 1);

// The compact forms of the per-image script, for tests and other writers.
// Labels: (label, run length) pairs in raster order, as unsigned LEB128
// numbers, base64-encoded; the label -1 (outside a mask) as 4294967295, its
// 32-bit pattern. Throws std::invalid_argument on a label below -1.
std::string encodeLabelRuns(const std::vector<int>& labels);
// A 0/1 mask as alternating run lengths, the first of zeros (possibly 0), as
// unsigned LEB128 numbers, base64-encoded.
std::string encodeMaskRuns(const std::vector<std::uint8_t>& mask);
// The image scaled down so that neither side exceeds maxSide, keeping its
// aspect: each output pixel is the mean of the input area it covers, pixels
// cut by its edges weighted by their share. An image that fits is returned as
// it is. Sets outWidth and outHeight. Throws std::invalid_argument when pixels
// is not width*height long, a side is negative or maxSide is below 1.
std::vector<std::uint32_t> downscaleImage(const std::vector<std::uint32_t>& pixels, int width, int height,
                                          int maxSide, int& outWidth, int& outHeight);
// A 0/1 mask of width*height at outWidth*outHeight (each at most its side):
// a pixel of the result is 1 when any pixel whose centre falls in it is, so
// lines one pixel wide stay unbroken. Throws std::invalid_argument when mask
// is not width*height long or an out side is below 1 or above its side.
std::vector<std::uint8_t> downscaleMask(const std::vector<std::uint8_t>& mask, int width, int height,
                                        int outWidth, int outHeight);

}  // namespace vesk
