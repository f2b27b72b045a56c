#include "distributed/distributed_passes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <zlib.h>

#include "engine/cluster_bands.h"
#include "engine/conversion.h"
#include "infra/parallel.h"
#include "render/contour_rows.h"
#include "render/png_encoder.h"
#include "streaming/band_passes.h"
#include "streaming/band_readers.h"
#include "streaming/band_writers.h"
#include "streaming/piece_labeling.h"
#include "streaming/streamed_segmentation.h"
#include "utils/temporary_files.h"
#include "vesk/large_buffer.h"
#include "vesk/memory.h"
#include "vesk/simd.h"
#include "vesk/threads.h"

namespace vesk::detail {

namespace {

// Pixels a task moves between memory and a file at once, outside the bands
// it works on.
constexpr std::size_t kTransferPixels = std::size_t{1} << 22;
// Pixels a band of the decoding holds unless the caller says.
constexpr std::size_t kDecodePixels = std::size_t{1} << 24;
// The connectivity pass's records and labels held in memory at most.
constexpr std::size_t kPieceWindow = std::size_t{1} << 20;
constexpr std::uint32_t kContourColour = 0xff0000;

std::string wordsPath(const std::string& runDirectory) { return runDirectory + "/words"; }

std::string labelsPath(const std::string& runDirectory, const int iteration) {
    return runDirectory + "/labels" + std::to_string(iteration & 1);
}

// The split connectivity pass's files: every candidate's label, the final
// labels (offset by start_label), the contour marks and each PNG band's pieces.
std::string candidatesPath(const std::string& runDirectory) { return runDirectory + "/candidates"; }
std::string finalPath(const std::string& runDirectory) { return runDirectory + "/final"; }
std::string marksPath(const std::string& runDirectory) { return runDirectory + "/marks"; }
std::string settledMarksPath(const std::string& runDirectory) { return runDirectory + "/marks-settled"; }
std::string pngBandPath(const std::string& runDirectory, const int firstRow) {
    return runDirectory + "/png-" + std::to_string(firstRow);
}

// A file of the run directory, opened for as long as a task needs it.
class RunFile {
public:
    RunFile(const std::string& path, const int width) : m_width(width) {
        if (!m_file.openShared(path)) throwScratchFailure(m_file, true);
    }

    template <typename T>
    void readRows(const int firstRow, const int rows, T* data) {
        if (!m_file.read(offsetOf(firstRow, sizeof(T)), data, bytesOf(rows, sizeof(T))))
            throwScratchFailure(m_file, false);
    }

    template <typename T>
    void writeRows(const int firstRow, const int rows, const T* data) {
        if (!m_file.write(offsetOf(firstRow, sizeof(T)), data, bytesOf(rows, sizeof(T))))
            throwScratchFailure(m_file, true);
    }

private:
    std::uint64_t offsetOf(const int row, const std::size_t elementBytes) const {
        return static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(m_width) * elementBytes;
    }
    std::size_t bytesOf(const int rows, const std::size_t elementBytes) const {
        return static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_width) * elementBytes;
    }

    ScratchFile m_file;
    int m_width;
};

void checkBand(const int height, const int firstRow, const int rows) {
    if (firstRow < 0 || rows < 1 || rows > height - firstRow)
        failStreamedRun(ErrorKind::BadArgument, "Error: the band lies outside the image");
}

int rowsPerTransfer(const int width) {
    return static_cast<int>(std::max<std::size_t>(1, kTransferPixels / static_cast<std::size_t>(width)));
}

// Turns an allocation that failed into the run's failure.
template <typename Step>
auto guarded(const Step& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        failStreamedRun(ErrorKind::OutOfMemory, "Error: out of memory in the streamed run");
    }
}

}  // namespace

DistributedPlan planDistributedRun(const int width, const int height, const SegmentOptions& options) {
    checkStreamedRun(width, height, options);
    DistributedPlan plan;
    plan.step = streamedGridStep(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height),
                                 options.superpixels);
    std::vector<int> columns, rows;
    seedGridAxes(width, height, plan.step, columns, rows);
    plan.gridRows = static_cast<int>(rows.size());
    plan.seeds = static_cast<int>(columns.size() * rows.size());
    plan.iterations = options.iterations;
    return plan;
}

