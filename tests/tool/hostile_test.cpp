// The built tool against inputs and file systems that try to break it: every
// run ends with a correct result, or with one clear line and status 255, and
// an earlier output of the same name is never lost.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/pack.h"
#include "support/damaged_files.h"
#include "support/label_invariants.h"
#include "support/mat_images.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/test_build.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::readFile;
using vesk_test::writeFile;

using vesk_test::kAddressSanitizer;

const fs::path kHostile = fs::path(VESK_TEST_DATA) / "hostile";

struct RunResult : vesk_test::RunResult {
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

RunResult runVesk(const std::vector<std::string>& args, const fs::path& cwd, rlim_t addressSpace = 0) {
    std::vector<std::string> argv = {VESK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunResult{vesk_test::runTool(VESK_BINARY, argv, cwd.string(), addressSpace)};
}

// Names in dir other than the expected outputs: a left-over temporary file.
std::vector<std::string> strayFiles(const fs::path& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
    }
    return stray;
}

// The shared scratch directory, seen as a path to build on.
struct TempDir : vesk_test::ScratchDir {
    fs::path path() const { return root(); }
};

// A small tmpfs mounted for one test; the test skips when mounting is not permitted.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& where, const std::string& options) : where_(where) {
        fs::create_directory(where_);
        mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool makeReadOnly() {
        return mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

using vesk_test::noiseMat;

// Bands of colour about 37 pixels wide along the longer side, so a thin
// image gets segments with real boundaries.
cv::Mat bandImage(const int width, const int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int band = (x + y) / 37;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(band * 40 % 256, band * 90 % 256, 255 - band * 13 % 256);
        }
    return image;
}

// ---- Images that promise more than any run can hold ------------------------

struct BombCase {
    const char* file;
    std::uint64_t width;
    std::uint64_t height;
    // A file read in bands is streamed and fails where its data ends; the
    // others, which must fit whole, are refused from the header.
    bool readInBands;
};

class DeclaredSizeTest : public ::testing::TestWithParam<BombCase> {};

TEST_P(DeclaredSizeTest, RefusedFromTheHeaderWithOneLine) {
    const BombCase& bomb = GetParam();
    const fs::path input = kHostile / bomb.file;
    const std::optional<vesk::ImageSize> declared = vesk::readDeclaredImageSize(input.string());
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->width, bomb.width);
    EXPECT_EQ(declared->height, bomb.height);

