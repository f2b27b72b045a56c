#include "vesk/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "batch/failure_reason.h"
#include "batch/input_refusal.h"
#include "batch/inputs.h"
#include "batch/mask_file.h"
#include "batch/resume.h"
#include "batch/volume_run.h"
#include "report/encoding.h"
#include "utils/temporary_files.h"
#include "vesk/ground_truth.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/segment.h"
#include "vesk/segments.h"
#include "vesk/threads.h"
#include "vesk/tool.h"
#include "vesk/utils.h"

namespace vesk {

namespace {

struct OutputKind {
    BatchOutput output;
    const char* name;
    const char* suffix;
};

const OutputKind kOutputKinds[] = {
    {BatchOutput::Contours, "contours", "_vemo.png"},
    {BatchOutput::Labels, "labels", ".dat"},
    {BatchOutput::LabelsPng, "labels-png", "_labels.png"},
    {BatchOutput::Npy, "npy", ".npy"},
    {BatchOutput::Mean, "mean", "_mean.png"},
    {BatchOutput::Segments, "segments", "_segments.csv"},
    {BatchOutput::Adjacency, "adjacency", "_adjacency.txt"},
    {BatchOutput::LabelsTiff, "labels-tiff", "_labels.tif"},
    {BatchOutput::ContoursTiff, "contours-tiff", "_contours.tif"},
};

std::string withoutSurroundingSpaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const OutputKind& kindOf(const BatchOutput output) {
    for (const OutputKind& kind : kOutputKinds)
        if (kind.output == output) return kind;
    throw std::invalid_argument("unknown batch output");
}

// Images of at least this many pixels per thread get more than one engine
// thread; below it the engine's own start-up costs more than it saves.
constexpr std::uint64_t kPixelsPerEngineThread = std::uint64_t{1} << 19;
// What the outputs beyond the tool's pair add per pixel at their peak: the
// kept unpainted copy (4), the mean-colour picture (4) and its BGR copy (3),
// or the .npy or 16-bit buffers, rounded up.
constexpr std::uint64_t kExtraBytesPerPixel = 16;
// The mask a masked run holds beside the image while it runs: a byte a pixel.
constexpr std::uint64_t kMaskBytesPerPixel = 1;
// How often a waiting worker looks at stopRequested.
constexpr std::chrono::milliseconds kStopPollInterval(20);

// The outputs the tool's job writes, band by band when it streams.
bool writtenByTheTool(const BatchOutput output) {
    return output == BatchOutput::Contours || output == BatchOutput::Labels ||
           output == BatchOutput::LabelsTiff || output == BatchOutput::ContoursTiff;
}

bool wants(const std::vector<BatchOutput>& outputs, const BatchOutput output) {
    return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
}

// The suffixes of the tool's pair are those of contourFileName and labelFileName.
std::string outputPath(const std::string& base, const BatchOutput output) {
    return base + batchOutputSuffix(output);
}

std::vector<int> countsOf(const BatchOptions& options) {
    return options.superpixelCounts.empty() ? std::vector<int>{options.superpixels}
                                            : options.superpixelCounts;
}

bool scoring(const BatchOptions& options) { return !options.groundTruthDir.empty(); }

std::string metricsPath(const std::string& base) { return base + vesk::kMetricsFileSuffix; }

void validateVolumeRun(const BatchOptions& options) {
    const Spacing& spacing = options.spacing;
    for (const double side : {spacing.z, spacing.y, spacing.x})
        if (!std::isfinite(side) || side <= 0.0)
            throw std::invalid_argument("every spacing must be finite and above 0");
    for (const BatchOutput output : options.outputs)
        if (output != BatchOutput::Contours && output != BatchOutput::Labels && output != BatchOutput::Npy)
            throw std::invalid_argument("a volume has no output " + batchOutputName(output) +
                                        " (contours, labels and npy are made)");
    if (!options.groundTruthDir.empty())
        throw std::invalid_argument("volumes are not scored against a ground truth");
    if (options.skipExisting)
        throw std::invalid_argument("volumes are always run again (no skipping of done ones)");
}

void validate(const BatchOptions& options) {
    std::set<int> seen;
    for (const int count : countsOf(options)) {
        if (count < 1) throw std::invalid_argument("Error : number_of_superpixels must be at least 1");
        if (!seen.insert(count).second)
            throw std::invalid_argument("the superpixel count " + std::to_string(count) + " is given twice");
    }
    if (options.boundaryTolerance < 0)
        throw std::invalid_argument("the boundary tolerance must not be negative");
    if (options.jobs < 0 || options.jobs > 4096)
        throw std::invalid_argument("jobs must be between 0 and 4096");
    if (options.shardCount < 1 || options.shardIndex < 0 || options.shardIndex >= options.shardCount)
        throw std::invalid_argument("shard I/N needs 0 <= I < N");
    if (options.outputs.empty()) throw std::invalid_argument("no outputs asked for");
    if (options.iterations && *options.iterations < 1)
        throw std::invalid_argument("iterations must be at least 1");
    if (options.minSizeFactor && (!std::isfinite(*options.minSizeFactor) || *options.minSizeFactor < 0.0))
        throw std::invalid_argument("the minimum size factor must be finite and at least 0");
    if (options.startLabel && *options.startLabel < 0)
        throw std::invalid_argument("the start label must not be negative");
    if (options.volume) validateVolumeRun(options);
}

bool masked(const BatchOptions& options) { return !options.maskDir.empty(); }

// The options of vesk::segment when any beyond the tool's are set; its
// count, weight, threads and mask are each image's own.
std::optional<SegmentOptions> engineOptions(const BatchOptions& options) {
    if (!options.iterations && !options.minSizeFactor && !options.noConnectivity && !options.adaptive &&
        !options.startLabel && !masked(options))
        return std::nullopt;
    SegmentOptions engine;
    engine.iterations = options.iterations.value_or(engine.iterations);
    engine.min_size_factor = options.minSizeFactor.value_or(engine.min_size_factor);
    engine.enforce_connectivity = !options.noConnectivity;
    engine.adaptive = options.adaptive;
    engine.start_label = options.startLabel.value_or(0);
    return engine;
}

std::string maskPath(const BatchOptions& options, const BatchItem& item) {
    if (options.volume) return detail::volumeMaskFilePath(options.maskDir, item.relativeBase);
    return detail::maskFilePath(options.maskDir, item.relativeBase);
}

// What one image takes while it runs.
struct Admission {
    int threads = 1;
    int wantedThreads = 1;  // before the free threads cut it
    std::uint64_t bytes = 0;
};

// The pixel count from the header where the format gives one; otherwise the
// file size, which no decoded 8-bit image falls below by much per pixel.
// Saturates where a header declares an absurd size, which the image's own
// run then refuses.
std::uint64_t estimatedPixels(const std::string& path) {
    constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
    try {
        if (const auto size = readDeclaredImageSize(path)) {
            if (size->width != 0 && size->height > kCeiling / size->width) return kCeiling;
            return size->width * size->height;
        }
    } catch (const std::exception&) {
        // An estimate from the file's size follows.
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return std::min(kCeiling, static_cast<std::uint64_t>(st.st_size));
    return 0;
}

// A volume's file holds at least a byte a voxel.
std::uint64_t estimatedVoxels(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Admission admissionFor(const BatchOptions& options, const BatchItem& item, const int cpus) {
    const std::uint64_t pixels = options.volume ? estimatedVoxels(item.path) : estimatedPixels(item.path);
    Admission admission;
    const std::uint64_t wanted = (pixels + kPixelsPerEngineThread - 1) / kPixelsPerEngineThread;
    admission.threads =
        static_cast<int>(std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(cpus)));
    admission.wantedThreads = admission.threads;
    const bool extras = options.keepPixels || scoring(options) ||
                        std::any_of(options.outputs.begin(), options.outputs.end(),
                                    [](const BatchOutput o) { return !writtenByTheTool(o); });
    // With the run's fixed share, which its own memory rule counts too: a
    // budget that admits an image holds its run.
    admission.bytes = pixels * (kPeakBytesPerPixel + (extras ? kExtraBytesPerPixel : 0) +
                                (masked(options) ? kMaskBytesPerPixel : 0)) +
                      kFixedRunBytes;
    if (wants(options.outputs, BatchOutput::Adjacency)) {
        // Every kept segment is larger than a quarter of the nominal size, so
        // there are at most 4K + 1 of them; the export takes at most kMaxAdjacencyLabels.
        const std::uint64_t labels = std::min<std::uint64_t>(
            {pixels, 4 * static_cast<std::uint64_t>(item.superpixels) + 1, kMaxAdjacencyLabels});
        admission.bytes += labels * labels;
    }
    return admission;
}

// The line with the system's words for its errno ("Error while saving
// out/a.dat: No space left on device"), unless it ends with them already.
std::string withCause(const std::string& line, const int systemError) {
    if (systemError == 0) return line;
    const std::string cause = std::error_code(systemError, std::generic_category()).message();
    if (line.size() >= cause.size() && line.compare(line.size() - cause.size(), cause.size(), cause) == 0)
        return line;
    return line + ": " + cause;
}

void addError(BatchImageResult& result, const vesk::ErrorKind kind, const std::string& error,
              const int systemError = 0) {
    result.status = BatchStatus::Failed;
    if (result.error.empty()) {
        result.errorKind = kind;
        result.systemError = systemError;
    } else {
        result.error += "; ";
    }
    result.error += withCause(error, systemError);
}

// While it lives, the labels count from 0 (-1 stays -1), as the segment
// figures, the mean colours and the adjacency export number them; the
// labels as written are back when it goes.
class ZeroBasedLabels {
public:
    ZeroBasedLabels(std::vector<int>& labels, const int first) : m_labels(labels), m_first(first) {
        shift(-first);
    }
    ~ZeroBasedLabels() { shift(m_first); }
    ZeroBasedLabels(const ZeroBasedLabels&) = delete;
    ZeroBasedLabels& operator=(const ZeroBasedLabels&) = delete;

private:
    void shift(const int by) {
        if (by == 0) return;
        for (int& label : m_labels)
            if (label >= 0) label += by;
    }

    std::vector<int>& m_labels;
    const int m_first;
};

// A 16-bit label image has no -1: a pixel outside the mask is written as
// the highest level, which no label beside it may then be.
constexpr int kOutsideInLabelPng = kMaxLabelsInPng16 - 1;

bool saveLabelImage(const BatchImageResult& result, const std::string& path, vesk::Error& error) {
    const std::vector<int>& labels = result.labels;
    if (std::find(labels.begin(), labels.end(), -1) == labels.end())
        return saveLabelsPng16(labels, result.width, result.height, result.numlabels, path, error);
    const int highest = *std::max_element(labels.begin(), labels.end());
    if (highest >= kOutsideInLabelPng) {
        error = vesk::Error{vesk::ErrorKind::BadArgument, 0,
                            "Error : label " + std::to_string(highest) +
                                " does not fit a 16-bit label image whose outside of the mask is " +
                                std::to_string(kOutsideInLabelPng) + ", " + path + " not written",
                            path};
        return false;
    }
    std::vector<int> written = labels;
    std::replace(written.begin(), written.end(), -1, kOutsideInLabelPng);
    return saveLabelsPng16(written, result.width, result.height, result.numlabels, path, error);
}

std::vector<SegmentStats> segmentFigures(BatchImageResult& result, const int threads) {
    std::vector<SegmentStats> figures;
    {
        const ZeroBasedLabels counted(result.labels, result.startLabel);
        figures = computeSegmentStats(result.pixels, result.labels, result.width, result.height,
                                      result.numlabels, threads);
    }
    for (SegmentStats& segment : figures) segment.label += result.startLabel;
    return figures;
}

// The outputs beyond the tool's pair, from the segmented image.
void writeExtraOutputs(const BatchOptions& options, const int threads, BatchImageResult& result) {
    for (const BatchOutput output : options.outputs) {
        const std::string path = outputPath(result.outputBase, output);
        vesk::Error error;
        bool ok = true;
        switch (output) {
        case BatchOutput::Contours:
        case BatchOutput::Labels:
        case BatchOutput::LabelsTiff:
        case BatchOutput::ContoursTiff: continue;  // written by the tool's job
        case BatchOutput::LabelsPng: ok = saveLabelImage(result, path, error); break;
        case BatchOutput::Npy:
            ok = saveLabelsNpy(result.labels, result.width, result.height, path, error);
            break;
        case BatchOutput::Mean: {
            const ZeroBasedLabels counted(result.labels, result.startLabel);
            ok = saveMeanColourImage(result.pixels, result.labels, result.width, result.height,
                                     result.numlabels, path, error);
            break;
        }
        case BatchOutput::Segments:
            result.segments = segmentFigures(result, threads);
            ok = saveSegmentStatsCsv(result.segments, path, error);
            break;
        case BatchOutput::Adjacency: {
            // Line r is the segment labelled startLabel + r - 1; -1 is no segment's neighbour.
            const ZeroBasedLabels counted(result.labels, result.startLabel);
            ok = writeAdjacencyFile(result.labels, static_cast<unsigned int>(result.numlabels), result.width,
                                    result.height, path, error);
            break;
        }
        }
        if (ok) {
            result.written.push_back(path);
        } else {
            addError(result, error.kind, error.message, error.systemError);
        }
    }
}

// The image's figures against its ground truth, and BASE_metrics.json.
void scoreAgainstGroundTruth(const BatchOptions& options, const int threads, BatchImageResult& result) {
    static_assert(std::is_same<int, std::int32_t>::value, "the labels are read as int32");
    std::vector<vesk::LabelMap> maps;
    vesk::Error error;
    if (!vesk::readGroundTruths(result.groundTruthFiles, result.width, result.height, maps, error)) {
        addError(result, error.kind, error.message, error.systemError);
        return;
    }
    std::vector<vesk::LabelView> truths;
    for (const vesk::LabelMap& map : maps) truths.push_back({map.labels.data(), map.width, map.height});
    const std::vector<std::uint8_t> rgb = unpackRgb(result.pixels);
    PixelView image;
    image.data = rgb.data();
    image.width = result.width;
    image.height = result.height;
    image.channels = 3;
    image.columnStride = 3;
    image.rowStride = 3 * static_cast<std::ptrdiff_t>(result.width);
    vesk::MetricsOptions metricsOptions;
    metricsOptions.tolerance = options.boundaryTolerance;
    metricsOptions.threads = threads;
    result.metrics = vesk::computeMetrics({result.labels.data(), result.width, result.height}, truths,
                                          rgb.empty() ? nullptr : &image, metricsOptions);
    result.hasMetrics = true;
    const std::string path = metricsPath(result.outputBase);
    const std::string text = vesk::metricsJson(result, options.boundaryTolerance);
    if (replaceFileContents(path, text.data(), text.size())) {
        result.written.push_back(path);
    } else {
        const int systemError = errno;
        addError(result, vesk::ErrorKind::SaveFailed, "Error while saving " + path, systemError);
    }
}

std::vector<BatchOutput> writtenOutputs(const BatchOptions& options, const BatchImageResult& result) {
    std::vector<BatchOutput> written;
    for (const BatchOutput output : options.outputs)
        if (std::find(result.written.begin(), result.written.end(), outputPath(result.outputBase, output)) !=
            result.written.end())
            written.push_back(output);
    return written;
}

using Clock = std::chrono::steady_clock;

double millisecondsBetween(const Clock::time_point from, const Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// False, with the image failed, when the ground truth asked for is not there.
bool findGroundTruth(const BatchOptions& options, const BatchItem& item, BatchImageResult& result) {
    if (!scoring(options)) return true;
    vesk::Error error;
    if (vesk::findGroundTruthFiles(options.groundTruthDir, item.relativeBase, result.groundTruthFiles, error))
        return true;
    addError(result, error.kind, error.message, error.systemError);
    return false;
}

// The options an item's outputs are recorded under for resuming: its own
// count, and its mask file as it is now.
detail::RecordedOptions recordedOptions(const BatchOptions& options, const BatchItem& item) {
    detail::RecordedOptions recorded;
    BatchOptions& own = recorded.options;
    own.superpixels = item.superpixels;
    own.weight = options.weight;
    own.outputs = options.outputs;
    own.iterations = options.iterations;
    own.minSizeFactor = options.minSizeFactor;
    own.noConnectivity = options.noConnectivity;
    own.adaptive = options.adaptive;
    own.startLabel = options.startLabel;
    if (masked(options)) recorded.mask = detail::maskIdentity(maskPath(options, item));
    return recorded;
}

// False, with the image failed, when its mask cannot be read. A job that
// may stream reads its mask itself, in bands when it streams; its header is
// read here, so that a mask that cannot be read fails as it does otherwise.
bool readMask(const BatchOptions& options, const BatchItem& item, ToolJob& job, BatchImageResult& result) {
    if (!masked(options)) return true;
    vesk::Error error;
    const std::string path = maskPath(options, item);
    if (job.streamWhenTooLarge) {
        if (const std::unique_ptr<detail::MaskRowSource> rows = detail::openMaskRows(path, error)) {
            job.mask.file = path;
            job.mask.width = rows->width();
            job.mask.height = rows->height();
            job.mask.readByTheRun = true;
            return true;
        }
    } else if (detail::readMaskFile(path, job.mask, error)) {
        return true;
    }
    addError(result, error.kind, error.message, error.systemError);
    return false;
}

void segmentVolumeAndWrite(const BatchOptions& options, const BatchItem& item, const int threads,
                           BatchImageResult& result) {
    SegmentOptions engine = engineOptions(options).value_or(SegmentOptions());
    engine.superpixels = item.superpixels;
    engine.weight = options.weight;
    engine.threads = threads;
    // A volume's outputs are never taken for done, so no record of them is kept.
    detail::forgetOtherOptions(recordedOptions(options, item), item.outputBase);
    detail::runVolumeItem(options, item, engine, result);
}

void segmentAndWrite(const BatchOptions& options, const BatchItem& item, const int threads,
                     const std::uint64_t memoryBudget, BatchImageResult& result) {
    if (options.volume) {
        segmentVolumeAndWrite(options, item, threads, result);
        return;
    }
    ToolJob job;
    job.imagePath = item.path;
    job.superpixels = item.superpixels;
    job.weight = options.weight;
    if (wants(options.outputs, BatchOutput::Contours))
        job.contourFile = outputPath(item.outputBase, BatchOutput::Contours);
    if (wants(options.outputs, BatchOutput::Labels))
        job.labelFile = outputPath(item.outputBase, BatchOutput::Labels);
    if (wants(options.outputs, BatchOutput::LabelsTiff))
        job.labelTiffFile = outputPath(item.outputBase, BatchOutput::LabelsTiff);
    if (wants(options.outputs, BatchOutput::ContoursTiff))
        job.contourTiffFile = outputPath(item.outputBase, BatchOutput::ContoursTiff);
    job.threads = threads;
    job.memoryBudgetBytes = memoryBudget;
    job.failOnWarning = options.strict;
    job.keepPixels = options.keepPixels || scoring(options) || wants(options.outputs, BatchOutput::Mean) ||
                     wants(options.outputs, BatchOutput::Segments);
    job.segmentOptions = engineOptions(options);
    // Only the tool's outputs are written band by band: what else a run
    // makes needs the whole label map in memory.
    job.streamWhenTooLarge = options.streamWhenTooLarge && !job.keepPixels &&
                             std::all_of(options.outputs.begin(), options.outputs.end(), writtenByTheTool);
    const detail::RecordedOptions recorded = recordedOptions(options, item);
    detail::forgetOtherOptions(recorded, item.outputBase);
    std::remove(metricsPath(item.outputBase).c_str());
    if (!readMask(options, item, job, result)) return;
    ToolResult tool = runToolJob(job);
    job.mask = ToolJob::Mask();
    result.warnings = std::move(tool.warnings);
    result.width = tool.width;
    result.height = tool.height;
    result.numlabels = tool.numlabels;
    result.labels = std::move(tool.labels);
    result.pixels = std::move(tool.pixels);
    if (!tool.ok) {
        addError(result, tool.errorKind, detail::inputFailureReason(item.path, tool), tool.systemError);
    } else {
        for (const std::string* file :
             {&job.contourFile, &job.labelFile, &job.labelTiffFile, &job.contourTiffFile})
            if (!file->empty()) result.written.push_back(*file);
        writeExtraOutputs(options, threads, result);
    }
    detail::recordOutputs(recorded, item.outputBase, writtenOutputs(options, result));
    if (tool.ok && scoring(options)) scoreAgainstGroundTruth(options, threads, result);
}

void runImage(const BatchOptions& options, const BatchItem& item, const int threads,
              const std::uint64_t memoryBudget, const Clock::time_point runStart, BatchImageResult& result) {
    const auto start = Clock::now();
    result.startedMs = millisecondsBetween(runStart, start);
    result.superpixels = item.superpixels;
    result.startLabel = options.startLabel.value_or(0);
    result.status = BatchStatus::Ok;
    try {
        // The ground truth is looked for first, so that an image without one fails at once.
        if (findGroundTruth(options, item, result))
            segmentAndWrite(options, item, threads, memoryBudget, result);
    } catch (const std::bad_alloc&) {
        addError(result, vesk::ErrorKind::OutOfMemory, "Error : not enough memory");
    } catch (const std::invalid_argument& e) {
        addError(result, vesk::ErrorKind::BadArgument, std::string("Error : ") + e.what());
    } catch (const std::exception& e) {
        addError(result, vesk::ErrorKind::Other, std::string("Error : ") + e.what());
    }
    if (result.status == BatchStatus::Ok && !result.warnings.empty()) result.status = BatchStatus::Warning;
    const auto end = Clock::now();
    result.milliseconds = millisecondsBetween(start, end);
    result.finishedMs = millisecondsBetween(runStart, end);
}

// A BASE_metrics.json that a rerun may take for done: whole, of this count
// and tolerance. One left from other outputs is removed when they are replaced.
bool metricsDone(const BatchOptions& options, const BatchItem& item) {
    if (!scoring(options)) return true;
    std::ifstream in(metricsPath(item.outputBase), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string end = "\n  ]\n}\n";
    const auto has = [&](const std::string& part) { return text.find(part) != std::string::npos; };
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0 &&
           has("\n  \"superpixels_asked\": " + std::to_string(item.superpixels) + ",\n") &&
           has("\n  \"boundary_tolerance\": " + std::to_string(options.boundaryTolerance) + ",\n");
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

// What the summary keeps of each image once its buffers are gone.
struct SummaryRow {
    BatchStatus status = BatchStatus::NotRun;
    std::string error;
    int width = 0;
    int height = 0;
    int depth = 0;
    int numlabels = 0;
    double milliseconds = 0.0;
    bool ran = false;
    bool hasMetrics = false;
    vesk::SegmentationMetrics metrics;
};

// A field that a spreadsheet would run as a formula (one starting with =, +,
// -, @, a tab or a carriage return) starts with an apostrophe, which
// spreadsheets take as "text follows".
std::string csvField(const std::string& field) {
    const bool formula = !field.empty() && std::string("=+-@\t\r").find(field[0]) != std::string::npos;
    const std::string text = formula ? "'" + field : field;
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The summary's figure columns: every metric but the count of superpixels
// made, which the labels column holds already (a second "superpixels" column
// beside the count asked would make the header ambiguous).
std::vector<std::string> summaryMetricNames() {
    std::vector<std::string> names;
    for (const std::string& name : vesk::metricNames())
        if (name != "superpixels") names.push_back(name);
    return names;
}

// The columns of the engine's options the run set, after the weight, by
// their names in SegmentOptions, with their value for an item.
struct OptionColumn {
    const char* name;
    std::function<std::string(const BatchItem&)> value;
};

std::vector<OptionColumn> optionColumns(const BatchOptions& options) {
    std::vector<OptionColumn> columns;
    const auto constant = [](std::string value) { return [value](const BatchItem&) { return value; }; };
    if (options.iterations) columns.push_back({"iterations", constant(std::to_string(*options.iterations))});
    if (options.minSizeFactor)
        columns.push_back({"min_size_factor", constant(detail::jsonNumber(*options.minSizeFactor))});
    if (options.noConnectivity) columns.push_back({"enforce_connectivity", constant("false")});
    if (options.adaptive) columns.push_back({"adaptive", constant("true")});
    if (options.startLabel) columns.push_back({"start_label", constant(std::to_string(*options.startLabel))});
    // An input that failed as it was found has no sub-path, so no mask either.
    if (masked(options))
        columns.push_back({"mask", [&options](const BatchItem& item) {
                               const bool planned = !item.outputBase.empty() || !item.relativeBase.empty();
                               return planned ? maskPath(options, item) : std::string();
                           }});
    return columns;
}

std::vector<std::string> summaryColumns(const BatchOptions& options) {
    std::vector<std::string> columns = {"path", "width", "height"};
    if (options.volume) columns.emplace_back("depth");
    columns.insert(columns.end(), {"superpixels", "weight"});
    for (const OptionColumn& column : optionColumns(options)) columns.emplace_back(column.name);
    columns.insert(columns.end(), {"labels", "milliseconds", "status", "error"});
    if (scoring(options))
        for (const std::string& name : summaryMetricNames()) columns.push_back(name);
    return columns;
}

// The fields in the order of summaryColumns, before any is quoted.
std::vector<std::string> summaryFields(const BatchOptions& options, const BatchItem& item,
                                       const SummaryRow& row) {
    const bool loaded = row.width > 0 || row.height > 0;
    char ms[32] = "";
    if (row.ran) std::snprintf(ms, sizeof ms, "%.1f", row.milliseconds);
    std::vector<std::string> fields = {item.path, loaded ? std::to_string(row.width) : "",
                                       loaded ? std::to_string(row.height) : ""};
    if (options.volume) fields.push_back(loaded ? std::to_string(row.depth) : "");
    fields.insert(fields.end(), {std::to_string(item.superpixels), detail::jsonNumber(options.weight)});
    for (const OptionColumn& column : optionColumns(options)) fields.push_back(column.value(item));
    fields.insert(fields.end(), {row.numlabels > 0 ? std::to_string(row.numlabels) : "", ms,
                                 batchStatusName(row.status), row.error});
    if (scoring(options))
        for (const std::string& name : summaryMetricNames())
            fields.push_back(row.hasMetrics ? vesk::metricField(row.metrics, name) : std::string());
    return fields;
}

// Only the fields that hold names or words may start as a formula would;
// numbers, a negative weight among them, are written as they are.
bool textColumn(const std::string& column) {
    return column == "path" || column == "error" || column == "mask";
}

std::string summaryText(const BatchOptions& options, const std::vector<BatchItem>& items,
                        const std::vector<SummaryRow>& rows) {
    const std::vector<std::string> columns = summaryColumns(options);
    std::string text;
    for (std::size_t c = 0; c < columns.size(); c++) text += (c > 0 ? "," : "") + columns[c];
    text += '\n';
    for (std::size_t i = 0; i < items.size(); i++) {
        const std::vector<std::string> fields = summaryFields(options, items[i], rows[i]);
        for (std::size_t c = 0; c < fields.size(); c++)
            text += (c > 0 ? "," : "") + (textColumn(columns[c]) ? csvField(fields[c]) : fields[c]);
        text += '\n';
    }
    return text;
}

// What the summary keeps of an image that ran.
SummaryRow summaryRowOf(const BatchImageResult& result) {
    SummaryRow row;
    row.status = result.status;
    // A warned image's row says what the decoder warned of.
    row.error = result.status == BatchStatus::Warning ? joinedLines(result.warnings) : result.error;
    row.width = result.width;
    row.height = result.height;
    row.depth = result.depth;
    row.numlabels = result.numlabels;
    row.milliseconds = result.milliseconds;
    row.ran = true;
    row.hasMetrics = result.hasMetrics;
    row.metrics = result.metrics;
    return row;
}

// Runs the items on a set of workers. Each worker takes the next item in
// order once its threads and memory are free, so images never overtake one
// another in starting, and a large image waiting for its threads holds back
// the small ones behind it until they are free. The memory budget is taken
// once for the run: what earlier images left mapped is the process's to
// reuse, so it is not counted again. An image that failed for memory while
// others ran is run again alone, with the whole budget, before any other
// starts. The lock is never held over file I/O: the next image's estimate
// reads its header with the lock let go, and the others wait for it.
class BatchScheduler {
public:
    BatchScheduler(const BatchOptions& options, const BatchCallbacks& callbacks,
                   const std::vector<BatchItem>& items, const std::vector<std::size_t>& toRun,
                   std::vector<SummaryRow>& rows, const int cpus)
        : m_options(options), m_callbacks(callbacks), m_items(items), m_toRun(toRun), m_rows(rows),
          m_cpus(cpus), m_freeThreads(cpus), m_machineBudget(availableMemoryBytes()),
          m_budget(options.memoryBudgetBytes != 0 ? options.memoryBudgetBytes : m_machineBudget),
          m_freeBytes(m_budget) {}

    // True when the run was stopped before every item started.
    bool run() {
        std::vector<std::thread> workers;
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(m_cpus), m_toRun.size());
        try {
            for (std::size_t i = 1; i < wanted; i++) workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer workers than asked for still finish the run.
        }
        work();
        for (std::thread& worker : workers) worker.join();
        return m_stopped;
    }

private:
    // One image's claim: its share of threads and memory, and the memory its
    // run may use (the budget less what the others in flight hold).
    struct Claim {
        std::size_t item = 0;
        Admission admission;
        std::uint64_t runBudget = 0;
        bool othersRunning = false;    // when it was taken
        std::uint64_t takeNumber = 0;  // of the takes so far, its own
    };

    void work() {
        Claim claim;
        while (take(claim)) {
            BatchImageResult result = runClaim(claim);
            if (refusedForOthers(claim, result) && takeAlone(claim)) result = runClaim(claim);
            report(claim.item, result);
            result = BatchImageResult();  // the image's memory goes before its share is given back
            release(claim.admission);
        }
    }

    BatchImageResult runClaim(const Claim& claim) const {
        BatchImageResult result;
        result.index = claim.item;
        result.path = m_items[claim.item].path;
        result.outputBase = m_items[claim.item].outputBase;
        runImage(m_options, m_items[claim.item], claim.admission.threads, claim.runBudget, m_start, result);
        return result;
    }

    // Refused by the memory rule, short of memory or of a decoder's mapping
    // (the imaging library's modules are mapped on first use) while another
    // image ran beside it.
    bool refusedForOthers(const Claim& claim, const BatchImageResult& result) {
        const vesk::ErrorKind kind = result.errorKind;
        const bool memory = kind == vesk::ErrorKind::ImageTooLarge || kind == vesk::ErrorKind::OutOfMemory ||
                            kind == vesk::ErrorKind::DecoderFailed;
        if (result.status != BatchStatus::Failed || !memory) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        return claim.othersRunning || m_takes != claim.takeNumber;
    }

    bool stopRequested() {
        if (!m_stopped && m_callbacks.stopRequested && m_callbacks.stopRequested()) m_stopped = true;
        return m_stopped;
    }

    bool take(Claim& claim) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            if (m_next == m_toRun.size() || stopRequested()) return false;
            if (m_waitingAlone == 0 && !m_estimating) {
                if (!m_nextAdmissionKnown) {
                    estimateNext(lock);
                    continue;
                }
                // An image too large for the whole budget runs alone, where the
                // tool's own memory rule refuses it.
                if (m_running == 0 ||
                    (m_nextAdmission.threads <= m_freeThreads && m_nextAdmission.bytes <= m_freeBytes))
                    break;
            }
            m_changed.wait_for(lock, kStopPollInterval);
        }
        claim.item = m_toRun[m_next++];
        claim.runBudget = runBudget();
        claim.othersRunning = m_running > 0;
        claim.takeNumber = ++m_takes;
        claim.admission = m_nextAdmission;
        claim.admission.threads = std::min(claim.admission.threads, std::max(1, m_freeThreads));
        claim.admission.bytes = std::min(claim.admission.bytes, m_freeBytes);
        m_nextAdmissionKnown = false;
        m_running++;
        m_freeThreads -= claim.admission.threads;
        m_freeBytes -= claim.admission.bytes;
        return true;
    }

    // The memory rule's budget for the image taken next: what the process
    // had at the start, or the run's own budget when that is less, less what
    // the images in flight hold; never 0, which would let the tool take a
    // budget of its own.
    std::uint64_t runBudget() const {
        const std::uint64_t budget = std::min(m_machineBudget, m_budget);
        const std::uint64_t held = std::min(budget, m_budget - m_freeBytes);
        return std::max<std::uint64_t>(1, budget - held);
    }

    // Reads the next item's header for its estimate with the lock let go.
    void estimateNext(std::unique_lock<std::mutex>& lock) {
        m_estimating = true;
        const BatchItem& item = m_items[m_toRun[m_next]];
        lock.unlock();
        Admission admission;
        try {
            admission = admissionFor(m_options, item, m_cpus);
        } catch (...) {
            // Without an estimate the image is taken as the smallest; its run
            // meets the same failure and reports it.
        }
        lock.lock();
        m_nextAdmission = admission;
        m_nextAdmissionKnown = true;
        m_estimating = false;
        m_changed.notify_all();
    }

    // Gives the claim's share back, waits until no other image runs and
    // takes the whole budget and its wanted threads; false when the run is
    // stopped meanwhile (the refusal stands then).
    bool takeAlone(Claim& claim) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_running--;
        m_freeThreads += claim.admission.threads;
        m_freeBytes += claim.admission.bytes;
        m_waitingAlone++;
        m_changed.notify_all();
        while (m_running > 0 && !stopRequested()) m_changed.wait_for(lock, kStopPollInterval);
        m_waitingAlone--;
        claim.admission.threads = std::min(claim.admission.wantedThreads, m_freeThreads);
        claim.admission.bytes = m_freeBytes;
        claim.runBudget = runBudget();
        claim.othersRunning = false;
        claim.takeNumber = ++m_takes;
        m_running++;
        m_freeThreads -= claim.admission.threads;
        m_freeBytes = 0;
        m_changed.notify_all();
        return !m_stopped;
    }

    void release(const Admission& admission) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running--;
            m_freeThreads += admission.threads;
            m_freeBytes += admission.bytes;
        }
        m_changed.notify_all();
    }

