// The streamed run against the run in memory on one image, alternating:
//   vesk_streamed_run PHOTO WIDTH HEIGHT K RUNS BUDGET_MIB [THREADS] [SCRATCH_DIR] [streamed]
// The image is the photo mirrored over and over to WIDTH x HEIGHT. Prints
// each run's seconds, the medians and their ratio, and checks that both
// runs give the same labels (a hash of them) and segment count. With
// "streamed" last, only the streamed run runs (for its peak memory).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "streamed_support.h"
#include "streaming/streamed_segmentation.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"

namespace {

using bench::HashingSink;
using bench::hashLabels;
using bench::median;
using bench::MirroredPhoto;
using bench::WordsSource;

double seconds(const std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s PHOTO WIDTH HEIGHT K RUNS BUDGET_MIB [THREADS] [SCRATCH_DIR]\n",
                     argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), K = std::atoi(argv[4]);
    const int runs = std::atoi(argv[5]);
    const std::uint64_t budget = std::strtoull(argv[6], nullptr, 10) << 20;
    const int threads = argc > 7 ? std::atoi(argv[7]) : 0;
    const std::string scratch = argc > 8 ? argv[8] : ".";
    const bool onlyStreamed = argc > 9 && std::string(argv[9]) == "streamed";
    vesk::PackedImage photo;
    vesk::Error error;
    if (!vesk::loadImage(argv[1], photo, error)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    // Timed against the run in memory, both runs take the same words made
    // beforehand; alone, the streamed run makes its rows as it reads them.
    std::vector<std::uint32_t> words;
    if (!onlyStreamed) {
        words.resize(static_cast<std::size_t>(width) * height);
        const MirroredPhoto image(photo, width, height);
        for (int y = 0; y < height; y++) image.fillRow(y, words.data() + static_cast<std::size_t>(y) * width);
    }
    std::vector<double> inMemory, streamed;
    for (int run = 0; run < runs; run++) {
        std::uint64_t memoryHash = 0;
        int memorySegments = 0;
        if (!onlyStreamed) {
            std::vector<std::uint32_t> copy(static_cast<std::size_t>(width) * height);
            const MirroredPhoto image(photo, width, height);
            for (int y = 0; y < height; y++)
                image.fillRow(y, copy.data() + static_cast<std::size_t>(y) * width);
            std::vector<int> labels;
            const auto start = std::chrono::steady_clock::now();
            Vesk engine;
            engine.SetThreadCount(threads);
            engine.DoSuperpixelSegmentation(copy, width, height, labels, memorySegments, K, 10.0);
            inMemory.push_back(seconds(start));
            memoryHash = hashLabels(bench::kLabelHashStart, labels.data(), labels.size());
        }
        MirroredPhoto mirrored(photo, width, height);
        WordsSource copied(words, width, height);
        vesk::detail::RowSource& source =
            onlyStreamed ? static_cast<vesk::detail::RowSource&>(mirrored) : copied;
        HashingSink sink;
        sink.width = width;
        vesk::detail::StreamLimits limits;
        limits.memoryBytes = budget;
        limits.temporaryDirectory = scratch;
        limits.threads = threads;
        const auto start = std::chrono::steady_clock::now();
        vesk::SegmentOptions options;
        options.superpixels = K;
        const int segments = vesk::detail::segmentStreamed(source, nullptr, options, limits, sink);
        streamed.push_back(seconds(start));
        if (onlyStreamed) {
            std::printf("run %d: streamed %.3f s, %d segments\n", run + 1, streamed.back(), segments);
            continue;
        }
        std::printf("run %d: in memory %.3f s, streamed %.3f s%s\n", run + 1, inMemory.back(),
                    streamed.back(),
                    segments == memorySegments && sink.hash == memoryHash ? "" : "  LABELS DIFFER");
    }
    if (onlyStreamed) return 0;
    std::printf("%dx%d K %d, budget %llu MiB: in memory %.3f s, streamed %.3f s (median of %d), ratio %.2f\n",
                width, height, K, static_cast<unsigned long long>(budget >> 20), median(inMemory),
                median(streamed), runs, median(streamed) / median(inMemory));
    return 0;
}
