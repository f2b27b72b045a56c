// Readying the engine's memory ahead of a segmentation (while the image is
// decoded), and giving it back early (while the outputs are made), must
// never show in a result: an engine prepared for any size, or released,
// segments like a fresh one, and the tool's outputs are the same bytes
// whether it prepared and released (two or more threads, four or more) or
// not (one).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/tool.h"

namespace {

using vesk_test::readFile;
using vesk_test::ScratchDir;

// Smooth colour gradients under noise, so that the superpixels follow the
// colours and the conversion's output matters for every label.
cv::Mat photoLike(const int width, const int height, const unsigned seed) {
    std::mt19937 random(seed);
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int noise = static_cast<int>(random() % 24);
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 255 / width + noise) & 0xff),
                                                  static_cast<uchar>((y * 255 / height + noise) & 0xff),
                                                  static_cast<uchar>(((x ^ y) & 0x40) + noise * 4));
        }
    return image;
}

struct Segmented {
    std::vector<int> labels;
    int numlabels = -1;
};

Segmented segment(Vesk& engine, const std::vector<std::uint32_t>& pixels, const int width, const int height) {
    std::vector<std::uint32_t> copy = pixels;
    Segmented out;
    engine.DoSuperpixelSegmentation(copy, width, height, out.labels, out.numlabels, 60, 10.0);
    return out;
}

std::vector<std::uint32_t> packed(const cv::Mat& image) {
    std::vector<std::uint32_t> words;
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            words.push_back(p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16);
        }
    return words;
}

TEST(EnginePreparation, SegmentsLikeAFreshEngineWhateverSizeItWasPreparedFor) {
    const int width = 240, height = 160;
    const std::vector<std::uint32_t> pixels = packed(photoLike(width, height, 3));
    struct Case {
        const char* name;
        int width, height;
    };
    const Case cases[] = {
        {"the same size", width, height}, {"turned", height, width}, {"fewer pixels", 100, 90},
        {"more pixels", 400, 300},        {"nothing", 0, 0},
    };
    for (const int threads : {1, 3}) {
        Vesk fresh;
        fresh.SetThreadCount(threads);
        const Segmented expected = segment(fresh, pixels, width, height);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            Vesk prepared;
            prepared.SetThreadCount(threads);
            prepared.PrepareFor(c.width, c.height);
            const Segmented got = segment(prepared, pixels, width, height);
            EXPECT_EQ(got.numlabels, expected.numlabels);
            EXPECT_EQ(got.labels, expected.labels);
        }
    }
}

// A released engine holds no image: the calls on the stored image refuse, as
// on a fresh engine, and the next segmentation is a fresh engine's.
TEST(EnginePreparation, ReleasedEngineSegmentsLikeAFreshOne) {
    const int width = 240, height = 160;
    const std::vector<std::uint32_t> pixels = packed(photoLike(width, height, 5));
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Vesk fresh;
        fresh.SetThreadCount(threads);
        const Segmented expected = segment(fresh, pixels, width, height);

        Vesk released;
        released.SetThreadCount(threads);
        segment(released, packed(photoLike(width, height, 6)), width, height);
        released.ReleaseMemory();
        released.ReleaseMemory();
        std::vector<double> l, a, b, x, y;
        EXPECT_THROW(released.GetKValues_LABXY(l, a, b, x, y, 10, true), std::invalid_argument);
        const Segmented got = segment(released, pixels, width, height);
        EXPECT_EQ(got.numlabels, expected.numlabels);
        EXPECT_EQ(got.labels, expected.labels);
    }
}

// A JPEG APP1 block whose only field is the orientation.
std::string exifOrientation(const unsigned char orientation) {
    const unsigned char block[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0,
                                   0,    'I',  'I',  42,   0,   8,   0,   0,   0,  // header, directory at 8
                                   1,    0,                                        // one field
                                   0x12, 0x01, 3,    0,    1,   0,   0,   0,   orientation,
                                   0,    0,    0,    0,    0,   0,   0};  // no next directory
    return std::string(reinterpret_cast<const char*>(block), sizeof block);
}

std::string encoded(const cv::Mat& image, const std::string& extension, const std::vector<int>& params = {}) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes, params)) return std::string();
    return std::string(bytes.begin(), bytes.end());
}

// Runs the tool's job on threads threads; the outputs' bytes, or why not.
struct ToolOutputs {
    std::string failure, contours, labelFile;
    std::vector<int> labels;
    int numlabels = -1;
    int width = 0, height = 0;
};

ToolOutputs runJob(const ScratchDir& dir, const std::string& image, const int threads) {
    vesk::ToolJob job;
    job.imagePath = image;
    job.superpixels = 200;
    job.threads = threads;
    const std::string tag = std::to_string(threads);
    job.contourFile = dir.path("contours" + tag + ".png");
    job.labelFile = dir.path("labels" + tag + ".dat");
    const vesk::ToolResult result = runToolJob(job);
    ToolOutputs out;
    if (!result.ok) {
        out.failure = result.error;
        return out;
    }
    out.contours = readFile(job.contourFile);
    out.labelFile = readFile(job.labelFile);
    out.labels = result.labels;
    out.numlabels = result.numlabels;
    out.width = result.width;
    out.height = result.height;
    return out;
}

// JPEG files large enough for the tool to prepare on two or more threads.
TEST(ToolPreparation, OutputsAreTheSameWithAndWithoutPreparing) {
    const cv::Mat image = photoLike(1024, 640, 11);
    const std::string progressive = encoded(image, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    ASSERT_FALSE(progressive.empty());
    struct Case {
        const char* name;
        std::string file;
        bool turned;
    };
    const Case cases[] = {
        {"progressive JPEG", progressive, false},
        // Declared 1024 x 640, decoded 640 x 1024.
        {"JPEG turned by Exif", progressive.substr(0, 2) + exifOrientation(6) + progressive.substr(2), true},
        // An orientation the direct decoder does not take: the imaging library
        // decodes it, and nothing is prepared beside its buffers.
        {"JPEG for the imaging library",
         progressive.substr(0, 2) + exifOrientation(9) + progressive.substr(2), false},
        // Small enough for the decoder to take it in one band.
        {"sequential JPEG", encoded(image, ".jpg"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        ScratchDir dir;
        const std::string path = dir.path("input.jpg");
        vesk_test::writeFile(path, c.file);
        const std::optional<vesk::ImageSize> declared = vesk::readDeclaredImageSize(path);
        ASSERT_TRUE(declared.has_value());
        const ToolOutputs plain = runJob(dir, path, 1);
        ASSERT_EQ(plain.failure, "");
        ASSERT_GT(plain.numlabels, 1);
        EXPECT_EQ(plain.width, static_cast<int>(c.turned ? declared->height : declared->width));
        EXPECT_EQ(plain.height, static_cast<int>(c.turned ? declared->width : declared->height));
        for (const int threads : {2, 5, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const ToolOutputs prepared = runJob(dir, path, threads);
            ASSERT_EQ(prepared.failure, "");
            EXPECT_EQ(prepared.numlabels, plain.numlabels);
            EXPECT_TRUE(prepared.labels == plain.labels);
            EXPECT_TRUE(prepared.labelFile == plain.labelFile);
            EXPECT_TRUE(prepared.contours == plain.contours);
        }
    }
}

}  // namespace
