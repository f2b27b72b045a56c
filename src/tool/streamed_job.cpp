#include "tool/streamed_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "batch/mask_file.h"
#include "engine/engine_arguments.h"
#include "streaming/band_readers.h"
#include "streaming/band_writers.h"
#include "streaming/tiled_tiff.h"
#include "utils/messages.h"
#include "vesk/memory.h"
#include "vesk/threads.h"
#include "vesk/utils.h"

namespace vesk::detail {

namespace {

constexpr std::uint32_t kContourColour = 0xff0000;

ToolResult failed(ToolResult result, Error error) {
    result.ok = false;
    if (error.kind == ErrorKind::SaveFailed)
        result.cause =
            error.systemError != 0 ? std::strerror(error.systemError) : "the image could not be encoded";
    result.error = std::move(error.message);
    result.errorKind = error.kind;
    result.systemError = error.systemError;
    result.errorFile = std::move(error.path);
    return result;
}

std::string joinedWarnings(const std::vector<std::string>& warnings) {
    std::string text;
    for (const std::string& warning : warnings) text += (text.empty() ? "" : "; ") + warning;
    return text;
}

// The temporary files of the passes go beside the outputs, on the disk the
// outputs are to fill anyway.
std::string temporaryDirectoryFor(const ToolJob& job) {
    std::string beside = !job.contourFile.empty() ? job.contourFile : job.labelFile;
    for (const std::string* tiled : {&job.labelTiffFile, &job.contourTiffFile})
        if (beside.empty()) beside = *tiled;
    return beside.empty() ? std::string("./") : getDirectoryFromPath(beside);
}

void announce(const ToolProgress& progress, const ToolStage stage, const std::string& file) {
    if (progress) progress(stage, file);
}

// The reader, calling whenRead once its last row is read: the in-memory run
// says it segments once the image is decoded, so a file that fails in its
// data ends with its one line here too.
class AnnouncingSource : public RowSource {
public:
    AnnouncingSource(RowSource& source, std::function<void()> whenRead)
        : m_source(source), m_whenRead(std::move(whenRead)) {}
    int width() const override { return m_source.width(); }
    int height() const override { return m_source.height(); }
    void readRows(std::uint32_t* words, const int rows) override {
        m_source.readRows(words, rows);
        m_read += rows;
        if (m_read == m_source.height() && m_whenRead) std::exchange(m_whenRead, nullptr)();
    }

private:
    RowSource& m_source;
    std::function<void()> m_whenRead;
    int m_read = 0;
};

// A mask the caller read whole, handed on in bands.
class HeldMask : public MaskRowSource {
public:
    explicit HeldMask(const ToolJob::Mask& mask) : m_mask(mask) {}
    int width() const override { return m_mask.width; }
    int height() const override { return m_mask.height; }
    void readRows(std::uint8_t* inside, const int rows) override {
        const std::size_t begin = static_cast<std::size_t>(m_next) * m_mask.width;
        const std::size_t count = static_cast<std::size_t>(rows) * m_mask.width;
        std::copy_n(m_mask.inside.begin() + static_cast<std::ptrdiff_t>(begin), count, inside);
        m_next += rows;
    }

private:
    const ToolJob::Mask& m_mask;
    int m_next = 0;
};

// The job's mask in bands: null without one.
std::unique_ptr<MaskRowSource> maskRowsOf(const ToolJob& job, Error& error) {
    if (!job.segmentOptions) return nullptr;
    if (!job.mask.inside.empty()) return std::make_unique<HeldMask>(job.mask);
    if (job.mask.readByTheRun) return openMaskRows(job.mask.file, error);
    return nullptr;
}

// The job's options as vesk::segment takes them, refused as it refuses
// them; the tool's run when the job has none.
SegmentOptions optionsOf(const ToolJob& job) {
    SegmentOptions options = job.segmentOptions.value_or(SegmentOptions());
    options.superpixels = job.superpixels;
    options.weight = job.weight;
    options.mask = MaskView();
    options.threads = 0;
    if (job.segmentOptions) {
        const std::size_t sz = job.mask.inside.size();
        MaskView checked{job.mask.inside.empty() ? nullptr : job.mask.inside.data(), sz};
        SegmentOptions refused = options;
        refused.mask = checked;
        // The first label is checked against the image's size by the run.
        checkSegmentOptions(refused, sz, "segment", "width*height");
    }
    return options;
}

std::string maskSizeMismatch(const std::string& file, const MaskRowSource& mask, const int width,
                             const int height) {
    return "Error : the mask " + file + " is " + std::to_string(mask.width()) + " x " +
           std::to_string(mask.height()) + ", the image " + std::to_string(width) + " x " +
           std::to_string(height);
}

ToolResult runSteps(const ToolJob& job, const std::uint64_t memoryBytes, const ToolProgress& progress,
                    const StreamedSegmentation& segment, const int bandRows) {
    ToolResult result;
    if (job.superpixels < 1)
        return failed(
            std::move(result),
            Error{ErrorKind::BadArgument, 0, "Error : number_of_superpixels must be at least 1", {}});
    const SegmentOptions options = optionsOf(job);
    const std::uint64_t budget = memoryBytes != 0 ? memoryBytes : availableMemoryBytes();
    const int threads = resolveThreadCount(std::max(0, job.threads));
    try {
        std::unique_ptr<BandReader> reader = openBandReader(job.imagePath, budget, threads);
        result.warnings = reader->warnings();
        if (job.failOnWarning && !result.warnings.empty())
            return failed(std::move(result),
                          Error{ErrorKind::DecoderFailed, 0, joinedWarnings(result.warnings), job.imagePath});
        result.width = reader->width();
        result.height = reader->height();
        Error maskError;
        const std::unique_ptr<MaskRowSource> mask = maskRowsOf(job, maskError);
        if (maskError.kind != ErrorKind::None) return failed(std::move(result), std::move(maskError));
        if (mask && (mask->width() != result.width || mask->height() != result.height))
            return failed(
                std::move(result),
                Error{ErrorKind::BadArgument, 0,
                      maskSizeMismatch(job.mask.file, *mask, result.width, result.height), job.mask.file});

        // What the reader and the writers hold is not the run's to use. The
        // contour image is deflated on as many threads as a 32nd of the
        // budget holds pieces for (its pieces have a fixed size, which keeps
        // its bytes those of the image encoded whole); its encoding takes
        // about 1 % of a streamed run, so the passes get the memory.
        const int encoders = static_cast<int>(
            std::clamp<std::uint64_t>(budget / 32 / ToolOutputWriter::heldBytes(result.width, 1), 1,
                                      static_cast<std::uint64_t>(threads)));
        std::uint64_t held = reader->heldBytes() + ToolOutputWriter::heldBytes(result.width, encoders);
        if (!job.labelTiffFile.empty())
            held += TiledTiffWriter::heldBytes(TiledTiffWriter::Content::Labels, result.width);
        if (!job.contourTiffFile.empty())
            held += TiledTiffWriter::heldBytes(TiledTiffWriter::Content::Contours, result.width);
        StreamLimits limits;
        // Never 0, which would leave the run a budget of its own choosing:
        // a budget the reader and the writers take whole is refused by the run.
        limits.memoryBytes = budget > held ? budget - held : 1;
        limits.temporaryDirectory = temporaryDirectoryFor(job);
        limits.threads = threads;
        limits.bandRows = bandRows;

        ToolOutputWriter outputs(result.width, result.height, job.contourFile, job.labelFile, kContourColour,
                                 encoders, [&] {
                                     if (!job.contourFile.empty())
                                         announce(progress, ToolStage::SavingImage, job.contourFile);
                                 });
        outputs.addTiledOutputs(job.labelTiffFile, job.contourTiffFile);
        AnnouncingSource source(*reader, [&] { announce(progress, ToolStage::Segmenting, std::string()); });
        result.numlabels = segment(source, mask.get(), options, limits, outputs);
        if (!job.labelFile.empty()) announce(progress, ToolStage::SavingLabels, job.labelFile);
        outputs.commit();
    } catch (StreamFailure& failure) {
        Error error = failure.error();
        if (error.kind == ErrorKind::ImageTooLarge && error.path.empty() &&
            error.message.rfind(kTooLargeForBudget, 0) == 0) {
            error.message.insert(std::string("Error : image").size(), " " + job.imagePath);
            error.path = job.imagePath;
        }
        return failed(std::move(result), std::move(error));
    }
    result.ok = true;
    return result;
}

}  // namespace

ToolResult runStreamedJob(const ToolJob& job, const std::uint64_t memoryBytes, const ToolProgress& progress,
                          const StreamedSegmentation& segment, const int bandRows) {
    try {
        return runSteps(job, memoryBytes, progress, segment, bandRows);
    } catch (const std::bad_alloc&) {
        return failed(ToolResult(), Error{ErrorKind::OutOfMemory, 0, "Error : not enough memory", {}});
    } catch (const std::invalid_argument& e) {
        return failed(ToolResult(), Error{ErrorKind::BadArgument, 0, "Error : " + oneLine(e.what()), {}});
    } catch (const std::system_error& e) {
        const bool fromSystem =
            e.code().category() == std::generic_category() || e.code().category() == std::system_category();
        return failed(
            ToolResult(),
            Error{ErrorKind::Other, fromSystem ? e.code().value() : 0, "Error : " + oneLine(e.what()), {}});
    } catch (const std::exception& e) {
        return failed(ToolResult(), Error{ErrorKind::Other, 0, "Error : " + oneLine(e.what()), {}});
    }
}

}  // namespace vesk::detail
