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

#include "utils/temporary_files.h"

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

    // The rows' labels, one row of width labels after the other from the top.
    void addRow(const std::int32_t* labels);
    // After the last row: completes every set and record.
    void finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The second pass: the final labels, row by row from the top. Far lookups
// (a candidate's label needed long after it was numbered) read the labels
// back from a scratch file.
class FinalLabeling {
public:
    FinalLabeling(int width, PieceRecords& records, ScratchFile& labels, std::size_t window);

    // Replaces the row's clustering labels by final labels.
    void labelRow(std::int32_t* row);
    // The segments numbered so far (all of them after the last row).
    int segments() const { return m_lab; }

private:
    struct Run {
        int start, end;
        std::int32_t value;
        std::int32_t label;
    };

    std::int32_t labelOfNextCandidate(bool outside);
    std::int32_t labelOf(std::int64_t candidate);

    int m_width;
    PieceRecords& m_records;
    ScratchFile& m_file;
    std::size_t m_block;
    // Labels of candidates [m_blockBase - m_block, m_next), by index modulo 2 * m_block.
    std::vector<std::int32_t> m_ring;
    std::int64_t m_blockBase = 0;
    std::int64_t m_next = 0;
    // Labels read back from the file, by index modulo its size.
    std::vector<std::pair<std::int64_t, std::int32_t>> m_farCache;
    int m_lab = 0;
    std::int32_t m_adjacentLabel = 0;
    std::vector<Run> m_above, m_row;
};

}  // namespace vesk::detail
