// What a decoder warns of while it reads a file: given back with the image by
// the loaders that take a list for it (and nothing of it printed), printed
// as before by those that do not, and kept apart per thread when several
// images are read at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/damaged_files.h"
#include "support/scratch_dir.h"
#include "vesk/image_io.h"
#include "vesk/render.h"

namespace {

using vesk_test::kCutOffJpegWarning;
using vesk_test::ScratchDir;

// A loader with a warnings list; the decoded pixels as RGB bytes.
struct WarningLoader {
    const char* name;
    std::function<bool(const std::string& path, std::vector<std::uint8_t>& rgb, vesk::Error& error,
                       std::vector<std::string>& warnings)>
        load;
};

const WarningLoader kLoaders[] = {
    {"loadImage",
     [](const std::string& path, std::vector<std::uint8_t>& rgb, vesk::Error& error,
        std::vector<std::string>& warnings) {
         vesk::PackedImage image;
         const bool loaded = vesk::loadImage(path, image, error, warnings);
         rgb = vesk::unpackRgb(image.pixels);
         return loaded;
     }},
    {"loadImage on 4 threads",
     [](const std::string& path, std::vector<std::uint8_t>& rgb, vesk::Error& error,
        std::vector<std::string>& warnings) {
         vesk::PackedImage image;
         const bool loaded = vesk::loadImage(path, image, error, warnings, vesk::availableMemoryBytes(), 4);
         rgb = vesk::unpackRgb(image.pixels);
         return loaded;
     }},
    {"loadImageRgb",
     [](const std::string& path, std::vector<std::uint8_t>& rgb, vesk::Error& error,
        std::vector<std::string>& warnings) {
         return vesk::loadImageRgb(
             path,
             [&rgb](const int width, const int height) {
                 rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
                 return rgb.data();
             },
             error, warnings);
     }},
};

std::vector<std::uint8_t> pixelsWithoutWarnings(const std::string& path) {
    vesk::PackedImage image;
    std::string error;
    EXPECT_TRUE(vesk::loadImage(path, image, error)) << error;
    return vesk::unpackRgb(image.pixels);
}

TEST(DecoderWarnings, ACutOffJpegLoadsWithItsWarningAndPrintsNothing) {
    ScratchDir dir;
    const std::string cut = dir.path("cut.jpg");
    vesk_test::writeCutOffJpeg(cut);
    testing::internal::CaptureStderr();
    const std::vector<std::uint8_t> expected = pixelsWithoutWarnings(cut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kCutOffJpegWarning) + "\n");
    for (const WarningLoader& loader : kLoaders) {
        SCOPED_TRACE(loader.name);
        for (const std::string& path : {cut, vesk_test::samplePhotoJpeg()}) {
            const bool damaged = path == cut;
            std::vector<std::uint8_t> rgb;
            vesk::Error error;
            std::vector<std::string> warnings{"left from an earlier call"};
            testing::internal::CaptureStderr();
            const bool loaded = loader.load(path, rgb, error, warnings);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_TRUE(loaded) << error.message;
            EXPECT_EQ(warnings,
                      damaged ? std::vector<std::string>{kCutOffJpegWarning} : std::vector<std::string>{});
            // The same pixels as the loaders that print the warning.
            if (damaged) {
                EXPECT_TRUE(rgb == expected);
            }
        }
    }
}

// A file the decoder fails on keeps what it said, beside the failure.
TEST(DecoderWarnings, AFailedDecodeKeepsTheDecodersWords) {
    ScratchDir dir;
    const std::string cut = dir.path("cut.png");
    // A PNG of the photo's pixels, cut in the middle of its image data.
    {
        vesk::PackedImage image;
        std::string error;
        ASSERT_TRUE(vesk::loadImage(vesk_test::samplePhotoJpeg(), image, error));
        std::vector<int> labels(image.pixels.size(), 0);
        ASSERT_TRUE(SaveImage(image.pixels, image.width, image.height, dir.path("whole.png"), labels));
        const std::string whole = vesk_test::readFile(dir.path("whole.png"));
        vesk_test::writeFile(cut, whole.substr(0, whole.size() / 2));
    }
    for (const WarningLoader& loader : kLoaders) {
        SCOPED_TRACE(loader.name);
        std::vector<std::uint8_t> rgb;
        vesk::Error error;
        std::vector<std::string> warnings;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loader.load(cut, rgb, error, warnings));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error.message, "Error while opening " + cut);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("libpng error: ", 0), 0u) << warnings[0];
    }
}

// Images read side by side each get their own warning, and what other
// threads print meanwhile reaches standard error as it always did.
TEST(DecoderWarnings, EachThreadGetsItsOwnWarningsAndTheOthersStillPrint) {
    ScratchDir dir;
    const std::string cut = dir.path("cut.jpg");
    vesk_test::writeCutOffJpeg(cut);
    constexpr int kReaders = 4;
    constexpr int kReads = 6;
    constexpr int kPrinted = 200;
    FILE* const before = stderr;
    std::vector<std::vector<std::vector<std::string>>> seen(kReaders);
    testing::internal::CaptureStderr();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kReaders; t++)
            threads.emplace_back([&seen, &cut, t] {
                for (int i = 0; i < kReads; i++) {
                    vesk::PackedImage image;
                    vesk::Error error;
                    std::vector<std::string> warnings;
                    // Every other read is of the whole photo, which warns of nothing.
                    vesk::loadImage(i % 2 == 0 ? cut : vesk_test::samplePhotoJpeg(), image, error, warnings);
                    seen[static_cast<std::size_t>(t)].push_back(warnings);
                }
            });
        threads.emplace_back([] {
            for (int i = 0; i < kPrinted; i++) std::fprintf(stderr, "line %d of another thread\n", i);
        });
        for (std::thread& thread : threads) thread.join();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr, before);
    std::string expected;
    for (int i = 0; i < kPrinted; i++) expected += "line " + std::to_string(i) + " of another thread\n";
    EXPECT_EQ(printed, expected);
    for (int t = 0; t < kReaders; t++)
        for (int i = 0; i < kReads; i++)
            EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)],
                      i % 2 == 0 ? std::vector<std::string>{kCutOffJpegWarning} : std::vector<std::string>{})
                << "thread " << t << ", read " << i;
}

}  // namespace
