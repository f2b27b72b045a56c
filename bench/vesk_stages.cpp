// Helper for scripts/bench.sh.
//   vesk_stages stages IMAGE K WEIGHT SCRATCH_DIR
//       times every stage of one run and prints "stage milliseconds" lines
//       (load_library and load_direct: decoding and packing by the imaging
//       library and by the tool's loader, timed by turns);
//   vesk_stages compute IMAGE K WEIGHT
//       times the stages from the packing to the contours alone, as the
//       stages mode does;
//   vesk_stages iofloor IMAGE SCRATCH_DIR
//       times what any run must spend on image I/O: decoding IMAGE and
//       encoding a PNG of the same size with the same library calls;
//   vesk_stages floor IMAGE OUTPUT
//       is the I/O floor as a whole program: one decode, one PNG written,
//       nothing else, for timing as a process beside vesk;
//   vesk_stages scale IMAGE OUTPUT WIDTH HEIGHT
//       writes a box-downscaled copy of IMAGE;
//   vesk_stages clustering IMAGE K WEIGHT
//       times the clustering alone, as the compute mode does, for comparing
//       two builds by turns without the other stages between them;
//   vesk_stages kernels IMAGE K WEIGHT
//       times the clustering on every SIMD kernel this CPU runs, by turns,
//       and prints "clustering_KERNEL milliseconds" lines and each kernel's
//       time over the active one's ("ratio_KERNEL r");
//   vesk_stages deflate IMAGE
//       times the Huffman coding of IMAGE's Sub-filtered rows (in the PNG
//       encoder's pieces and calls) by zlib and by the encoder's own coder,
//       by turns, and prints "deflate_zlib", "deflate_table" milliseconds
//       and their ratio; the two must give the same bytes.
// The stages mode prints the active kernel (VESK_SIMD chooses it) as
// "simd_kernel NAME".
// Every stage runs a fixed number of times (VESK_BENCH_REPEATS, default 5) and
// its median is printed. Each run writes into buffers allocated afresh, as a
// new process does, so the page faults of first touch are in every figure.
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "infra/simd.h"
#include "render/huffman_deflate.h"
#include "render/png_encoder.h"
#include "vesk/image_io.h"
#include "vesk/simd.h"

