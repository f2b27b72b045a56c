// The label-map operations on fuzzer-made maps of up to 64 x 64 labels: the
// connectivity pass and the contour drawing.
// Input: one byte per label (repeated as needed), then from the end: width,
// height and the count (2 bytes) that sets the connectivity pass's threshold.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "label_checks.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int width = in.takeByteFromEnd(5) % 65;
    const int height = in.takeByteFromEnd(5) % 65;
    const int pixels = width * height;
    const int K = fuzzedCount(in, pixels);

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

    // The connectivity pass turns any map into valid, connected segments.
    Vesk vesk;
    int numlabels = -1;
    vesk.EnforceLabelConnectivity(labels, width, height, numlabels, K);
    const std::string problem = vesk_check::labelMapProblem(labels, width, height, numlabels);
    if (!problem.empty()) fuzzFailure("connectivity", problem);
    return 0;
}
