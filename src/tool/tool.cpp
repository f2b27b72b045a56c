#include "vesk/tool.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "batch/mask_file.h"
#include "image_io/decode.h"
#include "image_io/direct_decode.h"
#include "image_io/probe.h"
#include "infra/parallel.h"
#include "render/contours.h"
#include "render/png_encoder.h"
#include "streaming/streamed_segmentation.h"
#include "streaming/tiled_tiff.h"
#include "tool/streamed_job.h"
#include "utils/messages.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/large_buffer.h"
#include "vesk/render.h"
#include "vesk/segment.h"
#include "vesk/utils.h"

namespace vesk {

namespace {

constexpr std::uint32_t kContourColour = 0xff0000;
// Below this many pixels the decode is over before threads could be started.
constexpr std::uint64_t kMinPreparedPixels = std::uint64_t{1} << 19;
// From this many threads on, one of them can give the engine's memory back
// while the others make the outputs.
constexpr int kMinThreadsForEarlyRelease = 4;

void announce(const ToolProgress& progress, const ToolStage stage, const std::string& file) {
    if (progress) progress(stage, file);
}

ToolResult failed(ToolResult result, const vesk::ErrorKind kind, std::string error, const int systemError = 0,
                  std::string file = std::string()) {
    result.ok = false;
    result.error = std::move(error);
    result.errorKind = kind;
    result.systemError = systemError;
    result.errorFile = std::move(file);
    return result;
}

ToolResult failed(ToolResult result, vesk::Error&& error) {
    return failed(std::move(result), error.kind, std::move(error.message), error.systemError,
                  std::move(error.path));
}

ToolResult savingFailed(ToolResult result, const std::string& file, const int error) {
    result.cause = error != 0 ? std::strerror(error) : "the image could not be encoded";
    return failed(std::move(result), vesk::ErrorKind::SaveFailed, "Error while saving " + file, error, file);
}

std::string joinedWarnings(const std::vector<std::string>& warnings) {
    std::string text;
    for (const std::string& warning : warnings) text += (text.empty() ? "" : "; ") + warning;
    return text;
}

// The contour image, encoded and written under a temporary name.
bool stageContourImage(const std::vector<std::uint32_t>& painted, const int width, const int height,
                       const std::string& file, const int threads, PendingFile& pending, int& error) {
    const bool written = detail::stageImageFile(painted, width, height, file, pending, threads);
    error = pending.error();
    return written;
}

// The decode's threads for a JPEG file whose header the direct decoder
// takes; no bands for any other file. Files the imaging library decodes keep
// its buffers alive beside the prepared planes, which raised the run's peak
// (TIFF, WebP, JPEG); a PNG's decode gained nothing from preparing. The
// header is looked for in the probed head (room for a large Exif block and
// colour profile).
detail::JpegDecodeThreads directJpegDecodeThreads(const detail::ProbedFile& file, const int threads) {
    const std::vector<std::uint8_t>& head = file.head();
    if (!detail::hasJpegSignature(head.data(), head.size())) return detail::JpegDecodeThreads();
    return detail::jpegDecodeThreads(head.data(), head.size(), threads);
}

// Threads that ready the engine's memory while the image is decoded, out of
// `threads`; 0 when that is not worth doing or could cost the run its memory.
int preparingThreads(const detail::ProbedFile& file, const std::optional<ImageSize>& declared,
                     const int superpixels, const int threads, const std::uint64_t budget) {
    if (!declared || threads < 2 || declared->width * declared->height < kMinPreparedPixels ||
        !imageFitsInMemory(*declared, budget))
        return 0;
    // The prepared memory is alive beside the decoder's, which the estimate
    // of the clustering's peak does not cover: under a tight limit the run
    // goes as it would without preparing.
    if (estimatedRunBytes(*declared, superpixels, threads) > budget / 2) return 0;
    // Only a decode on one band (a progressive file's serial decode) leaves
    // the other cores idle long enough: beside a sequential file's bands,
    // preparing slowed the decode by about what it saved (measured at 2 and
    // 13 cores). The decode keeps its threads, so that it is not slowed;
    // only the buffer's thread is given up where no other is left.
    const detail::JpegDecodeThreads decode = directJpegDecodeThreads(file, threads);
    if (decode.bands != 1) return 0;
    return threads - std::min(threads - 1, decode.bands + decode.buffer + decode.components);
}

// The engine's planes and the label map (every entry -1, as the engine
// starts it) readied for the declared size on a thread beside the decode.
// They are kept only when the decoded image has as many pixels.
class Preparation {
public:
    Preparation(std::optional<Vesk>& engine, std::vector<int>& labels, const ImageSize& declared,
                const int threads)
        : m_engine(engine), m_labels(labels), m_pixels(declared.width * declared.height),
          m_task([this, declared, threads] {
              try {
                  m_engine->SetThreadCount(threads);
                  m_engine->PrepareFor(static_cast<int>(declared.width), static_cast<int>(declared.height));
                  m_labels.reserve(static_cast<std::size_t>(m_pixels));
                  vesk::adviseHugePages(m_labels.data(), static_cast<std::size_t>(m_pixels) * sizeof(int));
                  m_labels.assign(static_cast<std::size_t>(m_pixels), -1);
              } catch (...) {
                  // Whatever went wrong, the engine sizes its memory itself.
                  m_failed = true;
              }
          }) {}
    Preparation(const Preparation&) = delete;
    Preparation& operator=(const Preparation&) = delete;

