// The vesk tool's whole job on one image file: load it as the tool does,
// segment it, paint the boundaries and write the contour image and the label
// file. The vesk driver, the batch tool and the Python package all run this one
// function, so what they write cannot drift apart. Nothing here prints: the
// caller hears of each stage through the progress callback and of a failure
// through the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/segment.h"

namespace vesk {

struct ToolJob {
    std::string imagePath;
    int superpixels = 100;
    double weight = 10.0;
    // Where the contour image and the label file go; an empty name skips that output.
    std::string contourFile;
    std::string labelFile;
    // The labels (int32) and the contour image (RGB, with reduced-resolution
    // pages) as tiled, deflated BigTIFF files, written band by band by the
    // streamed run too; an empty name skips that output.
    std::string labelTiffFile;
    std::string contourTiffFile;
    // Threads for the engine's stages: 0 means every CPU the process may use.
    int threads = 0;
    // Keep the decoded image, before the boundaries are painted, in the result.
    bool keepPixels = false;
    // The memory the run may use; 0 means availableMemoryBytes() taken as the
    // run starts. A caller running many jobs in one process gives its own
    // share, since what earlier runs left mapped for reuse counts against the
    // address-space limit.
    std::uint64_t memoryBudgetBytes = 0;
    // Fail the job when the decoder warned of the input (ToolResult::warnings),
    // before it is segmented: errorKind DecoderFailed, the warnings as error.
    bool failOnWarning = false;
    // When set, the image is segmented by vesk::segment (vesk/segment.h) with
    // these options, their superpixels, weight and threads replaced by the
    // job's own and their mask by `mask` below, instead of by the tool's
    // DoSuperpixelSegmentation; the labels may then be -1 (outside the mask)
    // and start at start_label. The contour image paints them by the same
    // rule, -1 being a label like any other, so the mask's edge is painted.
    std::optional<SegmentOptions> segmentOptions;
    // With segmentOptions, a mask read by the caller: one byte a pixel of a
    // width x height image, non-zero inside; empty for none. A decoded image
    // of another size fails the job (BadArgument, errorFile the mask's file):
    // "Error : the mask FILE is W x H, the image W x H".
    // With readByTheRun (and inside empty), the run reads the mask from file
    // itself, as vesk-batch --mask-dir reads one (inside where a grey or
    // colour channel is not 0): whole for a run in memory, band by band when
    // it streams. A file that cannot be read fails the job with the kind and
    // line of vesk-batch's refusal of that mask, errorFile the mask's file.
    struct Mask {
        std::string file;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> inside;
        bool readByTheRun = false;
    } mask;
    // When the in-memory run does not fit the budget (ImageTooLarge), run the
    // job streamed within the same budget (runStreamedToolJob) instead of
    // refusing it.
    bool streamWhenTooLarge = false;
};

struct ToolResult {
    bool ok = false;
    // On failure the tool's one line for it, without line end, e.g.
    // "Error while opening PATH" or "Error while saving NAME".
    std::string error;
    // With a failed save, why it failed where the system said so (its
    // strerror text, e.g. "No space left on device"), otherwise empty.
    std::string cause;
    // The failure's kind (vesk/error.h): BadArgument, a loadImage kind,
    // ImageTooLarge from the run's estimate, SaveFailed, OutOfMemory or
    // Other; None on success. systemError is the errno the system gave for
    // it (a failed open of the input, a failed save; 0 for a save whose
    // image could not be encoded), errorFile the file it concerns (the input,
    // or the output whose save failed), empty when none does.
    vesk::ErrorKind errorKind = vesk::ErrorKind::None;
    int systemError = 0;
    std::string errorFile;
    // What the decoder warned of while it read the input, one line each
    // (loadImage's overload with warnings), on success and failure alike;
    // nothing of it is printed. A job with warnings may still succeed: the
    // image was decoded, but is damaged (a cut-off JPEG comes out partly grey).
    std::vector<std::string> warnings;
    int width = 0;
    int height = 0;
    int numlabels = 0;
    std::vector<int> labels;            // width*height labels once segmented
    std::vector<std::uint32_t> pixels;  // the unpainted image, with keepPixels
};

enum class ToolStage {
    Segmenting,    // before the segmentation
    SavingImage,   // before the contour image is written (file: contourFile)
    SavingLabels,  // before the label file is written (file: labelFile)
};
using ToolProgress = std::function<void(ToolStage stage, const std::string& file)>;

// Runs job: refuses a count below 1 ("Error : number_of_superpixels must be
// at least 1") before anything is read, then loads (loadImage, with the
// budget of memoryBudgetBytes, or availableMemoryBytes taken before it), refuses a run whose
// estimate (estimatedRunBytes) does not fit that budget even on one thread
// ("Error : image PATH is too large (...)"), runs on as many of the requested
// threads as fit (threadsWithinMemory), segments,
// paints in pure red and encodes the contour image while the label file is
// written on a second thread. Only when both temporary files are complete are
// they renamed over the outputs, back to back (commitPendingFiles): when either
// fails, neither earlier output is replaced and the error names the contour
// image when its save failed, else the label file. Every failure, a lack of
// memory included, comes back in the result; the stages after it are not run.
// progress, when set, is called on the calling thread, in the order of the
// ToolStage values. A negative thread count counts as 0.
ToolResult runToolJob(const ToolJob& job, const ToolProgress& progress = {});

// The job on an image read, segmented and written in bands, within
// memoryBytes (0: availableMemoryBytes()) in all: for an image the in-memory
// run cannot hold, up to 65536 x 65536 pixels and beyond 2147483647 in all.
// The label file and the contour image are byte for byte those runToolJob
// writes for the same job, committed the same way; the progress, the lines
// and the kinds of failure are runToolJob's too. PNG (not interlaced),
// sequential JPEG and TIFF or BigTIFF in strips or tiles are read in bands;
// any other file, or one the in-memory decode reads otherwise (interlaced,
// progressive, turned by its orientation), must fit whole, else it is
// refused with ImageTooLarge ("Error : image PATH cannot be read in bands and
// is too large (...)"). What the passes keep between them goes to temporary
// files beside the outputs, removed on every exit (removeTemporaryFilesInFlight
// too). The result holds no labels and no pixels (keepPixels is not taken).
// A job with segmentOptions is streamed with them (and its mask, read in
// bands with the image), the outputs again those runToolJob writes.
ToolResult runStreamedToolJob(const ToolJob& job, std::uint64_t memoryBytes = 0,
                              const ToolProgress& progress = {});

// The names the tool gives its outputs for an input path: the file name
// without directory and extension, followed by "_vemo.png" or ".dat".
std::string contourFileName(const std::string& imagePath);
std::string labelFileName(const std::string& imagePath);

}  // namespace vesk