DistributedPlan planDistributedRun(const int width, const int height, const int superpixels) {
    SegmentOptions options;
    options.superpixels = superpixels;
    return planDistributedRun(width, height, options);
}

DecodedImage decodeIntoRun(const std::string& imagePath, const std::string& runDirectory, const int firstRow,
                           const int rows, const int threads) {
    return guarded([&] {
        std::unique_ptr<BandReader> reader =
            openBandReader(imagePath, availableMemoryBytes(), resolveThreadCount(threads));
        DecodedImage image;
        image.width = reader->width();
        image.height = reader->height();
        image.warnings = reader->warnings();
        if (rows < 0 || firstRow < 0 || firstRow >= image.height)
            failStreamedRun(ErrorKind::BadArgument, "Error: the band lies outside the image");
        const bool apart = reader->skipRows(firstRow);
        if (!apart && firstRow > 0)
            failStreamedRun(ErrorKind::BadArgument, "Error: the file's rows cannot be decoded apart");
        const int wanted = rows > 0 ? rows : std::max(1, static_cast<int>(kDecodePixels / image.width));
        const int last =
            apart ? static_cast<int>(std::min<std::int64_t>(image.height, std::int64_t{firstRow} + wanted))
                  : image.height;
        image.lastRow = last;
        RunFile words(wordsPath(runDirectory), image.width);
        const int bandRows = rowsPerTransfer(image.width);
        LargeBuffer<std::uint32_t> band(static_cast<std::size_t>(std::min(bandRows, last - firstRow)) *
                                        static_cast<std::size_t>(image.width));
        for (int r0 = firstRow; r0 < last; r0 += bandRows) {
            const int count = std::min(bandRows, last - r0);
            reader->readRows(band.data(), count);
            words.writeRows(r0, count, band.data());
        }
        return image;
    });
}

SeedSet seedGridRowsOfRun(const std::string& runDirectory, const int width, const int height,
                          const int superpixels, const int firstGridRow, const int count) {
    const DistributedPlan plan = planDistributedRun(width, height, superpixels);
    if (firstGridRow < 0 || count < 0 || count > plan.gridRows - firstGridRow)
        failStreamedRun(ErrorKind::BadArgument, "Error: the grid rows lie outside the seed grid");
    SeedSet seeds;
    if (count == 0) return seeds;
    return guarded([&] {
        std::vector<int> columns, gridRows;
        seedGridAxes(width, height, plan.step, columns, gridRows);
        const int firstRow = std::max(0, gridRows[firstGridRow] - kSeedReach);
        const int lastRow = std::min(height, gridRows[firstGridRow + count - 1] + kSeedReach + 1);
        LargeBuffer<std::uint32_t> words(static_cast<std::size_t>(lastRow - firstRow) *
                                         static_cast<std::size_t>(width));
        RunFile(wordsPath(runDirectory), width).readRows(firstRow, lastRow - firstRow, words.data());
        for (int j = firstGridRow; j < firstGridRow + count; j++)
            appendSeeds(seeds,
                        seedGridRow(words.data(), nullptr, firstRow, width, height, gridRows[j], columns));
        return seeds;
    });
}

std::unique_ptr<ColourIndex> indexRunColours(const std::string& runDirectory, const int width,
                                             const int height, const int threads,
                                             const long long mostColours) {
    planDistributedRun(width, height, 1);
    return guarded([&] {
        WorkerPool pool(resolveThreadCount(threads));
        auto colours = std::make_unique<ColourIndex>(pool);
        RunFile wordsFile(wordsPath(runDirectory), width);
        const int bandRows = std::min(height, rowsPerTransfer(width));
        LargeBuffer<std::uint32_t> words(static_cast<std::size_t>(bandRows) *
                                         static_cast<std::size_t>(width));
        for (int r0 = 0; r0 < height; r0 += bandRows) {
            const int rows = std::min(bandRows, height - r0);
            wordsFile.readRows(r0, rows, words.data());
            const int count = rows * width;
            const int parts = pool.size();
            pool.run(parts, [&](const int part) {
                const std::pair<int, int> range = splitRange(count, parts, part);
                colours->mark(words.data() + range.first, range.second - range.first);
            });
        }
        if (colours->colours(pool) > mostColours) return std::unique_ptr<ColourIndex>();
        colours->convert(pool);
        return colours;
    });
}

