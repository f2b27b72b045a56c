#include "streaming/piece_labeling.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include "streaming/streamed_segmentation.h"

namespace vesk::detail {

void throwScratchFailure(const ScratchFile& file, const bool writing) {
    Error error;
    error.kind = ErrorKind::SaveFailed;
    error.systemError = file.error();
    error.message = std::string(writing ? "Error while writing" : "Error while reading") +
                    " a temporary file of the streamed run: " + std::strerror(file.error());
    throw StreamFailure(std::move(error));
}

// ---- PieceRecords -------------------------------------------------------------

PieceRecords::PieceRecords(ScratchFile& file, const std::size_t window)
    : m_file(file), m_window(std::max<std::size_t>(1, window)) {}

void PieceRecords::flushWindow() {
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(m_window.size()), m_opened - m_base);
    if (count <= 0) return;
    if (!m_file.write(static_cast<std::uint64_t>(m_base) * sizeof(std::int64_t), m_window.data(),
                      static_cast<std::size_t>(count) * sizeof(std::int64_t)))
        throwScratchFailure(m_file, true);
}

void PieceRecords::opened(const std::int64_t c) {
    if (c >= m_base + static_cast<std::int64_t>(m_window.size())) {
        flushWindow();
        m_base += static_cast<std::int64_t>(m_window.size());
    }
    m_opened = c + 1;
}

void PieceRecords::set(const std::int64_t c, const std::int64_t record) {
    if (c >= m_base) {
        m_window[static_cast<std::size_t>(c - m_base)] = record;
        return;
    }
    if (!m_file.write(static_cast<std::uint64_t>(c) * sizeof(std::int64_t), &record, sizeof record))
        throwScratchFailure(m_file, true);
}

void PieceRecords::finishWriting() {
    flushWindow();
    m_base = 0;
    m_read = 0;
}

std::int64_t PieceRecords::next() {
    const std::int64_t size = static_cast<std::int64_t>(m_window.size());
    if (m_read == 0 || m_read >= m_base + size) {
        m_base = m_read;
        const std::int64_t count = std::min(size, m_opened - m_base);
        if (count <= 0 ||
            !m_file.read(static_cast<std::uint64_t>(m_base) * sizeof(std::int64_t), m_window.data(),
                         static_cast<std::size_t>(count) * sizeof(std::int64_t)))
            throwScratchFailure(m_file, false);
    }
    return m_window[static_cast<std::size_t>(m_read++ - m_base)];
}

// ---- PieceLabeling ------------------------------------------------------------

namespace {

constexpr int kNone = -1;

// Where a small candidate's after-neighbours (lower left, below, lower right,
// right: neighbour order 7 down to 4) stand: not known yet, no pixel there or
// one of another piece that does not come first, or a pixel of a piece that
// comes first, labelled as the candidate in `ref`.
enum class Outcome : std::uint8_t { Unknown, No, Yes };

struct Run {
    int start, end;
    std::int32_t value;
    int set;
};

// A set of the union-find; only roots carry its figures.
struct SetNode {
    int parent;
    std::int64_t root;  // the set's first candidate
    std::int64_t size;
    int pending;           // the root candidate's slot
    int queries;           // the first query waiting on the set, or kNone
    std::int64_t reached;  // the last row a run of the set lies in
};

// A candidate whose record is not written yet.
struct Pending {
    std::int64_t candidate;
    std::int64_t before;  // the candidate of the first earlier neighbour, or -1
    Outcome outcome[4];
    std::int64_t ref[4];
    bool complete;
};

// An after-neighbour of candidate `candidate` (slot `pending`) whose set's
// first candidate comes after it, waiting for the set to join an earlier
// one (then it counts) or to be complete (then it does not).
struct Query {
    int pending;
    std::int64_t candidate;
    int which;
    int next;
};

template <typename T>
class Pool {
public:
    int add(const T& value) {
        if (!m_free.empty()) {
            const int i = m_free.back();
            m_free.pop_back();
            m_items[static_cast<std::size_t>(i)] = value;
            return i;
        }
        m_items.push_back(value);
        return static_cast<int>(m_items.size()) - 1;
    }
    void remove(const int i) { m_free.push_back(i); }
    T& operator[](const int i) { return m_items[static_cast<std::size_t>(i)]; }

private:
    std::vector<T> m_items;
    std::vector<int> m_free;
};

}  // namespace

