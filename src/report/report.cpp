#include "vesk/report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"
#include "render/bgr_image.h"
#include "report/encoding.h"
#include "report/report_assets.h"
#include "utils/packed_pixels.h"
#include "vesk/image_io.h"
#include "vesk/render.h"
#include "vesk/threads.h"
#include "vesk/utils.h"

namespace vesk {

namespace fs = std::filesystem;
using detail::jsonNumber;
using detail::jsonString;

namespace {

constexpr int kThumbnailSide = 160;
// The label of a pixel outside the mask.
constexpr int kOutside = -1;
constexpr int kPhotoQuality = 90;
constexpr int kThumbnailQuality = 80;
// The page's template names its folder so; a page of another name gets its own.
constexpr const char* kTemplateFolder = "index_files/";

struct Row {
    std::string path;
    std::string outputBase;
    int width = 0;
    int height = 0;
    int depth = 0;
    // The slices of a volume shown, in order.
    std::vector<int> slices;
    int asked = 0;
    double weight = 0.0;
    int made = 0;
    double milliseconds = 0.0;
    // True only while the image's files are in the folder: writeEntry clears it when they could
    // not be written, and removeEarlierImageFiles keeps files for ok rows alone.
    bool ok = false;
    bool skipped = false;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> outputs;
    std::string id;
    // Segments of 2^k to 2^(k+1)-1 pixels, k = 0, 1, ...
    std::vector<std::uint64_t> sizeBins;
    // The figures against ground truth as a JSON object, or null.
    std::string metrics = "null";
};

// Every figure of metricNames() by its name, and the number of ground truths.
std::string metricsObject(const vesk::SegmentationMetrics& metrics) {
    // Each figure can end with a comma because ground_truths closes the object. The values go in
    // unquoted, and an empty one becomes null.
    std::string s = "{";
    for (const std::string& name : vesk::metricNames()) {
        const std::string value = vesk::metricField(metrics, name);
        s += jsonString(name) + ":" + (value.empty() ? "null" : value) + ",";
    }
    return s + "\"ground_truths\":" + std::to_string(metrics.perGroundTruth.size()) + "}";
}

Row rowOf(const ReportEntry& e, std::string id) {
    Row r;
    r.path = e.path;
    r.outputBase = e.outputBase;
    r.width = e.width;
    r.height = e.height;
    r.depth = e.depth;
    r.asked = e.asked;
    r.weight = e.weight;
    r.made = e.made;
    r.milliseconds = e.milliseconds;
    r.ok = e.ok;
    r.skipped = e.skipped;
    r.error = e.error;
    r.warnings = e.warnings;
    r.outputs = e.outputs;
    r.id = std::move(id);
    if (e.hasMetrics) r.metrics = metricsObject(e.metrics);
    return r;
}

std::vector<std::uint64_t> sizeBins(const std::vector<std::uint64_t>& sizes) {
    std::vector<std::uint64_t> bins;
    for (const std::uint64_t size : sizes) {
        if (size == 0) continue;
        std::size_t k = 0;
        while ((size >> (k + 1)) != 0) ++k;
        if (bins.size() <= k) bins.resize(k + 1, 0);
        ++bins[k];
    }
    return bins;
}

std::vector<std::uint64_t> segmentSizes(const std::vector<SegmentStats>& segments) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(segments.size());
    for (const SegmentStats& s : segments) sizes.push_back(s.pixelCount);
    return sizes;
}

// A volume's segments by their voxels.
std::vector<std::uint64_t> voxelCounts(const std::vector<int>& labels) {
    std::vector<std::uint64_t> counts;
    for (const int l : labels) {
        if (l < 0) continue;
        if (counts.size() <= static_cast<std::size_t>(l)) counts.resize(static_cast<std::size_t>(l) + 1, 0);
        ++counts[static_cast<std::size_t>(l)];
    }
    return counts;
}

// Every s-th slice with the middle one among them, at most kReportMaxSlices.
std::vector<int> shownSlices(const int depth) {
    const int stride = (depth + kReportMaxSlices - 1) / kReportMaxSlices;
    std::vector<int> slices;
    for (int z = (depth / 2) % stride; z < depth; z += stride) slices.push_back(z);
    return slices;
}

bool encodeJpeg(const std::vector<std::uint32_t>& pixels, int width, int height, int quality,
                std::vector<unsigned char>& out) {
    const cv::Mat mat = detail::bgrImageOf(pixels.data(), width, height);
    return detail::codecs::imencode(".jpg", mat, out, {cv::IMWRITE_JPEG_QUALITY, quality});
}

// A failure leaves errno saying why, as replaceFileContents does.
bool writeText(const fs::path& file, const std::string& text) {
    return replaceFileContents(file.string(), text.data(), text.size());
}

// The boundary pixels exactly as the contour image paints them.
std::vector<std::uint8_t> contourMask(const ReportEntry& e) {
    // The canvas starts at 0 and the contours are drawn with the value 1, so a nonzero word marks
    // a boundary pixel whatever the image's own colours are.
    std::vector<std::uint32_t> canvas(e.labels.size(), 0);
    std::vector<int> labels = e.labels;
    DrawContoursAroundSegments(canvas, labels, e.width, e.height, 1u);
    std::vector<std::uint8_t> mask(canvas.size());
    for (std::size_t i = 0; i < canvas.size(); ++i) mask[i] = canvas[i] != 0;
    return mask;
}

// Each segment's mean colour as meanColourImage paints it, read at its first pixel.
std::vector<int> roundedMeanColours(const ReportEntry& e) {
    const std::size_t n = e.segments.size();
    for (int l : e.labels)
        if (l != kOutside && static_cast<std::size_t>(l) >= n) return {};
    const std::vector<std::uint32_t> mean =
        meanColourImage(e.pixels, e.labels, e.width, e.height, static_cast<int>(n));
    std::vector<int> colours(3 * n, 0);
    std::vector<bool> seen(n, false);
    for (std::size_t i = 0; i < e.labels.size(); ++i) {
        if (e.labels[i] == kOutside) continue;
        const std::size_t l = static_cast<std::size_t>(e.labels[i]);
        if (seen[l]) continue;
        seen[l] = true;
        colours[3 * l] = detail::redOf(mean[i]);
        colours[3 * l + 1] = detail::greenOf(mean[i]);
        colours[3 * l + 2] = detail::blueOf(mean[i]);
    }
    return colours;
}

// The figures the page shows under the pointer, as text exactly as in BASE_segments.csv.
std::string segmentFigures(const std::vector<SegmentStats>& segments) {
    // Columns are looked up by name, so a new or moved column in the CSV does not shift the page's
    // figures. A name that is gone throws logic_error, which writeEntry does not catch; on a
    // worker thread workerLoop turns it into a failed row.
    const std::vector<std::string> columns = segmentStatsColumns();
    const char* wanted[] = {"pixels",     "centroid_x", "centroid_y", "mean_red",
                            "mean_green", "mean_blue",  "neighbours"};
    std::vector<std::size_t> index;
    for (const char* name : wanted) {
        const auto it = std::find(columns.begin(), columns.end(), name);
        if (it == columns.end()) throw std::logic_error(std::string("no segment column ") + name);
        index.push_back(static_cast<std::size_t>(it - columns.begin()));
    }
    std::string out = "[";
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const std::vector<std::string> fields = segmentStatsFields(segments[s]);
        std::string line;
        for (std::size_t k = 0; k < index.size(); ++k) {
            if (k) line += ' ';
            // The figures of a segment share one string, parted by spaces in the order of wanted,
            // which the reader has to split in that same order.
            line += fields.at(index[k]);
        }
        if (s) out += ',';
        out += jsonString(line);
    }
    return out + "]";
}