namespace {

using bench::median;
using bench::repeats;
using Clock = std::chrono::steady_clock;

double millisecondsSince(const Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs prepare (untimed) and stage (timed) repeats() times and returns the
// median stage time. prepare releases what the stage writes, so the stage
// allocates and touches fresh pages every time.
template <typename Prepare, typename Stage>
double medianOf(Prepare prepare, Stage stage) {
    std::vector<double> times;
    for (int run = 0; run < repeats(); run++) {
        prepare();
        const Clock::time_point start = Clock::now();
        stage();
        times.push_back(millisecondsSince(start));
    }
    return median(times);
}

template <typename Stage>
double medianOf(Stage stage) {
    return medianOf([] {}, stage);
}

void print(const char* stage, const double ms) { std::printf("%s %.3f\n", stage, ms); }

// Two forms of one stage, run by turns repeats() times each so that both
// see the same machine load; the medians of both.
// prepare(0) and prepare(1) release what first and second write.
template <typename Prepare, typename First, typename Second>
std::pair<double, double> alternatingMedians(Prepare prepare, First first, Second second) {
    std::vector<double> firstTimes, secondTimes;
    for (int run = 0; run < repeats(); run++) {
        prepare(0);
        Clock::time_point start = Clock::now();
        first();
        firstTimes.push_back(millisecondsSince(start));
        prepare(1);
        start = Clock::now();
        second();
        secondTimes.push_back(millisecondsSince(start));
    }
    return {median(firstTimes), median(secondTimes)};
}

// The decoding and packing of the imaging library against the tool's loader
// (the direct decoders on every allowed CPU where they take the file).
void timeLoading(const std::string& path) {
    cv::Mat image;
    std::vector<std::uint32_t> packed;
    vesk::PackedImage loaded;
    bool ok = true;
    const std::pair<double, double> times = alternatingMedians(
        [&](const int form) {
            if (form == 0) {
                image.release();
                packed = std::vector<std::uint32_t>();
            } else {
                loaded = vesk::PackedImage();
            }
        },
        [&] {
            image = bench::decodeImage(path);
            packed = bench::packImage(image);
        },
        [&] {
            std::string error;
            ok = vesk::loadImage(path, loaded, error, vesk::availableMemoryBytes(), 0) && ok;
        });
    print("load_library", times.first);
    print("load_direct", times.second);
    if (!ok || loaded.pixels != packed)
        throw std::runtime_error("the loader's pixels differ from the library's");
}

// The stages from the packing to the contours, on a pipeline already run once.
void timeClustering(bench::Pipeline& pipeline) {
    print("clustering", medianOf(
                            [&] {
                                pipeline.seed();
                                pipeline.releaseLabels();
                                pipeline.clearLabels();
                            },
                            [&] { pipeline.cluster(); }));
}

void timeCompute(bench::Pipeline& pipeline) {
    print("conversion", medianOf([&] { pipeline.releasePlanes(); }, [&] { pipeline.convert(); }));
    print("seeding", medianOf([&] { pipeline.seed(); }));
    print("label_map", medianOf([&] { pipeline.releaseLabels(); }, [&] { pipeline.clearLabels(); }));
    timeClustering(pipeline);
    pipeline.keepClusteredLabels();
    print("connectivity",
          medianOf([&] { pipeline.restoreClusteredLabels(); }, [&] { pipeline.enforceConnectivity(); }));
    print("contours", medianOf([&] { pipeline.restorePackedImage(); }, [&] { pipeline.drawContours(); }));
}

// Decodes and packs the image, printing the packing's time and, when timed,
// the decoding's; runs one whole segmentation.
bench::Pipeline preparePipeline(const std::string& path, const int K, const double weight, const bool timed) {
    cv::Mat image;
    const double decode = medianOf([&] { image.release(); }, [&] { image = bench::decodeImage(path); });
    if (timed) {
        print("decode", decode);
        timeLoading(path);
    }
    std::vector<std::uint32_t> packed;
    const double packing =
        medianOf([&] { packed = std::vector<std::uint32_t>(); }, [&] { packed = bench::packImage(image); });
    print("packing", packing);
    std::printf("pixels %lld\n", static_cast<long long>(image.cols) * image.rows);
    std::printf("simd_kernel %s\n", vesk::simdKernelName(vesk::activeSimdKernel()));

    const Clock::time_point start = Clock::now();
    bench::Pipeline pipeline(packed, image.cols, image.rows, K, weight);
    print("segmentation", millisecondsSince(start));
    return pipeline;
}

int timeStages(const std::string& path, const int K, const double weight, const std::string& scratch) {
    bench::Pipeline pipeline = preparePipeline(path, K, weight, true);
    timeCompute(pipeline);
    bool written = true;
    print("png_write",
          medianOf([&] { written = pipeline.writeImage(scratch + "/stages_vemo.png") && written; }));
    print("label_write",
          medianOf([&] { written = pipeline.writeLabels(scratch + "/stages.dat") && written; }));
    std::remove((scratch + "/stages_vemo.png").c_str());
    std::remove((scratch + "/stages.dat").c_str());
    std::printf("numlabels %d\n", pipeline.numlabels());
    return written ? 0 : 1;
}

// The clustering once per kernel and round, the kernels' order turned by
// one every round so none always runs first; every kernel's labels must be
// the active kernel's.
int timeKernels(const std::string& path, const int K, const double weight) {
    const cv::Mat image = bench::decodeImage(path);
    bench::Pipeline pipeline(bench::packImage(image), image.cols, image.rows, K, weight);
    std::vector<vesk::SimdKernel> kernels;
    for (const vesk::SimdKernel kernel :
         {vesk::SimdKernel::scalar, vesk::SimdKernel::sse2, vesk::SimdKernel::avx2})
        if (vesk::simdKernelSupported(kernel)) kernels.push_back(kernel);
    const vesk::SimdKernel active = vesk::activeSimdKernel();
    std::vector<std::vector<double>> times(kernels.size());
    bool same = true;
    const auto clusterOn = [&](const vesk::SimdKernel kernel) {
        const vesk::detail::ScopedSimdKernel forced(kernel);
        pipeline.seed();
        pipeline.releaseLabels();
        pipeline.clearLabels();
        const Clock::time_point start = Clock::now();
        pipeline.cluster();
        return millisecondsSince(start);
    };
    clusterOn(active);
    const std::vector<int> reference = pipeline.labels();
    for (int run = 0; run < repeats(); run++) {
        for (std::size_t turn = 0; turn < kernels.size(); turn++) {
            const std::size_t k = (turn + static_cast<std::size_t>(run)) % kernels.size();
            times[k].push_back(clusterOn(kernels[k]));
            same = same && pipeline.labels() == reference;
        }
    }
    std::printf("pixels %lld\n", static_cast<long long>(image.cols) * image.rows);
    std::printf("simd_kernel %s\n", vesk::simdKernelName(active));
    std::vector<double> medians;
    for (std::size_t k = 0; k < kernels.size(); k++) {
        medians.push_back(median(times[k]));
        std::printf("clustering_%s %.3f\n", vesk::simdKernelName(kernels[k]), medians.back());
    }
    const std::size_t activeIndex =
        static_cast<std::size_t>(std::find(kernels.begin(), kernels.end(), active) - kernels.begin());
    for (std::size_t k = 0; k < kernels.size(); k++)
        std::printf("ratio_%s %.3f\n", vesk::simdKernelName(kernels[k]), medians[k] / medians[activeIndex]);
    if (!same) throw std::runtime_error("the kernels' labels differ");
    return 0;
}

// The PNG encoder's Sub filter: each byte less the same channel's one pixel
// to the left, a filter byte before every row.
std::vector<unsigned char> subFilteredRows(const cv::Mat& bgr) {
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(bgr.cols);
    std::vector<unsigned char> rows(rowBytes * static_cast<std::size_t>(bgr.rows));
    for (int y = 0; y < bgr.rows; y++) {
        unsigned char* row = rows.data() + rowBytes * static_cast<std::size_t>(y);
        row[0] = 1;
        const unsigned char* pixel = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < bgr.cols; x++)
            for (int c = 0; c < 3; c++) {
                const unsigned char left = x > 0 ? pixel[3 * (x - 1) + 2 - c] : 0;
                row[1 + 3 * x + c] = static_cast<unsigned char>(pixel[3 * x + 2 - c] - left);
            }
    }
    return rows;
}

// zlib at the encoder's settings on one piece, a row a call.
std::size_t deflateWithZlib(const unsigned char* data, const std::size_t size, const std::size_t rowBytes,
                            const bool last, unsigned char* out, const std::size_t room) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK) return 0;
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(room);
    for (std::size_t at = 0; at < size; at += rowBytes) {
        stream.next_in = const_cast<unsigned char*>(data + at);
        stream.avail_in = static_cast<uInt>(rowBytes);
        deflate(&stream, at + rowBytes < size ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH);
    }
    const std::size_t written = room - stream.avail_out;
    deflateEnd(&stream);
    return written;
}