struct PieceLabeling::State {
    int width, height;
    std::int64_t threshold;
    PieceRecords& records;
    bool masked;
    std::int64_t y = 0;
    std::int64_t nextCandidate = 0;
    Pool<SetNode> sets;
    Pool<Pending> pendings;
    Pool<Query> queries;
    std::vector<Run> above, row;
    // A candidate opened in the row above or in this row, at run `run` of its row.
    struct Opened {
        int slot;
        std::int64_t candidate;
        std::size_t run;
    };
    std::vector<Opened> openedAbove, openedHere;
    // Every set node in use, once each.
    std::vector<int> liveSets, m_keptSets;

    State(const int w, const int h, const std::int64_t t, PieceRecords& r, const bool m)
        : width(w), height(h), threshold(t), records(r), masked(m) {}

    int find(int s) {
        while (sets[s].parent != s) {
            sets[s].parent = sets[sets[s].parent].parent;
            s = sets[s].parent;
        }
        return s;
    }

    bool alive(const int slot, const std::int64_t candidate) { return pendings[slot].candidate == candidate; }

    void release(const int slot) {
        pendings[slot].candidate = -1;
        pendings.remove(slot);
    }

    void settle(const int slot) {
        Pending& p = pendings[slot];
        // With a mask, a piece with no neighbour inside is a segment of its own.
        std::int64_t record = p.before >= 0 ? PieceRecords::record(PieceRecords::kSmallLike, p.before)
                              : masked      ? PieceRecords::record(PieceRecords::kLarge)
                                            : PieceRecords::record(PieceRecords::kAlone);
        for (int which = 0; which < 4; which++) {
            if (p.outcome[which] == Outcome::Unknown) return;
            if (p.outcome[which] == Outcome::Yes) {
                record = PieceRecords::record(PieceRecords::kSmallLike, p.ref[which]);
                break;
            }
        }
        records.set(p.candidate, record);
        release(slot);
    }

    void resolve(const int slot, const std::int64_t candidate, const int which, const Outcome outcome,
                 const std::int64_t ref) {
        if (!alive(slot, candidate)) return;
        Pending& p = pendings[slot];
        p.outcome[which] = outcome;
        p.ref[which] = ref;
        if (p.complete) settle(slot);
    }

    // Asks whether the set of set node s comes before the candidate.
    void ask(const int slot, const std::int64_t candidate, const int which, const int s) {
        if (!alive(slot, candidate)) return;
        const int r = find(s);
        const std::int64_t first = sets[r].root;
        if (first < candidate) return resolve(slot, candidate, which, Outcome::Yes, first);
        if (first == candidate) return resolve(slot, candidate, which, Outcome::No, 0);
        sets[r].queries = queries.add({slot, candidate, which, sets[r].queries});
    }

    // Opens a candidate for run k of the row, which starts at column x.
    int open(const int x, const std::size_t k) {
        const std::int64_t c = nextCandidate++;
        records.opened(c);
        Pending p{c, beforeNeighbour(x, k), {}, {}, false};
        for (int which = 0; which < 4; which++) p.outcome[which] = Outcome::Unknown;
        // Below the last row there are no pixels.
        if (y + 1 >= height)
            for (int which = 0; which < 3; which++) p.outcome[which] = Outcome::No;
        const int slot = pendings.add(p);
        openedHere.push_back({slot, c, k});
        const int s = sets.add({0, c, 0, slot, kNone, y});
        sets[s].parent = s;
        liveSets.push_back(s);
        return s;
    }

    // The first of the upper right, above, upper left and left neighbours
    // that exists: every one lies before the new candidate.
    std::int64_t beforeNeighbour(const int x, const std::size_t k) {
        if (masked) return beforeNeighbourInside(x, k);
        if (y > 0) return sets[find(runAt(above, x + 1 < width ? x + 1 : x, m_aboveCursor).set)].root;
        if (k > 0) return sets[find(row[k - 1].set)].root;
        return -1;
    }

