// The whole segmentation on a fuzzer-made image of up to 32 x 32 pixels, with a
// fuzzer-made count and weight, then the contour drawing on its result.
// Input: pixel bytes (blue, green, red, repeated as needed), then from the end:
// width, height, count (2 bytes), weight mode and, in one mode, a raw double.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "support/label_checks.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int width = in.takeByteFromEnd(7) % 33;
    const int height = in.takeByteFromEnd(7) % 33;
    const int pixels = width * height;
    const int K = fuzzedCount(in, pixels);
    const double weight = fuzzedWeight(in);

    std::vector<std::uint32_t> buffer(static_cast<std::size_t>(pixels));
    for (std::size_t i = 0; i < buffer.size(); i++)
        buffer[i] = in.byteAt(3 * i) | in.byteAt(3 * i + 1) << 8 | in.byteAt(3 * i + 2) << 16;
    const std::vector<std::uint32_t> image = buffer;

    Vesk vesk;
    std::vector<int> labels;
    int numlabels = -1;
    vesk.DoSuperpixelSegmentation(buffer, width, height, labels, numlabels, K, weight);
    if (buffer != image) fuzzFailure("pipeline", "the input buffer changed");
    const std::string problem = vesk_check::labelMapProblem(labels, width, height, numlabels);
    if (!problem.empty()) fuzzFailure("pipeline labels", problem);

    DrawContoursAroundSegments(buffer, labels, width, height, 0xff0000);
    const std::string contour = vesk_check::contourProblem(image, buffer, labels, width, height, 0xff0000);
    if (!contour.empty()) fuzzFailure("contours", contour);
    return 0;
}