namespace {

// Converts count pixels from words into the planes, each at the same index.
void convertBand(const ColourIndex* colours, const std::uint32_t* words, const int count, double* l,
                 double* a, double* b) {
    if (colours)
        colours->lookUp(words, count, l, a, b);
    else
        convertToLab(words, count, l, a, b, 1);
}

}  // namespace

BandSums clusterRunBand(const std::string& runDirectory, const int width, const int height,
                        const int superpixels, const double weight, const SeedSet& seeds, const int iteration,
                        const int iterations, const int firstRow, const int rows, const int threads,
                        const ColourIndex* colours, const std::vector<double>* const normalisers) {
    SegmentOptions options;
    options.superpixels = superpixels;
    options.iterations = iterations;
    const DistributedPlan plan = planDistributedRun(width, height, options);
    checkBand(height, firstRow, rows);
    if (static_cast<int>(seeds.l.size()) != plan.seeds || iteration < 0 || iteration >= plan.iterations ||
        (normalisers && static_cast<int>(normalisers->size()) != plan.seeds))
        failStreamedRun(ErrorKind::BadArgument, "Error: the seeds or the iteration are not the run's");
    return guarded([&] {
        const double S = plan.step;
        const double q = S / weight;
        std::vector<ClusterCentre> centres;
        std::vector<Window> windows;
        placeWindows(seeds, S, width, height, centres, windows);
        BandSeeds pieceSeeds;
        listSeedsPerBand(windows, kPieceRows, (height + kPieceRows - 1) / kPieceRows, pieceSeeds);
        const SimdKernel kernel = activeSimdKernel();

        const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
        LargeBuffer<std::uint32_t> words(pixels);
        LargeBuffer<std::int32_t> labels(pixels);
        LargeBuffer<double> l(pixels), a(pixels), b(pixels);
        RunFile(wordsPath(runDirectory), width).readRows(firstRow, rows, words.data());
        if (iteration == 0)
            std::fill_n(labels.data(), pixels, -1);
        else
            RunFile(labelsPath(runDirectory, iteration - 1), width).readRows(firstRow, rows, labels.data());

        WorkerPool pool(resolveThreadCount(threads));
        std::unique_ptr<ColourNormalisers> adaptive;
        if (normalisers) {
            adaptive = std::make_unique<ColourNormalisers>(plan.seeds, pool.size(), weight);
            adaptive->setValues(*normalisers);
            adaptive->startRound();
        }
        BandAssignment job{
            pieceSeeds,    windows, centres, assignWindowKernelFor(kernel), accumulateRowsKernelFor(kernel),
            1.0 / (q * q), width};
        job.normalisers = adaptive.get();
        job.S2 = S * S;
        std::vector<LargeBuffer<double>> distances(static_cast<std::size_t>(pool.size()));
        for (LargeBuffer<double>& dist : distances) dist.resize(static_cast<std::size_t>(kPieceRows) * width);
        const bool update = iteration + 1 < plan.iterations;
        std::vector<ClusterSums> sums(update ? static_cast<std::size_t>(plan.seeds) + 2 : 0);
        clusterBandPieces(
            pool, pool.size(), job, {l.data(), a.data(), b.data(), labels.data()}, distances, firstRow,
            firstRow + rows, update ? sums.data() : nullptr, plan.seeds,
            [&](const int y0, const int y1) {
                const std::size_t begin = static_cast<std::size_t>(y0 - firstRow) * width;
                convertBand(colours, words.data() + begin, (y1 - y0) * width, l.data() + begin,
                            a.data() + begin, b.data() + begin);
            },
            [](int, int) {});
        RunFile(labelsPath(runDirectory, iteration), width).writeRows(firstRow, rows, labels.data());

        BandSums band;
        if (!update) return band;
        std::vector<double> countsBefore(static_cast<std::size_t>(plan.seeds), 0.0);
        addBandRows(sums.data(), plan.seeds, firstRow, countsBefore.data());
        std::vector<std::int32_t> lastRows(static_cast<std::size_t>(plan.seeds), -1);
        for (int r = 0; r < rows; r++)
            for (std::size_t i = static_cast<std::size_t>(r) * width;
                 i < static_cast<std::size_t>(r + 1) * width; i++)
                if (labels[i] >= 0 && labels[i] < plan.seeds)
                    lastRows[static_cast<std::size_t>(labels[i])] = firstRow + r;
        for (int k = 0; k < plan.seeds; k++) {
            if (lastRows[static_cast<std::size_t>(k)] < 0) continue;
            band.labels.push_back(k);
            band.sums.push_back(sums[static_cast<std::size_t>(k)]);
            band.lastRows.push_back(lastRows[static_cast<std::size_t>(k)]);
            if (adaptive) band.largest.push_back(adaptive->largest(k));
        }
        return band;
    });
}