    // The same, skipping the neighbours outside the mask.
    std::int64_t beforeNeighbourInside(const int x, const std::size_t k) {
        if (y > 0)
            for (const int column : {x + 1, x, x - 1}) {
                if (column < 0 || column >= width) continue;
                const Run& run =
                    *std::prev(std::upper_bound(above.begin(), above.end(), column,
                                                [](const int c, const Run& r) { return c < r.start; }));
                if (run.value != kOutsideLabel) return sets[find(run.set)].root;
            }
        if (k > 0 && row[k - 1].value != kOutsideLabel) return sets[find(row[k - 1].set)].root;
        return -1;
    }

    // The run of runs holding column x, found from cursor on; the columns
    // asked for through one cursor never decrease.
    static Run& runAt(std::vector<Run>& runs, const int x, std::size_t& cursor) {
        while (runs[cursor].end <= x) ++cursor;
        return runs[cursor];
    }
    std::size_t m_aboveCursor = 0;

    void join(const int a, const int b) {
        int ra = find(a), rb = find(b);
        if (ra == rb) return;
        if (sets[rb].root < sets[ra].root) std::swap(ra, rb);
        // rb's first candidate comes later: it is merged into ra's.
        SetNode& loser = sets[rb];
        SetNode& winner = sets[ra];
        loser.parent = ra;
        winner.size += loser.size;
        records.set(loser.root, PieceRecords::record(PieceRecords::kMergedInto, winner.root));
        release(loser.pending);
        const std::int64_t first = winner.root;
        for (int q = loser.queries; q != kNone;) {
            const Query query = queries[q];
            queries.remove(q);
            q = query.next;
            if (!alive(query.pending, query.candidate)) continue;
            if (first < query.candidate) {
                resolve(query.pending, query.candidate, query.which, Outcome::Yes, first);
            } else if (first == query.candidate) {
                resolve(query.pending, query.candidate, query.which, Outcome::No, 0);
            } else {
                sets[ra].queries =
                    queries.add({query.pending, query.candidate, query.which, sets[ra].queries});
            }
        }
        loser.queries = kNone;
    }

    void complete(const int r) {
        for (int q = sets[r].queries; q != kNone;) {
            const Query query = queries[q];
            queries.remove(q);
            q = query.next;
            resolve(query.pending, query.candidate, query.which, Outcome::No, 0);
        }
        sets[r].queries = kNone;
        const int slot = sets[r].pending;
        if (sets[r].size > threshold) {
            records.set(sets[r].root, PieceRecords::record(PieceRecords::kLarge));
            release(slot);
            return;
        }
        pendings[slot].complete = true;
        settle(slot);
    }

    void readRuns(const std::int32_t* labels, const std::uint64_t* runStarts) {
        row.clear();
        int start = 0;
        const int words = (width + 63) / 64;
        for (int w = 0; w < words; w++) {
            std::uint64_t bits = runStarts[w];
            if (w == 0) bits &= ~std::uint64_t{1};
            while (bits != 0) {
                const int c = w * 64 + __builtin_ctzll(bits);
                bits &= bits - 1;
                row.push_back({start, c, labels[start], kNone});
                start = c;
            }
        }
        row.push_back({start, width, labels[start], kNone});
    }

    void addRow(const std::int32_t* labels, const std::uint64_t* runStarts) {
        openedAbove.swap(openedHere);
        openedHere.clear();
        above.swap(row);
        m_aboveCursor = 0;
        readRuns(labels, runStarts);
        joinWithAbove();
        askAfterNeighbours();
        completeSetsLeftBehind();
        y++;
    }

    // Joins each run with the runs of its value above that it touches,
    // diagonals included, or opens a candidate for it.
    void joinWithAbove() {
        std::size_t a = 0;
        const std::size_t count = above.size();
        for (std::size_t k = 0; k < row.size(); k++) {
            Run& run = row[k];
            while (a < count && above[a].end < run.start) ++a;
            for (std::size_t j = a; j < count && above[j].start <= run.end; j++) {
                if (above[j].value != run.value) continue;
                if (run.set == kNone)
                    run.set = find(above[j].set);
                else
                    join(run.set, above[j].set);
            }
            while (a < count && above[a].end < run.end) ++a;
            if (run.set == kNone) run.set = open(run.start, k);
            sets[find(row[k].set)].size += row[k].end - row[k].start;
        }
    }