    // Waits for it; keeps it when it ended well and the image has `pixels` pixels.
    void finish(const std::uint64_t pixels) {
        m_task.wait();
        if (!m_failed && pixels == m_pixels) return;
        m_engine.reset();
        m_labels = std::vector<int>();
    }

private:
    std::optional<Vesk>& m_engine;
    std::vector<int>& m_labels;
    const std::uint64_t m_pixels;
    bool m_failed = false;
    detail::BackgroundTask m_task;
};

std::string maskSizeMismatch(const ToolJob::Mask& mask, const PackedImage& image) {
    return "Error : the mask " + mask.file + " is " + std::to_string(mask.width) + " x " +
           std::to_string(mask.height) + ", the image " + std::to_string(image.width) + " x " +
           std::to_string(image.height);
}

void segmentWithOptions(const ToolJob& job, const ToolJob::Mask& mask, const PackedImage& image,
                        const int threads, ToolResult& result) {
    SegmentOptions options = *job.segmentOptions;
    options.superpixels = job.superpixels;
    options.weight = job.weight;
    options.threads = threads;
    options.mask = MaskView{mask.inside.empty() ? nullptr : mask.inside.data(), mask.inside.size()};
    SegmentResult segmented = segment(image, options);
    result.labels = std::move(segmented.labels);
    result.numlabels = segmented.count;
}

ToolResult runGuarded(const ToolJob& job, const ToolProgress& progress);

ToolResult runStages(const ToolJob& job, const ToolProgress& progress) {
    ToolResult result;
    if (job.superpixels < 1)
        return failed(std::move(result), vesk::ErrorKind::BadArgument,
                      "Error : number_of_superpixels must be at least 1");

    // The budget is taken before anything is loaded, so that what the run
    // itself maps is not counted twice.
    const std::uint64_t budget = job.memoryBudgetBytes != 0 ? job.memoryBudgetBytes : availableMemoryBytes();
    const int allThreads = vesk::resolveThreadCount(std::max(0, job.threads));
    // While a file is decoded (a progressive JPEG on one thread), the other
    // threads first-touch the engine's planes and fill the label map, which
    // the conversion and the engine's start would otherwise do after the
    // decode. Allocated beside the decoder, the map raises the run's peak
    // by up to its size (4 bytes a pixel), well within the memory estimate.
    std::optional<Vesk> vesk{std::in_place};
    PackedImage image;
    {
        // The input is opened once: its head gives the declared size and the
        // decode's threads, and the loader reads on from it.
        detail::ProbedFile input(job.imagePath);
        const std::optional<ImageSize> declared = input.declaredSize();
        // vesk::segment sizes its own buffers, so only the tool's engine is prepared.
        const int preparing =
            job.segmentOptions ? 0 : preparingThreads(input, declared, job.superpixels, allThreads, budget);
        vesk::Error error;
        std::optional<Preparation> preparation;
        if (preparing > 0) preparation.emplace(vesk, result.labels, *declared, preparing);
        const bool loaded = loadImage(input, image, error, &result.warnings, budget, allThreads - preparing);
        if (preparation)
            preparation->finish(loaded ? static_cast<std::uint64_t>(image.width) * image.height : 0);
        if (!loaded) return failed(std::move(result), std::move(error));
    }
    if (job.failOnWarning && !result.warnings.empty())
        return failed(std::move(result), vesk::ErrorKind::DecoderFailed, joinedWarnings(result.warnings), 0,
                      job.imagePath);
    result.width = image.width;
    result.height = image.height;
    ToolJob::Mask maskRead;
    if (job.segmentOptions && job.mask.readByTheRun && job.mask.inside.empty()) {
        vesk::Error error;
        if (!detail::readMaskFile(job.mask.file, maskRead, error))
            return failed(std::move(result), std::move(error));
    }
    const ToolJob::Mask& mask = maskRead.inside.empty() ? job.mask : maskRead;
    if (job.segmentOptions && !mask.inside.empty() &&
        (mask.width != image.width || mask.height != image.height))
        return failed(std::move(result), vesk::ErrorKind::BadArgument, maskSizeMismatch(mask, image), 0,
                      mask.file);

    // Where the address space holds the run on fewer threads but not on
    // all, it runs on fewer; the labels are the same at every count.
    const ImageSize size{static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height)};
    const int threads = threadsWithinMemory(size, job.superpixels, allThreads, budget);
    if (threads == 0)
        return failed(
            std::move(result), vesk::ErrorKind::ImageTooLarge,
            imageTooLargeMessage(job.imagePath, size, estimatedRunBytes(size, job.superpixels, 1), budget), 0,
            job.imagePath);