void continueRunSums(const std::string& runDirectory, const int width, const int height,
                     const int superpixels, const int iteration, const int firstRow, const int rows,
                     const std::vector<std::int32_t>& labels, std::vector<ClusterSums>& sums,
                     const ColourIndex* colours) {
    const DistributedPlan plan = planDistributedRun(width, height, superpixels);
    checkBand(height, firstRow, rows);
    if (labels.size() != sums.size() || !std::is_sorted(labels.begin(), labels.end()) ||
        std::adjacent_find(labels.begin(), labels.end()) != labels.end() ||
        (!labels.empty() && (labels.front() < 0 || labels.back() >= plan.seeds)))
        failStreamedRun(ErrorKind::BadArgument, "Error: the clusters to continue are not the run's");
    if (labels.empty()) return;
    guarded([&] {
        const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
        LargeBuffer<std::uint32_t> words(pixels);
        LargeBuffer<std::int32_t> bandLabels(pixels);
        RunFile(wordsPath(runDirectory), width).readRows(firstRow, rows, words.data());
        RunFile(labelsPath(runDirectory, iteration), width).readRows(firstRow, rows, bandLabels.data());
        // Each continued cluster's entry in sums, by label; -1 for the others.
        std::vector<std::int32_t> entry(static_cast<std::size_t>(plan.seeds), -1);
        for (std::size_t j = 0; j < labels.size(); j++)
            entry[static_cast<std::size_t>(labels[j])] = static_cast<std::int32_t>(j);
        // Only the continued clusters' pixels are converted, a row at a
        // time, and added one after the other in raster order: each
        // cluster's sums get the additions of one pass over the band.
        std::vector<std::uint32_t> picked(static_cast<std::size_t>(width));
        std::vector<std::int32_t> columns(static_cast<std::size_t>(width));
        std::vector<double> l(static_cast<std::size_t>(width)), a(l.size()), b(l.size());
        for (int r = 0; r < rows; r++) {
            const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
            int count = 0;
            for (int x = 0; x < width; x++) {
                const std::int32_t k = bandLabels[row + static_cast<std::size_t>(x)];
                if (k < 0 || k >= plan.seeds || entry[static_cast<std::size_t>(k)] < 0) continue;
                picked[static_cast<std::size_t>(count)] = words[row + static_cast<std::size_t>(x)];
                columns[static_cast<std::size_t>(count++)] = x;
            }
            if (count == 0) continue;
            convertBand(colours, picked.data(), count, l.data(), a.data(), b.data());
            const double y = firstRow + r;
            for (std::size_t i = 0; i < static_cast<std::size_t>(count); i++) {
                const std::int32_t k = bandLabels[row + static_cast<std::size_t>(columns[i])];
                ClusterSums& s = sums[static_cast<std::size_t>(entry[static_cast<std::size_t>(k)])];
                s.l += l[i];
                s.a += a[i];
                s.b += b[i];
                s.x += columns[i];
                s.y += y;
                s.count += 1.0;
            }
        }
        return 0;
    });
}

