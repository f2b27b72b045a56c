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

    void readRuns(const std::int32_t* labels) {
        row.clear();
        int c = 0;
        while (c < width) {
            const std::int32_t value = labels[c];
            const int start = c;
            while (++c < width && labels[c] == value) {
            }
            row.push_back({start, c, value, kNone});
        }
    }

    void addRow(const std::int32_t* labels) {
        openedAbove.swap(openedHere);
        openedHere.clear();
        above.swap(row);
        m_aboveCursor = 0;
        readRuns(labels);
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

void PieceLabeling::addRow(const std::int32_t* labels) { m_state->addRow(labels); }

void PieceLabeling::finish() { m_state->finish(); }

// ---- FinalLabeling ------------------------------------------------------------

namespace {
constexpr std::size_t kFarCacheSize = 1 << 16;
}

FinalLabeling::FinalLabeling(const int width, PieceRecords& records, ScratchFile& labels,
                             const std::size_t window)
    : m_width(width), m_records(records), m_file(labels), m_block(std::max<std::size_t>(1, window)),
      m_ring(2 * m_block), m_farCache(kFarCacheSize, {-1, 0}) {}

std::int32_t FinalLabeling::labelOf(const std::int64_t candidate) {
    const std::int64_t block = static_cast<std::int64_t>(m_block);
    if (candidate >= m_blockBase - block) return m_ring[static_cast<std::size_t>(candidate % (2 * block))];
    auto& cached = m_farCache[static_cast<std::size_t>(candidate) % kFarCacheSize];
    if (cached.first != candidate) {
        std::int32_t label = 0;
        if (!m_file.read(static_cast<std::uint64_t>(candidate) * sizeof label, &label, sizeof label))
            throwScratchFailure(m_file, false);
        cached = {candidate, label};
    }
    return cached.second;
}

std::int32_t FinalLabeling::labelOfNextCandidate(const bool outside) {
    const std::int64_t block = static_cast<std::int64_t>(m_block);
    if (m_next == m_blockBase + block) {
        // The block just numbered goes to the file; the ring keeps it a block longer.
        const std::size_t offset = static_cast<std::size_t>(m_blockBase % (2 * block));
        if (!m_file.write(static_cast<std::uint64_t>(m_blockBase) * sizeof(std::int32_t),
                          m_ring.data() + offset, m_block * sizeof(std::int32_t)))
            throwScratchFailure(m_file, true);
        m_blockBase += block;
    }
    const std::int64_t record = m_records.next();
    const std::int64_t other = record >> 2;
    std::int32_t label = -1;
    // A piece outside the mask is never numbered, whatever its record.
    if (!outside) switch (record & 3) {
        case PieceRecords::kLarge:
            if (m_lab == INT_MAX) {
                Error error;
                error.kind = ErrorKind::ImageTooLarge;
                error.message = "The image holds more than 2147483647 segments";
                throw StreamFailure(std::move(error));
            }
            label = m_lab++;
            break;
        case PieceRecords::kAlone: label = m_adjacentLabel; break;
        case PieceRecords::kSmallLike:
            m_adjacentLabel = labelOf(other);
            label = m_adjacentLabel;
            break;
        default: label = labelOf(other); break;
        }
    m_ring[static_cast<std::size_t>(m_next % (2 * block))] = label;
    m_next++;
    return label;
}

void FinalLabeling::labelRow(std::int32_t* labels) {
    m_above.swap(m_row);
    m_row.clear();
    std::size_t a = 0;
    const std::size_t count = m_above.size();
    int c = 0;
    while (c < m_width) {
        const std::int32_t value = labels[c];
        const int start = c;
        while (++c < m_width && labels[c] == value) {
        }
        while (a < count && m_above[a].end < start) ++a;
        std::size_t j = a;
        while (j < count && m_above[j].start <= c && m_above[j].value != value) j++;
        const bool joins = j < count && m_above[j].start <= c;
        const std::int32_t label = joins ? m_above[j].label : labelOfNextCandidate(value == kOutsideLabel);
        while (a < count && m_above[a].end < c) ++a;
        m_row.push_back({start, c, value, label});
        std::fill(labels + start, labels + c, label);
    }
}

}  // namespace vesk::detail
