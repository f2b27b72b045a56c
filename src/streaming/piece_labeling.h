// The connectivity pass of the streamed run, row by row from the top, in two
// passes over the clustering's labels with bounded memory.
//
// A piece is a maximal 8-connected set of pixels of one label. Pieces are
// numbered by the raster order of their first pixels, and a piece of at most
// threshold pixels takes the label of a neighbour of its first pixel: the
// last one in neighbour order that lies before it in raster order or belongs
// to a piece whose first pixel does, as the pass in memory decides.
//
// The first pass (PieceLabeling) finds the pieces with a union-find over the
// sets that reach the row being read; a set that no longer reaches it is
// complete. Every run of a row that joins no run above opens a candidate, in
// raster order: the candidates that stay the first of their set are the
// pieces. Each candidate leaves one record (PieceRecords): large, small and
// labelled as an earlier candidate, small without a neighbour, or merged
// into an earlier candidate. The second pass (FinalLabeling) opens the same
// candidates in the same order, numbers them from their records and labels
// every run as the run above it that it touches, or as its candidate.
//
// With a mask, the pixels outside carry kOutsideLabel: their pieces end as
// -1, are never numbered and are no piece's neighbour, and a small piece
// with no neighbour inside is numbered, as in memory.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "infra/parallel.h"
#include "utils/temporary_files.h"
#include "vesk/large_buffer.h"

namespace vesk::detail {

// Throws the StreamFailure of a failed read or write of a scratch file.
[[noreturn]] void throwScratchFailure(const ScratchFile& file, bool writing);

// The candidates' records, one 64-bit word each, kept in a scratch file:
// written in any order while the first pass completes them, read in order by
// the second. Only a window of consecutive candidates is held in memory;
// a record completed after its window went out is written on its own.
class PieceRecords {
public:
    // A record's kind sits in its low two bits, the earlier candidate above.
    enum Kind : std::int64_t { kLarge = 0, kAlone = 1, kSmallLike = 2, kMergedInto = 3 };

    PieceRecords(ScratchFile& file, std::size_t window);

    static std::int64_t record(Kind kind, std::int64_t candidate = 0) { return candidate * 4 + kind; }

    // Candidate c is opened; candidates open in ascending order from 0.
    void opened(std::int64_t c);
    void set(std::int64_t c, std::int64_t record);
    // Writes what is still held; the reading starts.
    void finishWriting();
    // The next candidate's record, from candidate 0 on.
    std::int64_t next();

private:
    void flushWindow();

    ScratchFile& m_file;
    std::vector<std::int64_t> m_window;
    std::int64_t m_base = 0;
    std::int64_t m_opened = 0;
    std::int64_t m_read = 0;
};

// The label of the pixels outside a mask in both passes: no cluster's is this low.
constexpr std::int32_t kOutsideLabel = INT32_MIN;

class PieceLabeling {
public:
    // masked: the rows may hold kOutsideLabel.
    PieceLabeling(int width, int height, std::int64_t threshold, PieceRecords& records, bool masked = false);
    ~PieceLabeling();
    PieceLabeling(const PieceLabeling&) = delete;
    PieceLabeling& operator=(const PieceLabeling&) = delete;

    // The rows' labels, one row of width labels after the other from the
    // top, each with the bits of the columns where its runs start (bit c % 64
    // of word c / 64; column 0 always starts one).
    void addRow(const std::int32_t* labels, const std::uint64_t* runStarts);
    // After the last row: completes every set and record.
    void finish();

    // The candidates opened by the rows added so far.
    std::int64_t candidatesOpened() const;
    // Per run of the last row added, from the left, the first candidate of
    // its set so far: every candidate of a piece ends with the label of the
    // piece's first, so the run's final label is that candidate's.
    void lastRowCandidates(std::vector<std::int64_t>& candidates) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// How the candidates are numbered from their records, one after the other
// in candidate order: a large piece takes the next number, a small one its
// neighbour's label, a merged candidate the label of the one it joined;
// labelOf(c) gives the label of an earlier candidate c.
class CandidateNumbering {
public:
    template <typename LabelOf>
    std::int32_t next(const std::int64_t record, const bool outside, const LabelOf& labelOf) {
        // A piece outside the mask is never numbered, whatever its record.
        if (outside) return -1;
        const std::int64_t other = record >> 2;
        switch (record & 3) {
        case PieceRecords::kLarge: return nextNumber();
        case PieceRecords::kAlone: return m_adjacentLabel;
        case PieceRecords::kSmallLike: m_adjacentLabel = labelOf(other); return m_adjacentLabel;
        default: return labelOf(other);
        }
    }
    // The segments numbered so far.
    int segments() const { return m_lab; }

private:
    std::int32_t nextNumber();