void moveSeedsToCentres(const std::vector<ClusterSums>& sums, SeedSet& seeds) {
    if (sums.size() != seeds.l.size())
        failStreamedRun(ErrorKind::BadArgument, "Error: the sums are not one per seed");
    for (std::size_t k = 0; k < sums.size(); k++)
        setCentre(sums[k], static_cast<int>(k), seeds.l, seeds.a, seeds.b, seeds.x, seeds.y);
}

int finishRun(const std::string& runDirectory, const int width, const int height,
              const SegmentOptions& options, const std::string& contourFile, const std::string& labelFile,
              const int threads) {
    const DistributedPlan plan = planDistributedRun(width, height, options);
    return guarded([&] {
        ScratchFile recordsFile, pieceLabelsFile;
        for (ScratchFile* file : {&recordsFile, &pieceLabelsFile})
            if (!file->open(runDirectory)) throwScratchFailure(*file, true);
        RunFile labelsFile(labelsPath(runDirectory, plan.iterations - 1), width);
        RunFile wordsFile(wordsPath(runDirectory), width);
        const int bandRows = std::min(height, rowsPerTransfer(width));
        const std::size_t bandPixels = static_cast<std::size_t>(bandRows) * static_cast<std::size_t>(width);
        LargeBuffer<std::int32_t> labels(bandPixels);
        LargeBuffer<std::uint32_t> words(bandPixels);

        PieceRecords records(recordsFile, kPieceWindow);
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        WorkerPool pool(resolveThreadCount(threads));
        if (options.enforce_connectivity) {
            PieceLabeling pieces(
                width, height,
                absorptionThreshold(pixels, pixels, options.superpixels, options.min_size_factor), records);
            std::vector<std::uint64_t> runStarts(runStartWords(width));
            for (int r0 = 0; r0 < height; r0 += bandRows) {
                const int rows = std::min(bandRows, height - r0);
                labelsFile.readRows(r0, rows, labels.data());
                for (int r = 0; r < rows; r++) {
                    const std::int32_t* const row = labels.data() + static_cast<std::size_t>(r) * width;
                    markRowRunStarts(row, nullptr, width, runStarts.data());
                    pieces.addRow(row, runStarts.data());
                }
            }
            pieces.finish();
        }

        std::optional<FinalLabeling> final;
        if (options.enforce_connectivity) final.emplace(width, records, pieceLabelsFile, kPieceWindow);
        ToolOutputWriter outputs(width, height, contourFile, labelFile, kContourColour, pool.size());
        for (int r0 = 0; r0 < height; r0 += bandRows) {
            const int rows = std::min(bandRows, height - r0);
            labelsFile.readRows(r0, rows, labels.data());
            wordsFile.readRows(r0, rows, words.data());
            if (final) {
                final->findRuns(labels.data(), rows, pool);
                final->numberRuns();
                final->writeLabels(labels.data(), pool);
            }
            offsetLabels(pool, labels.data(), static_cast<std::size_t>(rows) * width, options.start_label);
            outputs.writeRows(labels.data(), words.data(), r0, rows);
        }
        outputs.commit();
        return final ? final->segments() : plan.seeds;
    });
}

namespace {

// A shared file of the run directory read or written at byte offsets.
class SharedFile {
public:
    explicit SharedFile(const std::string& path) {
        if (!m_file.openShared(path)) throwScratchFailure(m_file, true);
    }
    void read(const std::uint64_t offset, void* data, const std::size_t size) {
        if (size > 0 && !m_file.read(offset, data, size)) throwScratchFailure(m_file, false);
    }
    void write(const std::uint64_t offset, const void* data, const std::size_t size) {
        if (size > 0 && !m_file.write(offset, data, size)) throwScratchFailure(m_file, true);
    }

private:
    ScratchFile m_file;
};

std::size_t rowOffset(const int row, const int width) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
}

}  // namespace

std::string runWordsPath(const std::string& runDirectory) { return wordsPath(runDirectory); }

