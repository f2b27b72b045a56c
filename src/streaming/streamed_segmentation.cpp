#include "streaming/streamed_segmentation.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "engine/cluster_bands.h"
#include "engine/clustering_kernels.h"
#include "engine/conversion.h"
#include "engine/engine_arguments.h"
#include "engine/row_spans.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "streaming/band_passes.h"
#include "streaming/piece_labeling.h"
#include "utils/temporary_files.h"
#include "vesk/large_buffer.h"
#include "vesk/simd.h"
#include "vesk/threads.h"

namespace vesk::detail {

namespace {

// The rows of the input the seed pass keeps from one band for the next.
constexpr int kCarriedRows = 2 * kSeedReach;
// The rows of the source's first read; each later read takes twice as many
// as the one before, up to the band.
constexpr int kFirstReadRows = 16;
// Bytes per pixel of a band: its words and its labels, twice each (one
// band's are written, or numbered, while the next is worked on), its three
// Lab planes, the colour conversion's table of the band's colours (one per
// 8 pixels at the most, 24 bytes each) and, twice, a bit per pixel marking
// where the labels' runs start.
constexpr std::uint64_t kBandBytesPerPixel = 2 * 4 + 2 * 4 + 24 + 3 + 1;
// Per thread besides its share of the band: a piece's distances are counted
// apart; the conversion's tables (at most 2^18 entries of 32 bytes, or the
// 4 MB of colour groups) and the thread's stack.
constexpr std::uint64_t kThreadBytes = (std::uint64_t{8} << 20) + kWorkerStackBytes;
// Per seed: its five values, centre, window, sums (one cache line), count
// before the band, and its entries in the pieces' seed lists.
constexpr std::uint64_t kSeedBytes = 5 * 8 + sizeof(ClusterCentre) + sizeof(Window) + sizeof(ClusterSums) + 8;
// Per column, for the connectivity pass's runs, sets and waiting candidates
// of two rows.
constexpr std::uint64_t kColumnBytes = 512;
// The candidates' records and labels the connectivity pass holds at most.
constexpr std::uint64_t kMostPieceWindow = std::uint64_t{1} << 20;
constexpr std::uint64_t kLeastPieceWindow = 4096;
// Pixels of a band from which its writing goes to a thread of its own.
constexpr std::size_t kLeastBackgroundPixels = std::size_t{1} << 18;
// Bytes a thread moves at the least when a band is read or written in parts.
constexpr std::size_t kLeastTransferBytes = std::size_t{4} << 20;
// The update's groups a band holds at the least for it to be cut into them.
constexpr int kLeastGroupsPerBand = 4;
// What the run's other small structures take, whatever the image.
constexpr std::uint64_t kFixedBytes = std::uint64_t{4} << 20;
// Bytes of the mask read at a time while its pixels inside are counted.
constexpr std::size_t kMaskChunkBytes = std::size_t{1} << 20;

// The index of the image's colours (4 MiB, 28 bytes per colour) takes at
// most this share of the budget; an image with more colours than it holds
// has each band converted anew on every pass.
constexpr std::uint64_t kColourIndexShare = 4;
constexpr std::uint64_t kColourIndexBase = std::uint64_t{4} << 20;
constexpr std::uint64_t kBytesPerColour = sizeof(ColourIndex::Lab) + sizeof(std::uint32_t);
constexpr std::uint64_t kMostColourIndex = kColourIndexBase + (std::uint64_t{1} << 24) * kBytesPerColour;

// What the options add to the run's buffers.
struct Needs {
    // The mask: a byte a pixel of the band (and of the carried rows) and
    // each row's inside span.
    bool masked = false;
    // Each cluster's normaliser, and each thread's largest distances.
    bool adaptive = false;
};

struct Plan {
    int bandRows = 0;
    int threads = 1;
    std::size_t pieceWindow = kMostPieceWindow;
    std::uint64_t colourIndexBytes = kMostColourIndex;
};

std::string mebibytes(const std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// Sizes every buffer from the budget: first the seeds' tables, a thread and
// the smallest band, then as many more threads as a quarter of the budget
// holds, then the band.
Plan planRun(const int width, const int height, const std::uint64_t seeds, const int step, const Needs& needs,
             const StreamLimits& limits) {
    Plan plan;
    const std::uint64_t pieceRowsBytes = std::uint64_t{kPieceRows} * width * sizeof(double);
    // A thread's seeds read the Lab values of a few rows.
    const std::uint64_t seedRowsBytes = std::uint64_t{2 * kSeedReach + 1} * width * 3 * sizeof(double);
    const std::uint64_t normaliserBytes = needs.adaptive ? seeds * sizeof(double) : 0;
    const std::uint64_t perThread = kThreadBytes + pieceRowsBytes + seedRowsBytes + normaliserBytes;
    const std::uint64_t maskBytesPerPixel = needs.masked ? 1 : 0;
    const std::uint64_t spansBytes =
        needs.masked ? static_cast<std::uint64_t>(height) * sizeof(std::pair<int, int>) : 0;
    const std::uint64_t seedListBytes = seeds * (2 * static_cast<std::uint64_t>(step) / kPieceRows + 2) * 4 +
                                        (static_cast<std::uint64_t>(height) / kPieceRows + 2) * 4;
    const std::uint64_t budget = limits.memoryBytes;
    std::uint64_t window = kMostPieceWindow;
    if (budget > 0) window = std::clamp<std::uint64_t>(budget / 1024, kLeastPieceWindow, kMostPieceWindow);
    plan.pieceWindow = static_cast<std::size_t>(window);
    plan.colourIndexBytes =
        budget > 0 ? std::min(kMostColourIndex, budget / kColourIndexShare) : kMostColourIndex;
    const std::uint64_t fixed = kFixedBytes + seeds * kSeedBytes + seedListBytes +
                                static_cast<std::uint64_t>(width) * kColumnBytes + window * 16 + perThread +
                                normaliserBytes + spansBytes + (budget > 0 ? plan.colourIndexBytes : 0);
    const int requested = resolveThreadCount(limits.threads);
    const std::uint64_t mostRows =
        std::min<std::uint64_t>(height, INT_MAX / static_cast<std::uint64_t>(width));
    const std::uint64_t rowBytes = (kBandBytesPerPixel + maskBytesPerPixel) * width;
    const std::uint64_t carriedBytes =
        kCarriedRows * (4 + maskBytesPerPixel) * static_cast<std::uint64_t>(width);
    if (budget == 0) {
        plan.threads = requested;
        plan.bandRows = static_cast<int>(mostRows);
    } else {
        const std::uint64_t leastBand = rowBytes + carriedBytes;
        if (fixed + leastBand > budget)
            failStreamedRun(ErrorKind::ImageTooLarge,
                            std::string(kTooLargeForBudget) + " (a streamed run needs at least " +
                                mebibytes(fixed + leastBand) + ", " + mebibytes(budget) + " available)");
        const std::uint64_t moreThreads = std::min(budget / 4, budget - fixed - leastBand) / perThread;
        plan.threads = static_cast<int>(std::min<std::uint64_t>(requested, 1 + moreThreads));
        const std::uint64_t left = budget - fixed - (plan.threads - 1) * perThread;
        plan.bandRows =
            static_cast<int>(std::clamp<std::uint64_t>((left - carriedBytes) / rowBytes, 1, mostRows));
    }
    if (limits.bandRows > 0)
        plan.bandRows = static_cast<int>(std::min<std::uint64_t>(limits.bandRows, mostRows));
    return plan;
}

class StreamedRun {
public:
    StreamedRun(RowSource& source, MaskRowSource* mask, const SegmentOptions& options,
                const StreamLimits& limits, LabelRowSink& sink)
        : m_source(source), m_maskSource(mask), m_sink(sink), m_width(source.width()),
          m_height(source.height()), m_superpixels(options.superpixels), m_weight(options.weight),
          m_options(options), m_limits(limits) {}

    int run() {
        checkArguments();
        m_inside = pixels();
        if (m_maskSource) countInside();
        if (m_inside == 0) return writeNothingInside();
        m_step = streamedGridStep(m_inside, m_superpixels);
        seedGridAxes(m_width, m_height, m_step, m_gridColumns, m_gridRows);
        const std::uint64_t seeds = static_cast<std::uint64_t>(m_gridColumns.size()) * m_gridRows.size();
        m_plan = planRun(m_width, m_height, seeds, m_step, Needs{masked(), m_options.adaptive}, m_limits);
        openScratch(m_wordsFile);
        openScratch(m_ranksFile);
        openScratch(m_labelsFile);
        openScratch(m_recordsFile);
        openScratch(m_pieceLabelsFile);
        m_pool = std::make_unique<WorkerPool>(m_plan.threads);
        if (m_plan.colourIndexBytes >= kColourIndexBase) m_colours = std::make_unique<ColourIndex>(*m_pool);
        readSourceAndSeed();
        allocateBands();
        PieceRecords records(m_recordsFile, m_plan.pieceWindow);
        PieceLabeling pieces(
            m_width, m_height,
            absorptionThreshold(m_inside, pixels(), m_superpixels, m_options.min_size_factor), records,
            masked());
        cluster(pieces);
        if (!m_options.enforce_connectivity) return writeLabels(nullptr);
        pieces.finish();
        return writeLabels(&records);
    }

private:
    std::uint64_t pixels() const { return static_cast<std::uint64_t>(m_width) * m_height; }

    // A mask that holds every pixel runs exactly the unmasked road.
    bool masked() const { return m_inside < pixels(); }

    // With the whole image in one band, nothing leaves memory between passes
    // and the colours are converted once.
    bool resident() const { return m_plan.bandRows >= m_height; }

    void checkArguments() const {
        const std::pair<int, int> maskSize =
            m_maskSource ? std::make_pair(m_maskSource->width(), m_maskSource->height())
                         : std::make_pair(0, 0);
        checkStreamedRun(m_width, m_height, m_options, m_maskSource ? &maskSize : nullptr);
    }

    // ---- The mask ---------------------------------------------------------------
    // The grid interval comes from the count of pixels inside, which the
    // seeds need before the image is read: the mask is read first, on its
    // own (a byte a pixel, a quarter of the image's words), into a file of
    // its own that every later pass reads in step with the image, and each
    // row's inside span is kept.
    void countInside() {
        openScratch(m_maskFile);
        const int chunkRows = static_cast<int>(std::clamp<std::size_t>(
            kMaskChunkBytes / static_cast<std::size_t>(m_width), 1, static_cast<std::size_t>(m_height)));
        LargeBuffer<std::uint8_t> chunk(static_cast<std::size_t>(chunkRows) * m_width);
        m_spans.assign(static_cast<std::size_t>(m_height), {0, 0});
        m_inside = 0;
        for (int r0 = 0; r0 < m_height; r0 += chunkRows) {
            const int rows = std::min(chunkRows, m_height - r0);
            m_maskSource->readRows(chunk.data(), rows);
            for (int r = 0; r < rows; r++) {
                const std::uint8_t* const row = chunk.data() + static_cast<std::size_t>(r) * m_width;
                const auto [first, end] = insideSpan(row, m_width);
                m_spans[static_cast<std::size_t>(r0 + r)] = {first, end};
                const std::uint64_t inside = static_cast<std::uint64_t>(
                    std::count_if(row + first, row + end, [](const std::uint8_t m) { return m != 0; }));
                if (inside > 0 && m_inside == 0)
                    m_firstInside = static_cast<std::uint64_t>(r0 + r) * m_width + first;
                m_inside += inside;
            }
            if (!m_maskFile.write(offsetOf(r0, 1), chunk.data(), static_cast<std::size_t>(rows) * m_width))
                throwScratchFailure(m_maskFile, true);
        }
        if (masked()) return;
        m_maskFile.close();
        m_spans = {};
    }

    // Every label -1, band by band with the image's words.
    int writeNothingInside() {
        m_plan = planRun(m_width, m_height, 0, 1, Needs{true, false}, m_limits);
        const std::size_t bandPixels = static_cast<std::size_t>(m_plan.bandRows) * m_width;
        m_words.resize(bandPixels);
        m_labels.resize(bandPixels);
        std::fill_n(m_labels.data(), bandPixels, -1);
        for (int r0 = 0; r0 < m_height; r0 += m_plan.bandRows) {
            const int rows = std::min(m_plan.bandRows, m_height - r0);
            m_source.readRows(m_words.data(), rows);
            m_sink.writeRows(m_labels.data(), m_words.data(), r0, rows);
        }
        return 0;
    }

    void openScratch(ScratchFile& file) const {
        if (!file.open(m_limits.temporaryDirectory)) throwScratchFailure(file, true);
    }

    // The band's other buffers wait until the whole source has been read: a
    // file that declares far more rows than it holds fails before they
    // would be allocated.
    void allocateBands() {
        const std::size_t bandPixels = static_cast<std::size_t>(m_plan.bandRows) * m_width;
        if (!resident()) growWords(bandPixels + static_cast<std::size_t>(kCarriedRows) * m_width);
        m_labels.resize(bandPixels);
        if (!resident()) m_pieceLabels.resize(bandPixels);
        if (!resident()) m_spareWords.resize(m_words.size());
        m_runStarts.resize(static_cast<std::size_t>(m_plan.bandRows) * rowWords());
        if (!resident()) m_pieceRunStarts.resize(m_runStarts.size());
        for (LargeBuffer<double>* plane : {&m_l, &m_a, &m_b}) plane->resize(bandPixels);
        m_distances.resize(static_cast<std::size_t>(m_pool->size()));
        for (LargeBuffer<double>& dist : m_distances)
            dist.resize(static_cast<std::size_t>(kPieceRows) * m_width);
    }

    // Exactly to `count` words (and mask bytes), those held kept: the
    // buffers never take more than the band's share of the budget.
    void growWords(const std::size_t count) {
        if (count <= m_words.size()) return;
        m_words.reserve(count);
        m_words.resize(count);
        if (!masked()) return;
        m_maskBand.reserve(count);
        m_maskBand.resize(count);
    }

    std::uint64_t offsetOf(const int row, const std::size_t elementBytes) const {
        return static_cast<std::uint64_t>(row) * m_width * elementBytes;
    }

    // A band goes to and from its file in parts on the threads: one thread
    // copies from the page cache at a fraction of what the memory gives.
    template <typename Transfer>
    void transferBand(const int r0, const int rows, const std::size_t elementBytes,
                      const Transfer& transfer) {
        const std::size_t elements = static_cast<std::size_t>(rows) * m_width;
        const std::size_t bytes = elements * elementBytes;
        const int parts = static_cast<int>(std::clamp<std::size_t>(bytes / kLeastTransferBytes, 1,
                                                                   static_cast<std::size_t>(m_pool->size())));
        const std::uint64_t offset = offsetOf(r0, elementBytes);
        m_pool->run(parts, [&](const int part) {
            const std::size_t begin = elements * part / parts, end = elements * (part + 1) / parts;
            transfer(offset + begin * elementBytes, begin * elementBytes, (end - begin) * elementBytes);
        });
    }

    template <typename T>
    void writeBand(ScratchFile& file, const int r0, const int rows, const T* data) {
        const char* const bytes = reinterpret_cast<const char*>(data);
        transferBand(r0, rows, sizeof(T),
                     [&](const std::uint64_t at, const std::size_t from, const std::size_t size) {
                         if (!file.write(at, bytes + from, size)) throwScratchFailure(file, true);
                     });
    }

    template <typename T>
    void readBand(ScratchFile& file, const int r0, const int rows, T* data) {
        char* const bytes = reinterpret_cast<char*>(data);
        transferBand(r0, rows, sizeof(T),
                     [&](const std::uint64_t at, const std::size_t from, const std::size_t size) {
                         if (!file.read(at, bytes + from, size)) throwScratchFailure(file, false);
                     });
    }

    // ---- The seeds ----------------------------------------------------------
    // The source is read band by band into the words file. A grid row's
    // seeds are placed and moved as soon as the rows they read are in, from
    // the band and the rows carried over from the band before.
    //
    // The reads start with a few rows and double up to the band, so that
    // the words' buffer grows only as rows arrive. With the whole image in
    // one band the rows stay where they are read and nothing is carried.
    void readSourceAndSeed() {
        std::size_t nextGridRow = 0;
        int carried = 0;
        int chunkRows = std::min(m_plan.bandRows, kFirstReadRows);
        for (int r0 = 0, rows = 0; r0 < m_height;
             r0 += rows, chunkRows = std::min(m_plan.bandRows, 2 * chunkRows)) {
            rows = std::min(chunkRows, m_height - r0);
            const int first = resident() ? r0 : carried;
            growWords(static_cast<std::size_t>(first + rows) * m_width);
            std::uint32_t* const band = m_words.data() + static_cast<std::size_t>(first) * m_width;
            m_source.readRows(band, rows);
            if (!resident()) writeBand(m_wordsFile, r0, rows, band);
            if (masked())
                readBand(m_maskFile, r0, rows, m_maskBand.data() + static_cast<std::size_t>(first) * m_width);
            if (m_colours) markColours(band, rows);
            const int r1 = r0 + rows;
            std::size_t ready = nextGridRow;
            while (ready < m_gridRows.size() && std::min(m_height, m_gridRows[ready] + kSeedReach + 1) <= r1)
                ready++;
            seedGridRows(nextGridRow, ready, r0 - first);
            nextGridRow = ready;
            if (r1 == m_height || resident()) continue;
            const int keep = std::min(kCarriedRows, r1);
            std::memmove(m_words.data(),
                         m_words.data() + static_cast<std::size_t>(carried + rows - keep) * m_width,
                         static_cast<std::size_t>(keep) * m_width * sizeof(std::uint32_t));
            if (masked())
                std::memmove(m_maskBand.data(),
                             m_maskBand.data() + static_cast<std::size_t>(carried + rows - keep) * m_width,
                             static_cast<std::size_t>(keep) * m_width);
            carried = keep;
        }
        if (masked() && m_seeds.l.empty()) seedFirstInsidePixel();
        if (m_colours &&
            kColourIndexBase + m_colours->colours(*m_pool) * kBytesPerColour <= m_plan.colourIndexBytes)
            m_colours->convert(*m_pool);
        else
            m_colours.reset();
    }

    void markColours(const std::uint32_t* words, const int rows) {
        const int count = rows * m_width;
        const int parts = m_pool->size() == 1 ? 1 : 2 * m_pool->size();
        m_pool->run(parts, [&](const int part) {
            const std::pair<int, int> range = splitRange(count, parts, part);
            m_colours->mark(words + range.first, range.second - range.first);
        });
    }

    // Grid rows [first, last) in parallel; the seeds are kept in grid order.
    void seedGridRows(const std::size_t first, const std::size_t last, const int wordsFirstRow) {
        std::vector<SeedSet> rows(last - first);
        m_pool->run(static_cast<int>(last - first), [&](const int j) {
            rows[static_cast<std::size_t>(j)] =
                seedGridRow(m_words.data(), masked() ? m_maskBand.data() : nullptr, wordsFirstRow, m_width,
                            m_height, m_gridRows[first + static_cast<std::size_t>(j)], m_gridColumns);
        });
        for (const SeedSet& row : rows) appendSeeds(m_seeds, row);
    }

    // A mask that no grid point falls in still gets its pixels clustered,
    // from the first inside pixel in raster order, whose rows are read back.
    void seedFirstInsidePixel() {
        const int Y = static_cast<int>(m_firstInside / static_cast<std::uint64_t>(m_width));
        const int X = static_cast<int>(m_firstInside % static_cast<std::uint64_t>(m_width));
        const int y0 = std::max(0, Y - kSeedReach);
        const int rows = std::min(m_height, Y + kSeedReach + 1) - y0;
        if (!resident()) {
            readBand(m_wordsFile, y0, rows, m_words.data());
            readBand(m_maskFile, y0, rows, m_maskBand.data());
        }
        m_seeds =
            seedGridRow(m_words.data(), m_maskBand.data(), resident() ? 0 : y0, m_width, m_height, Y, {X});
    }

    // ---- The clustering -------------------------------------------------------
    // The update's groups: about one per thread in each band, but each at
    // least two grid intervals high, since a group also reads the rows its
    // windows reach beyond its seeds, an interval above and below. A band
    // that holds only a few such groups has them in turn more than side by
    // side, and reads its rows twice for little: one group takes it all.
    int updateGroups() const {
        const int rows = std::max({1, m_plan.bandRows / m_pool->size(), 2 * m_step});
        if (m_plan.bandRows / rows < kLeastGroupsPerBand) return 1;
        return static_cast<int>((static_cast<long long>(m_height) + rows - 1) / rows);
    }

    // Each iteration reads the words and labels band by band, assigns every
    // pixel of the band and adds it to its cluster's sums in raster order,
    // which the bands from the top keep. The last iteration's labels go to
    // the connectivity pass.
    void cluster(PieceLabeling& pieces) {
        const double S = m_step;
        const double q = S / m_weight;
        m_invwt = 1.0 / (q * q);
        const SimdKernel kernel = activeSimdKernel();
        m_assignWindow = assignWindowKernelFor(kernel);
        m_accumulate = accumulateRowsKernelFor(kernel);
        const int numk = static_cast<int>(m_seeds.l.size());
        m_groups = std::make_unique<UpdateGroups>(numk, updateGroups());
        m_countsBefore.resize(static_cast<std::size_t>(numk));
        const int pieceCount = (m_height + kPieceRows - 1) / kPieceRows;
        const int iterations = m_options.iterations;
        if (m_options.adaptive)
            m_normalisers = std::make_unique<ColourNormalisers>(numk, m_pool->size(), m_weight);
        std::unique_ptr<BackgroundTask> background;
        // Whether the band's words and labels (from the second pass on) are
        // in their buffers already, and whether the band after them will be
        // once the running background task is done.
        bool bandRead = false, nextRead = false;
        const int bands = (m_height + m_plan.bandRows - 1) / m_plan.bandRows;
        for (int itr = 0; itr < iterations; itr++) {
            placeWindows(m_seeds, S, m_width, m_height, m_centres, m_windows);
            listSeedsPerBand(m_windows, kPieceRows, pieceCount, m_pieceSeeds);
            m_groups->widen(m_windows);
            if (m_normalisers) m_normalisers->startRound();
            // The last iteration's centres are never used.
            const bool update = itr + 1 < iterations;
            m_groups->clear();
            std::fill(m_countsBefore.begin(), m_countsBefore.end(), 0.0);
            for (int band = 0; band < bands; band++) {
                const int r0 = band * m_plan.bandRows;
                const int rows = std::min(m_plan.bandRows, m_height - r0);
                const std::size_t bandPixels = static_cast<std::size_t>(rows) * m_width;
                // From the second pass on, a band's colours come as their
                // ranks in the index, written by the first.
                const bool ranked = m_colours && !resident() && itr > 0;
                const bool ranking = m_colours && !resident() && itr == 0;
                if (!resident() && !bandRead)
                    readBand(ranked ? m_ranksFile : m_wordsFile, r0, rows, m_words.data());
                if (masked() && !resident()) readBand(m_maskFile, r0, rows, m_maskBand.data());
                if (itr == 0)
                    std::fill_n(m_labels.begin(), bandPixels, -1);
                else if (!resident() && !bandRead)
                    readBand(m_labelsFile, r0, rows, m_labels.data());
                const Conversion conversion = ranked                  ? Conversion::ranks
                                              : ranking               ? Conversion::wordsToRanks
                                              : resident() && itr > 0 ? Conversion::none
                                                                      : Conversion::words;
                clusterBand(r0, r0 + rows, update, conversion, background != nullptr);
                // The ranks stand for the words from now on; their file's space goes.
                if (ranking && r0 + rows == m_height) m_wordsFile.close();
                if (resident()) {
                    if (!update) labelPieces(pieces, m_labels.data(), m_runStarts.data(), rows);
                    continue;
                }
                // The band's labels are written, and in the last pass their
                // pieces found, while the next band is clustered; a small
                // band is done with sooner than a thread is started.
                if (background) background->wait();
                bandRead = nextRead;
                std::swap(m_labels, m_pieceLabels);
                if (!update) std::swap(m_runStarts, m_pieceRunStarts);
                if (ranking || bandRead) std::swap(m_words, m_spareWords);
                const auto writeRanks = [this, r0, rows] {
                    if (!m_ranksFile.write(offsetOf(r0, sizeof(std::uint32_t)), m_spareWords.data(),
                                           static_cast<std::size_t>(rows) * m_width * sizeof(std::uint32_t)))
                        throwScratchFailure(m_ranksFile, true);
                };
                const auto writeLabels = [this, r0, rows] {
                    if (!m_labelsFile.write(offsetOf(r0, sizeof(std::int32_t)), m_pieceLabels.data(),
                                            static_cast<std::size_t>(rows) * m_width * sizeof(std::int32_t)))
                        throwScratchFailure(m_labelsFile, true);
                };
                // The ranks' write, the labels' write and the pieces' search
                // read the band alone: each has a thread of its own when the
                // band is large.
                const bool apart = bandPixels >= kLeastBackgroundPixels;
                // Then the band after next is read into the buffers the
                // band's ranks and labels leave: the next band's are there
                // already, or are read at its start.
                const std::optional<std::pair<int, int>> ahead = bandAfterNext(itr, band, bands);
                nextRead = ahead.has_value();
                const auto readAhead = [this, ahead] {
                    const int aheadRows = std::min(m_plan.bandRows, m_height - ahead->second);
                    const bool aheadRanked = m_colours && ahead->first > 0;
                    readWhole(aheadRanked ? m_ranksFile : m_wordsFile, ahead->second, aheadRows,
                              m_spareWords.data());
                    if (ahead->first > 0)
                        readWhole(m_labelsFile, ahead->second, aheadRows, m_pieceLabels.data());
                };
                const auto finishBand = [this, &pieces, rows, update, ranking, apart, writeRanks, writeLabels,
                                         ahead, readAhead] {
                    std::unique_ptr<BackgroundTask> ranks, labels;
                    if (ranking && apart) ranks = std::make_unique<BackgroundTask>(writeRanks);
                    if (ranking && !apart) writeRanks();
                    if (!update && apart) labels = std::make_unique<BackgroundTask>(writeLabels);
                    if (!labels) writeLabels();
                    if (!update) labelPieces(pieces, m_pieceLabels.data(), m_pieceRunStarts.data(), rows);
                    if (labels) labels->wait();
                    if (ranks) ranks->wait();
                    if (ahead) readAhead();
                };
                if (!apart)
                    finishBand();
                else
                    background = std::make_unique<BackgroundTask>(finishBand);
            }
            if (background) background->wait();
            background.reset();
            if (m_normalisers) m_normalisers->endRound();
            if (update)
                for (int g = 0; g < m_groups->size(); g++)
                    for (int k = m_groups->firstLabel(g); k < m_groups->firstLabel(g) + m_groups->clusters(g);
                         k++)
                        setCentre(m_groups->sums(g)[k - m_groups->firstLabel(g)], k, m_seeds.l, m_seeds.a,
                                  m_seeds.b, m_seeds.x, m_seeds.y);
        }
    }

    // The band two after `band` of pass itr in pass order, as the pass
    // and its first row; none past the last pass.
    std::optional<std::pair<int, int>> bandAfterNext(const int itr, const int band, const int bands) const {
        const int next = band + 2;
        const int pass = itr + next / bands;
        if (pass >= m_options.iterations) return std::nullopt;
        return std::make_pair(pass, (next % bands) * m_plan.bandRows);
    }

    // Rows [r0, r0 + rows) of file into data, in one read on the caller's
    // thread.
    template <typename T>
    void readWhole(ScratchFile& file, const int r0, const int rows, T* data) {
        if (!file.read(offsetOf(r0, sizeof(T)), data, static_cast<std::size_t>(rows) * m_width * sizeof(T)))
            throwScratchFailure(file, false);
    }

    // The connectivity pass tells the pixels outside from those no window
    // reached by their label: rows [first, last) of the band are marked by
    // the thread that assigned them, while they are in its cache.
    void markOutside(const int first, const int last) {
        const std::size_t end = static_cast<std::size_t>(last) * m_width;
        for (std::size_t i = static_cast<std::size_t>(first) * m_width; i < end; i++)
            if (!m_maskBand[i]) m_labels[i] = kOutsideLabel;
    }

    bool marksOutside() const { return masked() && m_options.enforce_connectivity; }

    void labelPieces(PieceLabeling& pieces, const std::int32_t* labels, const std::uint64_t* runStarts,
                     const int rows) const {
        for (int r = 0; r < rows; r++)
            pieces.addRow(labels + static_cast<std::size_t>(r) * m_width,
                          runStarts + static_cast<std::size_t>(r) * rowWords());
    }

    std::size_t rowWords() const { return runStartWords(m_width); }

    // Marks where the runs of equal labels of rows [first, last) of the band
    // start, for the connectivity pass: found by the thread that assigned
    // them, while they are in its cache. The pixels outside a mask count as
    // markOutside labels them.
    void markRunStarts(const int first, const int last) {
        const bool outside = marksOutside();
        for (int r = first; r < last; r++) {
            const std::size_t row = static_cast<std::size_t>(r) * m_width;
            markRowRunStarts(m_labels.data() + row, outside ? m_maskBand.data() + row : nullptr, m_width,
                             m_runStarts.data() + static_cast<std::size_t>(r) * rowWords());
        }
    }

    // The conversion is a function of the colour alone, so a band's planes
    // hold the bits the whole image's would, whether looked up in the index
    // of the image's colours or converted anew. Each piece is converted by
    // the thread that assigns it, right before, so that its planes are read
    // from the cache.
    enum class Conversion { none, words, wordsToRanks, ranks };

    void convertPixels(const std::size_t begin, const int count, const Conversion conversion) {
        std::uint32_t* const words = m_words.data() + begin;
        if (conversion == Conversion::ranks)
            return m_colours->lookUpRanks(words, count, m_l.data() + begin, m_a.data() + begin,
                                          m_b.data() + begin);
        if (m_colours) {
            m_colours->lookUp(words, count, m_l.data() + begin, m_a.data() + begin, m_b.data() + begin);
            if (conversion == Conversion::wordsToRanks) m_colours->rank(words, count);
            return;
        }
        convertToLab(m_words.data() + begin, count, m_l.data() + begin, m_a.data() + begin,
                     m_b.data() + begin, 1);
    }

    // Rows [y0, y1) of the band from row r0. With a mask only the rows'
    // inside spans are looked up, which is all the assignment and the update
    // read; the ranks are still written for every pixel, which the sink's
    // words come back from.
    void convertRows(const int y0, const int y1, const int r0, const Conversion conversion) {
        const std::size_t begin = static_cast<std::size_t>(y0 - r0) * m_width;
        if (!masked()) return convertPixels(begin, (y1 - y0) * m_width, conversion);
        for (int y = y0; y < y1; y++) {
            const std::pair<int, int> span = m_spans[static_cast<std::size_t>(y)];
            const std::size_t row = static_cast<std::size_t>(y - r0) * m_width;
            if (span.first < span.second)
                convertPixels(row + span.first, span.second - span.first,
                              conversion == Conversion::wordsToRanks ? Conversion::words : conversion);
        }
        if (conversion == Conversion::wordsToRanks)
            m_colours->rank(m_words.data() + begin, (y1 - y0) * m_width);
    }

    // The band's pieces go to the threads; a thread is left to the band
    // before's writing while it lasts.
    void clusterBand(const int r0, const int r1, const bool update, const Conversion conversion,
                     const bool background) {
        const int numk = static_cast<int>(m_seeds.l.size());
        BandAssignment job{m_pieceSeeds, m_windows, m_centres, m_assignWindow,
                           m_accumulate, m_invwt,   m_width};
        if (masked()) {
            job.bandMask = m_maskBand.data();
            job.spans = m_spans.data();
        }
        job.normalisers = m_normalisers.get();
        job.S2 = static_cast<double>(m_step) * m_step;
        if (update) job.groups = m_groups.get();
        const int threads = background && m_pool->size() > 2 ? m_pool->size() - 1 : m_pool->size();
        clusterBandPieces(
            *m_pool, threads, job, {m_l.data(), m_a.data(), m_b.data(), m_labels.data()}, m_distances, r0, r1,
            nullptr, numk,
            [&](const int y0, const int y1) {
                if (conversion != Conversion::none) convertRows(y0, y1, r0, conversion);
            },
            [&](const int first, const int last) {
                if (marksOutside()) markOutside(first, last);
                markRunStarts(first, last);
            });
        if (update) m_groups->addBandRows(r0, m_countsBefore.data());
    }

    // ---- The final labels --------------------------------------------------------
    // A band's labels and the words of its rows, back from their files.
    void loadBand(const int r0, const int rows, std::int32_t* labels, std::uint32_t* words) {
        readBand(m_labelsFile, r0, rows, labels);
        if (!m_colours) return readBand(m_wordsFile, r0, rows, words);
        readBand(m_ranksFile, r0, rows, words);
        const int count = rows * m_width;
        const int parts = m_pool->size() == 1 ? 1 : 2 * m_pool->size();
        m_pool->run(parts, [&](const int part) {
            const std::pair<int, int> range = splitRange(count, parts, part);
            m_colours->unrank(words + range.first, range.second - range.first);
        });
    }

    // Each band's runs are found on the pool, numbered on a thread of their
    // own (when the band is large) while the pool reads the next band, then
    // written over the band's labels by the pool, and the band goes to the
    // sink from the caller's thread. The runs take the place of the Lab
    // planes and distances, which the clustering is done with. Without
    // records (no connectivity pass) the clusters' numbers are the labels.
    int writeLabels(PieceRecords* records) {
        for (LargeBuffer<double>* plane : {&m_l, &m_a, &m_b}) LargeBuffer<double>().swap(*plane);
        std::vector<LargeBuffer<double>>().swap(m_distances);
        std::optional<FinalLabeling> final;
        if (records) final.emplace(m_width, *records, m_pieceLabelsFile, m_plan.pieceWindow);
        if (!resident()) {
            m_spareWords.resize(m_words.size());
            loadBand(0, std::min(m_plan.bandRows, m_height), m_labels.data(), m_words.data());
        }
        for (int r0 = 0; r0 < m_height; r0 += m_plan.bandRows) {
            const int rows = std::min(m_plan.bandRows, m_height - r0);
            const int next = r0 + rows;
            if (final) final->findRuns(m_labels.data(), rows, *m_pool);
            {
                std::unique_ptr<BackgroundTask> numbering;
                if (final && next < m_height &&
                    static_cast<std::size_t>(rows) * m_width >= kLeastBackgroundPixels)
                    numbering = std::make_unique<BackgroundTask>([&final] { final->numberRuns(); });
                else if (final)
                    final->numberRuns();
                if (next < m_height)
                    loadBand(next, std::min(m_plan.bandRows, m_height - next), m_pieceLabels.data(),
                             m_spareWords.data());
                if (numbering) numbering->wait();
            }
            if (final) final->writeLabels(m_labels.data(), *m_pool);
            offsetLabels(*m_pool, m_labels.data(), static_cast<std::size_t>(rows) * m_width,
                         m_options.start_label);
            m_sink.writeRows(m_labels.data(), m_words.data(), r0, rows);
            std::swap(m_labels, m_pieceLabels);
            std::swap(m_words, m_spareWords);
        }
        return final ? final->segments() : static_cast<int>(m_seeds.l.size());
    }

    RowSource& m_source;
    MaskRowSource* const m_maskSource;
    LabelRowSink& m_sink;
    const int m_width, m_height;
    const int m_superpixels;
    const double m_weight;
    const SegmentOptions m_options;
    const StreamLimits& m_limits;
    // Pixels inside the mask (all of them without one) and the first of them.
    std::uint64_t m_inside = 0;
    std::uint64_t m_firstInside = 0;
    ScratchFile m_maskFile;
    // With a mask, each row's columns from its first inside pixel to one past
    // its last, and the band's mask (with the rows carried in the seeds pass).
    std::vector<std::pair<int, int>> m_spans;
    LargeBuffer<std::uint8_t> m_maskBand;
    std::unique_ptr<ColourNormalisers> m_normalisers;
    Plan m_plan;
    int m_step = 0;
    std::vector<int> m_gridColumns, m_gridRows;
    ScratchFile m_wordsFile, m_ranksFile, m_labelsFile, m_recordsFile, m_pieceLabelsFile;
    std::unique_ptr<WorkerPool> m_pool;
    std::unique_ptr<ColourIndex> m_colours;
    LargeBuffer<std::uint32_t> m_words;
    // A band's ranks while they are written.
    LargeBuffer<std::uint32_t> m_spareWords;
    LargeBuffer<std::int32_t> m_labels;
    // A band's labels while they are written and, in the last pass, their
    // pieces found.
    LargeBuffer<std::int32_t> m_pieceLabels;
    // Where the runs of the last pass's labels start, a bit per pixel, for
    // the band being clustered and the one whose pieces are being found.
    std::vector<std::uint64_t> m_runStarts, m_pieceRunStarts;
    LargeBuffer<double> m_l, m_a, m_b;
    std::vector<LargeBuffer<double>> m_distances;
    SeedSet m_seeds;
    std::vector<ClusterCentre> m_centres;
    std::vector<Window> m_windows;
    BandSeeds m_pieceSeeds;
    std::unique_ptr<UpdateGroups> m_groups;
    std::vector<double> m_countsBefore;
    double m_invwt = 0.0;
    AssignWindowKernel m_assignWindow = nullptr;
    AccumulateRowsKernel m_accumulate = nullptr;
};

}  // namespace

int segmentStreamed(RowSource& source, MaskRowSource* const mask, const SegmentOptions& options,
                    const StreamLimits& limits, LabelRowSink& sink) {
    try {
        StreamedRun run(source, mask, options, limits, sink);
        return run.run();
    } catch (const std::bad_alloc&) {
        failStreamedRun(ErrorKind::OutOfMemory, "Error: out of memory in the streamed run");
    }
}

}  // namespace vesk::detail
