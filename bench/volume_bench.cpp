// Supervoxels against superpixels at the same element count, for
// scripts/bench.sh --volume.
//   vesk_volume_bench compare IMAGE K WEIGHT DEPTH HEIGHT WIDTH
//       times vesk::segment on the photo and vesk::segmentVolume on a
//       DEPTH x HEIGHT x WIDTH volume cut from it (each slice a crop that
//       pans across the photo, as a clip would), on every allowed core, by
//       turns, VESK_BENCH_REPEATS times (default 5); prints each median in
//       milliseconds and nanoseconds per element, and the ratio per element.
//   vesk_volume_bench time IMAGE K WEIGHT DEPTH HEIGHT WIDTH
//       times vesk::segmentVolume alone and prints its median in
//       milliseconds and nanoseconds per voxel (for the growth with size);
//   vesk_volume_bench peak IMAGE K WEIGHT DEPTH HEIGHT WIDTH image|volume
//       runs one of the two once and prints how far the call raised the
//       process's peak resident memory, in bytes per element.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench_support.h"
#include "vesk/segment.h"
#include "vesk/volume.h"

namespace {

using bench::median;
using bench::repeats;
using Clock = std::chrono::steady_clock;

struct Inputs {
    vesk::PackedImage image;
    std::vector<unsigned char> voxels;  // red, green, blue per voxel
    vesk::VolumeView volume;
};

Inputs makeInputs(const std::string& path, const int depth, const int height, const int width) {
    const cv::Mat photo = bench::decodeImage(path);
    Inputs in;
    in.image.width = photo.cols;
    in.image.height = photo.rows;
    in.image.pixels = bench::packImage(photo);
    if (width > photo.cols || height > photo.rows) throw std::runtime_error("the slices exceed the photo");
    in.voxels.resize(static_cast<std::size_t>(depth) * height * width * 3);
    std::size_t i = 0;
    for (int z = 0; z < depth; z++) {
        const int x0 = z * 27 % (photo.cols - width + 1);
        const int y0 = z * 13 % (photo.rows - height + 1);
        for (int y = 0; y < height; y++) {
            const unsigned char* row = photo.ptr<unsigned char>(y0 + y) + 3 * x0;
            for (int x = 0; x < width; x++, row += 3) {
                in.voxels[i++] = row[2];
                in.voxels[i++] = row[1];
                in.voxels[i++] = row[0];
            }
        }
    }
    vesk::VolumeView& v = in.volume;
    v.data = in.voxels.data();
    v.depth = depth;
    v.height = height;
    v.width = width;
    v.channels = 3;
    v.channelStride = 1;
    v.columnStride = 3;
    v.rowStride = 3 * static_cast<std::ptrdiff_t>(width);
    v.sliceStride = v.rowStride * height;
    return in;
}

double timeImage(const Inputs& in, const vesk::SegmentOptions& o) {
    const Clock::time_point start = Clock::now();
    const vesk::SegmentResult r = vesk::segment(in.image, o);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.count <= 0) throw std::runtime_error("no segment");
    return ms;
}

double timeVolume(const Inputs& in, const vesk::VolumeOptions& o) {
    const Clock::time_point start = Clock::now();
    const vesk::VolumeResult r = vesk::segmentVolume(in.volume, o);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.count <= 0) throw std::runtime_error("no segment");
    return ms;
}

int compare(const Inputs& in, const vesk::VolumeOptions& o) {
    std::vector<double> image, volume;
    for (int run = 0; run < repeats(); run++) {
        image.push_back(timeImage(in, o));
        volume.push_back(timeVolume(in, o));
    }
    const double pixels = static_cast<double>(in.image.pixels.size());
    const double voxels = static_cast<double>(in.volume.depth) * in.volume.height * in.volume.width;
    const double perPixel = median(image) * 1e6 / pixels;
    const double perVoxel = median(volume) * 1e6 / voxels;
    std::printf("image %dx%d: %.1f ms, %.2f ns/pixel\n", in.image.width, in.image.height, median(image),
                perPixel);
    std::printf("volume %dx%dx%d: %.1f ms, %.2f ns/voxel\n", in.volume.depth, in.volume.height,
                in.volume.width, median(volume), perVoxel);
    std::printf("ratio per element (volume / image): %.2f\n", perVoxel / perPixel);
    return 0;
}

int timeAlone(const Inputs& in, const vesk::VolumeOptions& o) {
    std::vector<double> volume;
    for (int run = 0; run < repeats(); run++) volume.push_back(timeVolume(in, o));
    const double voxels = static_cast<double>(in.volume.depth) * in.volume.height * in.volume.width;
    std::printf("volume %dx%dx%d K %d: %.1f ms, %.2f ns/voxel\n", in.volume.depth, in.volume.height,
                in.volume.width, o.superpixels, median(volume), median(volume) * 1e6 / voxels);
    return 0;
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The process's peak resident size since the last resetPeak().
long peakBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024L;
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int peak(const Inputs& in, const vesk::VolumeOptions& o, const std::string& which) {
    resetPeak();
    const long before = residentBytes();
    double elements = 0;
    if (which == "image") {
        timeImage(in, o);
        elements = static_cast<double>(in.image.pixels.size());
    } else {
        timeVolume(in, o);
        elements = static_cast<double>(in.volume.depth) * in.volume.height * in.volume.width;
    }
    std::printf("%s peak above the inputs: %.1f B/element\n", which.c_str(),
                (peakBytes() - before) / elements);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (((mode != "compare" && mode != "time") || argc != 8) && (mode != "peak" || argc != 9)) {
            std::printf(
                "usage: vesk_volume_bench compare|time|peak IMAGE K WEIGHT DEPTH HEIGHT WIDTH "
                "[image|volume]\n");
            return 2;
        }
        // Every large buffer gets pages of its own, as in a new process.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        const Inputs in = makeInputs(argv[2], std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
        vesk::VolumeOptions o;
        o.superpixels = std::atoi(argv[3]);
        o.weight = std::atof(argv[4]);
        if (mode == "compare") return compare(in, o);
        return mode == "time" ? timeAlone(in, o) : peak(in, o, argv[8]);
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