std::string imageScript(const ReportEntry& e, const std::vector<std::uint8_t>& boundaries,
                        const std::string& id) {
    std::string s = "veskImage(" + jsonString(id) + ",{\"width\":" + std::to_string(e.width) +
                    ",\"height\":" + std::to_string(e.height) +
                    (e.firstLabel != 0 ? ",\"first\":" + std::to_string(e.firstLabel) : std::string()) +
                    ",\"labels\":\"" + encodeLabelRuns(e.labels) + "\",\"edges\":\"" +
                    encodeMaskRuns(boundaries) + "\",\"segments\":" + segmentFigures(e.segments) +
                    ",\"boxes\":[";
    for (std::size_t i = 0; i < e.segments.size(); ++i) {
        const SegmentStats& g = e.segments[i];
        if (i) s += ',';
        s += std::to_string(g.minX) + ',' + std::to_string(g.minY) + ',' + std::to_string(g.maxX) + ',' +
             std::to_string(g.maxY);
    }
    s += "],\"colours\":[";
    const std::vector<int> colours = roundedMeanColours(e);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(colours[i]);
    }
    return s + "]});\n";
}

// Fills error and returns false, so that a caller can report and leave in one statement, or assign
// the result to its success flag.
bool failed(vesk::Error& error, const vesk::ErrorKind kind, std::string message, std::string path,
            const int systemError = 0) {
    error = vesk::Error{kind, systemError, std::move(message), std::move(path)};
    return false;
}

bool savingFailed(vesk::Error& error, const fs::path& file, const int systemError) {
    return failed(error, vesk::ErrorKind::SaveFailed, "Error while saving " + file.string(), file.string(),
                  systemError);
}

// The string overloads' form of a failure: its line alone.
bool withMessage(const bool ok, vesk::Error&& failure, std::string& error) {
    // The failure arrives as a reference and is moved from only here, after the call that filled
    // it has returned. On success the caller's string is left as it was.
    if (!ok) error = std::move(failure.message);
    return ok;
}