    void report(const std::size_t item, const BatchImageResult& result) {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        m_rows[item] = summaryRowOf(result);
        if (m_callbacks.onImage) {
            try {
                m_callbacks.onImage(result);
            } catch (...) {
                // The caller's own failure must not end the worker or the run.
            }
        }
    }

    const BatchOptions& m_options;
    const BatchCallbacks& m_callbacks;
    const std::vector<BatchItem>& m_items;
    const std::vector<std::size_t>& m_toRun;
    std::vector<SummaryRow>& m_rows;
    const int m_cpus;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    bool m_nextAdmissionKnown = false;
    bool m_estimating = false;
    Admission m_nextAdmission;
    int m_running = 0;
    int m_waitingAlone = 0;
    std::uint64_t m_takes = 0;
    int m_freeThreads;
    const std::uint64_t m_machineBudget;  // availableMemoryBytes() as the run starts
    const std::uint64_t m_budget;         // what the images in flight share
    std::uint64_t m_freeBytes;
    bool m_stopped = false;
    std::mutex m_reportMutex;
    const Clock::time_point m_start = Clock::now();
};

// Makes every directory the outputs go into; false for the output directory
// itself, otherwise the items whose sub-directory cannot be made fail.
bool makeOutputDirectories(const std::string& outputDir, std::vector<BatchItem>& items, BatchReport& report) {
    std::error_code code;
    if (!outputDir.empty()) {
        std::filesystem::create_directories(outputDir, code);
        if (code || !std::filesystem::is_directory(outputDir)) {
            report.error = "cannot create the output directory " + outputDir +
                           (code ? ": " + code.message() : std::string());
            report.errorKind = vesk::ErrorKind::SaveFailed;
            // A path that exists but is no directory gives no error code.
            report.systemError = code ? code.value() : ENOTDIR;
            return false;
        }
    }
    for (BatchItem& item : items) {
        if (!item.error.empty()) continue;
        const std::filesystem::path parent = std::filesystem::path(item.outputBase).parent_path();
        if (parent.empty()) continue;
        std::filesystem::create_directories(parent, code);
        if (code) {
            item.error = "Error : cannot create the directory " + parent.string() + ": " + code.message();
            item.errorKind = vesk::ErrorKind::SaveFailed;
            item.systemError = code.value();
        }
    }
    return true;
}

// Every input at every count, its counts one after another; an input that
// failed before it could run stays one item.
std::vector<BatchItem> itemsPerCount(std::vector<BatchItem> inputs, const std::vector<int>& counts) {
    std::vector<BatchItem> items;
    for (BatchItem& input : inputs) {
        if (!input.error.empty() || counts.size() == 1) {
            input.superpixels = counts.front();
            items.push_back(std::move(input));
            continue;
        }
        for (const int count : counts) {
            BatchItem item = input;
            item.superpixels = count;
            item.outputBase += "_k" + std::to_string(count);
            items.push_back(std::move(item));
        }
    }
    return items;
}

// An item that does not run (failed before it could, skipped, or planned
// only) as its result.
void reportUnrun(const BatchOptions& options, const BatchCallbacks& callbacks, const BatchItem& item,
                 const SummaryRow& row, const std::size_t index) {
    if (!callbacks.onImage) return;
    BatchImageResult result;
    result.index = index;
    result.path = item.path;
    result.outputBase = item.outputBase;
    result.status = row.status;
    result.error = row.error;
    result.errorKind = item.errorKind;
    result.systemError = item.systemError;
    result.superpixels = item.superpixels;
    result.startLabel = options.startLabel.value_or(0);
    try {
        callbacks.onImage(result);
    } catch (...) {
        // As for the images that run: the caller's failure is its own.
    }
}

void countStatuses(const std::vector<SummaryRow>& rows, BatchReport& report) {
    for (const SummaryRow& row : rows) {
        switch (row.status) {
        case BatchStatus::Ok: report.succeeded++; break;
        case BatchStatus::Warning: report.warned++; break;
        case BatchStatus::Failed: report.failed++; break;
        case BatchStatus::Skipped: report.skipped++; break;
        case BatchStatus::NotRun: report.notRun++; break;
        }
    }
}

// The summary's and the JSON file's form of a figure; empty when it is not there.
std::string figureText(const double value) {
    return std::isfinite(value) ? detail::jsonNumber(value) : std::string();
}

// The figures of one ground truth, by their names in metricNames().
const std::pair<const char*, double vesk::GroundTruthScores::*> kGroundTruthFigures[] = {
    {"boundary_recall", &vesk::GroundTruthScores::boundaryRecall},
    {"boundary_precision", &vesk::GroundTruthScores::boundaryPrecision},
    {"undersegmentation_error", &vesk::GroundTruthScores::undersegmentationError},
    {"undersegmentation_error_lev", &vesk::GroundTruthScores::undersegmentationErrorLev},
    {"asa", &vesk::GroundTruthScores::asa},
};

// What a run ended by SIGKILL (or a power cut) left in the directories this
// run writes to: only files of the temporary pattern that no live writer
// holds, so that a shard writing beside this one keeps its own.
void removeStaleTemporaries(const std::vector<BatchItem>& items) {
    std::set<std::string> directories;
    for (const BatchItem& item : items) {
        if (!item.error.empty()) continue;
        const std::size_t slash = item.outputBase.rfind('/');
        directories.insert(slash == std::string::npos ? std::string() : item.outputBase.substr(0, slash + 1));
    }
    for (const std::string& directory : directories) vesk::detail::removeStaleTemporaryFiles(directory);
}

// False, with the run refused, when the masks' directory is not one.
bool refuseMissingMaskDirectory(const std::string& directory, BatchReport& report) {
    struct stat st;
    const int code = stat(directory.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (code == 0) return true;
    report.refused = true;
    report.errorKind = vesk::ErrorKind::UnreadableFile;
    report.systemError = code;
    report.error = withCause("cannot read the mask directory " + directory, code);
    return false;
}

}  // namespace

std::string metricField(const SegmentationMetrics& metrics, const std::string& name) {
    const GroundTruthScores mean{metrics.boundaryRecall, metrics.boundaryPrecision,
                                 metrics.undersegmentationError, metrics.undersegmentationErrorLev,
                                 metrics.asa};
    for (const auto& figure : kGroundTruthFigures)
        if (name == figure.first) return figureText(mean.*figure.second);
    if (name == "explained_variation")
        return metrics.hasExplainedVariation ? figureText(metrics.explainedVariation) : std::string();
    if (name == "compactness") return figureText(metrics.compactness);
    if (name == "contour_density") return figureText(metrics.contourDensity);
    if (name == "superpixels") return std::to_string(metrics.superpixels);
    throw std::invalid_argument("unknown metric \"" + name + "\"");
}

std::string metricsJson(const BatchImageResult& result, const int boundaryTolerance) {
    const auto value = [](const std::string& text) { return text.empty() ? std::string("null") : text; };
    std::string text = "{\n  \"image\": " + detail::jsonString(result.path) +
                       ",\n  \"superpixels_asked\": " + std::to_string(result.superpixels) +
                       ",\n  \"boundary_tolerance\": " + std::to_string(boundaryTolerance) +
                       ",\n  \"mean\": {";
    const std::vector<std::string>& names = metricNames();
    for (std::size_t i = 0; i < names.size(); i++)
        text += std::string(i ? "," : "") + "\n    " + detail::jsonString(names[i]) + ": " +
                value(metricField(result.metrics, names[i]));
    text += "\n  },\n  \"ground_truths\": [";
    for (std::size_t g = 0; g < result.metrics.perGroundTruth.size(); g++) {
        const GroundTruthScores& scores = result.metrics.perGroundTruth[g];
        const std::string file =
            g < result.groundTruthFiles.size() ? result.groundTruthFiles[g] : std::string();
        text += std::string(g ? "," : "") + "\n    {\"file\": " + detail::jsonString(file);
        for (const auto& figure : kGroundTruthFigures)
            text += ", \"" + std::string(figure.first) + "\": " + value(figureText(scores.*figure.second));
        text += "}";
    }
    return text + "\n  ]\n}\n";
}

Spacing parseSpacing(const std::string& text) {
    const std::string why = "the spacing \"" + text + "\" is not Z,Y,X";
    double sides[3] = {0.0, 0.0, 0.0};
    std::size_t begin = 0;
    // The last number runs to the end, so a fourth one makes it no number.
    for (int i = 0; i < 3; i++) {
        const std::size_t end = i < 2 ? text.find(',', begin) : text.size();
        if (end == std::string::npos) throw std::invalid_argument(why + " (three numbers)");
        const std::string part = withoutSurroundingSpaces(text.substr(begin, end - begin));
        std::size_t used = 0;
        try {
            sides[i] = std::stod(part, &used);
        } catch (const std::exception&) {
            used = std::string::npos;
        }
        if (part.empty() || used != part.size() || part.find_first_of(" \t") != std::string::npos)
            throw std::invalid_argument(why + ": \"" + part + "\" is not a number");
        if (!std::isfinite(sides[i]) || sides[i] <= 0.0)
            throw std::invalid_argument(why + ": every spacing must be finite and above 0");
        begin = end + 1;
    }
    return Spacing{sides[0], sides[1], sides[2]};
}

std::string batchOutputName(const BatchOutput output) { return kindOf(output).name; }
std::string batchOutputSuffix(const BatchOutput output) { return kindOf(output).suffix; }

std::vector<BatchOutput> parseBatchOutputs(const std::string& list) {
    std::vector<BatchOutput> outputs;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        std::size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string name = withoutSurroundingSpaces(list.substr(begin, end - begin));
        begin = end + 1;
        if (name == "all") {
            for (const OutputKind& kind : kOutputKinds)
                if (!wants(outputs, kind.output)) outputs.push_back(kind.output);
            continue;
        }
        const auto kind = std::find_if(std::begin(kOutputKinds), std::end(kOutputKinds),
                                       [&](const OutputKind& k) { return name == k.name; });
        if (kind == std::end(kOutputKinds))
            throw std::invalid_argument(name.empty() ? "empty entry in the output list \"" + list + "\""
                                                     : "unknown output \"" + name + "\"");
        if (!wants(outputs, kind->output)) outputs.push_back(kind->output);
    }
    return outputs;
}