int timeDeflate(const std::string& path) {
    const cv::Mat image = bench::decodeImage(path);
    const std::vector<unsigned char> rows = subFilteredRows(image);
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(image.cols);
    const std::size_t pieceBytes =
        rowBytes *
        std::max<std::size_t>(1, std::min<std::size_t>(image.rows, vesk::detail::kPngPieceBytes / rowBytes));
    std::vector<unsigned char> zlibOut(deflateBound(nullptr, static_cast<uLong>(rows.size())) +
                                       64 * rows.size() / pieceBytes + 64);
    std::vector<unsigned char> tableOut(zlibOut.size());
    std::size_t zlibBytes = 0, tableBytes = 0;
    const auto code = [&](const bool table, std::vector<unsigned char>& out) {
        std::size_t at = 0;
        for (std::size_t piece = 0; piece < rows.size(); piece += pieceBytes) {
            const std::size_t size = std::min(pieceBytes, rows.size() - piece);
            const bool last = piece + size == rows.size();
            at += table ? vesk::detail::deflateHuffmanOnly(
                              rows.data() + piece, size, rowBytes,
                              last ? vesk::detail::DeflateEnd::Finish : vesk::detail::DeflateEnd::FullFlush,
                              out.data() + at, out.size() - at)
                        : deflateWithZlib(rows.data() + piece, size, rowBytes, last, out.data() + at,
                                          out.size() - at);
        }
        return at;
    };
    const std::pair<double, double> times = alternatingMedians(
        [](int) {}, [&] { zlibBytes = code(false, zlibOut); }, [&] { tableBytes = code(true, tableOut); });
    print("deflate_zlib", times.first);
    print("deflate_table", times.second);
    std::printf("ratio_table %.3f\n", times.second / times.first);
    if (zlibBytes == 0 || zlibBytes != tableBytes ||
        !std::equal(zlibOut.begin(), zlibOut.begin() + zlibBytes, tableOut.begin()))
        throw std::runtime_error("the coders' bytes differ");
    return 0;
}