// The thumbnail's boundaries as a picture of its own over it: red where a
// boundary is, clear elsewhere, so the lines stay sharp beside a JPEG.
bool encodeBoundaryPng(const std::vector<std::uint8_t>& mask, int width, int height,
                       std::vector<unsigned char>& out) {
    // The channels are blue, green, red and alpha. All four start at 0, which is transparent, and
    // a boundary pixel becomes (0, 0, 255, 255), an opaque red.
    cv::Mat bgra(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    for (int y = 0; y < height; ++y) {
        cv::Vec4b* row = bgra.ptr<cv::Vec4b>(y);
        for (int x = 0; x < width; ++x)
            if (mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)])
                row[x] = cv::Vec4b(0, 0, 255, 255);
    }
    return detail::codecs::imencode(".png", bgra, out);
}

bool couldNotEncode(vesk::Error& error, const ReportEntry& e, const fs::path& file) {
    return failed(error, vesk::ErrorKind::SaveFailed,
                  "Error : could not encode the report's pictures of " + e.path, file.string());
}

bool couldNotSave(vesk::Error& error, const ReportEntry& e, const fs::path& folder) {
    return failed(error, vesk::ErrorKind::SaveFailed, "Error while saving the report's files of " + e.path,
                  folder.string(), errno);
}

// The image's photo and script, named name.jpg and name.js; the script calls veskImage(name, ...).
bool writePhotoAndScript(const ReportEntry& e, const std::vector<std::uint8_t>& boundaries,
                         const fs::path& folder, const std::string& name, vesk::Error& error) {
    std::vector<unsigned char> photo;
    if (!encodeJpeg(e.pixels, e.width, e.height, kPhotoQuality, photo))
        return couldNotEncode(error, e, folder / (name + ".jpg"));
    const bool written =
        replaceFileContents((folder / (name + ".jpg")).string(), photo.data(), photo.size()) &&
        writeText(folder / (name + ".js"), imageScript(e, boundaries, name));
    return written || couldNotSave(error, e, folder);
}

// The grid's picture of the image: id_t.jpg with its boundaries id_b.png.
bool writeThumbnail(const ReportEntry& e, const std::vector<std::uint8_t>& boundaries, const fs::path& folder,
                    const std::string& id, vesk::Error& error) {
    int tw = 0, th = 0;
    const std::vector<std::uint32_t> thumb =
        downscaleImage(e.pixels, e.width, e.height, kThumbnailSide, tw, th);
    std::vector<unsigned char> thumbJpeg;
    std::vector<unsigned char> thumbBoundaries;
    if (!encodeJpeg(thumb, tw, th, kThumbnailQuality, thumbJpeg) ||
        !encodeBoundaryPng(downscaleMask(boundaries, e.width, e.height, tw, th), tw, th, thumbBoundaries))
        return couldNotEncode(error, e, folder / (id + "_t.jpg"));
    const bool written =
        replaceFileContents((folder / (id + "_t.jpg")).string(), thumbJpeg.data(), thumbJpeg.size()) &&
        replaceFileContents((folder / (id + "_b.png")).string(), thumbBoundaries.data(),
                            thumbBoundaries.size());
    return written || couldNotSave(error, e, folder);
}

bool writeImageFiles(const ReportEntry& e, const fs::path& folder, const std::string& id,
                     vesk::Error& error) {
    const std::vector<std::uint8_t> boundaries = contourMask(e);
    return writePhotoAndScript(e, boundaries, folder, id, error) &&
           writeThumbnail(e, boundaries, folder, id, error);
}

// Slice z of a volume's entry as a 2-D image, with that slice's segment figures.
ReportEntry sliceEntry(const ReportEntry& volume, const int z) {
    ReportEntry slice;
    slice.path = volume.path;
    slice.width = volume.width;
    slice.height = volume.height;
    slice.made = volume.made;
    slice.firstLabel = volume.firstLabel;
    slice.ok = true;
    const std::size_t area = static_cast<std::size_t>(volume.width) * static_cast<std::size_t>(volume.height);
    const auto from = static_cast<std::ptrdiff_t>(area * static_cast<std::size_t>(z));
    const auto to = from + static_cast<std::ptrdiff_t>(area);
    slice.labels.assign(volume.labels.begin() + from, volume.labels.begin() + to);
    slice.pixels.assign(volume.pixels.begin() + from, volume.pixels.begin() + to);
    try {
        slice.segments =
            computeSegmentStats(slice.pixels, slice.labels, slice.width, slice.height, slice.made, 1);
    } catch (const std::invalid_argument&) {
        slice.segments.clear();
    }
    return slice;
}

