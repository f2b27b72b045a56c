// What the benchmarks share: loading a photo the way the driver does, a box
// downscale (only the core and codec parts of the imaging library are at
// hand) and the pipeline's stages one by one on an engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"

namespace bench {

// How many times each measure is repeated: VESK_BENCH_REPEATS, else 5.
int repeats();

// The middle value; of an even count, the mean of the middle two.
double median(std::vector<double> values);

// The photo named by argument or by VESK_BENCH_IMAGE, else the repository's sample.
std::string defaultImagePath();

// Decodes path as an 8-bit BGR image; throws std::runtime_error when it cannot.
cv::Mat decodeImage(const std::string& path);

// Packs a BGR image into words as the driver does: blue | green << 8 | red << 16.
std::vector<std::uint32_t> packImage(const cv::Mat& image);

// Averages every output pixel over the block of source pixels it covers.
cv::Mat boxDownscale(const cv::Mat& image, int width, int height);

// One segmentation broken into its stages, each callable and timeable alone.
class Pipeline {
public:
    // Runs one whole segmentation: it stores the image size and the Lab planes
    // in the engine, which the seeding and the clustering read, and leaves its
    // label map ready for the contour drawing and the writers.
    Pipeline(std::vector<std::uint32_t> packed, int width, int height, int K, double weight);

    // Converts the packed image into the planes as the pipeline does, on
    // uninitialised storage.
    void convert();
    // Frees the planes convert() writes and the label map, so the next run
    // of a stage allocates them afresh.
    void releasePlanes() { m_l = m_a = m_b = vesk::LargeBuffer<double>(); }
    void releaseLabels() { m_labels = std::vector<int>(); }
    void seed();
    // Empties the label map, as the segmentation hands it to the clustering.
    void clearLabels();
    void cluster();
    void keepClusteredLabels() { m_clustered = m_labels; }
    void restoreClusteredLabels() { m_labels = m_clustered; }
    void enforceConnectivity();
    void restorePackedImage() { m_painted = m_packed; }
    void drawContours();
    bool writeImage(const std::string& file) const;
    bool writeLabels(const std::string& file);

    const std::vector<int>& clusteredLabels() const { return m_clustered; }
    const std::vector<int>& labels() const { return m_labels; }
    const std::vector<std::uint32_t>& packedImage() const { return m_packed; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int count() const { return m_K; }
    double weight() const { return m_weight; }
    int step() const { return m_step; }
    std::size_t pixels() const { return static_cast<std::size_t>(m_width) * m_height; }
    int numlabels() const { return m_numlabels; }

private:
    Vesk m_vesk;
    std::vector<std::uint32_t> m_packed;
    std::vector<std::uint32_t> m_painted;
    int m_width;
    int m_height;
    int m_K;
    double m_weight;
    int m_step;
    vesk::LargeBuffer<double> m_l, m_a, m_b;
    std::vector<double> m_seedL, m_seedA, m_seedB, m_seedX, m_seedY;
    std::vector<int> m_clustered;
    std::vector<int> m_labels;
    int m_numlabels = 0;
};

}  // namespace bench
