// Running the vesk tool's job over many images in one process: inputs from
// files, directories and lists, outputs mirrored under one directory, images
// side by side on the machine's CPUs within the memory rule, shards, resuming
// and a summary. Each image goes through runToolJob (vesk/tool.h), so its
// contour image and label file are the tool's own. Nothing here prints: the
// caller hears of every image through callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/metrics.h"
#include "vesk/segments.h"
#include "vesk/volume.h"

namespace vesk {

// What can be written for each image, with the name it gets (BASE is the
// input's file name without extension, under its sub-path in the output directory).
enum class BatchOutput {
    Contours,   // BASE_vemo.png, as the tool writes it
    Labels,     // BASE.dat, as the tool writes it
    LabelsPng,  // BASE_labels.png, 16-bit grey, one level per label
    Npy,        // BASE.npy, int32 (height, width)
    Mean,       // BASE_mean.png, every pixel in its segment's mean colour
    Segments,   // BASE_segments.csv, segmentStatsCsv (vesk/segments.h)
    Adjacency,  // BASE_adjacency.txt, the file of Vesk::SaveAdjacencyMatrix
    // The labels of BASE.dat as a tiled (256x256), deflated BigTIFF of int32
    // samples, and the contour image of BASE_vemo.png as a tiled, deflated
    // RGB BigTIFF with reduced-resolution pages (each half the one before,
    // 2x2 box average, down to one tile) that slide viewers open. Both are
    // written band by band, by a streamed run too.
    LabelsTiff,    // BASE_labels.tif
    ContoursTiff,  // BASE_contours.tif
};

// The name of an output kind on the command line ("contours", "labels",
// "labels-png", "npy", "mean", "segments", "adjacency", "labels-tiff",
// "contours-tiff") and the end of its file name.
std::string batchOutputName(BatchOutput output);
std::string batchOutputSuffix(BatchOutput output);
// Parses a comma list of output names into kinds in the order of first
// mention, each once; "all" stands for every kind in the order of
// BatchOutput, and spaces around an entry do not count. Throws
// std::invalid_argument naming the first unknown entry, or for an empty list.
std::vector<BatchOutput> parseBatchOutputs(const std::string& list);

// The end of a volume's contour file's name: a multi-page TIFF.
constexpr const char* kVolumeContoursSuffix = "_vemo.tif";

// Parses "Z,Y,X" into a spacing (spaces around a number allowed). Throws
// std::invalid_argument saying why for anything but three numbers, or for a
// number that is not finite or not above 0.
Spacing parseSpacing(const std::string& text);

struct BatchOptions {
    // Image files, directories (their images, sorted) and "@LIST" files of one
    // path a line ("@-": standardInput). A list's lines are inputs of the
    // first two kinds; empty lines and lines starting with '#' are skipped.
    std::vector<std::string> inputs;
    bool recursive = false;  // also the images in every sub-directory
    int superpixels = 100;
    // When not empty, the counts every image is segmented at, in this order,
    // instead of superpixels alone. With more than one, each run's outputs get
    // the count in their names: BASE_k100_vemo.png, BASE_k100.dat, ... (one
    // count keeps the names of superpixels).
    std::vector<int> superpixelCounts;
    double weight = 10.0;
    // The engine's options beyond the count and the weight (vesk/segment.h:
    // SegmentOptions). With any of them set, every image is segmented by
    // vesk::segment with them, and the summary gets a column for each one
    // set; with none set, every image is the tool's own run.
    std::optional<int> iterations;        // at least 1
    std::optional<double> minSizeFactor;  // finite and at least 0; nothing is absorbed with noConnectivity
    bool noConnectivity = false;          // enforce_connectivity false
    bool adaptive = false;
    std::optional<int> startLabel;  // at least 0; an image it does not leave room for fails
    // When not empty, the mask of the input whose relativeBase is REL/BASE is
    // maskDir/REL/BASE.png: a PNG of the image's size, 8 or 16 bits a channel,
    // grey or colour; a pixel is inside when any grey or colour channel is not
    // 0 (alpha is ignored). Pixels outside get the label -1. A mask that is
    // missing, cannot be read or has another size is that image's failure; a
    // maskDir that is no directory refuses the run.
    std::string maskDir;
    // Created when missing; empty means the current directory.
    std::string outputDir;
    std::vector<BatchOutput> outputs = {BatchOutput::Contours, BatchOutput::Labels};
    // Images that may run at once, and the threads they share: 0 means every
    // CPU the process may use.
    int jobs = 0;
    // Only the inputs whose position in the sorted, expanded list is
    // shardIndex modulo shardCount.
    int shardIndex = 0;
    int shardCount = 1;
    // An input whose requested outputs are all done is not run again: each
    // is whole for the input's size and named, under this superpixels,
    // weight and engine options (and the same mask file, by its size and
    // time of change), by the record a run leaves beside every image's
    // outputs (".BASE.vesk-batch"; see docs/batch.md).
    bool skipExisting = false;
    // When not empty, a CSV of one row per input of the shard is written here at the end.
    std::string summaryFile;
    // Keep the decoded image, before the boundaries are painted, in each
    // image's result (it is kept anyway when an output needs it).
    bool keepPixels = false;
    // When not empty, every image is scored against its ground truth in this
    // directory (findGroundTruthFiles, vesk/ground_truth.h) by computeMetrics
    // (vesk/metrics.h) with its image: BASE_metrics.json is written beside the
    // other outputs, and the summary gets a column per metricNames(). A
    // missing, unreadable or mis-sized ground truth is that image's failure.
    std::string groundTruthDir;
    // The tolerance of the boundary recall and precision, in pixels.
    int boundaryTolerance = 2;
    // Where "@-" reads from; std::cin when null.
    std::istream* standardInput = nullptr;
    // The memory the images in flight may use together; availableMemoryBytes() when 0.
    std::uint64_t memoryBudgetBytes = 0;
    // An image the decoder warned of (BatchImageResult::warnings) fails
    // before it is segmented, instead of being run with the status Warning.
    bool strict = false;
    // Every input is a volume (vesk/volume.h) segmented by segmentVolume
    // with the engine's options above: a .npy array of (D, H, W) or
    // (D, H, W, C) of uint8, uint16, float32 or float64, or a multi-page
    // TIFF of one slice a page; a directory gives its .npy, .tif and .tiff
    // files. Only the outputs Contours (BASE_vemo.tif, one painted slice a
    // page), Labels (BASE.dat, the int32 labels slice after slice) and Npy
    // (BASE.npy of (D, H, W)) are made; a mask is maskDir/REL/BASE.npy of
    // (D, H, W) (bool or one of those types), a voxel inside where its value
    // is not 0. The summary gets a
    // depth column after height.
    bool volume = false;
    Spacing spacing;  // of the volumes; every one finite and above 0
    // Only plan: nothing is made, run or written; every item comes back
    // through onImage in order, as NotRun when it would run, or Failed or
    // Skipped as a run would find it before running.
    bool dryRun = false;
    // An image whose run in memory does not fit its budget is streamed within
    // it when only the tool's outputs are asked for, without engine options or
    // a mask. When false it fails with ImageTooLarge, as the tool's run in
    // memory refuses it, so that a caller can run it elsewhere.
    bool streamWhenTooLarge = true;
};

enum class BatchStatus {
    Ok,       // every requested output was written
    Failed,   // the image or one of its outputs failed; error says why
    Skipped,  // skipExisting found every requested output done
    NotRun,   // the run was stopped before this image started
    // Every requested output was written, but the decoder warned of the
    // input (a cut-off or corrupt file): warnings says what.
    Warning,
};
// "ok", "failed", "skipped", "not-run", "warning".
std::string batchStatusName(BatchStatus status);

// One input as planned: where it was found and where its outputs go. A run
// of several superpixel counts has an item for each input and count.
struct BatchItem {
    std::string path;        // the input as found, e.g. "photos/sub/a.jpg"
    std::string outputBase;  // its outputs' common beginning, e.g. "out/sub/a" or "out/sub/a_k100"
    // Set for an input that fails before it can run, e.g. a directory that
    // cannot be read ("cannot read the directory"; the run's result adds the
    // system's words, ": Permission denied") or a dangling link named like an
    // image (the system's words alone); it has no outputs.
    std::string error;
    // Its kind (vesk/error.h: UnreadableFile) and errno, with error.
    vesk::ErrorKind errorKind = vesk::ErrorKind::None;
    int systemError = 0;
    // Its sub-path and name without extension, e.g. "sub/a", where its ground truth is found.
    std::string relativeBase;
    // The count it is segmented at; 0 in planBatchInputs' list, which runBatch fills in.
    int superpixels = 0;
};

struct BatchImageResult {
    std::size_t index = 0;  // position among this run's items, 0-based
    std::string path;
    std::string outputBase;
    BatchStatus status = BatchStatus::NotRun;
    // Each failure's one line, joined by "; " when several outputs failed.
    // A failure of the input itself says why without naming it: the
    // system's words ("No such file or directory"), "unsupported format
    // .gif", "truncated", "empty file", "not an image", "too large (...)".
    std::string error;
    // What the decoder warned of while it read the input (ToolResult::warnings),
    // whatever the status; with strict, they are also the error of the failed image.
    std::vector<std::string> warnings;
    // The first failure's kind (vesk/error.h; ToolResult's, a planned
    // item's or a writer's) and the errno the system gave for it, 0 if none.
    vesk::ErrorKind errorKind = vesk::ErrorKind::None;
    int systemError = 0;
    int width = 0;  // 0 when the image was not loaded
    int height = 0;
    int depth = 0;        // of a volume; 0 for an image
    int superpixels = 0;  // the count asked for
    int numlabels = 0;    // the labels made; 0 when not segmented
    // The first label (BatchOptions::startLabel, or 0): the labels are
    // startLabel .. startLabel + numlabels - 1, and -1 outside the mask.
    int startLabel = 0;
    double milliseconds = 0.0;
    // When the image started and finished, in milliseconds since the run began.
    double startedMs = 0.0;
    double finishedMs = 0.0;
    // The names of the outputs written, in the order of BatchOptions::outputs.
    std::vector<std::string> written;
    std::vector<int> labels;  // width*height (*depth) labels once segmented, as BASE.dat holds them
    std::vector<std::uint32_t>
        pixels;  // the unpainted image (a volume's slices after each other), with keepPixels or when an output needs it
    // The figures of BASE_segments.csv, once that output was computed; empty otherwise.
    std::vector<SegmentStats> segments;
    // With groundTruthDir: the ground truths found, and once scored
    // (hasMetrics) the figures against them, as BASE_metrics.json holds them.
    std::vector<std::string> groundTruthFiles;
    bool hasMetrics = false;
    vesk::SegmentationMetrics metrics;
};

// The end of the name of the file of an image's figures against its ground truth.
constexpr const char* kMetricsFileSuffix = "_metrics.json";
// The text of BASE_metrics.json: the image, the count asked, the tolerance,
// every figure of metricNames() as "mean" (over the ground truths; the figures
// of the labels alone as they are) and the five figures of each ground truth
// under "ground_truths", each with its "file". Reals are the shortest text that
// reads back as the same double; a figure that is not there is null.
std::string metricsJson(const BatchImageResult& result, int boundaryTolerance);
// A figure of metricNames() in the summary's form (as in metricsJson; empty
// when absent); std::invalid_argument for another name.
std::string metricField(const SegmentationMetrics& metrics, const std::string& name);

struct BatchCallbacks {
    // Once the inputs are planned, before any image runs: this run's items
    // (the shard's share) and how many of them will be skipped.
    std::function<void(const std::vector<BatchItem>& items, std::size_t skipped)> onPlanned;
    // After each image has run or been skipped, from the thread that ran it,
    // never twice at the same time. The result's buffers are released when it returns.
    std::function<void(const BatchImageResult& result)> onImage;
    // Polled while the run goes on; once it returns true, no further image
    // starts, the running ones finish and the rest are NotRun.
    std::function<bool()> stopRequested;
};

struct BatchReport {
    // The run was refused before any work started (an unreadable list, an
    // input directory that is not there, two inputs writing the same
    // outputs, an output directory that cannot be made, a mask directory
    // that is not there); error says why and nothing was written.
    bool refused = false;
    std::string error;
    // The refusal's kind: UnreadableFile for a list or a missing input or mask directory (with its errno),
    // BadArgument for inputs writing the same outputs, SaveFailed for an
    // output directory that cannot be made (with its errno).
    vesk::ErrorKind errorKind = vesk::ErrorKind::None;
    int systemError = 0;
    // The inputs held no image to run (a directory of files in other
    // formats, an empty list); error has a line for each input ("no images
    // in photos (1 file skipped: .gif is not a supported format)", joined by
    // "; ") and nothing was written.
    bool noImages = false;
    std::size_t total = 0;      // this run's items
    std::size_t succeeded = 0;  // status Ok
    std::size_t warned = 0;     // status Warning
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t notRun = 0;
    bool stopped = false;  // stopRequested ended the run early
    // Set when the summary could not be written, with the reason, its kind
    // (SaveFailed) and the errno of the failed write.
    std::string summaryError;
    vesk::ErrorKind summaryErrorKind = vesk::ErrorKind::None;
    int summarySystemError = 0;
};

// Expands options.inputs into the sorted list of every input, each with its
// output base: a file given directly or by a list writes to outputDir/NAME
// (NAME: the file name without extension, '/' the only separator); a file
// found in a directory keeps its path below that directory. Directories are
// read through descriptors (so a tree deeper than PATH_MAX is walked whole),
// each once per argument however many links lead to it, and give the files
// with an image extension; names starting with a dot are left out, and so
// are, in the output directory and below it, the images this tool writes. An
// entry with an image extension whose status cannot be read (a dangling link)
// is an item that failed with the system's words for it (UnreadableFile, its
// errno). One file named several ways ("a.jpg", "./a.jpg", an absolute path
// or a link) counts once. Throws std::invalid_argument with the reason for a
// list that cannot be read or holds a NUL byte, for an argument that does not
// exist and names a directory (it ends with '/' or its last name has no dot;
// "cannot read the input directory photos"), or for two inputs that would
// write the same outputs (naming both; an empty NAME is one like any other).
std::vector<BatchItem> planBatchInputs(const BatchOptions& options);

// The summary's columns for a run of these options, and the fields of the
// row of an item that ran with this result, as the summary holds them before
// a field is made safe for a spreadsheet and quoted: a figure not known is
// empty, a warned image's error is what the decoder warned of.
std::vector<std::string> batchSummaryColumns(const BatchOptions& options);
std::vector<std::string> batchSummaryFields(const BatchOptions& options, const BatchItem& item,
                                            const BatchImageResult& result);

// Runs the whole batch: plans the inputs, takes the shard's share, makes the
// output directories, skips what is done when asked, runs the rest, writes
// the summary and reports. One image failing never stops the others. Throws
// std::invalid_argument for options out of range (a count below 1 or given
// twice, jobs or shard values outside their range, a negative tolerance, no
// outputs, iterations below 1, a minSizeFactor that is not finite or below 0,
// a negative startLabel; with volume, a spacing that is not finite or not
// above 0, an output other than contours, labels and npy, a ground truth
// directory or skipExisting); a refusal of the inputs, or a maskDir that is no
// directory (UnreadableFile, with its errno), comes back in the report. With several
// counts the items, results and summary rows are one per input and count,
// the counts of an input one after another.
BatchReport runBatch(const BatchOptions& options, const BatchCallbacks& callbacks = {});

}  // namespace vesk