// Each shown slice's photo and script (id_zK), and the middle one as the thumbnail.
bool writeVolumeFiles(const ReportEntry& e, const fs::path& folder, const std::string& id,
                      const std::vector<int>& slices, vesk::Error& error) {
    for (const int z : slices) {
        const ReportEntry slice = sliceEntry(e, z);
        const std::vector<std::uint8_t> boundaries = contourMask(slice);
        if (!writePhotoAndScript(slice, boundaries, folder, id + "_z" + std::to_string(z), error))
            return false;
        if (z == e.depth / 2 && !writeThumbnail(slice, boundaries, folder, id, error)) return false;
    }
    return true;
}

// As the batch names its statuses (batchStatusName).
const char* statusOf(const Row& r) {
    // Skipped is tested first because readEarlierRun sets ok on an image it could read back, which
    // would otherwise be shown as done by this run.
    if (r.skipped) return "skipped";
    if (!r.ok) return "failed";
    return r.warnings.empty() ? "ok" : "warning";
}

std::string jsonStrings(const std::vector<std::string>& texts) {
    std::string s = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) s += (i ? "," : "") + jsonString(texts[i]);
    return s + "]";
}

std::string jsonInts(const std::vector<int>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}

std::string runScript(const std::vector<Row>& rows) {
    std::string s = "window.veskRun={\"images\":[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        s += "{\"id\":" + jsonString(r.id) + ",\"path\":" + jsonString(r.path) +
             ",\"base\":" + jsonString(r.outputBase) + ",\"ok\":" + (r.ok ? "true" : "false") +
             ",\"skipped\":" + (r.skipped ? "true" : "false") + ",\"error\":" + jsonString(r.error) +
             ",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) +
             (r.depth > 0 ? ",\"depth\":" + std::to_string(r.depth) + ",\"slices\":" + jsonInts(r.slices)
                          : std::string()) +
             ",\"asked\":" + std::to_string(r.asked) + ",\"weight\":" + jsonNumber(r.weight) +
             ",\"made\":" + std::to_string(r.made) + ",\"ms\":" + jsonNumber(r.milliseconds) +
             ",\"metrics\":" + r.metrics + ",\"status\":\"" + statusOf(r) +
             "\",\"warnings\":" + jsonStrings(r.warnings) + ",\"outputs\":" + jsonStrings(r.outputs) +
             ",\"sizes\":[";
        for (std::size_t k = 0; k < r.sizeBins.size(); ++k) {
            if (k) s += ',';
            s += std::to_string(r.sizeBins[k]);
        }
        s += i + 1 < rows.size() ? "]},\n" : "]}\n";
    }
    return s + "]};\n";
}

bool makeFolder(const fs::path& folder, vesk::Error& error) {
    std::error_code ec;
    // A folder that already exists is no error here, so a report can be written again into the
    // same place.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
        // A path that exists but is no directory gives no error code.
        return failed(error, vesk::ErrorKind::SaveFailed, "Error : could not create " + folder.string(),
                      folder.string(), ec ? ec.value() : ENOTDIR);
    return true;
}

// The id of the image an image file of the report belongs to ("i12" of
// "i12_t.jpg"), or empty for any other name.
std::string imageIdOf(const std::string& name) {
    // Starts behind the first letter and stops at the first non-digit: for "i12_t.jpg" end is 3
    // and the id "i12". "index.html" has no digit there, so end stays 1 and the name is not taken
    // for an image file.
    std::size_t end = 1;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    const bool ours =
        name.size() > end && end > 1 && name[0] == 'i' && (name[end] == '.' || name[end] == '_');
    return ours ? name.substr(0, end) : std::string();
}

// An earlier report's pictures and scripts of images this one does not show,
// which would otherwise stay in the folder forever. A file that cannot be
// removed is left: the page never refers to it.
void removeEarlierImageFiles(const fs::path& folder, const std::vector<Row>& rows) {
    // Ids of failed rows are left out, so what was written for them, by this run or an earlier
    // one, is removed too.
    std::set<std::string> shown;
    for (const Row& r : rows)
        if (r.ok) shown.insert(r.id);
    std::error_code ec;
    // Paths are gathered first and removed afterwards, so the directory does not change while it
    // is being walked. An error ends the walk, and what was found until then is still removed.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = imageIdOf(it->path().filename().string());
        if (!id.empty() && !shown.count(id) && it->is_regular_file(ec)) stale.push_back(it->path());
    }
    for (const fs::path& file : stale) fs::remove(file, ec);
}

// A batch result as an entry, with no segment statistics yet.
ReportEntry batchEntry(const BatchImageResult& result, double weight, const std::string& outputDir);

}  // namespace

// Work queued for the background writers: an entry, with its statistics still
// to compute when it came from a batch result.
struct QueuedEntry {
    ReportEntry entry;
    std::string id;
    bool computeStats = false;
    // The size counted when the entry was queued. It is stored because readEarlierRun may fill the
    // buffers later, and the amount taken off bytesInFlight has to equal the amount added.
    std::size_t bytes = 0;
    // A skipped image is read back from its input and this label file.
    std::string earlierLabels;
};

