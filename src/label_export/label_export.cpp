#include "vesk/label_export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"
#include "engine/adjacency_marks.h"
#include "render/png_encoder.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace vesk {

namespace {

// Copies out the first byte in memory of the number 1: it is 1 when the low byte is stored first
// and 0 when the high byte is.
bool littleEndianMachine() {
    const std::uint32_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Returns false in every case, so a caller can fill the error and leave in one return statement.
// The error is replaced whole, and it is left untouched on success because only failures come
// here.
bool fail(vesk::Error& error, const vesk::ErrorKind kind, std::string message, const std::string& path,
          const int systemError = 0) {
    error = vesk::Error{kind, systemError, std::move(message), path};
    return false;
}

bool savingFailed(vesk::Error& error, const std::string& path, const int systemError = 0) {
    return fail(error, vesk::ErrorKind::SaveFailed, "Error while saving " + path, path, systemError);
}

bool outOfMemory(vesk::Error& error, const std::string& path) {
    return fail(error, vesk::ErrorKind::OutOfMemory, "Error : not enough memory for " + path, path);
}

// replaceFileContents leaves errno saying why it failed.
bool saveBytes(const std::string& path, const std::string& bytes, vesk::Error& error) {
    if (replaceFileContents(path, bytes.data(), bytes.size())) return true;
    // errno is read as an argument, before savingFailed builds its strings, since their
    // allocations could change it.
    return savingFailed(error, path, errno);
}

// The string overloads' form of a failure: its line alone.
bool withMessage(const bool saved, vesk::Error&& failure, std::string& error) {
    if (!saved) error = std::move(failure.message);
    return saved;
}

// Multiplies as size_t because the product can exceed an int: 50000 x 50000 is 2500000000. A
// negative side gives 0, which an empty map would match, so callers test the signs themselves.
std::size_t pixelCount(const int width, const int height) {
    if (width < 0 || height < 0) return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Line r lists label r - 1 and then its recorded neighbours, all 1-based.
std::string adjacencyText(const detail::AdjacencyMarks& marks) {
    // With three labels where only 0 and 1 touch, the text is "1 2", "2 1" and "3" on three lines:
    // a label without neighbours still gets its line. With n at 0 the text is empty.
    const unsigned int n = marks.size();
    std::string text;
    for (unsigned int r = 1; r <= n; r++) {
        text += std::to_string(r);
        // Cells hold only 0 or 1, so the set ones can be searched for.
        for (unsigned int c = marks.nextSet(r - 1, 0); c < n; c = marks.nextSet(r - 1, c + 1)) {
            // A label's mark against itself is skipped, so no line names its own label as a
            // neighbour.
            if (c != r - 1) {
                text += ' ';
                text += std::to_string(c + 1);
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace

namespace {

std::string npyInt32Bytes(const std::vector<int>& labels, const std::string& shape) {
    static_assert(sizeof(int) == 4, "labels are written as int32");
    std::string header = std::string("{'descr': '") + (littleEndianMachine() ? '<' : '>') +
                         "i4', 'fortran_order': False, 'shape': (" + shape + "), }";
    // Magic (6), version (2) and header length (2) come first; the header
    // ends in a newline and is padded with spaces to the alignment.
    constexpr std::size_t kPrefix = 10;
    constexpr std::size_t kAlignment = 64;
    const std::size_t unpadded = kPrefix + header.size() + 1;
    header.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    header += '\n';

    std::string bytes("\x93NUMPY\x01\x00", 8);
    bytes += static_cast<char>(header.size() & 0xff);
    bytes += static_cast<char>((header.size() >> 8) & 0xff);
    bytes += header;
    const std::size_t dataOffset = bytes.size();
    bytes.resize(dataOffset + labels.size() * sizeof(int));
    if (!labels.empty()) std::memcpy(&bytes[dataOffset], labels.data(), labels.size() * sizeof(int));
    return bytes;
}

}  // namespace

std::string npyLabelBytes(const std::vector<int>& labels, const int width, const int height) {
    if (width < 0 || height < 0 || labels.size() != pixelCount(width, height))
        throw std::invalid_argument("npyLabelBytes: the label map does not hold width*height entries");
    return npyInt32Bytes(labels, std::to_string(height) + ", " + std::to_string(width));
}

std::string npyVolumeLabelBytes(const std::vector<int>& labels, const int depth, const int height,
                                const int width) {
    if (depth < 0 || width < 0 || height < 0 ||
        labels.size() != pixelCount(width, height) * static_cast<std::size_t>(depth))
        throw std::invalid_argument("npyVolumeLabelBytes: the labels do not hold depth*height*width entries");
    return npyInt32Bytes(
        labels, std::to_string(depth) + ", " + std::to_string(height) + ", " + std::to_string(width));
}

bool saveLabelsNpy(const std::vector<int>& labels, const int width, const int height, const std::string& path,
                   vesk::Error& error) {
    // Only a lack of memory becomes an error here; the std::invalid_argument that npyLabelBytes
    // throws for a map of the wrong size passes on to the caller.
    try {
        return saveBytes(path, npyLabelBytes(labels, width, height), error);
    } catch (const std::bad_alloc&) {
        return outOfMemory(error, path);
    }
}

bool saveLabelsPng16(const std::vector<int>& labels, const int width, const int height, const int numlabels,
                     const std::string& path, vesk::Error& error) {
    // Checked before the map is looked at, so too many labels are reported as such even when the
    // size is wrong too.
    if (numlabels > kMaxLabelsInPng16)
        return fail(error, vesk::ErrorKind::BadArgument,
                    "Error : " + std::to_string(numlabels) +
                        " labels do not fit a 16-bit label image (at most " +
                        std::to_string(kMaxLabelsInPng16) + "), " + path + " not written",
                    path);
    if (width <= 0 || height <= 0 || labels.size() != pixelCount(width, height))
        return savingFailed(error, path);
    try {
        cv::Mat image(height, width, CV_16UC1);
        for (int y = 0; y < height; y++) {
            std::uint16_t* row = image.ptr<std::uint16_t>(y);
            // The row offset is computed as size_t, so it cannot overflow an int on a large map.
            const int* source = labels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; x++) {
                // numlabels is only the caller's count, so each entry is checked as well. The cast
                // below would wrap silently and turn 65537 into label 1. Nothing has been written
                // yet when this returns.
                if (source[x] < 0 || source[x] >= kMaxLabelsInPng16)
                    return fail(error, vesk::ErrorKind::BadArgument,
                                "Error : label " + std::to_string(source[x]) +
                                    " does not fit a 16-bit label image, " + path + " not written",
                                path);
                row[x] = static_cast<std::uint16_t>(source[x]);
            }
        }
        std::vector<unsigned char> encoded;
        if (!detail::codecs::imencode(".png", image, encoded)) return savingFailed(error, path);
        if (replaceFileContents(path, encoded.data(), encoded.size())) return true;
        return savingFailed(error, path, errno);
    } catch (const std::bad_alloc&) {
        // The handlers go from specific to general: both std::bad_alloc and cv::Exception derive
        // from std::exception, and the last handler would hide their messages if it came first.
        return outOfMemory(error, path);
    } catch (const cv::Exception& e) {
        return fail(error, vesk::ErrorKind::SaveFailed,
                    "Error : imaging library: " + e.err + ", " + path + " not written", path);
    } catch (const std::exception&) {
        return savingFailed(error, path);
    }
}

bool saveMeanColourImage(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels,
                         const int width, const int height, const int numlabels, const std::string& path,
                         vesk::Error& error) {
    try {
        const std::vector<std::uint32_t> mean = meanColourImage(pixels, labels, width, height, numlabels);
        PendingFile pending;
        // The commit is reached only when staging succeeded. pending is declared outside the
        // condition so that its error can still be read after either step fails.
        if (detail::stageImageFile(mean, width, height, path, pending) && commitPendingFiles({&pending}))
            return true;
        // 0 when the image could not be encoded.
        return savingFailed(error, path, pending.error());
    } catch (const std::bad_alloc&) {
        return outOfMemory(error, path);
    }
}

bool saveSegmentStatsCsv(const std::vector<SegmentStats>& stats, const std::string& path,
                         vesk::Error& error) {
    try {
        return saveBytes(path, segmentStatsCsv(stats), error);
    } catch (const std::bad_alloc&) {
        return outOfMemory(error, path);
    }
}

bool saveLabelsNpy(const std::vector<int>& labels, const int width, const int height, const std::string& path,
                   std::string& error) {
    vesk::Error failure;
    // std::move only casts here, so the order in which the arguments are evaluated does not
    // matter: failure is filled by the time withMessage reads it.
    return withMessage(saveLabelsNpy(labels, width, height, path, failure), std::move(failure), error);
}

bool saveLabelsPng16(const std::vector<int>& labels, const int width, const int height, const int numlabels,
                     const std::string& path, std::string& error) {
    vesk::Error failure;
    return withMessage(saveLabelsPng16(labels, width, height, numlabels, path, failure), std::move(failure),
                       error);
}

bool saveMeanColourImage(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels,
                         const int width, const int height, const int numlabels, const std::string& path,
                         std::string& error) {
    vesk::Error failure;
    return withMessage(saveMeanColourImage(pixels, labels, width, height, numlabels, path, failure),
                       std::move(failure), error);
}

bool saveSegmentStatsCsv(const std::vector<SegmentStats>& stats, const std::string& path,
                         std::string& error) {
    vesk::Error failure;
    return withMessage(saveSegmentStatsCsv(stats, path, failure), std::move(failure), error);
}

}  // namespace vesk

bool Vesk::SaveAdjacencyMatrix(const std::vector<int>& labels, const unsigned int n, const int width,
                               const int height, const std::string& filename) {
    std::size_t pixels = 0;
    // A map longer than the image is accepted; only one too short for width x height is refused.
    if (!vesk::detail::pixelCountInRange(width, height, pixels) || labels.size() < pixels) return false;
    if (n > vesk::kMaxAdjacencyLabels) {
        std::printf("Error : too many labels for an adjacency matrix (%u, at most %u)\n", n,
                    vesk::kMaxAdjacencyLabels);
        return false;
    }
    // The size printed is n * n divided by 2^20 and rounded down: 2048 labels show 4Mb, 1000
    // labels show 0Mb.
    std::printf("Allocate memory for %d labels %dMb\n", static_cast<int>(n), static_cast<int>((n * n) >> 20));
    // Declared outside the try block so that the marks are freed before the file is written and
    // only the text is still held.
    std::string text;
    try {
        vesk::detail::AdjacencyMarks marks(n);
        std::printf("Building ajacency matrix for %d labels\n", static_cast<int>(n));
        std::printf("size %d\n", static_cast<int>(labels.size()));
        vesk::detail::markBlocks(labels, n, width, height, marks, true);
        std::printf("Exporting adjacency matrix\n");
        text = vesk::adjacencyText(marks);
    } catch (const std::bad_alloc&) {
        std::printf("Error while allocating memory\n");
        return false;
    }
    return vesk::replaceFileContents(filename, text.data(), text.size());
}

namespace vesk {

// Writes the same text format as Vesk::SaveAdjacencyMatrix, but prints nothing, describes each
// failure in error and passes false as the last argument of markBlocks.
bool writeAdjacencyFile(const std::vector<int>& labels, const unsigned int n, const int width,
                        const int height, const std::string& filename, vesk::Error& error) {
    if (n > kMaxAdjacencyLabels)
        return fail(error, vesk::ErrorKind::BadArgument,
                    "Error : too many labels for an adjacency matrix (" + std::to_string(n) + ", at most " +
                        std::to_string(kMaxAdjacencyLabels) + "), " + filename + " not written",
                    filename);
    // The length is compared only when both sides are at least 2; a narrower map goes on to
    // markBlocks without this test. The signs are thereby known before the casts to size_t.
    if (width >= 2 && height >= 2 &&
        labels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return fail(error, vesk::ErrorKind::BadArgument,
                    "Error : the label map is smaller than " + std::to_string(width) + " x " +
                        std::to_string(height) + ", " + filename + " not written",
                    filename);
    std::string text;
    try {
        detail::AdjacencyMarks marks(n);
        detail::markBlocks(labels, n, width, height, marks, false);
        text = adjacencyText(marks);
    } catch (const std::bad_alloc&) {
        // Built here rather than by outOfMemory so that the message gives the label count, which
        // sets the size of the marks.
        return fail(error, vesk::ErrorKind::OutOfMemory,
                    "Error : not enough memory for the adjacency matrix of " + std::to_string(n) + " labels",
                    filename);
    }
    return saveBytes(filename, text, error);
}

bool writeAdjacencyFile(const std::vector<int>& labels, const unsigned int n, const int width,
                        const int height, const std::string& filename, std::string& error) {
    vesk::Error failure;
    return withMessage(writeAdjacencyFile(labels, n, width, height, filename, failure), std::move(failure),
                       error);
}

}  // namespace vesk
