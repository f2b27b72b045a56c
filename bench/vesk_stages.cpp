// Helper for scripts/bench.sh.
//   vesk_stages stages IMAGE K WEIGHT SCRATCH_DIR
//       times every stage of one run and prints "stage milliseconds" lines;
//   vesk_stages iofloor IMAGE SCRATCH_DIR
//       times what any run must spend on image I/O: decoding IMAGE and
//       encoding a PNG of the same size with the same library calls;
//   vesk_stages scale IMAGE OUTPUT WIDTH HEIGHT
//       writes a box-downscaled copy of IMAGE.
// A stage is repeated while that stays short, and its fastest run is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(const Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs prepare (untimed) and stage (timed) until about a third of a second has
// gone, at least once and at most 15 times; returns the fastest stage time.
template <typename Prepare, typename Stage>
double fastestOf(Prepare prepare, Stage stage) {
    double best = 0;
    double spent = 0;
    for (int run = 0; run < 15 && (run == 0 || spent < 300.0); run++) {
        prepare();
        const Clock::time_point start = Clock::now();
        stage();
        const double ms = millisecondsSince(start);
        spent += ms;
        if (run == 0 || ms < best) best = ms;
    }
    return best;
}

template <typename Stage>
double fastestOf(Stage stage) {
    return fastestOf([] {}, stage);
}

void print(const char* stage, const double ms) { std::printf("%s %.3f\n", stage, ms); }

int timeStages(const std::string& path, const int K, const double weight,
               const std::string& scratch) {
    cv::Mat image;
    print("decode", fastestOf([&] { image = bench::decodeImage(path); }));
    std::vector<std::uint32_t> packed;
    print("packing", fastestOf([&] { packed = bench::packImage(image); }));
    std::printf("pixels %lld\n", static_cast<long long>(image.cols) * image.rows);

    const Clock::time_point start = Clock::now();
    bench::Pipeline pipeline(packed, image.cols, image.rows, K, weight);
    print("segmentation", millisecondsSince(start));

    print("conversion", fastestOf([&] { pipeline.convert(); }));
    print("seeding", fastestOf([&] { pipeline.seed(); }));
    print("clustering", fastestOf(
                            [&] {
                                pipeline.seed();
                                pipeline.clearLabels();
                            },
                            [&] { pipeline.cluster(); }));
    pipeline.keepClusteredLabels();
    print("connectivity", fastestOf([&] { pipeline.restoreClusteredLabels(); },
                                    [&] { pipeline.enforceConnectivity(); }));
    print("contours", fastestOf([&] { pipeline.restorePackedImage(); },
                                [&] { pipeline.drawContours(); }));
    bool written = true;
    print("png_write", fastestOf([&] { written = pipeline.writeImage(scratch + "/stages_vemo.png") && written; }));
    print("label_write", fastestOf([&] { written = pipeline.writeLabels(scratch + "/stages.dat") && written; }));
    std::remove((scratch + "/stages_vemo.png").c_str());
    std::remove((scratch + "/stages.dat").c_str());
    std::printf("numlabels %d\n", pipeline.numlabels());
    return written ? 0 : 1;
}

int timeImageIo(const std::string& path, const std::string& scratch) {
    cv::Mat image;
    print("decode", fastestOf([&] { image = cv::imread(path, cv::IMREAD_COLOR); }));
    if (image.empty()) return 1;
    const std::string output = scratch + "/floor.png";
    bool written = true;
    print("png_write", fastestOf([&] { written = cv::imwrite(output, image) && written; }));
    std::remove(output.c_str());
    return written ? 0 : 1;
}

int scale(const std::string& path, const std::string& output, const int width, const int height) {
    const cv::Mat scaled = bench::boxDownscale(bench::decodeImage(path), width, height);
    return cv::imwrite(output, scaled, {cv::IMWRITE_JPEG_QUALITY, 95}) ? 0 : 1;
}

int usage() {
    std::printf("usage: vesk_stages stages IMAGE K WEIGHT SCRATCH_DIR\n"
                "       vesk_stages iofloor IMAGE SCRATCH_DIR\n"
                "       vesk_stages scale IMAGE OUTPUT WIDTH HEIGHT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "stages" && argc == 6)
            return timeStages(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
        if (mode == "iofloor" && argc == 4) return timeImageIo(argv[2], argv[3]);
        if (mode == "scale" && argc == 6)
            return scale(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        return usage();
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