// The mutex guards the rows, ids, folder flags, queue, counters, closing and firstError. dir,
// pageName, folder and threads are set in the constructor, before a worker exists, and are read
// without it. The condition variable serves both sides: workers wait on it for work or closing,
// and callers of add for room in the queue.
struct ReportWriter::State {
    fs::path dir;
    std::string pageName;
    std::string folder;  // pageName + "_files"
    // 0 means that no worker is started and enqueue writes the files itself.
    int threads = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Row> rows;
    std::size_t nextId = 1;
    bool folderMade = false;
    // Remembers a failed attempt, so later entries get the same error without trying again. finish
    // looks at folderMade alone and does try once more.
    bool folderFailed = false;
    vesk::Error folderError;
    // Background writing.
    std::deque<QueuedEntry> queue;
    std::size_t inFlight = 0;       // queued or being written
    std::size_t bytesInFlight = 0;  // their label and pixel buffers
    bool closing = false;
    vesk::Error firstError;
    std::vector<std::thread> workers;
};

namespace {

// 512 MiB. With 4-byte ints a 12-megapixel entry takes 96,000,000 bytes, so five of them fit in
// the budget and a sixth waits.
constexpr std::size_t kQueuedBytesLimit = std::size_t(512) << 20;

void checkEntry(const ReportEntry& entry) {
    if (entry.depth < 0) throw std::invalid_argument("ReportWriter: a negative depth");
    const std::size_t pixels = static_cast<std::size_t>(std::max(entry.width, 0)) *
                               static_cast<std::size_t>(std::max(entry.height, 0)) *
                               static_cast<std::size_t>(std::max(entry.depth, 1));
    if (entry.ok && (entry.width < 0 || entry.height < 0 || entry.labels.size() != pixels ||
                     entry.pixels.size() != pixels))
        throw std::invalid_argument("ReportWriter: labels and pixels must be width*height (*depth) long");
    if (entry.ok)
        for (int l : entry.labels)
            if (l < kOutside) throw std::invalid_argument("ReportWriter: a label below -1");
}

// A map whose labels are not 0..made-1 (the engine's all-zero map with no
// segment) has no figures; the page then shows its labels alone.
void addSegmentStats(ReportEntry& e, const int threads) {
    // A volume's figures are its slices' own, computed as they are written.
    if (!e.ok || !e.segments.empty() || e.depth > 0) return;
    try {
        e.segments = computeSegmentStats(e.pixels, e.labels, e.width, e.height, e.made, threads);
    } catch (const std::invalid_argument&) {
        e.segments.clear();
    }
}

// An image that an earlier run did: its input decoded again and the labels of
// its BASE.dat (counted from e.firstLabel, -1 outside the mask), so a resumed
// run's report still shows every image.
void readEarlierRun(ReportEntry& e, const std::string& labelFile) {
    PackedImage image;
    std::string error;
    if (labelFile.empty() || !loadImage(e.path, image, error)) return;
    const std::size_t n = image.pixels.size();
    std::ifstream in(labelFile, std::ios::binary | std::ios::ate);
    if (!in || static_cast<std::uint64_t>(in.tellg()) != 4 * static_cast<std::uint64_t>(n)) return;
    std::vector<std::int32_t> labels(n);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(labels.data()), static_cast<std::streamsize>(4 * n))) return;
    int made = 0;
    for (std::int32_t& l : labels) {
        if (l == kOutside) continue;
        if (l < e.firstLabel) return;
        l -= e.firstLabel;
        made = std::max(made, l + 1);
    }
    e.width = image.width;
    e.height = image.height;
    e.made = made;
    e.labels.assign(labels.begin(), labels.end());
    e.pixels = std::move(image.pixels);
    e.ok = true;
    e.error.clear();
}

// Writes one entry's files and gives its row; a failure turns the row into a failed one.
Row writeEntry(const ReportEntry& entry, const fs::path& folder, const std::string& id, vesk::Error& error,
               bool& written) {
    Row row = rowOf(entry, id);
    written = true;
    if (!entry.ok) return row;
    if (entry.depth > 0) row.slices = shownSlices(entry.depth);
    try {
        written = entry.depth > 0 ? writeVolumeFiles(entry, folder, id, row.slices, error)
                                  : writeImageFiles(entry, folder, id, error);
    } catch (const std::bad_alloc&) {
        written = failed(error, vesk::ErrorKind::OutOfMemory,
                         "Error : not enough memory for the report of " + entry.path, entry.path);
    } catch (const cv::Exception& e) {
        written = failed(error, vesk::ErrorKind::SaveFailed, "Error : imaging library: " + e.err, entry.path);
    }
    if (written) {
        row.sizeBins = sizeBins(entry.depth > 0 ? voxelCounts(entry.labels) : segmentSizes(entry.segments));
    } else {
        row.ok = false;
        row.error = error.message;
    }
    return row;
}

}  // namespace

