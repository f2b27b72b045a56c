// The streamed run with the engine's options, alternating, on one image:
//   vesk_streamed_options PHOTO WIDTH HEIGHT K RUNS BUDGET_MIB [THREADS] [SCRATCH_DIR]
// The image is the photo mirrored over and over to WIDTH x HEIGHT. Each
// round runs, one after the other: the streamed run without a mask; with a
// mask holding every pixel (the mask's own pass, then the unmasked run);
// with a disc holding about half the pixels, streamed and in memory
// (vesk::segment); adaptive, streamed and in memory. Prints each round's
// seconds, the medians and the ratios, and checks that each streamed run
// gives the labels (a hash of them) and count of its run in memory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "streamed_support.h"
#include "streaming/streamed_segmentation.h"
#include "vesk/image_io.h"
#include "vesk/segment.h"

namespace {

using bench::HashingSink;
using bench::hashLabels;
using bench::median;
using bench::WordsSource;

class BytesMask : public vesk::detail::MaskRowSource {
public:
    BytesMask(const std::vector<std::uint8_t>& inside, const int width, const int height)
        : m_inside(inside), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint8_t* inside, const int rows) override {
        std::copy_n(m_inside.data() + static_cast<std::size_t>(m_next) * m_width,
                    static_cast<std::size_t>(rows) * m_width, inside);
        m_next += rows;
    }

private:
    const std::vector<std::uint8_t>& m_inside;
    int m_width, m_height, m_next = 0;
};

struct Outcome {
    double seconds = 0.0;
    std::uint64_t hash = 0;
    int count = 0;
};

template <typename Run>
Outcome timed(const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = run();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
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
    vesk::PackedImage photo;
    vesk::Error error;
    if (!vesk::loadImage(argv[1], photo, error)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    vesk::PackedImage image{width, height,
                            std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
    std::vector<std::uint8_t> full(image.pixels.size(), 1), disc(image.pixels.size(), 0);
    const double radius2 = 0.5 * width * height / 3.141592653589793;
    const bench::MirroredPhoto mirrored(photo, width, height);
    for (int y = 0; y < height; y++) {
        mirrored.fillRow(y, image.pixels.data() + static_cast<std::size_t>(y) * width);
        for (int x = 0; x < width; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            disc[i] = dx * dx + dy * dy < radius2 ? 1 : 0;
        }
    }

    const auto streamed = [&](const std::vector<std::uint8_t>* inside, const vesk::SegmentOptions& options) {
        return timed([&] {
            WordsSource source(image.pixels, width, height);
            BytesMask mask(inside ? *inside : full, width, height);
            HashingSink sink;
            sink.width = width;
            vesk::detail::StreamLimits limits;
            limits.memoryBytes = budget;
            limits.temporaryDirectory = scratch;
            limits.threads = threads;
            Outcome outcome;
            outcome.count =
                vesk::detail::segmentStreamed(source, inside ? &mask : nullptr, options, limits, sink);
            outcome.hash = sink.hash;
            return outcome;
        });
    };
    const auto inMemory = [&](const std::vector<std::uint8_t>* inside, vesk::SegmentOptions options) {
        return timed([&] {
            if (inside) options.mask = vesk::MaskView{inside->data(), inside->size()};
            options.threads = threads;
            const vesk::SegmentResult result = vesk::segment(image, options);
            return Outcome{0.0,
                           hashLabels(bench::kLabelHashStart, result.labels.data(), result.labels.size()),
                           result.count};
        });
    };
    vesk::SegmentOptions plain;
    plain.superpixels = K;
    vesk::SegmentOptions adaptive = plain;
    adaptive.adaptive = true;
    struct Series {
        const char* name;
        std::function<Outcome()> run;
        std::vector<double> seconds;
        Outcome last;
    };
    std::vector<Series> series = {
        {"streamed, no mask", [&] { return streamed(nullptr, plain); }, {}, {}},
        {"streamed, full mask", [&] { return streamed(&full, plain); }, {}, {}},
        {"streamed, half mask", [&] { return streamed(&disc, plain); }, {}, {}},
        {"in memory, half mask", [&] { return inMemory(&disc, plain); }, {}, {}},
        {"streamed, adaptive", [&] { return streamed(nullptr, adaptive); }, {}, {}},
        {"in memory, adaptive", [&] { return inMemory(nullptr, adaptive); }, {}, {}},
    };
    bool same = true;
    for (int run = 0; run < runs; run++) {
        std::printf("round %d:", run + 1);
        for (Series& s : series) {
            s.last = s.run();
            s.seconds.push_back(s.last.seconds);
            std::printf(" %.3f", s.last.seconds);
        }
        std::printf("\n");
        same = same && series[0].last.hash == series[1].last.hash &&
               series[2].last.hash == series[3].last.hash && series[2].last.count == series[3].last.count &&
               series[4].last.hash == series[5].last.hash && series[4].last.count == series[5].last.count;
    }
    std::printf("%dx%d K %d, budget %llu MiB, medians of %d:\n", width, height, K,
                static_cast<unsigned long long>(budget >> 20), runs);
    for (const Series& s : series) std::printf("  %-22s %.3f s\n", s.name, median(s.seconds));
    std::printf("  full mask / no mask (the mask's own pass): %.3f\n",
                median(series[1].seconds) / median(series[0].seconds));
    std::printf("  half mask / no mask, streamed: %.3f\n",
                median(series[2].seconds) / median(series[0].seconds));
    std::printf("  streamed / in memory, half mask: %.3f\n",
                median(series[2].seconds) / median(series[3].seconds));
    std::printf("  streamed / in memory, adaptive: %.3f\n",
                median(series[4].seconds) / median(series[5].seconds));
    if (!same) std::printf("LABELS DIFFER\n");
    return same ? 0 : 1;
}