    void askAfterNeighbours() {
        // The right neighbour of a candidate opened in this row.
        for (const Opened& opened : openedHere) {
            if (!alive(opened.slot, opened.candidate)) continue;
            const Run& run = row[opened.run];
            if (run.end - run.start > 1 || run.end >= width || row[opened.run + 1].value == kOutsideLabel)
                resolve(opened.slot, opened.candidate, 3, Outcome::No, 0);
            else
                ask(opened.slot, opened.candidate, 3, row[opened.run + 1].set);
        }
        // The lower left, below and lower right of those opened above, in
        // ascending columns, each of the three through a cursor of its own.
        std::size_t cursors[3] = {0, 0, 0};
        for (const Opened& opened : openedAbove) {
            const int x = above[opened.run].start;
            const int columns[3] = {x - 1, x, x + 1};
            for (int which = 0; which < 3; which++) {
                if (columns[which] < 0 || columns[which] >= width) {
                    resolve(opened.slot, opened.candidate, which, Outcome::No, 0);
                    continue;
                }
                const Run& below = runAt(row, columns[which], cursors[which]);
                if (below.value == kOutsideLabel)
                    resolve(opened.slot, opened.candidate, which, Outcome::No, 0);
                else
                    ask(opened.slot, opened.candidate, which, below.set);
            }
        }
    }

    // A set that reached the row above and not this row is complete; the
    // sets that no run of this row leads to are dropped.
    void completeSetsLeftBehind() {
        for (Run& run : row) {
            run.set = find(run.set);
            sets[run.set].reached = y;
        }
        // Each set is listed once, so what is kept is too.
        std::vector<int>& kept = m_keptSets;
        kept.clear();
        for (const int s : liveSets) {
            if (sets[s].parent == s && sets[s].reached == y) {
                kept.push_back(s);
                continue;
            }
            if (sets[s].parent == s) complete(s);
            sets.remove(s);
        }
        liveSets.swap(kept);
    }

    void finish() {
        for (const int s : liveSets) {
            if (sets[s].parent == s) complete(s);
            sets.remove(s);
        }
        liveSets.clear();
        records.finishWriting();
    }
};

PieceLabeling::PieceLabeling(const int width, const int height, const std::int64_t threshold,
                             PieceRecords& records, const bool masked)
    : m_state(std::make_unique<State>(width, height, threshold, records, masked)) {}

PieceLabeling::~PieceLabeling() = default;

void PieceLabeling::addRow(const std::int32_t* labels, const std::uint64_t* runStarts) {
    m_state->addRow(labels, runStarts);
}

void PieceLabeling::finish() { m_state->finish(); }

std::int64_t PieceLabeling::candidatesOpened() const { return m_state->nextCandidate; }

void PieceLabeling::lastRowCandidates(std::vector<std::int64_t>& candidates) const {
    State& s = *m_state;
    candidates.clear();
    for (const Run& run : s.row) candidates.push_back(s.sets[s.find(run.set)].root);
}

std::int32_t CandidateNumbering::nextNumber() {
    if (m_lab == INT_MAX) {
        Error error;
        error.kind = ErrorKind::ImageTooLarge;
        error.message = "The image holds more than 2147483647 segments";
        throw StreamFailure(std::move(error));
    }
    return m_lab++;
}

// ---- FinalLabeling ------------------------------------------------------------

namespace {
constexpr std::size_t kFarCacheSize = 1 << 16;
}

FinalLabeling::FinalLabeling(const int width, PieceRecords& records, ScratchFile& labels,
                             const std::size_t window)
    : m_width(width), m_records(&records), m_file(&labels), m_block(std::max<std::size_t>(1, window)),
      m_ring(2 * m_block), m_farCache(kFarCacheSize, {-1, 0}) {}