std::string runLabelsPath(const std::string& runDirectory, const int iteration) {
    return labelsPath(runDirectory, iteration);
}

RunPieces findRunPieces(const std::string& runDirectory, const int width, const int height,
                        const SegmentOptions& options, const std::vector<int>& rows) {
    const DistributedPlan plan = planDistributedRun(width, height, options);
    for (std::size_t i = 0; i < rows.size(); i++)
        if (rows[i] < 0 || rows[i] >= height || (i > 0 && rows[i] <= rows[i - 1]))
            failStreamedRun(ErrorKind::BadArgument,
                            "Error: the rows asked for are not ascending rows of the image");
    return guarded([&] {
        RunPieces result;
        result.openedBefore.reserve(static_cast<std::size_t>(height) + 1);
        result.rowCandidates.resize(rows.size());
        ScratchFile recordsFile;
        if (!recordsFile.open(runDirectory)) throwScratchFailure(recordsFile, true);
        PieceRecords records(recordsFile, kPieceWindow);
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        PieceLabeling pieces(
            width, height, absorptionThreshold(pixels, pixels, options.superpixels, options.min_size_factor),
            records);
        RunFile labelsFile(labelsPath(runDirectory, plan.iterations - 1), width);
        const int bandRows = std::min(height, rowsPerTransfer(width));
        LargeBuffer<std::int32_t> labels(rowOffset(bandRows, width));
        std::vector<std::uint64_t> runStarts(runStartWords(width));
        std::size_t wanted = 0;
        for (int r0 = 0; r0 < height; r0 += bandRows) {
            const int count = std::min(bandRows, height - r0);
            labelsFile.readRows(r0, count, labels.data());
            for (int r = 0; r < count; r++) {
                result.openedBefore.push_back(pieces.candidatesOpened());
                const std::int32_t* const row = labels.data() + rowOffset(r, width);
                markRowRunStarts(row, nullptr, width, runStarts.data());
                pieces.addRow(row, runStarts.data());
                if (wanted < rows.size() && rows[wanted] == r0 + r)
                    pieces.lastRowCandidates(result.rowCandidates[wanted++]);
            }
        }
        pieces.finish();
        const std::int64_t candidates = pieces.candidatesOpened();
        result.openedBefore.push_back(candidates);
        LargeBuffer<std::int32_t> numbered(static_cast<std::size_t>(candidates));
        CandidateNumbering numbering;
        const auto labelOf = [&](const std::int64_t c) { return numbered[static_cast<std::size_t>(c)]; };
        for (std::int64_t c = 0; c < candidates; c++)
            numbered[static_cast<std::size_t>(c)] = numbering.next(records.next(), false, labelOf);
        SharedFile(candidatesPath(runDirectory))
            .write(0, numbered.data(), static_cast<std::size_t>(candidates) * sizeof(std::int32_t));
        result.segments = numbering.segments();
        return result;
    });
}

std::string finalLabelsPath(const std::string& runDirectory, const std::string& labelTemporary) {
    return labelTemporary.empty() ? finalPath(runDirectory) : labelTemporary;
}