    TempDir dir;
    const RunResult run = runVesk({input.string()}, dir.path());
    EXPECT_EQ(run.status, 255) << run.out;
    ASSERT_EQ(run.lines().size(), 1u) << run.out;
    // On a machine with room for the whole run the decoder tries, and fails on
    // the missing data: still one line. Elsewhere the run is streamed.
    if (!vesk::imageFitsInMemory(*declared, vesk::availableMemoryBytes())) {
        if (bomb.readInBands)
            EXPECT_EQ(run.out, "Error while opening " + input.string() + "\n");
        else
            EXPECT_EQ(
                run.out.rfind(
                    "Error : image " + input.string() + " cannot be read in bands and is too large (", 0),
                0u)
                << run.out;
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Bombs, DeclaredSizeTest,
                         ::testing::Values(BombCase{"bomb_65535x65535.png", 65535, 65535, true},
                                           BombCase{"bomb_65500x65500.jpg", 65500, 65500, false},
                                           BombCase{"bomb_32768x32768.png", 32768, 32768, true},
                                           BombCase{"bomb_30000x30000.jpg", 30000, 30000, false},
                                           BombCase{"bomb_30000x30000.tiff", 30000, 30000, false}),
                         [](const ::testing::TestParamInfo<BombCase>& info) {
                             std::string name = info.param.file;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A 133-byte file, found by fuzzing, on which the imaging library's DICOM
// decoder fails an assertion and aborts the process.
TEST(HostileFile, DicomDecoderIsNeverReached) {
    const fs::path input = kHostile / "dicom_assertion.dcm";
    TempDir dir;
    const RunResult run = runVesk({input.string()}, dir.path());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "Error while opening " + input.string() + "\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MemoryRule, CountsPixelsAndPeakBytes) {
    EXPECT_TRUE(vesk::imageFitsInMemory({1000, 1000}, 1000u * 1000u * vesk::kPeakBytesPerPixel));
    EXPECT_FALSE(vesk::imageFitsInMemory({1000, 1000}, 1000u * 1000u * vesk::kPeakBytesPerPixel - 1));
    EXPECT_TRUE(vesk::imageFitsInMemory({0, 5}, 0));
    EXPECT_FALSE(vesk::imageFitsInMemory({46341, 46341}, UINT64_MAX));  // past a 32-bit index
    EXPECT_FALSE(vesk::imageFitsInMemory({1ull << 32, 1}, UINT64_MAX));
    EXPECT_GT(vesk::availableMemoryBytes(), 0u);
}

// The address-space limit takes part in the budget: the same header that a
// free run passes on to the decoder is streamed under 1 GiB, and fails where
// its data ends; marked interlaced, it cannot be read in bands and is
// refused before decoding.
TEST(MemoryRule, AddressSpaceLimitStreamsOrRefusesBeforeDecoding) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
    TempDir dir;
    const fs::path plain = kHostile / "declared_6000x6000.png";
    const fs::path interlaced = dir.path() / "interlaced.png";
    vesk_test::writeMarkedInterlaced(plain.string(), interlaced.string());
    const fs::path cwd = dir.path() / "out";
    fs::create_directory(cwd);
    for (const fs::path& input : {plain, interlaced}) {
        const RunResult free = runVesk({input.string()}, cwd);
        EXPECT_EQ(free.status, 255);
        EXPECT_EQ(free.out, "Error while opening " + input.string() + "\n");
    }

    const RunResult streamed = runVesk({plain.string()}, cwd, rlim_t{1} << 30);
    EXPECT_EQ(streamed.status, 255);
    EXPECT_EQ(streamed.out, "Error while opening " + plain.string() + "\n");
    const RunResult capped = runVesk({interlaced.string()}, cwd, rlim_t{1} << 30);
    EXPECT_EQ(capped.status, 255);
    ASSERT_EQ(capped.lines().size(), 1u) << capped.out;
    const std::string need = std::to_string(6000ull * 6000ull * vesk::kPeakBytesPerPixel >> 20);
    EXPECT_EQ(
        capped.out.rfind("Error : image " + interlaced.string() +
                             " cannot be read in bands and is too large (6000 x 6000 pixels need about " +
                             need + " MiB, ",
                         0),
        0u)
        << capped.out;
    EXPECT_TRUE(fs::is_empty(cwd));
}

// A format whose size is not read from its header is checked once decoded,
// before any working memory of the run is taken.
TEST(MemoryRule, DecodedSizeIsCheckedForEveryFormat) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
    TempDir dir;
    const fs::path input = dir.path() / "wide.bmp";
    ASSERT_TRUE(cv::imwrite(input.string(), cv::Mat(3000, 3000, CV_8UC3, cv::Scalar(10, 20, 30))));
    ASSERT_FALSE(vesk::readDeclaredImageSize(input.string()).has_value());
    const fs::path cwd = dir.path() / "out";
    fs::create_directory(cwd);
    // A limit of the image's own need leaves less than that beside the libraries.
    const std::uint64_t need = 3000ull * 3000ull * vesk::kPeakBytesPerPixel;
    const RunResult run = runVesk({input.string()}, cwd, need);
    EXPECT_EQ(run.status, 255);
    ASSERT_EQ(run.lines().size(), 1u) << run.out;
    EXPECT_NE(
        run.out.find("is too large (3000 x 3000 pixels need about " + std::to_string(need >> 20) + " MiB"),
        std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::is_empty(cwd));
}

// ---- Extreme shapes give correct results -----------------------------------

class ThinImageTest : public ::testing::TestWithParam<cv::Size> {};

TEST_P(ThinImageTest, RunsToTheSameLabelsAsTheLibrary) {
    const cv::Size size = GetParam();
    TempDir dir;
    const fs::path input = dir.path() / "thin.png";
    ASSERT_TRUE(cv::imwrite(input.string(), bandImage(size.width, size.height)));
    const fs::path cwd = dir.path() / "out";
    fs::create_directory(cwd);

    const RunResult run = runVesk({input.string(), "500", "10"}, cwd);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out,
              "Generating superpixels...\nSaving image thin_vemo.png\nSaving labels thin.dat\nDone!\n");

    // The same pixels through the library directly.
    const cv::Mat decoded = cv::imread(input.string(), cv::IMREAD_COLOR);
    std::vector<std::uint32_t> ubuff;
    ASSERT_TRUE(vesk::detail::packImage(decoded, ubuff));
    std::vector<int> labels;
    int numlabels = -1;
    Vesk().DoSuperpixelSegmentation(ubuff, size.width, size.height, labels, numlabels, 500, 10.0);
    EXPECT_TRUE(vesk_test::isValidLabelMap(labels, size.width, size.height, numlabels));
    // A side shorter than half the grid interval gets no grid row (or
    // column), so no seed: the whole line is the one unassigned segment.
    EXPECT_EQ(numlabels, 1);

    const std::string written = readFile(cwd / "thin.dat");
    ASSERT_EQ(written.size(), labels.size() * sizeof(int));
    EXPECT_EQ(std::memcmp(written.data(), labels.data(), written.size()), 0);
    const cv::Mat contours = cv::imread((cwd / "thin_vemo.png").string(), cv::IMREAD_COLOR);
    EXPECT_EQ(contours.cols, size.width);
    EXPECT_EQ(contours.rows, size.height);
    EXPECT_EQ(cv::norm(contours, decoded, cv::NORM_INF), 0.0) << "one segment has no boundary";
}