FinalLabeling::FinalLabeling(const int width, const std::int64_t firstCandidate,
                             const std::int32_t* const numbered, const std::size_t count,
                             const std::int32_t* const aboveRow, const std::int32_t* const aboveFinal)
    : m_width(width), m_isNumbered(true), m_numbered(numbered), m_numberedFirst(firstCandidate),
      m_numberedCount(count), m_next(firstCandidate) {
    if (!aboveRow) return;
    for (int start = 0; start < width;) {
        int end = start + 1;
        while (end < width && aboveRow[end] == aboveRow[start]) end++;
        m_above.push_back({start, end, aboveRow[start], aboveFinal[start]});
        start = end;
    }
}

std::int32_t FinalLabeling::labelOf(const std::int64_t candidate) {
    const std::int64_t block = static_cast<std::int64_t>(m_block);
    if (candidate >= m_blockBase - block) return m_ring[static_cast<std::size_t>(candidate % (2 * block))];
    auto& cached = m_farCache[static_cast<std::size_t>(candidate) % kFarCacheSize];
    if (cached.first != candidate) {
        std::int32_t label = 0;
        if (!m_file->read(static_cast<std::uint64_t>(candidate) * sizeof label, &label, sizeof label))
            throwScratchFailure(*m_file, false);
        cached = {candidate, label};
    }
    return cached.second;
}

std::int32_t FinalLabeling::labelOfNextCandidate(const bool outside) {
    if (m_isNumbered) {
        const std::int64_t index = m_next++ - m_numberedFirst;
        if (index >= static_cast<std::int64_t>(m_numberedCount)) {
            Error error;
            error.kind = ErrorKind::BadArgument;
            error.message = "Error: the band opens more candidates than were numbered for it";
            throw StreamFailure(std::move(error));
        }
        return m_numbered[index];
    }
    const std::int64_t block = static_cast<std::int64_t>(m_block);
    if (m_next == m_blockBase + block) {
        // The block just numbered goes to the file; the ring keeps it a block longer.
        const std::size_t offset = static_cast<std::size_t>(m_blockBase % (2 * block));
        if (!m_file->write(static_cast<std::uint64_t>(m_blockBase) * sizeof(std::int32_t),
                           m_ring.data() + offset, m_block * sizeof(std::int32_t)))
            throwScratchFailure(*m_file, true);
        m_blockBase += block;
    }
    const std::int32_t label =
        m_numbering.next(m_records->next(), outside, [this](const std::int64_t c) { return labelOf(c); });
    m_ring[static_cast<std::size_t>(m_next % (2 * block))] = label;
    m_next++;
    return label;
}

namespace {

// Rows per task of a band's steps on the threads.
constexpr int kRowsPerTask = 8;

template <typename RowStep>
void forRows(WorkerPool& pool, const int rows, const RowStep& step) {
    const int tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
    pool.run(tasks, [&](const int task) {
        const int end = std::min(rows, (task + 1) * kRowsPerTask);
        for (int r = task * kRowsPerTask; r < end; r++) step(r);
    });
}

// Where a run joins the row above: the first run there of its value that it
// touches, diagonals included, or -1. `a` is the first run above that may
// touch it, moved on for the next run of the row.
template <typename Above>
int joinOf(const Above& above, const int count, const int start, const int end, const std::int32_t value,
           int& a) {
    while (a < count && above.end(a) < start) ++a;
    int j = a;
    while (j < count && above.start(j) <= end && above.value(j) != value) j++;
    const bool joins = j < count && above.start(j) <= end;
    while (a < count && above.end(a) < end) ++a;
    return joins ? j : -1;
}

}  // namespace

void FinalLabeling::findRowRuns(const std::int32_t* labels, const int r) {
    const std::int32_t* const row = labels + rowAt(r);
    std::int32_t* const ends = m_ends.data() + rowAt(r);
    int count = 0;
    int c = 0;
    while (c < m_width) {
        const std::int32_t value = row[c];
        while (++c < m_width && row[c] == value) {
        }
        ends[count++] = c;
    }
    m_counts[static_cast<std::size_t>(r)] = count;
}