    {
        if (!vesk) vesk.emplace();
        vesk->SetThreadCount(threads);
        announce(progress, ToolStage::Segmenting, std::string());
        if (job.segmentOptions) {
            segmentWithOptions(job, mask, image, threads, result);
        } else {
            vesk->DoSuperpixelSegmentation(image.pixels, image.width, image.height, result.labels,
                                           result.numlabels, job.superpixels, job.weight);
        }
    }
    // With threads to spare, the engine's memory goes back to the system on
    // one of them while the outputs are made, instead of at the end of the
    // run. On few threads that work would only compete with the outputs',
    // and the freed memory is better reused by them.
    std::optional<detail::BackgroundTask> releasing;
    if (threads >= kMinThreadsForEarlyRelease)
        releasing.emplace([&vesk] {
            vesk->ReleaseMemory();
            vesk.reset();
        });
    else
        vesk.reset();
    if (job.keepPixels) result.pixels = image.pixels;

    const bool wantImage = !job.contourFile.empty();
    const bool wantLabels = !job.labelFile.empty();
    PendingFile contourPending, labelPending;
    bool imageStaged = true, labelsStaged = true;
    int imageError = 0;
    if (wantImage) announce(progress, ToolStage::SavingImage, job.contourFile);
    {
        // The label file needs nothing but the labels, so it is written while
        // the contours are painted and the image encoded. Its thread is not
        // one of the pools' threads: the painting and the encoding keep every
        // CPU, and the one the label file took is not left idle once it is
        // written (on two CPUs, a pool's thread kept for it sat idle for most
        // of the encoding). An image given one thread, as each of many run
        // side by side on every CPU is, has no CPU to spare for it: its label
        // file is written after the image.
        const auto stageLabels = [&] {
            labelsStaged =
                labelPending.write(job.labelFile, result.labels.data(), result.labels.size() * sizeof(int));
        };
        std::optional<detail::BackgroundTask> labelTask;
        if (wantLabels && threads > 1) labelTask.emplace(stageLabels);
        if (wantImage || !job.contourTiffFile.empty())
            detail::paintContours(image.pixels, result.labels, image.width, image.height, kContourColour,
                                  threads);
        if (wantImage) {
            imageStaged = stageContourImage(image.pixels, image.width, image.height, job.contourFile, threads,
                                            contourPending, imageError);
        }
        if (labelTask)
            labelTask->wait();
        else if (wantLabels)
            stageLabels();
    }
    // Written side by side, a label file that does not fit can take the room
    // the image needed; the label file leaves nothing behind when it fails,
    // so the image gets the room it would have had with the label file after it.
    if (!imageStaged && wantLabels && !labelsStaged)
        imageStaged = stageContourImage(image.pixels, image.width, image.height, job.contourFile, threads,
                                        contourPending, imageError);
    if (!imageStaged) return savingFailed(std::move(result), job.contourFile, imageError);
    if (wantLabels) announce(progress, ToolStage::SavingLabels, job.labelFile);
    if (!labelsStaged) return savingFailed(std::move(result), job.labelFile, labelPending.error());