ReportWriter::ReportWriter(std::string outputDir, const int threads, std::string pageName)
    : m_state(std::make_unique<State>()) {
    if (threads < 0) throw std::invalid_argument("ReportWriter: threads must not be negative");
    // The name becomes part of file names and is put into the page's links unescaped, so it may
    // hold nothing that needs escaping there. Without '/' and a leading '.' it also cannot point
    // outside dir. "index-2-of-4" passes.
    const bool plainName =
        !pageName.empty() && pageName[0] != '.' && std::all_of(pageName.begin(), pageName.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    if (!plainName)
        throw std::invalid_argument("ReportWriter: the page name must be letters, digits, '-', '_' and '.'");
    m_state->pageName = pageName;
    m_state->folder = pageName + "_files";
    m_state->dir = outputDir.empty() ? fs::path(".") : fs::path(outputDir);
    m_state->threads = threads;
}

// Entries still queued are written before the threads end, but without a call to finish there is
// no run.js and no page.
ReportWriter::~ReportWriter() { stopWorkers(); }

// Waits until the queue is drained and every worker has ended. A second call finds no workers and
// does nothing, so the destructor may follow finish. No add may run at the same time, as the list
// of workers is walked without the lock.
void ReportWriter::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Set under the lock so that a worker between testing the condition and going to sleep
        // cannot miss it. The lock is released before the joins because workers need it to finish
        // their jobs.
        m_state->closing = true;
    }
    m_state->changed.notify_all();
    for (std::thread& t : m_state->workers) t.join();
    m_state->workers.clear();
}

void ReportWriter::workerLoop() {
    State& st = *m_state;
    const fs::path folder = st.dir / st.folder;
    std::unique_lock<std::mutex> lock(st.mutex);
    for (;;) {
        st.changed.wait(lock, [&] { return st.closing || !st.queue.empty(); });
        // Tests the queue and not closing, so a worker leaves only when nothing is waiting.
        if (st.queue.empty()) return;
        QueuedEntry job = std::move(st.queue.front());
        st.queue.pop_front();
        // An image written alone, a large one most often, shares out the
        // writer's threads for its colour conversion.
        const int statsThreads =
            std::max<int>(1, st.threads / static_cast<int>(std::max<std::size_t>(1, st.inFlight)));
        // Encoding and writing run without the lock, so workers overlap and callers can go on
        // queueing. inFlight is read before it is released: with 8 threads, one image in flight
        // gets all 8 for its statistics, three get 2 each, and from nine on each gets 1.
        lock.unlock();
        vesk::Error error;
        bool written = false;
        Row row;
        // An exception that left the thread's function would end the whole process, so it becomes
        // a failed row here.
        try {
            // Has to come before the statistics, which need the labels and pixels it reads and
            // skip an entry that is not ok.
            if (!job.earlierLabels.empty()) readEarlierRun(job.entry, job.earlierLabels);
            if (job.computeStats) addSegmentStats(job.entry, statsThreads);
            row = writeEntry(job.entry, folder, job.id, error, written);
        } catch (const std::exception& e) {
            const bool noMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
            row = rowOf(job.entry, job.id);
            row.ok = false;
            error = vesk::Error{noMemory ? vesk::ErrorKind::OutOfMemory : vesk::ErrorKind::Other, 0,
                                std::string("Error : ") + e.what(), job.entry.path};
            row.error = error.message;
            written = false;
        }
        // Frees the buffers before bytesInFlight goes down, so the budget is not handed on while
        // the memory is still in use.
        job.entry = ReportEntry();
        lock.lock();
        st.rows.push_back(std::move(row));
        // Keeps the failure that finished first, which need not be the entry added first. Later
        // ones show only in their rows.
        if (!written && st.firstError.kind == vesk::ErrorKind::None) st.firstError = error;
        st.inFlight--;
        st.bytesInFlight -= job.bytes;
        // Wakes all waiters, because idle workers and callers waiting for room share the condition
        // variable and a single wake-up could reach the wrong kind.
        st.changed.notify_all();
    }
}

// Gives the entry its id and makes the folder on the first call; false when
// the folder cannot be made, with the entry kept as a failed row.
bool ReportWriter::admit(const ReportEntry& entry, std::string& id, vesk::Error& error) {
    // The caller must hold the mutex. Ids start at i1 and follow the order of admission, and an
    // entry refused here uses one up as well.
    State& st = *m_state;
    id = "i" + std::to_string(st.nextId++);
    if (!st.folderMade && !st.folderFailed) {
        st.folderMade = makeFolder(st.dir / st.folder, st.folderError);
        st.folderFailed = !st.folderMade;
    }
    if (st.folderMade) return true;
    error = st.folderError;
    Row row = rowOf(entry, id);
    row.ok = false;
    row.error = error.message;
    st.rows.push_back(std::move(row));
    return false;
}

