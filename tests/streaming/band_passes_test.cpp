// The update's groups of clusters over a band's pieces: the rows each group
// reads, and the pieces each group takes.
#include "streaming/band_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <utility>
#include <vector>

namespace {

using vesk::detail::GroupedPieces;
using vesk::detail::kPieceRows;
using vesk::detail::UpdateGroups;
using vesk::detail::Window;

// Window k of a round: rows from centre - reach to centre + reach, clipped
// to the image, the centres spaced evenly and shifted by the round; an
// empty window every seventh seed.
std::vector<Window> windowsOf(const int numk, const int height, const int reach, const int shift) {
    std::vector<Window> windows(static_cast<std::size_t>(numk));
    for (int k = 0; k < numk; k++) {
        const int centre = (k * height) / numk + shift;
        windows[static_cast<std::size_t>(k)] = {std::max(0, centre - reach), std::min(height, centre + reach),
                                                0, k % 7 == 6 ? 0 : 10};
    }
    return windows;
}

// Each group's rows after every round are the rows any window of its
// clusters crossed in that round or an earlier one, even where a later
// round's windows have moved away.
TEST(UpdateGroups, KeepEveryRowTheirClustersWindowsEverCrossed) {
    const struct {
        int numk, groups, height, reach;
        std::vector<int> shifts;
    } cases[] = {
        {20, 4, 200, 12, {0, 30, -25, 5}},
        {7, 7, 50, 3, {0, 10, -10}},
        {5, 9, 40, 20, {0, 15}},  // more groups asked for than clusters
        {1, 1, 10, 2, {0, 4, -4}},
    };
    for (const auto& c : cases) {
        UpdateGroups groups(c.numk, c.groups);
        ASSERT_EQ(groups.size(), std::min(c.groups, c.numk));
        std::vector<std::pair<int, int>> expected(static_cast<std::size_t>(groups.size()), {INT_MAX, 0});
        for (const int shift : c.shifts) {
            const std::vector<Window> windows = windowsOf(c.numk, c.height, c.reach, shift);
            groups.widen(windows);
            int next = 0;
            for (int g = 0; g < groups.size(); g++) {
                ASSERT_EQ(groups.firstLabel(g), next);
                ASSERT_GT(groups.clusters(g), 0);
                next += groups.clusters(g);
                std::pair<int, int>& rows = expected[static_cast<std::size_t>(g)];
                for (int k = groups.firstLabel(g); k < next; k++) {
                    const Window& w = windows[static_cast<std::size_t>(k)];
                    if (w.empty()) continue;
                    rows = {std::min(rows.first, w.y1), std::max(rows.second, w.y2)};
                }
                EXPECT_EQ(groups.rows(g), rows) << "group " << g << " after shift " << shift;
            }
            EXPECT_EQ(next, c.numk);
        }
    }
}

// Every piece of the band is handed out once, and each group takes exactly
// the band's pieces its rows cross, each once and from the top down,
// whatever order the pieces are finished in.
TEST(GroupedPieces, HandEachGroupTheBandsPiecesItsRowsCrossInOrder) {
    const struct {
        int numk, groups, height, reach, r0, r1;
    } cases[] = {
        {40, 8, 400, 20, 0, 400},    // the whole image in one band
        {40, 8, 400, 20, 97, 263},   // a band cut inside pieces
        {40, 3, 400, 60, 150, 151},  // a band of one row
        {12, 12, 300, 5, 32, 288},   // groups apart, pieces of no group
        {6, 2, 90, 40, 10, 90},
    };
    for (const auto& c : cases) {
        UpdateGroups groups(c.numk, c.groups);
        groups.widen(windowsOf(c.numk, c.height, c.reach, 0));
        const int firstPiece = c.r0 / kPieceRows;
        const int pieces = (c.r1 - 1) / kPieceRows - firstPiece + 1;
        for (const bool reversed : {false, true}) {
            GroupedPieces grouped(groups, c.r0, c.r1);
            std::vector<int> order(static_cast<std::size_t>(pieces));
            for (int turn = 0; turn < pieces; turn++)
                order[static_cast<std::size_t>(turn)] = grouped.pieceAt(turn);
            std::vector<int> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            std::vector<int> all(static_cast<std::size_t>(pieces));
            std::iota(all.begin(), all.end(), 0);
            ASSERT_EQ(sorted, all);
            if (reversed) std::reverse(order.begin(), order.end());
            std::vector<std::vector<int>> taken(static_cast<std::size_t>(groups.size()));
            for (const int piece : order)
                grouped.finished(piece, [&](const int g, const int p) {
                    taken[static_cast<std::size_t>(g)].push_back(p);
                });
            for (int g = 0; g < groups.size(); g++) {
                std::vector<int> crossing;
                const std::pair<int, int> rows = groups.rows(g);
                for (int p = 0; p < pieces; p++) {
                    const int y0 = std::max(c.r0, (firstPiece + p) * kPieceRows);
                    const int y1 = std::min(c.r1, (firstPiece + p + 1) * kPieceRows);
                    if (std::max(y0, rows.first) < std::min(y1, rows.second)) crossing.push_back(p);
                }
                EXPECT_EQ(taken[static_cast<std::size_t>(g)], crossing) << "group " << g << ", band " << c.r0;
            }
        }
    }
}

}  // namespace
