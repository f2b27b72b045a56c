// The label-map operations on fuzzer-made maps of up to 64 x 64 labels: the
// contour drawing, the connectivity pass, the stray-pixel clean-up with its
// renumbering, and the adjacency export.
// Input: one byte per label (repeated as needed), then from the end: width,
// height, the count (2 bytes) that sets the connectivity pass's threshold and
// the label count n of the adjacency export.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "support/label_checks.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"

namespace {

// Small labels, -1 among them, with the extremes now and then.
int labelFromByte(const std::uint8_t byte) {
    static const int extremes[] = {INT_MIN, INT_MAX, -2, 1000000, INT_MAX - 1, INT_MIN + 1, -1000, 65536,
                                   0,       1,       2,  3,       4,           5,           6,     7};
    if (byte >= 0xF0) return extremes[byte & 0x0F];
    return byte % 16 - 1;
}

// The clean-up's table grows with the largest label; past about a million
// labels that is an allocation the caller asked for, not a fault.
constexpr int kLargestCleanupLabel = 1 << 20;

// Non-negative labels numbered 0.. by first occurrence, negative ones kept,
// and border pixels (which the stray pass never changes) still equal exactly
// where they were equal before.
std::string cleanupProblem(const std::vector<int>& in, const std::vector<int>& out, const int width,
                           const int height, const int numlabels) {
    if (out.size() != in.size()) return "the map changed its length";
    int next = 0;
    for (const int label : out) {
        if (label == next)
            next++;
        else if (label > next)
            return "label " + std::to_string(label) + " before " + std::to_string(next);
    }
    if (next != numlabels)
        return "numlabels " + std::to_string(numlabels) + ", labels used " + std::to_string(next);
    std::set<int> negatives;
    for (const int label : in)
        if (label < 0) negatives.insert(label);
    for (const int label : out)
        if (label < 0 && negatives.count(label) == 0)
            return "negative label " + std::to_string(label) + " was not in the map";
    std::vector<std::size_t> border;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1 || width < 3 || height < 3)
                border.push_back(static_cast<std::size_t>(y) * width + x);
    for (std::size_t a = 0; a < border.size(); a++) {
        const std::size_t i = border[a];
        if (in[i] < 0 && out[i] != in[i])
            return "border pixel " + std::to_string(i) + " lost its negative label";
        for (std::size_t b = a + 1; b < border.size() && b < a + 64; b++) {
            const std::size_t j = border[b];
            if ((in[i] == in[j]) != (out[i] == out[j]))
                return "border pixels " + std::to_string(i) + " and " + std::to_string(j) +
                       " changed equality";
        }
    }
    return {};
}

// The pairs the adjacency file must list: in every 2x2 block the top-left
// label with each other label of the block, both ways, for labels below n.
std::set<std::pair<unsigned, unsigned>> expectedPairs(const std::vector<int>& labels, const unsigned n,
                                                      const int width, const int height) {
    std::set<std::pair<unsigned, unsigned>> pairs;
    for (int y = 1; y < height; y++)
        for (int x = 1; x < width; x++) {
            const auto at = [&](const int xx, const int yy) {
                return static_cast<unsigned>(labels[static_cast<std::size_t>(yy) * width + xx]);
            };
            const unsigned tl = at(x - 1, y - 1);
            for (const unsigned other : {at(x, y - 1), at(x - 1, y), at(x, y)})
                if (tl < n && other < n && tl != other) {
                    pairs.insert({tl, other});
                    pairs.insert({other, tl});
                }
        }
    return pairs;
}

std::string adjacencyProblem(const std::string& text, const std::vector<int>& labels, const unsigned n,
                             const int width, const int height) {
    std::set<std::pair<unsigned, unsigned>> listed;
    std::istringstream lines(text);
    std::string line;
    unsigned r = 0;
    while (std::getline(lines, line)) {
        r++;
        std::istringstream fields(line);
        unsigned first = 0, previous = 0, s = 0;
        if (!(fields >> first) || first != r) return "line " + std::to_string(r) + " starts wrongly: " + line;
        while (fields >> s) {
            if (s <= previous || s == r || s > n)
                return "line " + std::to_string(r) + " lists " + std::to_string(s);
            listed.insert({r - 1, s - 1});
            previous = s;
        }
    }
    if (r != n) return std::to_string(r) + " lines for " + std::to_string(n) + " labels";
    if (listed != expectedPairs(labels, n, width, height)) return "the listed pairs differ from the map's";
    return {};
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int width = in.takeByteFromEnd(5) % 65;
    const int height = in.takeByteFromEnd(5) % 65;
    const int pixels = width * height;
    const int K = fuzzedCount(in, pixels);
    const unsigned n = in.takeByteFromEnd(4) % 20;

    std::vector<int> labels(static_cast<std::size_t>(pixels));
    for (std::size_t i = 0; i < labels.size(); i++) labels[i] = labelFromByte(in.byteAt(i));

    // Contours on the raw map: any value is a label.
    std::vector<std::uint32_t> buffer(labels.size());
    for (std::size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<std::uint32_t>(i * 2654435761u);
    const std::vector<std::uint32_t> before = buffer;
    const std::vector<int> map = labels;
    DrawContoursAroundSegments(buffer, labels, width, height, 0x00ff00);
    if (labels != map) fuzzFailure("contours", "the label map changed");
    const std::string contour = vesk_check::contourProblem(before, buffer, labels, width, height, 0x00ff00);
    if (!contour.empty()) fuzzFailure("contours", contour);

    Vesk vesk;
    static const std::string adjacencyFile =
        (std::filesystem::temp_directory_path() / ("vesk-fuzz-adjacency-" + std::to_string(getpid())))
            .string();
    if (!vesk.SaveAdjacencyMatrix(labels, n, width, height, adjacencyFile))
        fuzzFailure("adjacency", "the file was not written");
    const std::string adjacency = adjacencyProblem(readWholeFile(adjacencyFile), labels, n, width, height);
    if (!adjacency.empty()) fuzzFailure("adjacency", adjacency);

    std::vector<int> cleaned = labels;
    for (int& label : cleaned) label = std::min(label, kLargestCleanupLabel);
    const std::vector<int> uncleaned = cleaned;
    int cleanedCount = -1;
    vesk.EnforceConnectivityForLargeImages(width, height, cleaned, cleanedCount);
    const std::string cleanup = cleanupProblem(uncleaned, cleaned, width, height, cleanedCount);
    if (!cleanup.empty()) fuzzFailure("clean-up", cleanup);

    // The connectivity pass turns any map into valid, connected segments.
    int numlabels = -1;
    vesk.EnforceLabelConnectivity(labels, width, height, numlabels, K);
    const std::string problem = vesk_check::labelMapProblem(labels, width, height, numlabels);
    if (!problem.empty()) fuzzFailure("connectivity", problem);
    return 0;
}