std::string batchStatusName(const BatchStatus status) {
    switch (status) {
    case BatchStatus::Ok: return "ok";
    case BatchStatus::Failed: return "failed";
    case BatchStatus::Skipped: return "skipped";
    case BatchStatus::NotRun: return "not-run";
    case BatchStatus::Warning: return "warning";
    }
    return "unknown";
}

std::vector<std::string> batchSummaryColumns(const BatchOptions& options) { return summaryColumns(options); }

std::vector<std::string> batchSummaryFields(const BatchOptions& options, const BatchItem& item,
                                            const BatchImageResult& result) {
    return summaryFields(options, item, summaryRowOf(result));
}

BatchReport runBatch(const BatchOptions& options, const BatchCallbacks& callbacks) {
    validate(options);
    BatchReport report;
    if (masked(options) && !refuseMissingMaskDirectory(options.maskDir, report)) return report;
    std::vector<BatchItem> items;
    try {
        detail::PlannedInputs planned = detail::planInputs(options);
        std::vector<BatchItem>& all = planned.items;
        if (all.empty()) {
            report.noImages = true;
            for (const std::string& line : planned.withoutImages)
                report.error += (report.error.empty() ? "" : "; ") + line;
            return report;
        }
        std::vector<BatchItem> shard;
        for (std::size_t i = 0; i < all.size(); i++)
            if (i % static_cast<std::size_t>(options.shardCount) ==
                static_cast<std::size_t>(options.shardIndex))
                shard.push_back(std::move(all[i]));
        items = itemsPerCount(std::move(shard), countsOf(options));
    } catch (const detail::BatchInputRefusal& e) {
        report.refused = true;
        report.error = withCause(e.what(), e.systemError());
        report.errorKind = e.kind();
        report.systemError = e.systemError();
        return report;
    } catch (const std::invalid_argument& e) {
        report.refused = true;
        report.error = e.what();
        report.errorKind = vesk::ErrorKind::BadArgument;
        return report;
    }
    if (!options.dryRun && !makeOutputDirectories(options.outputDir, items, report)) {
        report.refused = true;
        report.error = withCause(report.error, report.systemError);
        return report;
    }
    removeStaleTemporaries(items);
    report.total = items.size();

    std::vector<SummaryRow> rows(items.size());
    std::vector<std::size_t> toRun;
    std::vector<std::size_t> finished;  // failed before running, or skipped
    for (std::size_t i = 0; i < items.size(); i++) {
        if (!items[i].error.empty()) {
            rows[i].status = BatchStatus::Failed;
            rows[i].error = withCause(items[i].error, items[i].systemError);
            finished.push_back(i);
        } else if (options.skipExisting &&
                   detail::outputsDone(recordedOptions(options, items[i]), items[i]) &&
                   metricsDone(options, items[i])) {
            rows[i].status = BatchStatus::Skipped;
            finished.push_back(i);
        } else {
            toRun.push_back(i);
        }
    }
    if (callbacks.onPlanned) {
        const auto skipped = static_cast<std::size_t>(std::count_if(
            rows.begin(), rows.end(), [](const SummaryRow& r) { return r.status == BatchStatus::Skipped; }));
        callbacks.onPlanned(items, skipped);
    }
    if (options.dryRun) {
        for (std::size_t i = 0; i < items.size(); i++) reportUnrun(options, callbacks, items[i], rows[i], i);
        countStatuses(rows, report);
        return report;
    }
    for (const std::size_t i : finished) reportUnrun(options, callbacks, items[i], rows[i], i);

    const int cpus = vesk::resolveThreadCount(options.jobs);
    BatchScheduler scheduler(options, callbacks, items, toRun, rows, cpus);
    report.stopped = scheduler.run();

    countStatuses(rows, report);
    if (!options.summaryFile.empty()) {
        const std::string text = summaryText(options, items, rows);
        if (!replaceFileContents(options.summaryFile, text.data(), text.size())) {
            report.summarySystemError = errno;
            report.summaryError =
                withCause("Error while saving " + options.summaryFile, report.summarySystemError);
            report.summaryErrorKind = vesk::ErrorKind::SaveFailed;
        }
    }
    return report;
}

}  // namespace vesk