    std::vector<std::unique_ptr<detail::TiledTiffWriter>> tiled;
    std::vector<PendingFile*> outputs;
    if (wantImage) outputs.push_back(&contourPending);
    if (wantLabels) outputs.push_back(&labelPending);
    try {
        using Content = detail::TiledTiffWriter::Content;
        if (!job.labelTiffFile.empty()) {
            tiled.push_back(std::make_unique<detail::TiledTiffWriter>(
                Content::Labels, job.labelTiffFile, image.width, image.height,
                getDirectoryFromPath(job.labelTiffFile)));
            tiled.back()->addLabelRows(result.labels.data(), image.height);
            outputs.push_back(&tiled.back()->finish());
        }
        if (!job.contourTiffFile.empty()) {
            tiled.push_back(std::make_unique<detail::TiledTiffWriter>(
                Content::Contours, job.contourTiffFile, image.width, image.height,
                getDirectoryFromPath(job.contourTiffFile)));
            tiled.back()->addPixelRows(image.pixels.data(), image.height);
            outputs.push_back(&tiled.back()->finish());
        }
    } catch (const detail::StreamFailure& failure) {
        return savingFailed(std::move(result), failure.error().path, failure.error().systemError);
    }
    if (!commitPendingFiles(outputs)) {
        if (wantImage && contourPending.error() != 0)
            return savingFailed(std::move(result), job.contourFile, contourPending.error());
        if (wantLabels && labelPending.error() != 0)
            return savingFailed(std::move(result), job.labelFile, labelPending.error());
        for (const auto& writer : tiled)
            if (writer->pendingError() != 0)
                return savingFailed(std::move(result), writer->path(), writer->pendingError());
        return savingFailed(std::move(result), job.labelFile, labelPending.error());
    }
    result.ok = true;
    return result;
}

}  // namespace

ToolResult runToolJob(const ToolJob& job, const ToolProgress& progress) {
    // The budget the in-memory run refused the image for is the streamed run's.
    const std::uint64_t budget = job.memoryBudgetBytes;
    ToolResult result = runGuarded(job, progress);
    if (job.streamWhenTooLarge && result.errorKind == vesk::ErrorKind::ImageTooLarge)
        return runStreamedToolJob(job, budget, progress);
    return result;
}

ToolResult runStreamedToolJob(const ToolJob& job, const std::uint64_t memoryBytes,
                              const ToolProgress& progress) {
    return detail::runStreamedJob(job, memoryBytes != 0 ? memoryBytes : job.memoryBudgetBytes, progress,
                                  detail::segmentStreamed);
}

namespace {

ToolResult runGuarded(const ToolJob& job, const ToolProgress& progress) {
    try {
        return runStages(job, progress);
    } catch (const std::bad_alloc&) {
        return failed(ToolResult(), vesk::ErrorKind::OutOfMemory, "Error : not enough memory");
    } catch (const std::invalid_argument& e) {
        return failed(ToolResult(), vesk::ErrorKind::BadArgument, "Error : " + detail::oneLine(e.what()));
    } catch (const std::system_error& e) {
        // A thread or another resource the system would not give.
        const bool fromSystem =
            e.code().category() == std::generic_category() || e.code().category() == std::system_category();
        return failed(ToolResult(), vesk::ErrorKind::Other, "Error : " + detail::oneLine(e.what()),
                      fromSystem ? e.code().value() : 0);
    } catch (const std::exception& e) {
        return failed(ToolResult(), vesk::ErrorKind::Other, "Error : " + detail::oneLine(e.what()));
    }
}

}  // namespace

std::string contourFileName(const std::string& imagePath) {
    return getNameFromPathWithoutExtension(imagePath) + "_vemo.png";
}

std::string labelFileName(const std::string& imagePath) {
    return getNameFromPathWithoutExtension(imagePath) + ".dat";
}

}  // namespace vesk