void labelRunBand(const std::string& runDirectory, const std::string& finalLabels, const int width,
                  const int height, const SegmentOptions& options, const int firstRow, const int rows,
                  const std::vector<std::int64_t>& aboveCandidates, const std::int64_t firstCandidate,
                  const std::int64_t endCandidate, const int threads) {
    const DistributedPlan plan = planDistributedRun(width, height, options);
    checkBand(height, firstRow, rows);
    if (options.enforce_connectivity && (firstCandidate < 0 || endCandidate < firstCandidate))
        failStreamedRun(ErrorKind::BadArgument, "Error: the band's candidates are not the run's");
    guarded([&] {
        // The band's rows with the row above and the row below, where the image has them.
        const int top = std::max(0, firstRow - 1);
        const int bottom = std::min(height, firstRow + rows + 1);
        const int inWindow = firstRow - top;
        LargeBuffer<std::int32_t> labels(rowOffset(bottom - top, width));
        RunFile(labelsPath(runDirectory, plan.iterations - 1), width)
            .readRows(top, bottom - top, labels.data());
        WorkerPool pool(resolveThreadCount(threads));
        if (options.enforce_connectivity) {
            std::vector<std::int32_t> aboveRow, aboveFinal;
            SharedFile candidates(candidatesPath(runDirectory));
            if (firstRow > 0) {
                aboveRow.assign(labels.data(), labels.data() + width);
                aboveFinal.resize(static_cast<std::size_t>(width));
                std::size_t run = 0;
                for (int start = 0; start < width; run++) {
                    int end = start + 1;
                    while (end < width && aboveRow[end] == aboveRow[start]) end++;
                    if (run >= aboveCandidates.size())
                        failStreamedRun(ErrorKind::BadArgument,
                                        "Error: the row above's candidates are not its runs'");
                    std::int32_t label = 0;
                    candidates.read(static_cast<std::uint64_t>(aboveCandidates[run]) * sizeof label, &label,
                                    sizeof label);
                    std::fill(aboveFinal.begin() + start, aboveFinal.begin() + end, label);
                    start = end;
                }
                if (run != aboveCandidates.size())
                    failStreamedRun(ErrorKind::BadArgument,
                                    "Error: the row above's candidates are not its runs'");
            }
            const std::size_t count = static_cast<std::size_t>(endCandidate - firstCandidate);
            std::vector<std::int32_t> numbered(count);
            candidates.read(static_cast<std::uint64_t>(firstCandidate) * sizeof(std::int32_t),
                            numbered.data(), count * sizeof(std::int32_t));
            FinalLabeling final(width, firstCandidate, numbered.data(), count,
                                firstRow > 0 ? aboveRow.data() : nullptr,
                                firstRow > 0 ? aboveFinal.data() : nullptr);
            std::int32_t* const band = labels.data() + rowOffset(inWindow, width);
            final.findRuns(band, bottom - firstRow, pool);
            final.numberRuns();
            final.writeLabels(band, pool);
            if (firstRow > 0) std::copy(aboveFinal.begin(), aboveFinal.end(), labels.data());
        }
        offsetLabels(pool, labels.data(), rowOffset(bottom - top, width), options.start_label);
        SharedFile(finalLabels)
            .write(rowOffset(firstRow, width) * sizeof(std::int32_t),
                   labels.data() + rowOffset(inWindow, width), rowOffset(rows, width) * sizeof(std::int32_t));
        // The band's marks, as if none were marked above its first row.
        LargeBuffer<unsigned char> marks(rowOffset(rows, width));
        const std::vector<unsigned char> none(static_cast<std::size_t>(width), 0);
        for (int r = 0; r < rows; r++)
            paintContourRow(labels.data(), width, bottom - top, inWindow + r,
                            r == 0 ? none.data() : marks.data() + rowOffset(r - 1, width),
                            marks.data() + rowOffset(r, width), nullptr, kContourColour);
        SharedFile(marksPath(runDirectory))
            .write(rowOffset(firstRow, width), marks.data(), rowOffset(rows, width));
        return 0;
    });
}

std::vector<int> settleRunMarks(const std::string& runDirectory, const std::string& finalLabels,
                                const int width, const int height, const std::vector<int>& bandStarts) {
    planDistributedRun(width, height, 1);
    return guarded([&] {
        SharedFile finals(finalLabels);
        SharedFile marks(marksPath(runDirectory));
        SharedFile settledMarks(settledMarksPath(runDirectory));
        const std::size_t row = static_cast<std::size_t>(width);
        std::vector<std::int32_t> window(3 * row);
        std::vector<unsigned char> above(row), here(row), guessed(row);
        std::vector<int> settled;
        int checked = 0;
        for (const int start : bandStarts) {
            if (start <= 0 || start < checked) continue;
            if (start >= height) break;
            // The row above is settled already when it was marked again.
            if (!settled.empty() && settled.back() == start - 1)
                settledMarks.read(rowOffset(start - 1, width), above.data(), row);
            else
                marks.read(rowOffset(start - 1, width), above.data(), row);
            // Marked again until a row comes out as it was guessed: from
            // there on every row had the inputs it was guessed from.
            for (int r = start; r < height; r++) {
                const int last = std::min(height, r + 2);
                finals.read(rowOffset(r - 1, width) * sizeof(std::int32_t), window.data(),
                            rowOffset(last - (r - 1), width) * sizeof(std::int32_t));
                paintContourRow(window.data(), width, last - (r - 1), 1, above.data(), here.data(), nullptr,
                                kContourColour);
                marks.read(rowOffset(r, width), guessed.data(), row);
                checked = r + 1;
                if (here == guessed) break;
                settledMarks.write(rowOffset(r, width), here.data(), row);
                settled.push_back(r);
                std::swap(above, here);
            }
        }
        return settled;
    });
}

