// One benchmark per stage of a run on one real photo, each reporting the time
// per pixel. The photo is --image=PATH, else VESK_BENCH_IMAGE, else the
// repository's sample; --count=K and --weight=W choose the segmentation.
// Every stage of the engine is also timed in its plain single-thread form
// (plain_forms.h), side by side with the fast one.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "engine/third_power.h"
#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "support/eight_bit_xyz.h"
#include "support/plain_forms.h"
#include "support/synthetic_partition.h"
#include "vesk/image_io.h"
#include "vesk/metrics.h"

namespace {

// The defaults hold for each flag that is not given. The image default is worked out when an
// Options is made, so the environment is read even if --image follows.
struct Options {
    std::string image = bench::defaultImagePath();
    int count = 1000;
    double weight = 10.0;
};

// Takes this program's own flags out of argv before the library sees them.
Options takeOwnFlags(int& argc, char** argv) {
    // Compacts argv in place. kept never passes i, so no argument is overwritten before it has
    // been read. With "prog --count=500 --benchmark_filter=seeding" the filter moves to argv[1]
    // and argc becomes 2.
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // rfind with position 0 can only match at the start, which makes it a prefix test. The
        // offsets 8, 8 and 9 below are the lengths of the three prefixes.
        if (arg.rfind("--image=", 0) == 0) {
            options.image = arg.substr(8);
        } else if (arg.rfind("--count=", 0) == 0) {
            options.count = std::atoi(arg.c_str() + 8);
        } else if (arg.rfind("--weight=", 0) == 0) {
            options.weight = std::atof(arg.c_str() + 9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    // argc is a reference, so the caller's count shrinks too and the library does not see the
    // leftover tail.
    argc = kept;
    return options;
}

// Call it after the timing loop, when the iteration count is final. For 1,000,000 pixels, 10
// iterations and 0.02 s in total, the rate is 500 million pixels per second and the inverse shown
// is 2 ns.
void reportPerPixel(benchmark::State& state, const std::size_t pixels) {
    // Inverted pixel rate: seconds per pixel, shown with an SI prefix (n = ns).
    state.counters["per_pixel"] =
        benchmark::Counter(static_cast<double>(pixels),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// The benchmark keeps a reference to the pipeline and a copy of the stage, so the pipeline must
// outlive the run. The stage receives the state to be able to pause the clock around its
// preparation. Real time is measured because CPU time of the main thread would miss work done on
// other threads.
template <typename Stage>
void registerStage(const char* name, bench::Pipeline& pipeline, Stage stage) {
    benchmark::RegisterBenchmark(name,
                                 [&pipeline, stage](benchmark::State& state) {
                                     for (auto _ : state) stage(state, pipeline);
                                     reportPerPixel(state, pipeline.pixels());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The colour conversion's cube roots of a sample of the 8-bit colours' X, Y
// and Z, on each kernel (argument: scalar, sse2, avx2) and by std::pow one at
// a time, reported per root.
void registerCubeRoots() {
    const auto args = std::make_shared<const std::vector<double>>(eightBitXyzArguments(61));
    const auto perRoot = [args](benchmark::State& state) {
        state.counters["per_root"] =
            benchmark::Counter(static_cast<double>(args->size()),
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    };
    benchmark::RegisterBenchmark("cube_roots",
                                 [args, perRoot](benchmark::State& state) {
                                     const auto kernel = static_cast<vesk::SimdKernel>(state.range(0));
                                     if (!vesk::simdKernelSupported(kernel))
                                         state.SkipWithError("no such kernel here");
                                     const vesk::detail::ThirdPowers powers =
                                         vesk::detail::thirdPowersFor(kernel);
                                     std::vector<double> out(args->size());
                                     for (auto _ : state) {
                                         powers(args->data(), out.data(), static_cast<int>(args->size()));
                                         benchmark::DoNotOptimize(out.data());
                                     }
                                     perRoot(state);
                                 })
        ->DenseRange(0, 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cube_roots_std_pow", [args, perRoot](benchmark::State& state) {
        std::vector<double> out(args->size());
        for (auto _ : state) {
            for (std::size_t i = 0; i < args->size(); i++)
                out[i] = std::pow((*args)[i], vesk::detail::kThirdExponent);
            benchmark::DoNotOptimize(out.data());
        }
        perRoot(state);
    })->Unit(benchmark::kMillisecond);
}

// The photo's decoding and packing: by the imaging library, and by the
// tool's loader (the direct decoders where they take the file) on one thread,
// two and every CPU (argument 0).
void registerLoading(const std::string& path, const std::size_t pixels) {
    // path and pixels are captured by value, because the benchmark runs long after this function
    // has returned.
    benchmark::RegisterBenchmark(
        "loading_imaging_library",
        [path, pixels](benchmark::State& state) {
            // The packed temporary lives to the end of the statement, so its pointer is still
            // valid when it is handed over to keep the work from being optimised away.
            for (auto _ : state) benchmark::DoNotOptimize(bench::packImage(bench::decodeImage(path)).data());
            reportPerPixel(state, pixels);
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "loading",
        [path, pixels](benchmark::State& state) {
            // The image is declared inside the loop, so each iteration allocates its pixels afresh
            // and frees them within the measured time.
            for (auto _ : state) {
                vesk::PackedImage image;
                std::string error;
                if (!vesk::loadImage(path, image, error, vesk::availableMemoryBytes(),
                                     static_cast<int>(state.range(0))))
                    state.SkipWithError(error.c_str());
                benchmark::DoNotOptimize(image.pixels.data());
            }
            reportPerPixel(state, pixels);
        })
        ->Arg(1)
        ->Arg(2)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The stages share the pipeline's buffers and run in the order they are registered. In a full run
// the contours and the writers therefore work on the labels the connectivity stage left. A stage
// that changes its own input resets it first with the clock paused; keep that when adding one, or
// later iterations will measure different work.
void registerAll(bench::Pipeline& pipeline, const std::string& scratch) {
    registerStage("conversion", pipeline, [](benchmark::State&, bench::Pipeline& p) { p.convert(); });
    // The plain form returns new planes on every call, while convert() reuses the pipeline's
    // planes after its first run.
    registerStage("conversion_plain", pipeline, [](benchmark::State&, bench::Pipeline& p) {
        benchmark::DoNotOptimize(plain::convert(p.packedImage()).l.data());
    });
    registerStage("seeding", pipeline, [](benchmark::State&, bench::Pipeline& p) { p.seed(); });
    // The planes are rebuilt untimed, since the plain seeding cannot reach those held by the
    // engine.
    registerStage("seeding_plain", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        const plain::Planes planes = plain::convert(p.packedImage());
        state.ResumeTiming();
        benchmark::DoNotOptimize(plain::seeds(planes, p.width(), p.height(), p.step()).l.data());
    });
    // Both the seeds and the label map are handed to the clustering to work on, so each iteration
    // puts them back to their starting state.
    registerStage("clustering", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        p.seed();
        p.clearLabels();
        state.ResumeTiming();
        p.cluster();
    });
    // Everything here is local, so the plain run leaves the pipeline's seeds and labels alone. The
    // labels start at -1, as clearLabels() sets them.
    registerStage("clustering_plain", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        const plain::Planes planes = plain::convert(p.packedImage());
        plain::Seeds seeds = plain::seeds(planes, p.width(), p.height(), p.step());
        std::vector<int> labels(p.pixels(), -1);
        state.ResumeTiming();
        plain::cluster(planes, p.width(), p.height(), p.step(), p.weight(), seeds, labels);
        benchmark::DoNotOptimize(labels.data());
    });
    // Puts back the labels main() saved with keepClusteredLabels(). Without this, the second
    // iteration would start from a map whose connectivity is already enforced.
    registerStage("connectivity", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        p.restoreClusteredLabels();
        state.ResumeTiming();
        p.enforceConnectivity();
    });
    registerStage("connectivity_plain", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        std::vector<int> labels = p.clusteredLabels();
        int numlabels = 0;
        state.ResumeTiming();
        plain::enforceLabelConnectivity(labels, p.width(), p.height(), numlabels, p.count());
        benchmark::DoNotOptimize(labels.data());
    });
    // Starts each iteration from the unmarked photo, not from one that already carries contours.
    registerStage("contours", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        p.restorePackedImage();
        state.ResumeTiming();
        p.drawContours();
    });
    registerStage("contours_plain", pipeline, [](benchmark::State& state, bench::Pipeline& p) {
        state.PauseTiming();
        std::vector<std::uint32_t> painted = p.packedImage();
        state.ResumeTiming();
        plain::drawContoursAroundSegments(painted, p.labels(), p.width(), p.height(), 0xff0000);
        benchmark::DoNotOptimize(painted.data());
    });
    // main() removes these two files by name after the run, so a change here has to be made there
    // as well.
    const std::string imageFile = scratch + "/bench_vemo.png";
    const std::string labelFile = scratch + "/bench.dat";
    registerStage("writing_image", pipeline,
                  [imageFile](benchmark::State&, bench::Pipeline& p) { p.writeImage(imageFile); });
    registerStage("writing_labels", pipeline,
                  [labelFile](benchmark::State&, bench::Pipeline& p) { p.writeLabels(labelFile); });
}

// The contour image of the photo as a PNG input, decoded by libpng straight
// into packed words and, as the plain form, by the imaging library and packed.
void registerPngDecoding(bench::Pipeline& pipeline, const std::string& pngFile) {
    // The file is read inside the timed stage because imread in the counterpart below reads it
    // too, which keeps the two figures comparable. Opening at the end makes tellg() give the size;
    // the position then goes back to the start for the read.
    registerStage("decoding_png", pipeline, [pngFile](benchmark::State& state, bench::Pipeline&) {
        std::ifstream in(pngFile, std::ios::binary | std::ios::ate);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        vesk::PackedImage image;
        // Any answer but Decoded is reported as an error, so a declined file is not mistaken for a
        // decoding time.
        if (vesk::detail::decodePngDirectly(bytes.data(), bytes.size(), image, 0) !=
            vesk::detail::DirectDecode::Decoded)
            state.SkipWithError("the direct decoder left the PNG to the imaging library");
        benchmark::DoNotOptimize(image.pixels.data());
    });
    registerStage("decoding_png_imaging_library", pipeline,
                  [pngFile](benchmark::State& state, bench::Pipeline&) {
                      const cv::Mat decoded = cv::imread(pngFile, cv::IMREAD_COLOR);
                      std::vector<std::uint32_t> words;
                      if (!vesk::detail::packImage(decoded, words))
                          state.SkipWithError("cannot pack the PNG");
                      benchmark::DoNotOptimize(words.data());
                  });
}

// The whole segmentation of the photo on every CPU: what the metrics' time
// is set against.
void registerSegmentation(bench::Pipeline& pipeline) {
    benchmark::RegisterBenchmark("segmentation",
                                 [&pipeline](benchmark::State& state) {
                                     std::vector<std::uint32_t> packed = pipeline.packedImage();
                                     std::vector<int> labels;
                                     int count = 0;
                                     for (auto _ : state) {
                                         // A new engine for each iteration makes the run pay for
                                         // the engine's own set-up. The packed image is copied
                                         // once, outside the loop, so that copy is not timed.
                                         Vesk engine;
                                         engine.DoSuperpixelSegmentation(packed, pipeline.width(),
                                                                         pipeline.height(), labels, count,
                                                                         pipeline.count(), pipeline.weight());
                                     }
                                     reportPerPixel(state, pipeline.pixels());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Holds one label and one truth entry per pixel and three colour bytes per pixel, row after row.
// The metric benchmarks point into these vectors, so a filled object must stay in place and
// unchanged until they have run.
struct ScoredMaps {
    std::vector<std::int32_t> labels;
    std::vector<std::int32_t> truth;
    std::vector<std::uint8_t> rgb;
    int width = 0;
    int height = 0;
};

// Every metric against one ground truth, on one thread and on every CPU
// (first argument 1 or 0), without and with the image (second argument).
void registerMetrics(const char* name, const ScoredMaps& maps) {
    benchmark::RegisterBenchmark(
        name,
        [&maps](benchmark::State& state) {
            // The views are built when the benchmark runs, not when it is registered, and borrow
            // the vectors of maps without copying them.
            const vesk::LabelView labels{maps.labels.data(), maps.width, maps.height};
            const std::vector<vesk::LabelView> truths{{maps.truth.data(), maps.width, maps.height}};
            const vesk::PixelView image{maps.rgb.data(),
                                        maps.width,
                                        maps.height,
                                        3,
                                        3 * static_cast<std::ptrdiff_t>(maps.width),
                                        3,
                                        1};
            const vesk::MetricsOptions options{2, static_cast<int>(state.range(0))};
            for (auto _ : state)
                benchmark::DoNotOptimize(
                    vesk::computeMetrics(labels, truths, state.range(1) ? &image : nullptr, options));
            reportPerPixel(state, maps.labels.size());
        })
        ->Args({1, 0})
        ->Args({0, 0})
        ->Args({0, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Takes the packed image by value, so the caller's copy cannot be changed by the segmentation. The
// number of superpixels made is dropped.
std::vector<std::int32_t> segmentPacked(std::vector<std::uint32_t> packed, const int width, const int height,
                                        const int count, const double weight) {
    std::vector<int> labels;
    int made = 0;
    Vesk().DoSuperpixelSegmentation(packed, width, height, labels, made, count, weight);
    return {labels.begin(), labels.end()};
}

// The photo's own labels scored against its segmentation at a quarter of the
// count (it has no human ground truth), and a mosaic of the photo's size
// scored against its partition.
void registerAllMetrics(const bench::Pipeline& pipeline, const cv::Mat& photo, ScoredMaps& photoMaps,
                        ScoredMaps& mosaicMaps) {
    // Copies the labels as they stand at registration. The clustering and connectivity benchmarks
    // rewrite the pipeline's map later, and a view of it would then score something else.
    photoMaps.width = pipeline.width();
    photoMaps.height = pipeline.height();
    photoMaps.labels.assign(pipeline.labels().begin(), pipeline.labels().end());
    // Integer division turns a count below 4 into 0, hence the lower limit of 1; a count of 1000
    // gives 250.
    photoMaps.truth = segmentPacked(pipeline.packedImage(), photoMaps.width, photoMaps.height,
                                    std::max(1, pipeline.count() / 4), pipeline.weight());
    photoMaps.rgb.resize(3 * pipeline.pixels());
    for (int y = 0; y < photo.rows; y++)
        for (int x = 0; x < photo.cols; x++) {
            // The decoded photo is in blue, green, red order and the metrics' copy in red, green,
            // blue, so the channels are swapped. In a photo 100 wide, row 2, column 5 starts at
            // byte 3 * (2 * 100 + 5) = 615.
            const cv::Vec3b bgr = photo.at<cv::Vec3b>(y, x);
            std::uint8_t* rgb = &photoMaps.rgb[3 * (static_cast<std::size_t>(y) * photo.cols + x)];
            rgb[0] = bgr[2];
            rgb[1] = bgr[1];
            rgb[2] = bgr[0];
        }
    registerMetrics("metrics_photo", photoMaps);

    const vesk_test::Mosaic mosaic =
        vesk_test::makeMosaic({pipeline.width(), pipeline.height(), pipeline.count() / 4, 40, 8, 1});
    mosaicMaps.width = mosaic.width;
    mosaicMaps.height = mosaic.height;
    // The mosaic is segmented with the same count and weight as the photo.
    mosaicMaps.labels =
        segmentPacked(mosaic.packed(), mosaic.width, mosaic.height, pipeline.count(), pipeline.weight());
    mosaicMaps.truth = mosaic.truth;
    mosaicMaps.rgb = mosaic.rgb;
    registerMetrics("metrics_mosaic", mosaicMaps);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = takeOwnFlags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const cv::Mat image = bench::decodeImage(options.image);
    bench::Pipeline pipeline(bench::packImage(image), image.cols, image.rows, options.count, options.weight);
    // The connectivity benchmarks start from the clustering's own output.
    pipeline.seed();
    pipeline.clearLabels();
    pipeline.cluster();
    pipeline.keepClusteredLabels();
    pipeline.enforceConnectivity();
    pipeline.restorePackedImage();
    pipeline.drawContours();

    char scratch[] = "/tmp/vesk-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr) return 1;
    benchmark::AddCustomContext(
        "image", options.image + " (" + std::to_string(image.cols) + "x" + std::to_string(image.rows) + ")");
    benchmark::AddCustomContext("count", std::to_string(options.count));
    registerLoading(options.image, pipeline.pixels());
    registerCubeRoots();
    registerAll(pipeline, scratch);
    const std::string pngFile = std::string(scratch) + "/bench_input.png";
    if (!pipeline.writeImage(pngFile)) return 1;
    registerPngDecoding(pipeline, pngFile);
    registerSegmentation(pipeline);
    ScoredMaps photoMaps, mosaicMaps;
    registerAllMetrics(pipeline, image, photoMaps, mosaicMaps);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove((std::string(scratch) + "/bench_vemo.png").c_str());
    std::remove((std::string(scratch) + "/bench.dat").c_str());
    std::remove(pngFile.c_str());
    rmdir(scratch);
    return 0;
}