bool ReportWriter::enqueue(ReportEntry entry, const bool computeStats, std::string earlierLabels,
                           vesk::Error& error) {
    State& st = *m_state;
    std::unique_lock<std::mutex> lock(st.mutex);
    std::string id;
    if (!admit(entry, id, error)) return false;
    // Without workers the result is known here and returned. Such a failure is not put into
    // firstError, so finish does not report it again.
    if (st.threads == 0) {
        lock.unlock();
        if (!earlierLabels.empty()) readEarlierRun(entry, earlierLabels);
        if (computeStats) addSegmentStats(entry, 1);
        bool written = false;
        Row row = writeEntry(entry, st.dir / st.folder, id, error, written);
        lock.lock();
        st.rows.push_back(std::move(row));
        return written;
    }
    // A skipped image counts as 0 bytes, since its buffers are filled only later by the worker.
    const std::size_t bytes = entry.labels.size() * sizeof(int) + entry.pixels.size() * sizeof(std::uint32_t);
    // Bounded: at most two entries per writer and a byte budget wait, but
    // one is always let in, however large.
    st.changed.wait(lock, [&] {
        return st.inFlight == 0 || (st.inFlight < 2 * static_cast<std::size_t>(st.threads) &&
                                    st.bytesInFlight + bytes <= kQueuedBytesLimit);
    });
    // One worker is started per entry until the limit is reached, so a report of two images starts
    // at most two threads. The new thread waits for the mutex held here and finds the entry
    // already queued.
    if (st.workers.size() < static_cast<std::size_t>(st.threads))
        st.workers.emplace_back([this] { workerLoop(); });
    st.inFlight++;
    st.bytesInFlight += bytes;
    st.queue.push_back(QueuedEntry{std::move(entry), id, computeStats, bytes, std::move(earlierLabels)});
    lock.unlock();
    st.changed.notify_all();
    // With workers, true means only that the entry was accepted. A failure to write it comes out
    // of finish.
    return true;
}

// The entry is copied, so the caller may change or free its own at once. Its segments are used as
// they are; none are computed here.
bool ReportWriter::add(const ReportEntry& entry, vesk::Error& error) {
    checkEntry(entry);
    return enqueue(entry, false, std::string(), error);
}

bool ReportWriter::add(const ReportEntry& entry, std::string& error) {
    vesk::Error failure;
    return withMessage(add(entry, failure), std::move(failure), error);
}

bool ReportWriter::addBatchResult(const BatchImageResult& result, const double weight,
                                  const std::string& outputDir, std::string& error) {
    vesk::Error failure;
    return withMessage(addBatchResult(result, weight, outputDir, failure), std::move(failure), error);
}

bool ReportWriter::addBatchResult(const BatchImageResult& result, const double weight,
                                  const std::string& outputDir, vesk::Error& error) {
    ReportEntry entry = batchEntry(result, weight, outputDir);
    checkEntry(entry);
    // Built from result.outputBase and not from the entry's, which has lost the output directory
    // and would not lead to the file.
    const std::string earlierLabels = result.status == BatchStatus::Skipped
                                          ? result.outputBase + batchOutputSuffix(BatchOutput::Labels)
                                          : std::string();
    return enqueue(std::move(entry), true, earlierLabels, error);
}

bool ReportWriter::finish(std::string& error) {
    vesk::Error failure;
    return withMessage(finish(failure), std::move(failure), error);
}

bool ReportWriter::finish(vesk::Error& error) {
    // Must come first: rows and firstError are complete only when the last worker has ended.
    stopWorkers();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const fs::path folder = m_state->dir / m_state->folder;
    // The folder does not exist yet when nothing was added, and a report without images is still
    // written.
    if (!m_state->folderMade && !(m_state->folderMade = makeFolder(folder, error))) return false;
    // Workers add rows in the order they finish, which changes from run to run; sorting by path
    // makes the listing steady. Rows of equal path keep their order of arrival.
    std::stable_sort(m_state->rows.begin(), m_state->rows.end(),
                     [](const Row& a, const Row& b) { return a.path < b.path; });
    const detail::ReportAsset* page = nullptr;
    for (std::size_t i = 0; i < detail::kReportAssetCount; ++i) {
        const detail::ReportAsset& a = detail::kReportAssets[i];
        if (std::string(a.name) == "index.html") {
            // Held back while the other assets are written, then used as the template for the
            // page.
            page = &a;
            continue;
        }
        if (!replaceFileContents((folder / a.name).string(), a.data, a.size))
            return savingFailed(error, folder / a.name, errno);
    }
    if (!writeText(folder / "run.js", runScript(m_state->rows)))
        return savingFailed(error, folder / "run.js", errno);
    // The page last, so it always finds complete files beside it.
    const fs::path index = m_state->dir / (m_state->pageName + ".html");
    std::string html =
        page ? std::string(reinterpret_cast<const char*>(page->data), page->size) : std::string();
    // The search goes on behind the inserted text. For a page named "my-index" that text,
    // "my-index_files/", contains the template's folder name itself, and searching it again would
    // never end.
    for (std::size_t at = html.find(kTemplateFolder); at != std::string::npos;
         at = html.find(kTemplateFolder, at + m_state->folder.size() + 1))
        html.replace(at, std::strlen(kTemplateFolder), m_state->folder + "/");
    // No system call failed here, so the error carries 0.
    if (!page) return savingFailed(error, index, 0);
    if (!writeText(index, html)) return savingFailed(error, index, errno);
    // Runs once the new page is in place. A failure further up returns before this and removes
    // nothing.
    removeEarlierImageFiles(folder, m_state->rows);
    // Images written in the background report their first failure here.
    if (m_state->firstError.kind != vesk::ErrorKind::None) {
        // The page is complete even so, and shows these images as failed; false tells the caller
        // that not every image made it.
        error = m_state->firstError;
        return false;
    }
    return true;
}