PngBand paintRunBand(const std::string& runDirectory, const int width, const int height, const int firstRow,
                     const int rows, const std::vector<int>& settledRows, const int threads) {
    planDistributedRun(width, height, 1);
    checkBand(height, firstRow, rows);
    return guarded([&] {
        const std::size_t pixels = rowOffset(rows, width);
        LargeBuffer<std::uint32_t> words(pixels);
        LargeBuffer<unsigned char> marks(pixels);
        RunFile(wordsPath(runDirectory), width).readRows(firstRow, rows, words.data());
        SharedFile(marksPath(runDirectory)).read(rowOffset(firstRow, width), marks.data(), pixels);
        if (!settledRows.empty()) {
            SharedFile settled(settledMarksPath(runDirectory));
            for (const int r : settledRows) {
                if (r < firstRow || r >= firstRow + rows)
                    failStreamedRun(ErrorKind::BadArgument, "Error: a settled row lies outside the band");
                settled.read(rowOffset(r, width), marks.data() + rowOffset(r - firstRow, width),
                             static_cast<std::size_t>(width));
            }
        }
        for (std::size_t i = 0; i < pixels; i++)
            if (marks[i]) words[i] = kContourColour;
        SharedFile out(pngBandPath(runDirectory, firstRow));
        PngBand band;
        const bool ok = encodePngBand(
            words.data(), width, height, firstRow, rows,
            [&](const unsigned char* bytes, const std::size_t size) {
                out.write(band.bytes, bytes, size);
                band.bytes += size;
                return true;
            },
            threads, band.adler, band.filteredBytes);
        if (!ok) failStreamedRun(ErrorKind::BadArgument, "Error: the band is not whole pieces of the PNG");
        return band;
    });
}

void placePngBand(const std::string& runDirectory, const std::string& contourTemporary, const int width,
                  const int height, const std::vector<PngBand>& bands, const std::size_t index,
                  const int firstRow) {
    planDistributedRun(width, height, 1);
    if (index >= bands.size() || contourTemporary.empty())
        failStreamedRun(ErrorKind::BadArgument, "Error: the PNG's bands are not the run's");
    guarded([&] {
        SharedFile out(contourTemporary);
        const std::vector<unsigned char> head = pngHead(width, height);
        std::uint64_t offset = head.size();
        for (std::size_t b = 0; b < index; b++) offset += bands[b].bytes;
        if (index == 0) out.write(0, head.data(), head.size());
        SharedFile part(pngBandPath(runDirectory, firstRow));
        std::vector<unsigned char> buffer(
            static_cast<std::size_t>(std::min<std::uint64_t>(bands[index].bytes, kTransferPixels * 4)));
        for (std::uint64_t at = 0; at < bands[index].bytes;) {
            const std::size_t now =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bands[index].bytes - at));
            part.read(at, buffer.data(), now);
            out.write(offset + at, buffer.data(), now);
            at += now;
        }
        if (index + 1 == bands.size()) {
            uLong adler = adler32(0L, Z_NULL, 0);
            for (const PngBand& band : bands)
                adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredBytes));
            const std::vector<unsigned char> tail = pngTail(adler);
            out.write(offset + bands[index].bytes, tail.data(), tail.size());
        }
        return 0;
    });
}

}  // namespace vesk::detail