int timeImageIo(const std::string& path, const std::string& scratch) {
    cv::Mat image;
    print("decode", medianOf([&] { image.release(); }, [&] { image = cv::imread(path, cv::IMREAD_COLOR); }));
    if (image.empty()) return 1;
    const std::string output = scratch + "/floor.png";
    bool written = true;
    print("png_write", medianOf([&] { written = cv::imwrite(output, image) && written; }));
    std::remove(output.c_str());
    return written ? 0 : 1;
}

int imageIoAlone(const std::string& path, const std::string& output) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    return !image.empty() && cv::imwrite(output, image) ? 0 : 1;
}

int scale(const std::string& path, const std::string& output, const int width, const int height) {
    const cv::Mat scaled = bench::boxDownscale(bench::decodeImage(path), width, height);
    return cv::imwrite(output, scaled, {cv::IMWRITE_JPEG_QUALITY, 95}) ? 0 : 1;
}

int usage() {
    std::printf(
        "usage: vesk_stages stages IMAGE K WEIGHT SCRATCH_DIR\n"
        "       vesk_stages compute IMAGE K WEIGHT\n"
        "       vesk_stages iofloor IMAGE SCRATCH_DIR\n"
        "       vesk_stages floor IMAGE OUTPUT\n"
        "       vesk_stages scale IMAGE OUTPUT WIDTH HEIGHT\n"
        "       vesk_stages clustering IMAGE K WEIGHT\n"
        "       vesk_stages kernels IMAGE K WEIGHT\n"
        "       vesk_stages deflate IMAGE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "stages" && argc == 6)
            return timeStages(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
        if (mode == "floor" && argc == 4) return imageIoAlone(argv[2], argv[3]);
        // Every large buffer gets pages of its own, as in a new process,
        // instead of reusing what an earlier repetition freed.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        if (mode == "compute" && argc == 5) {
            bench::Pipeline pipeline =
                preparePipeline(argv[2], std::atoi(argv[3]), std::atof(argv[4]), false);
            timeCompute(pipeline);
            std::printf("numlabels %d\n", pipeline.numlabels());
            return 0;
        }
        if (mode == "clustering" && argc == 5) {
            bench::Pipeline pipeline =
                preparePipeline(argv[2], std::atoi(argv[3]), std::atof(argv[4]), false);
            timeClustering(pipeline);
            return 0;
        }
        if (mode == "kernels" && argc == 5)
            return timeKernels(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
        if (mode == "deflate" && argc == 3) return timeDeflate(argv[2]);
        if (mode == "iofloor" && argc == 4) return timeImageIo(argv[2], argv[3]);
        if (mode == "scale" && argc == 6)
            return scale(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        return usage();
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
