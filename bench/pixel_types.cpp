// The engine on every pixel type and with a mask, for docs/performance.md.
//   vesk_pixel_types types IMAGE K WEIGHT
//       times vesk::segment on the photo as an 8-bit, a 16-bit (257 times
//       the 8-bit values), a float32 and a float64 (the 8-bit values / 255)
//       view, and a 16-bit one of nearly all distinct colours (256 times the
//       8-bit values plus noise), by turns, and prints each median and its
//       ratio to the 8-bit one;
//   vesk_pixel_types masks IMAGE K WEIGHT
//       the same for the packed image with a mask of its left half and of a
//       centred disc of half its pixels against no mask;
//   vesk_pixel_types peak IMAGE K WEIGHT TYPE
//       prints the peak memory vesk::segment adds to the process for a view
//       of TYPE (u8, u16, f32, f64), per pixel, beside the view's own bytes.
// Every figure is the median of VESK_BENCH_REPEATS runs (default 5) on every
// allowed CPU (pin with taskset for fewer).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench_support.h"
#include "vesk/segment.h"

namespace {

using bench::median;
using bench::repeats;
using Clock = std::chrono::steady_clock;

// The photo's red, green and blue as values of one type, pixel after pixel.
struct TypedImage {
    const char* name;
    vesk::PixelType type;
    std::vector<unsigned char> bytes;
    std::size_t valueSize;
    // Whether the values are the 8-bit ones exactly on the 8-bit scale.
    bool exact;
};

template <typename T, typename Convert>
TypedImage typedImage(const char* name, const vesk::PixelType type, const bool exact, const cv::Mat& bgr,
                      Convert convert) {
    TypedImage image{name, type, {}, sizeof(T), exact};
    image.bytes.resize(static_cast<std::size_t>(bgr.cols) * bgr.rows * 3 * sizeof(T));
    T* out = reinterpret_cast<T*>(image.bytes.data());
    for (int y = 0; y < bgr.rows; y++) {
        const unsigned char* row = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < bgr.cols; x++)
            for (int c = 0; c < 3; c++) *out++ = convert(row[3 * x + 2 - c]);
    }
    return image;
}

TypedImage typedImage(const std::string& type, const cv::Mat& bgr) {
    if (type == "u16")
        return typedImage<std::uint16_t>(
            "16-bit", vesk::PixelType::UInt16, true, bgr,
            [](const unsigned char v) { return static_cast<std::uint16_t>(257 * v); });
    // Nearly every pixel a colour of its own, as in a sensor's 16-bit data:
    // 256 times the 8-bit value plus noise below 256.
    if (type == "u16n")
        return typedImage<std::uint16_t>("16-bit noisy", vesk::PixelType::UInt16, false, bgr,
                                         [n = std::uint32_t{0}](const unsigned char v) mutable {
                                             n = n * 1664525u + 1013904223u;
                                             return static_cast<std::uint16_t>(256 * v + (n >> 24));
                                         });
    if (type == "f32")
        return typedImage<float>("float32", vesk::PixelType::Float32, false, bgr,
                                 [](const unsigned char v) { return static_cast<float>(v / 255.0); });
    if (type == "f64")
        return typedImage<double>("float64", vesk::PixelType::Float64, true, bgr,
                                  [](const unsigned char v) { return v / 255.0; });
    return typedImage<unsigned char>("8-bit", vesk::PixelType::UInt8, true, bgr,
                                     [](const unsigned char v) { return v; });
}

vesk::ImageView viewOf(const TypedImage& image, const int width, const int height) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(image.valueSize);
    return {image.bytes.data(), image.type, width, height, 3, width * 3 * size, 3 * size, size};
}

// The process's processor time in milliseconds: on a machine shared with
// other work it counts only what the run itself spends, where the wall time
// also counts the waits for a CPU.
double cpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

struct Medians {
    std::vector<double> wall, cpu;
};

