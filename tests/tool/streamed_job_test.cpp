// The streamed tool job's inputs, outputs and failures, around a segmentation
// of the bands that the test supplies: the files, lines and kinds are those of
// runToolJob for the same job.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.h"
#include "tool/streamed_job.h"
#include "vesk/Vesk.h"
#include "vesk/memory.h"
#include "vesk/tool.h"

namespace {

using vesk::ErrorKind;
using vesk::detail::LabelRowSink;
using vesk::detail::RowSource;
using vesk::detail::StreamLimits;
using vesk_test::ScratchDir;

const std::string kData = VESK_TEST_DATA;

// A stand-in for the streamed segmentation in these tests only: it reads the
// source in bands, segments the whole image in memory and hands the labels
// on in bands, so that what is tested here is everything around it.
struct InMemoryBands {
    int bandRows = 5;
    std::vector<std::string> directories;

    int operator()(RowSource& source, vesk::detail::MaskRowSource*, const vesk::SegmentOptions& options,
                   const StreamLimits& limits, LabelRowSink& sink) {
        directories.push_back(limits.temporaryDirectory);
        const int width = source.width(), height = source.height();
        std::vector<std::uint32_t> words(static_cast<std::size_t>(width) * height);
        for (int row = 0; row < height; row += bandRows)
            source.readRows(words.data() + static_cast<std::size_t>(row) * width,
                            std::min(bandRows, height - row));
        std::vector<std::uint32_t> segmented = words;
        std::vector<int> labels;
        int count = 0;
        Vesk engine;
        engine.SetThreadCount(limits.threads);
        engine.DoSuperpixelSegmentation(segmented, width, height, labels, count, options.superpixels,
                                        options.weight);
        for (int row = 0; row < height; row += bandRows) {
            const std::size_t at = static_cast<std::size_t>(row) * width;
            sink.writeRows(labels.data() + at, words.data() + at, row, std::min(bandRows, height - row));
        }
        return count;
    }
};

vesk::ToolJob jobFor(const std::string& image, const ScratchDir& dir, const std::string& base) {
    vesk::ToolJob job;
    job.imagePath = image;
    job.superpixels = 60;
    job.weight = 10;
    job.contourFile = dir.path(base + "_vemo.png");
    job.labelFile = dir.path(base + ".dat");
    job.threads = 2;
    return job;
}

std::vector<std::string> stagesOf(const std::function<vesk::ToolResult(const vesk::ToolProgress&)>& run,
                                  vesk::ToolResult& result) {
    std::vector<std::string> stages;
    result = run([&stages](const vesk::ToolStage stage, const std::string& file) {
        stages.push_back(std::to_string(static_cast<int>(stage)) + " " + file);
    });
    return stages;
}

TEST(StreamedJob, WritesThePairOfTheInMemoryRun) {
    ScratchDir dir;
    cv::Mat photo = cv::imread(kData + "/golden/fruits.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const std::string tiff = dir.path("fruits.tif");
    ASSERT_TRUE(cv::imwrite(tiff, photo));
    const std::string jpeg = dir.path("fruits.jpg");
    ASSERT_TRUE(cv::imwrite(jpeg, photo));
    const std::string bmp = dir.path("fruits.bmp");
    ASSERT_TRUE(cv::imwrite(bmp, photo));
    for (const std::string& image :
         {kData + "/golden/board_64x48.png", kData + "/golden/fruits_grey_31x17.png", tiff, jpeg, bmp}) {
        SCOPED_TRACE(image);
        vesk::ToolResult memory, streamed;
        const vesk::ToolJob inMemory = jobFor(image, dir, "memory");
        const std::vector<std::string> memoryStages =
            stagesOf([&](const vesk::ToolProgress& p) { return vesk::runToolJob(inMemory, p); }, memory);
        ASSERT_TRUE(memory.ok) << memory.error;
        for (const int bandRows : {1, 7}) {
            InMemoryBands segment;
            segment.bandRows = bandRows;
            const vesk::ToolJob job = jobFor(image, dir, "streamed");
            const std::vector<std::string> streamedStages = stagesOf(
                [&](const vesk::ToolProgress& p) {
                    return vesk::detail::runStreamedJob(job, 64 << 20, p, std::ref(segment));
                },
                streamed);
            ASSERT_TRUE(streamed.ok) << streamed.error;
            EXPECT_EQ(streamed.numlabels, memory.numlabels);
            EXPECT_EQ(streamed.width, memory.width);
            EXPECT_EQ(streamed.height, memory.height);
            EXPECT_EQ(streamedStages.size(), memoryStages.size());
            for (std::size_t i = 0; i < std::min(streamedStages.size(), memoryStages.size()); i++)
                EXPECT_EQ(streamedStages[i].substr(0, 1), memoryStages[i].substr(0, 1));
            EXPECT_EQ(segment.directories, std::vector<std::string>{dir.root() + "/"});
            EXPECT_TRUE(vesk_test::readFile(job.labelFile) == vesk_test::readFile(inMemory.labelFile));
            EXPECT_TRUE(vesk_test::readFile(job.contourFile) == vesk_test::readFile(inMemory.contourFile));
        }
    }
}

TEST(StreamedJob, FailsWithTheLinesAndKindsOfTheInMemoryRun) {
    ScratchDir dir;
    vesk_test::writeFile(dir.path("notes.png"), "plain text, no image\n");
    struct Case {
        const char* name;
        std::string image;
        int superpixels;
    };
    const std::vector<Case> cases = {{"missing", dir.path("missing.png"), 60},
                                     {"not an image", dir.path("notes.png"), 60},
                                     {"a directory", dir.root(), 60},
                                     {"no superpixel", kData + "/golden/board_64x48.png", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::ToolJob job = jobFor(c.image, dir, "out");
        job.superpixels = c.superpixels;
        const vesk::ToolResult memory = vesk::runToolJob(job);
        InMemoryBands segment;
        const vesk::ToolResult streamed = vesk::detail::runStreamedJob(job, 64 << 20, {}, std::ref(segment));
        EXPECT_FALSE(streamed.ok);
        EXPECT_EQ(streamed.error, memory.error);
        EXPECT_EQ(streamed.errorKind, memory.errorKind);
        EXPECT_EQ(streamed.systemError, memory.systemError);
        EXPECT_EQ(streamed.errorFile, memory.errorFile);
        EXPECT_TRUE(segment.directories.empty());
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"notes.png"});
}

// A full disk, or a failure of the passes' own files, leaves the earlier pair
// as it was and no temporary file.
TEST(StreamedJob, FailureKeepsTheEarlierPair) {
    ScratchDir dir;
    const std::string image = kData + "/golden/fruits.png";
    const vesk::ToolJob job = jobFor(image, dir, "out");
    vesk_test::writeFile(job.labelFile, "earlier labels");
    vesk_test::writeFile(job.contourFile, "earlier image");

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    InMemoryBands segment;
    const vesk::ToolResult full = vesk::detail::runStreamedJob(job, 64 << 20, {}, std::ref(segment));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.errorKind, ErrorKind::SaveFailed);
    EXPECT_EQ(full.systemError, EFBIG);
    EXPECT_EQ(full.cause, std::strerror(EFBIG));
    EXPECT_EQ(full.error.rfind("Error while saving " + dir.root() + "/out", 0), 0u) << full.error;

    const auto failingPasses = [](RowSource&, vesk::detail::MaskRowSource*, const vesk::SegmentOptions&,
                                  const StreamLimits& limits, LabelRowSink&) -> int {
        throw vesk::detail::StreamFailure(vesk::Error{ErrorKind::SaveFailed, ENOSPC,
                                                      "Error while saving " + limits.temporaryDirectory,
                                                      limits.temporaryDirectory});
    };
    const vesk::ToolResult passes = vesk::detail::runStreamedJob(job, 64 << 20, {}, failingPasses);
    EXPECT_EQ(passes.errorKind, ErrorKind::SaveFailed);
    EXPECT_EQ(passes.cause, std::strerror(ENOSPC));

    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.dat", "out_vemo.png"}));
    EXPECT_EQ(vesk_test::readFile(job.labelFile), "earlier labels");
    EXPECT_EQ(vesk_test::readFile(job.contourFile), "earlier image");
}

// ---- The streamed segmentation itself --------------------------------------

// The golden cases and a striped file read in strips, with the tool's run
// and with options and a mask the caller holds, streamed at small and large
// budgets and at several thread counts: byte for byte the pair of the run in
// memory, the label file that of the golden outputs too.
TEST(StreamedToolJob, WritesThePairOfTheInMemoryRunAtEveryBudgetAndThreadCount) {
    ScratchDir dir;
    cv::Mat stripes(90, 70, CV_8UC3);
    for (int y = 0; y < stripes.rows; y++)
        stripes.row(y).setTo(cv::Scalar((y / 3) % 2 * 200, 40, 255 - (y / 3) % 2 * 200));
    const std::string striped = dir.path("stripes.tif");
    ASSERT_TRUE(cv::imwrite(striped, stripes));
    struct Case {
        std::string image;
        int superpixels;
        double weight;
        std::string golden;  // the folder of its golden outputs, if any
        std::function<void(vesk::ToolJob&)> options = {};
    };
    const auto discAndOptions = [](vesk::ToolJob& job) {
        vesk::SegmentOptions options;
        options.adaptive = true;
        options.start_label = 2;
        job.segmentOptions = options;
        job.mask.file = "disc";
        job.mask.width = 70;
        job.mask.height = 90;
        for (int y = 0; y < 90; y++)
            for (int x = 0; x < 70; x++)
                job.mask.inside.push_back((x - 30) * (x - 30) + (y - 50) * (y - 50) < 900);
    };
    const std::vector<Case> cases = {
        {kData + "/golden/board_64x48.png", 20, 10, "board_64x48_K20_w10"},
        {kData + "/golden/fruits.png", 400, 20, "fruits_K400_w20"},
        {kData + "/golden/fruits_grey_31x17.png", 200, 10, "fruits_grey_31x17_K200_w10"},
        {striped, 40, 10, ""},
        {striped, 40, 10, "", discAndOptions}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        vesk::ToolJob inMemory = jobFor(c.image, dir, "memory");
        inMemory.superpixels = c.superpixels;
        inMemory.weight = c.weight;
        if (c.options) c.options(inMemory);
        const vesk::ToolResult memory = vesk::runToolJob(inMemory);
        ASSERT_TRUE(memory.ok) << memory.error;
        const std::string base =
            c.image.substr(c.image.rfind('/') + 1, c.image.rfind('.') - c.image.rfind('/') - 1);
        if (!c.golden.empty()) {
            EXPECT_TRUE(vesk_test::readFile(inMemory.labelFile) ==
                        vesk_test::readFile(kData + "/golden/" + c.golden + "/" + base + ".dat"));
        }
        for (const std::uint64_t budget : {std::uint64_t{24} << 20, std::uint64_t{1} << 30})
            for (const int threads : {1, 3}) {
                SCOPED_TRACE(std::to_string(budget >> 20) + " MiB on " + std::to_string(threads) +
                             " threads");
                vesk::ToolJob job = inMemory;
                job.contourFile = dir.path("streamed_vemo.png");
                job.labelFile = dir.path("streamed.dat");
                job.threads = threads;
                const vesk::ToolResult streamed = vesk::runStreamedToolJob(job, budget);
                ASSERT_TRUE(streamed.ok) << streamed.error;
                EXPECT_EQ(streamed.numlabels, memory.numlabels);
                EXPECT_TRUE(streamed.labels.empty());
                EXPECT_TRUE(vesk_test::readFile(job.labelFile) == vesk_test::readFile(inMemory.labelFile));
                EXPECT_TRUE(vesk_test::readFile(job.contourFile) ==
                            vesk_test::readFile(inMemory.contourFile));
            }
    }
}

// runToolJob goes on to the streamed run where the run in memory does not
// fit, when asked to, and refuses the image otherwise.
TEST(StreamedToolJob, RunToolJobStreamsAnImageThatDoesNotFit) {
    ScratchDir dir;
    // 1000 x 800: its run in memory needs about 42 MiB, a streamed one far less.
    cv::Mat smooth(800, 1000, CV_8UC3);
    for (int y = 0; y < smooth.rows; y++)
        for (int x = 0; x < smooth.cols; x++)
            smooth.at<cv::Vec3b>(y, x) =
                cv::Vec3b(x * 255 / 1000, y * 255 / 800, ((x ^ y) & 15) + (x + y) / 9 % 200);
    const std::string image = dir.path("smooth.png");
    ASSERT_TRUE(cv::imwrite(image, smooth));
    const vesk::ToolJob free = jobFor(image, dir, "free");
    ASSERT_TRUE(vesk::runToolJob(free).ok);
    vesk::ToolJob job = jobFor(image, dir, "capped");
    job.threads = 1;
    job.memoryBudgetBytes = vesk::estimatedRunBytes({1000, 800}, job.superpixels, 1) - 1;
    const vesk::ToolResult refused = vesk::runToolJob(job);
    EXPECT_EQ(refused.errorKind, ErrorKind::ImageTooLarge);
    EXPECT_EQ(refused.error.rfind("Error : image " + image + " is too large (", 0), 0u) << refused.error;
    EXPECT_FALSE(std::filesystem::exists(job.labelFile));

    job.streamWhenTooLarge = true;
    std::vector<vesk::ToolStage> stages;
    const vesk::ToolResult streamed = vesk::runToolJob(
        job, [&stages](const vesk::ToolStage stage, const std::string&) { stages.push_back(stage); });
    ASSERT_TRUE(streamed.ok) << streamed.error;
    EXPECT_TRUE(streamed.labels.empty());
    EXPECT_EQ(stages, (std::vector<vesk::ToolStage>{vesk::ToolStage::Segmenting, vesk::ToolStage::SavingImage,
                                                    vesk::ToolStage::SavingLabels}));
    EXPECT_TRUE(vesk_test::readFile(job.labelFile) == vesk_test::readFile(free.labelFile));
    EXPECT_TRUE(vesk_test::readFile(job.contourFile) == vesk_test::readFile(free.contourFile));

    // A budget below the streamed run's smallest band is refused with the
    // image named, as the tool's other size refusals name it.
    const vesk::ToolResult starved = vesk::runStreamedToolJob(job, std::uint64_t{1} << 16);
    EXPECT_EQ(starved.errorKind, ErrorKind::ImageTooLarge);
    EXPECT_EQ(
        starved.error.rfind("Error : image " + image + " is too large (a streamed run needs at least ", 0),
        0u)
        << starved.error;
    EXPECT_EQ(starved.errorFile, image);

    // A job with the engine's own options streams with them.
    vesk::SegmentOptions options;
    options.iterations = 3;
    options.start_label = 1;
    vesk::ToolJob optionedFree = jobFor(image, dir, "optioned-free");
    optionedFree.segmentOptions = options;
    ASSERT_TRUE(vesk::runToolJob(optionedFree).ok);
    job.segmentOptions = options;
    const vesk::ToolResult optioned = vesk::runToolJob(job);
    ASSERT_TRUE(optioned.ok) << optioned.error;
    EXPECT_TRUE(optioned.labels.empty());
    EXPECT_TRUE(vesk_test::readFile(job.labelFile) == vesk_test::readFile(optionedFree.labelFile));
    EXPECT_TRUE(vesk_test::readFile(job.contourFile) == vesk_test::readFile(optionedFree.contourFile));
    EXPECT_FALSE(vesk_test::readFile(job.labelFile) == vesk_test::readFile(free.labelFile));
}

}  // namespace
