#include "bench_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "engine/conversion.h"
#include "vesk/render.h"

namespace bench {

int repeats() {
    const char* text = std::getenv("VESK_BENCH_REPEATS");
    const int count = text != nullptr ? std::atoi(text) : 0;
    return count > 0 ? count : 5;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string defaultImagePath() {
    const char* fromEnvironment = std::getenv("VESK_BENCH_IMAGE");
    // A variable that is set but empty counts as unset.
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return std::string(VESK_SOURCE_DIR) + "/samples/aero3.jpg";
}

cv::Mat decodeImage(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // imread reports failure with an empty matrix. The type check matters because packImage() and
    // boxDownscale() step through three bytes per pixel.
    if (image.empty() || image.depth() != CV_8U || image.channels() != 3)
        throw std::runtime_error("cannot decode " + path);
    return image;
}

std::vector<std::uint32_t> packImage(const cv::Mat& image) {
    std::vector<std::uint32_t> packed;
    packed.reserve(static_cast<std::size_t>(image.cols) * image.rows);
    for (int y = 0; y < image.rows; y++) {
        const unsigned char* row = image.ptr<unsigned char>(y);
        // Blue 1, green 2, red 3 gives 0x030201; the top byte stays zero.
        for (int x = 0; x < image.cols; x++)
            packed.push_back(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
    }
    return packed;
}

cv::Mat boxDownscale(const cv::Mat& image, const int width, const int height) {
    cv::Mat scaled(height, width, CV_8UC3);
    for (int y = 0; y < height; y++) {
        // Neighbouring blocks share their bounds, so when shrinking no source row is skipped or
        // counted twice: 10 rows to 4 gives 0-2, 2-5, 5-7 and 7-10.
        const int y0 = static_cast<int>(static_cast<long long>(y) * image.rows / height);
        int y1 = static_cast<int>(static_cast<long long>(y + 1) * image.rows / height);
        // When enlarging, a block can come out empty; it then takes the single row y0, which is
        // always inside the image.
        if (y1 <= y0) y1 = y0 + 1;
        unsigned char* out = scaled.ptr<unsigned char>(y);
        for (int x = 0; x < width; x++) {
            const int x0 = static_cast<int>(static_cast<long long>(x) * image.cols / width);
            int x1 = static_cast<int>(static_cast<long long>(x + 1) * image.cols / width);
            if (x1 <= x0) x1 = x0 + 1;
            for (int c = 0; c < 3; c++) {
                long sum = 0;
                for (int sy = y0; sy < y1; sy++) {
                    const unsigned char* in = image.ptr<unsigned char>(sy);
                    for (int sx = x0; sx < x1; sx++) sum += in[3 * sx + c];
                }
                const long area = static_cast<long>(y1 - y0) * (x1 - x0);
                // Adding half the area rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
                out[3 * x + c] = static_cast<unsigned char>((sum + area / 2) / area);
            }
        }
    }
    return scaled;
}

// m_painted copies the member m_packed, as the parameter has been moved from by then; this relies
// on m_packed being declared first.
Pipeline::Pipeline(std::vector<std::uint32_t> packed, const int width, const int height, const int K,
                   const double weight)
    : m_packed(std::move(packed)), m_painted(m_packed), m_width(width), m_height(height), m_K(K),
      m_weight(weight), m_step(Vesk::ComputeGridStep(width * height, K)) {
    m_vesk.DoSuperpixelSegmentation(m_packed, m_width, m_height, m_labels, m_numlabels, m_K, m_weight);
}

// These planes are separate from the engine's, so running this changes no other stage's input.
void Pipeline::convert() {
    m_l.resize(m_packed.size());
    m_a.resize(m_packed.size());
    m_b.resize(m_packed.size());
    vesk::detail::convertToLab(m_packed.data(), static_cast<int>(m_packed.size()), m_l.data(), m_a.data(),
                               m_b.data(), m_vesk.ThreadCount());
}

void Pipeline::seed() { m_vesk.GetKValues_LABXY(m_seedL, m_seedA, m_seedB, m_seedX, m_seedY, m_step, true); }

void Pipeline::clearLabels() { m_labels.assign(pixels(), -1); }

void Pipeline::cluster() {
    m_vesk.PerformVeskClustering(m_seedL, m_seedA, m_seedB, m_seedX, m_seedY, m_labels, m_step, m_weight);
}

void Pipeline::enforceConnectivity() {
    m_vesk.EnforceLabelConnectivity(m_labels, m_width, m_height, m_numlabels, m_K);
}

// Paints the copy, so m_packed stays the unmarked photo. In the packed layout 0xff0000 is pure
// red.
void Pipeline::drawContours() {
    DrawContoursAroundSegments(m_painted, m_labels, m_width, m_height, 0xff0000);
}

bool Pipeline::writeImage(const std::string& file) const {
    std::vector<int> unused;
    return SaveImage(m_painted, m_width, m_height, file, unused);
}

bool Pipeline::writeLabels(const std::string& file) {
    return m_vesk.SaveLabels(m_labels, m_width, m_height, file, "");
}

}  // namespace bench