// Runs every form once per round, the order turned by one each round so
// that none always runs first; the medians of each, wall and processor time.
template <typename Form>
Medians byTurns(const std::vector<Form>& forms) {
    std::vector<std::vector<double>> wall(forms.size()), cpu(forms.size());
    for (int round = 0; round < repeats(); round++)
        for (std::size_t turn = 0; turn < forms.size(); turn++) {
            const std::size_t f = (turn + static_cast<std::size_t>(round)) % forms.size();
            const Clock::time_point start = Clock::now();
            const double cpuStart = cpuMilliseconds();
            forms[f]();
            cpu[f].push_back(cpuMilliseconds() - cpuStart);
            wall[f].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    Medians m;
    for (std::size_t f = 0; f < forms.size(); f++) {
        m.wall.push_back(median(wall[f]));
        m.cpu.push_back(median(cpu[f]));
    }
    return m;
}

void printMedians(const char* title, const char* against, const std::vector<const char*>& names,
                  const Medians& m, const double pixels) {
    std::printf("%-10s %9s %7s %7s %9s %7s %7s\n", title, "wall ms", "ns/px", against, "cpu ms", "ns/px",
                against);
    for (std::size_t f = 0; f < names.size(); f++)
        std::printf("%-10s %9.1f %7.1f %7.3f %9.1f %7.1f %7.3f\n", names[f], m.wall[f],
                    m.wall[f] * 1e6 / pixels, m.wall[f] / m.wall[0], m.cpu[f], m.cpu[f] * 1e6 / pixels,
                    m.cpu[f] / m.cpu[0]);
}

int timeTypes(const std::string& path, const int K, const double weight) {
    const cv::Mat bgr = bench::decodeImage(path);
    const int width = bgr.cols, height = bgr.rows;
    const double pixels = static_cast<double>(width) * height;
    vesk::SegmentOptions options;
    options.superpixels = K;
    options.weight = weight;
    std::printf("%s: %dx%d, K=%d, weight %g, %d runs each\n", path.c_str(), width, height, K, weight,
                repeats());

    std::vector<TypedImage> images;
    for (const char* type : {"u8", "u16", "f32", "f64", "u16n"}) images.push_back(typedImage(type, bgr));
    const std::vector<int> reference = vesk::segment(viewOf(images[0], width, height), options).labels;
    std::vector<std::function<void()>> forms;
    bool same = true;
    for (const TypedImage& image : images)
        forms.push_back([&, view = viewOf(image, width, height)] {
            const std::vector<int> labels = vesk::segment(view, options).labels;
            // float32 values of v / 255 are not exactly v / 255 once widened,
            // and the noisy values are others, so only the 16-bit and float64
            // forms of the 8-bit values must give the 8-bit labels.
            if (image.exact) same = same && labels == reference;
        });
    std::vector<const char*> names;
    for (const TypedImage& image : images) names.push_back(image.name);
    printMedians("type", "x 8-bit", names, byTurns(forms), pixels);
    if (!same) {
        std::printf("error: the 16-bit or float64 labels differ from the 8-bit ones\n");
        return 1;
    }
    return 0;
}

int timeMasks(const std::string& path, const int K, const double weight) {
    const cv::Mat bgr = bench::decodeImage(path);
    const int width = bgr.cols, height = bgr.rows;
    const double pixels = static_cast<double>(width) * height;
    vesk::SegmentOptions options;
    options.superpixels = K;
    options.weight = weight;
    std::printf("%s: %dx%d, K=%d, weight %g, %d runs each\n", path.c_str(), width, height, K, weight,
                repeats());
    const vesk::PackedImage packed{width, height, bench::packImage(bgr)};
    std::vector<std::uint8_t> left(packed.pixels.size(), 0), disc(packed.pixels.size(), 0);
    const double r2 = pixels / 2 / 3.14159265358979;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            left[i] = x < width / 2;
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            disc[i] = dx * dx + dy * dy <= r2;
        }
    const auto masked = [&](const std::vector<std::uint8_t>* mask) {
        return [&, mask] {
            vesk::SegmentOptions o = options;
            if (mask) o.mask = {mask->data(), mask->size()};
            vesk::segment(packed, o);
        };
    };
    const std::vector<std::function<void()>> maskForms{masked(nullptr), masked(&left), masked(&disc)};
    printMedians("mask", "x none", {"no mask", "left half", "half disc"}, byTurns(maskForms), pixels);
    return 0;
}

// The process's resident kilobytes now and at their peak, from /proc.
long long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}

int peakMemory(const std::string& path, const int K, const double weight, const std::string& type) {
    TypedImage image;
    int width = 0, height = 0;
    {
        const cv::Mat bgr = bench::decodeImage(path);
        width = bgr.cols;
        height = bgr.rows;
        image = typedImage(type, bgr);
    }
    malloc_trim(0);
    // Writing 5 starts the peak afresh from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = statusKilobytes("VmRSS:");
    vesk::SegmentOptions options;
    options.superpixels = K;
    options.weight = weight;
    const vesk::SegmentResult result = vesk::segment(viewOf(image, width, height), options);
    const long long peak = statusKilobytes("VmHWM:");
    const double pixels = static_cast<double>(width) * height;
    std::printf("%s: %d segments; the view %.1f B/px; peak added by segment %.1f B/px (labels %.1f of it)\n",
                image.name, result.count, static_cast<double>(image.bytes.size()) / pixels,
                static_cast<double>(peak - before) * 1024.0 / pixels,
                static_cast<double>(result.labels.size() * sizeof(int)) / pixels);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "types" && argc == 5) return timeTypes(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
        if (mode == "masks" && argc == 5) return timeMasks(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
        if (mode == "peak" && argc == 6)
            return peakMemory(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
        std::printf(
            "usage: vesk_pixel_types types IMAGE K WEIGHT\n"
            "       vesk_pixel_types masks IMAGE K WEIGHT\n"
            "       vesk_pixel_types peak IMAGE K WEIGHT u8|u16|f32|f64\n");
        return 2;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