    int m_lab = 0;
    std::int32_t m_adjacentLabel = 0;
};

// The second pass: the final labels, band by band from the top. Far lookups
// (a candidate's label needed long after it was numbered) read the labels
// back from a scratch file.
//
// A band is labelled in three steps. The runs of its rows, and the run above
// that each joins, are found on the pool's threads: they depend on the
// clustering's labels alone. Then the runs are numbered in raster order on
// one thread, each as the run it joins or as the next candidate, which is all
// that depends on the rows before. Last, the threads write the runs' labels
// over the band's.
class FinalLabeling {
public:
    FinalLabeling(int width, PieceRecords& records, ScratchFile& labels, std::size_t window);
    // A band's pass whose candidates are numbered already: those from
    // firstCandidate on have the labels `numbered` (count of them), and the
    // row above the band has the clustering labels aboveRow and the final
    // labels aboveFinal (both null for the image's first band).
    FinalLabeling(int width, std::int64_t firstCandidate, const std::int32_t* numbered, std::size_t count,
                  const std::int32_t* aboveRow, const std::int32_t* aboveFinal);

    // The band's clustering labels, rows * width of them; holds 12 bytes per
    // pixel of the largest band until destroyed.
    void findRuns(const std::int32_t* labels, int rows, WorkerPool& pool);
    // Numbers the runs found last; any thread, while the pool does other work.
    void numberRuns();
    // Replaces the band's clustering labels by the final ones.
    void writeLabels(std::int32_t* labels, WorkerPool& pool) const;
    // The segments numbered so far (all of them after the last band).
    int segments() const { return m_numbering.segments(); }

private:
    struct Run {
        int start, end;
        std::int32_t value;
        std::int32_t label;
    };

    std::int32_t labelOfNextCandidate(bool outside);
    std::int32_t labelOf(std::int64_t candidate);
    void findRowRuns(const std::int32_t* labels, int r);
    void findRowJoins(const std::int32_t* labels, int r);
    std::size_t rowAt(int r) const { return static_cast<std::size_t>(r) * static_cast<std::size_t>(m_width); }
    // The clustering's label of run k of row r of the band.
    std::int32_t runValue(const int r, const int k) const {
        return m_band[rowAt(r) + (k > 0 ? static_cast<std::size_t>(m_ends[rowAt(r) + k - 1]) : 0)];
    }

    int m_width;
    PieceRecords* m_records = nullptr;
    ScratchFile* m_file = nullptr;
    bool m_isNumbered = false;
    const std::int32_t* m_numbered = nullptr;
    std::int64_t m_numberedFirst = 0;
    std::size_t m_numberedCount = 0;
    std::size_t m_block = 1;
    // Labels of candidates [m_blockBase - m_block, m_next), by index modulo 2 * m_block.
    std::vector<std::int32_t> m_ring;
    std::int64_t m_blockBase = 0;
    std::int64_t m_next = 0;
    // Labels read back from the file, by index modulo its size.
    std::vector<std::pair<std::int64_t, std::int32_t>> m_farCache;
    CandidateNumbering m_numbering;
    // The last row's runs of the band before, with their labels.
    std::vector<Run> m_above;
    // Per row of the band: its runs' count and, width apart from the row's
    // first, their ends, the index of the run above each joins (-1 for
    // none) and their labels; a run's clustering value is its first pixel's.
    int m_rows = 0;
    const std::int32_t* m_band = nullptr;
    std::vector<int> m_counts;
    LargeBuffer<std::int32_t> m_ends, m_joins, m_labels;
};

}  // namespace vesk::detail