namespace {

std::string relativeTo(const std::string& outputDir, std::string path) {
    // Joining with an empty name adds the closing separator, so with "out" the path "out/a.png"
    // becomes "a.png" while "out2/a.png" stays whole.
    const std::string prefix = outputDir.empty() ? std::string() : (fs::path(outputDir) / "").string();
    if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
    return path;
}

ReportEntry batchEntry(const BatchImageResult& result, const double weight, const std::string& outputDir) {
    ReportEntry e;
    e.path = result.path;
    e.outputBase = relativeTo(outputDir, result.outputBase);
    // The page links to the files below its own directory alone.
    for (const std::string& file : result.written) {
        const std::string below = relativeTo(outputDir, file);
        if (below != file || outputDir.empty()) e.outputs.push_back(below);
    }
    e.width = result.width;
    e.height = result.height;
    e.depth = result.depth;
    e.asked = result.superpixels;
    e.weight = weight;
    e.made = result.numlabels;
    e.firstLabel = result.startLabel;
    e.milliseconds = result.milliseconds;
    const bool ran = result.status == BatchStatus::Ok || result.status == BatchStatus::Warning;
    e.ok = ran && !result.labels.empty() && result.pixels.size() == result.labels.size();
    e.skipped = result.status == BatchStatus::Skipped;
    e.error = result.error;
    e.warnings = result.warnings;
    if (ran && !e.ok) e.error = "no pixels kept for the report";
    if (e.skipped) e.error = "done by an earlier run";
    if (e.ok) {
        e.labels = result.labels;
        if (e.firstLabel != 0)
            for (int& label : e.labels)
                if (label != kOutside) label -= e.firstLabel;
        e.pixels = result.pixels;
        e.segments = result.segments;  // already computed for BASE_segments.csv, when asked for
        e.hasMetrics = result.hasMetrics;
        e.metrics = result.metrics;
    }
    return e;
}

}  // namespace

// Gives the entry that addBatchResult would queue, but computes its statistics before returning,
// so the result can go straight to add or writeReport.
ReportEntry reportEntryOf(const BatchImageResult& result, const double weight, const std::string& outputDir,
                          const int threads) {
    ReportEntry e = batchEntry(result, weight, outputDir);
    addSegmentStats(e, threads);
    return e;
}

// Each shard gets a page and folder of its own, such as "index-2-of-4", because ids start at i1 in
// every writer and shards sharing a folder would overwrite each other's files. At least one thread
// is asked for, so writing stays in the background.
std::unique_ptr<ReportWriter> batchReportWriter(const BatchOptions& options) {
    const int threads = vesk::resolveThreadCount(options.jobs);
    const std::string name = options.shardCount > 1 ? "index-" + std::to_string(options.shardIndex) + "-of-" +
                                                          std::to_string(options.shardCount)
                                                    : "index";
    return std::make_unique<ReportWriter>(options.outputDir, std::max(1, threads), name);
}

// A failed entry does not stop the others, and finish is called in any case, so the page shows
// what could be written. Of several failures the first is returned, one from finish only when each
// add succeeded.
bool writeReport(const std::string& outputDir, const std::vector<ReportEntry>& entries, vesk::Error& error) {
    ReportWriter writer(outputDir);
    bool ok = true;
    for (const ReportEntry& e : entries) {
        vesk::Error why;
        if (!writer.add(e, why) && ok) {
            ok = false;
            error = std::move(why);
        }
    }
    vesk::Error why;
    if (!writer.finish(why) && ok) {
        ok = false;
        error = std::move(why);
    }
    return ok;
}

bool writeReport(const std::string& outputDir, const std::vector<ReportEntry>& entries, std::string& error) {
    vesk::Error failure;
    return withMessage(writeReport(outputDir, entries, failure), std::move(failure), error);
}

}  // namespace vesk