INSTANTIATE_TEST_SUITE_P(OnePixelThick, ThinImageTest,
                         ::testing::Values(cv::Size(100000, 1), cv::Size(1, 100000)));

// ---- Faults while writing --------------------------------------------------

const std::string kOldImage = "earlier contour image";
const std::string kOldLabels = "earlier label file";

class WriteFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = dir_.path() / "in.png";
        cwd_ = dir_.path() / "out";
    }
    // A run in cwd_ on a size x size image; noisy pixels make a large PNG.
    RunResult runOn(const int size, const bool noisy) {
        const cv::Mat image =
            noisy ? noiseMat(size, size, 7) : cv::Mat(size, size, CV_8UC3, cv::Scalar(90, 60, 30));
        EXPECT_TRUE(cv::imwrite(input_.string(), image));
        return runVesk({input_.string(), "16"}, cwd_);
    }
    void writeOldOutputs() {
        writeFile(cwd_ / "in_vemo.png", kOldImage);
        writeFile(cwd_ / "in.dat", kOldLabels);
    }
    static void expectFailedSaving(const RunResult& run, const std::string& name) {
        EXPECT_EQ(run.status, 255) << run.out;
        const std::vector<std::string> lines = run.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error while saving " + name) << run.out;
        EXPECT_EQ(run.out.find("Done!"), std::string::npos) << run.out;
    }

    TempDir dir_;
    fs::path input_;
    fs::path cwd_;
};

TEST_F(WriteFaultTest, ImageTargetIsADirectory) {
    fs::create_directories(cwd_ / "in_vemo.png");
    writeFile(cwd_ / "in.dat", kOldLabels);
    expectFailedSaving(runOn(40, false), "in_vemo.png");
    EXPECT_TRUE(fs::is_directory(cwd_ / "in_vemo.png"));
    EXPECT_EQ(readFile(cwd_ / "in.dat"), kOldLabels);
    EXPECT_EQ(strayFiles(cwd_, {"in_vemo.png", "in.dat"}), std::vector<std::string>{});
}

TEST_F(WriteFaultTest, LabelTargetIsADirectory) {
    fs::create_directories(cwd_ / "in.dat");
    fs::create_directories(cwd_ / "in.dat" / "inside");
    expectFailedSaving(runOn(40, false), "in.dat");
    EXPECT_TRUE(fs::is_directory(cwd_ / "in.dat" / "inside"));
    EXPECT_EQ(cv::imread((cwd_ / "in_vemo.png").string()).cols, 40);
    EXPECT_EQ(strayFiles(cwd_, {"in_vemo.png", "in.dat"}), std::vector<std::string>{});
}

TEST_F(WriteFaultTest, ReadOnlyFileSystemKeepsBothEarlierFiles) {
    TmpfsMount tmpfs(cwd_, "size=1m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
    writeOldOutputs();
    ASSERT_TRUE(tmpfs.makeReadOnly());
    expectFailedSaving(runOn(40, false), "in_vemo.png");
    EXPECT_EQ(readFile(cwd_ / "in_vemo.png"), kOldImage);
    EXPECT_EQ(readFile(cwd_ / "in.dat"), kOldLabels);
}

// A 64 KiB file system: 200 x 200 noise makes a contour image of about
// 120 KB, which cannot fit; a flat image makes a small one that fits, and then
// its label file of 160000 bytes cannot.
TEST_F(WriteFaultTest, FullFileSystemWhileWritingTheImage) {
    TmpfsMount tmpfs(cwd_, "size=64k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
    writeOldOutputs();
    expectFailedSaving(runOn(200, true), "in_vemo.png");
    EXPECT_EQ(readFile(cwd_ / "in_vemo.png"), kOldImage);
    EXPECT_EQ(readFile(cwd_ / "in.dat"), kOldLabels);
    EXPECT_EQ(strayFiles(cwd_, {"in_vemo.png", "in.dat"}), std::vector<std::string>{});
}

// The two outputs are replaced as a pair: the new contour image, complete
// as it is, must not stand beside the earlier label file.
TEST_F(WriteFaultTest, FullFileSystemWhileWritingTheLabels) {
    TmpfsMount tmpfs(cwd_, "size=64k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
    writeOldOutputs();
    expectFailedSaving(runOn(200, false), "in.dat");
    EXPECT_EQ(readFile(cwd_ / "in_vemo.png"), kOldImage);
    EXPECT_EQ(readFile(cwd_ / "in.dat"), kOldLabels);
    EXPECT_EQ(strayFiles(cwd_, {"in_vemo.png", "in.dat"}), std::vector<std::string>{});
}

}  // namespace