void FinalLabeling::findRowJoins(const std::int32_t* labels, const int r) {
    struct BandRow {
        const std::int32_t* ends;
        const std::int32_t* row;
        int start(const int j) const { return j > 0 ? ends[j - 1] : 0; }
        int end(const int j) const { return ends[j]; }
        std::int32_t value(const int j) const { return row[start(j)]; }
    };
    struct RowBefore {
        const std::vector<Run>& runs;
        int start(const int j) const { return runs[static_cast<std::size_t>(j)].start; }
        int end(const int j) const { return runs[static_cast<std::size_t>(j)].end; }
        std::int32_t value(const int j) const { return runs[static_cast<std::size_t>(j)].value; }
    };
    const BandRow here{m_ends.data() + rowAt(r), labels + rowAt(r)};
    std::int32_t* const joins = m_joins.data() + rowAt(r);
    const int count = m_counts[static_cast<std::size_t>(r)];
    int a = 0;
    if (r == 0) {
        const RowBefore above{m_above};
        const int aboveCount = static_cast<int>(m_above.size());
        for (int k = 0; k < count; k++)
            joins[k] = joinOf(above, aboveCount, here.start(k), here.end(k), here.value(k), a);
        return;
    }
    const BandRow above{m_ends.data() + rowAt(r - 1), labels + rowAt(r - 1)};
    const int aboveCount = m_counts[static_cast<std::size_t>(r - 1)];
    for (int k = 0; k < count; k++)
        joins[k] = joinOf(above, aboveCount, here.start(k), here.end(k), here.value(k), a);
}

void FinalLabeling::findRuns(const std::int32_t* labels, const int rows, WorkerPool& pool) {
    if (m_ends.size() < rowAt(rows)) {
        for (LargeBuffer<std::int32_t>* buffer : {&m_ends, &m_joins, &m_labels}) {
            LargeBuffer<std::int32_t>().swap(*buffer);
            buffer->reserve(rowAt(rows));
            buffer->resize(rowAt(rows));
        }
    }
    m_counts.resize(static_cast<std::size_t>(rows));
    m_rows = rows;
    m_band = labels;
    forRows(pool, rows, [&](const int r) { findRowRuns(labels, r); });
    forRows(pool, rows, [&](const int r) { findRowJoins(labels, r); });
}

void FinalLabeling::numberRuns() {
    for (int r = 0; r < m_rows; r++) {
        const std::int32_t* const joins = m_joins.data() + rowAt(r);
        std::int32_t* const labels = m_labels.data() + rowAt(r);
        const std::int32_t* const above = r > 0 ? m_labels.data() + rowAt(r - 1) : nullptr;
        const int count = m_counts[static_cast<std::size_t>(r)];
        for (int k = 0; k < count; k++) {
            const int j = joins[k];
            if (j < 0)
                labels[k] = labelOfNextCandidate(runValue(r, k) == kOutsideLabel);
            else
                labels[k] = above ? above[j] : m_above[static_cast<std::size_t>(j)].label;
        }
    }
    // The band's last row is the next band's row above.
    const int last = m_rows - 1;
    const std::int32_t* const ends = m_ends.data() + rowAt(last);
    const std::int32_t* const labels = m_labels.data() + rowAt(last);
    const std::int32_t* const row = m_band + rowAt(last);
    m_above.clear();
    for (int k = 0, start = 0; k < m_counts[static_cast<std::size_t>(last)]; start = ends[k++])
        m_above.push_back({start, ends[k], row[start], labels[k]});
}

void FinalLabeling::writeLabels(std::int32_t* labels, WorkerPool& pool) const {
    forRows(pool, m_rows, [&](const int r) {
        std::int32_t* const row = labels + rowAt(r);
        const std::int32_t* const ends = m_ends.data() + rowAt(r);
        const std::int32_t* const runLabels = m_labels.data() + rowAt(r);
        for (int k = 0, start = 0; k < m_counts[static_cast<std::size_t>(r)]; start = ends[k++])
            std::fill(row + start, row + ends[k], runLabels[k]);
    });
}

}  // namespace vesk::detail
