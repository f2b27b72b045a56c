// The engine's options in a batch run: each one reaches vesk::segment, every
// output takes the labels it makes (-1 outside a mask, a first label other
// than 0), masks are found beside the inputs' sub-paths, the summary names
// the options used, a rerun redoes what other options made, and the command
// line refuses what the engine would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "batch/mask_file.h"
#include "support/batch_outputs.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"
#include "vesk/image_io.h"
#include "vesk/render.h"
#include "vesk/segment.h"

namespace fs = std::filesystem;

namespace {

using vesk::BatchImageResult;
using vesk::BatchOptions;
using vesk::BatchOutput;
using vesk::BatchStatus;
using vesk_test::readCsv;
using vesk_test::readFile;
using vesk_test::readLabels;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

const std::vector<BatchOutput> kEveryOutput = {
    BatchOutput::Contours, BatchOutput::Labels,   BatchOutput::LabelsPng, BatchOutput::Npy,
    BatchOutput::Mean,     BatchOutput::Segments, BatchOutput::Adjacency};

constexpr int kWidth = 48;
constexpr int kHeight = 40;

// Colour fields with edges and a little noise, so that segments differ
// with every option.
cv::Mat fieldsImage(const unsigned seed) {
    cv::Mat image(kHeight, kWidth, CV_8UC3);
    cv::RNG rng(seed);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const bool disc = (x - 30) * (x - 30) + (y - 15) * (y - 15) < 120;
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(x * 5 + rng.uniform(-12, 12)),
                          cv::saturate_cast<uchar>((disc ? 210 : 50) + rng.uniform(-12, 12)),
                          cv::saturate_cast<uchar>((y < 20 ? 40 : 180) + rng.uniform(-12, 12)));
        }
    return image;
}

// One byte a pixel, 1 inside a disc that leaves the corners out.
std::vector<std::uint8_t> discMask() {
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            inside[static_cast<std::size_t>(y) * kWidth + x] =
                (x - 22) * (x - 22) + (y - 20) * (y - 20) < 18 * 18 ? 1 : 0;
    return inside;
}

void writeMask(const std::string& path, const std::vector<std::uint8_t>& inside, const int width,
               const int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at<std::uint8_t>(y, x) = inside[static_cast<std::size_t>(y) * width + x] ? 255 : 0;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, image));
}

struct Collected {
    vesk::BatchReport report;
    std::map<std::string, BatchImageResult> byName;  // by the input's file name
};

Collected runAndCollect(const BatchOptions& options) {
    Collected run;
    std::mutex mutex;
    vesk::BatchCallbacks callbacks;
    callbacks.onImage = [&](const BatchImageResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        run.byName[fs::path(r.path).filename().string()] = r;
    };
    run.report = vesk::runBatch(options, callbacks);
    return run;
}

vesk::PackedImage decoded(const std::string& path) {
    vesk::PackedImage image;
    std::string error;
    EXPECT_TRUE(vesk::loadImage(path, image, error)) << error;
    return image;
}

using Outcome = vesk_test::CapturedRun;

Outcome batch(const std::vector<std::string>& args, const std::string& cwd) {
    ScratchDir streams;
    std::vector<std::string> argv{"vesk-batch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vesk_test::runToolCapturingErrors(VESK_BATCH_BINARY, argv, cwd, streams.path("stderr"));
}

// ---------------------------------------------------------------------------
// Each option reaches the engine, and every output takes its labels

class EngineOptions : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path("in/sub"));
        ASSERT_TRUE(cv::imwrite(dir.path("in/sub/a.png"), fieldsImage(3)));
        options.inputs = {dir.path("in")};
        options.recursive = true;
        options.outputDir = dir.path("out");
        options.superpixels = 12;
        options.outputs = kEveryOutput;
        options.jobs = 1;
    }

    ScratchDir dir;
    BatchOptions options;
};

TEST_F(EngineOptions, EachOneReachesTheEngineAndEveryOutput) {
    struct Case {
        const char* name;
        std::function<void(BatchOptions&, vesk::SegmentOptions&)> set;
        bool mask;
    };
    const Case cases[] = {
        {"iterations", [](BatchOptions& b, vesk::SegmentOptions& s) { b.iterations = s.iterations = 2; },
         false},
        {"absorbing nothing",
         [](BatchOptions& b, vesk::SegmentOptions& s) { b.minSizeFactor = s.min_size_factor = 0.0; }, false},
        {"absorbing more",
         [](BatchOptions& b, vesk::SegmentOptions& s) { b.minSizeFactor = s.min_size_factor = 0.5; }, false},
        {"no connectivity",
         [](BatchOptions& b, vesk::SegmentOptions& s) {
             b.noConnectivity = true;
             s.enforce_connectivity = false;
         },
         false},
        {"adaptive", [](BatchOptions& b, vesk::SegmentOptions& s) { b.adaptive = s.adaptive = true; }, false},
        {"start label", [](BatchOptions& b, vesk::SegmentOptions& s) { b.startLabel = s.start_label = 7; },
         false},
        {"mask", [](BatchOptions&, vesk::SegmentOptions&) {}, true},
        {"mask, start label and no connectivity",
         [](BatchOptions& b, vesk::SegmentOptions& s) {
             b.startLabel = s.start_label = 1;
             b.noConnectivity = true;
             s.enforce_connectivity = false;
         },
         true},
    };
    const vesk::PackedImage image = decoded(dir.path("in/sub/a.png"));
    vesk::SegmentOptions toolRun;
    toolRun.superpixels = options.superpixels;
    const std::vector<std::uint8_t> inside = discMask();
    writeMask(dir.path("masks/sub/a.png"), inside, kWidth, kHeight);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchOptions run = options;
        vesk::SegmentOptions engine;
        engine.superpixels = options.superpixels;
        c.set(run, engine);
        if (c.mask) {
            run.maskDir = dir.path("masks");
            engine.mask = vesk::MaskView{inside.data(), inside.size()};
        }
        const Collected done = runAndCollect(run);
        ASSERT_EQ(done.report.succeeded, 1u) << done.byName.begin()->second.error;
        const vesk::SegmentResult expected = vesk::segment(image, engine);
        const std::vector<int>& labels = expected.labels;
        // The fixture tells every option from the tool's run.
        EXPECT_NE(labels, vesk::segment(image, toolRun).labels);
        EXPECT_EQ(done.byName.at("a.png").labels, labels);
        EXPECT_EQ(done.byName.at("a.png").numlabels, expected.count);
        const std::string out = dir.path("out/sub/a");
        EXPECT_EQ(readLabels(out + ".dat"), labels);
        EXPECT_EQ(readFile(out + ".npy").substr(128), readFile(out + ".dat"));

        // The contours: the tool's rule, -1 a label of its own, so the mask's edge is painted.
        std::vector<std::uint32_t> painted = image.pixels;
        std::vector<int> copy = labels;
        DrawContoursAroundSegments(painted, copy, kWidth, kHeight, 0xff0000);
        const cv::Mat contours = cv::imread(out + "_vemo.png", cv::IMREAD_COLOR);
        const cv::Mat label16 = cv::imread(out + "_labels.png", cv::IMREAD_UNCHANGED);
        const cv::Mat mean = cv::imread(out + "_mean.png", cv::IMREAD_COLOR);
        ASSERT_EQ(label16.type(), CV_16UC1);
        std::map<int, std::uint64_t> sizes;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
                const std::uint32_t p = painted[i];
                ASSERT_EQ(contours.at<cv::Vec3b>(y, x), cv::Vec3b(p & 255, p >> 8 & 255, p >> 16 & 255));
                ASSERT_EQ(label16.at<std::uint16_t>(y, x), labels[i] < 0 ? 65535 : labels[i]);
                if (labels[i] < 0) {
                    const std::uint32_t own = image.pixels[i];
                    ASSERT_EQ(mean.at<cv::Vec3b>(y, x),
                              cv::Vec3b(own & 255, own >> 8 & 255, own >> 16 & 255));
                } else {
                    sizes[labels[i]]++;
                }
            }

        // One row a label from the first, its pixels those the label covers; -1 has none.
        const auto csv = readCsv(out + "_segments.csv");
        ASSERT_EQ(csv.size(), static_cast<std::size_t>(expected.count) + 1);
        for (int k = 0; k < expected.count; k++) {
            const int label = engine.start_label + k;
            EXPECT_EQ(csv[static_cast<std::size_t>(k) + 1][0], std::to_string(label));
            EXPECT_EQ(csv[static_cast<std::size_t>(k) + 1][1], std::to_string(sizes[label]));
        }
        std::istringstream adjacency(readFile(out + "_adjacency.txt"));
        int lines = 0;
        for (std::string line; std::getline(adjacency, line);)
            EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(++lines));
        EXPECT_EQ(lines, expected.count);
    }
}

TEST_F(EngineOptions, WithoutThemARunIsTheToolsAndTheSummaryNamesOnlyThoseGiven) {
    options.summaryFile = dir.path("summary.csv");
    const Collected plain = runAndCollect(options);
    ASSERT_EQ(plain.report.succeeded, 1u);
    const std::string header = "path,width,height,superpixels,weight,labels,milliseconds,status,error";
    EXPECT_EQ(readFile(options.summaryFile).substr(0, header.size() + 1), header + "\n");
    EXPECT_EQ(readFile(dir.path("out/sub/.a.vesk-batch")),
              "vesk-batch outputs\nsuperpixels 12\nweight 10\n"
              "outputs contours,labels,labels-png,npy,mean,segments,adjacency\n");
    const std::string dat = readFile(dir.path("out/sub/a.dat"));
    const std::string contours = readFile(dir.path("out/sub/a_vemo.png"));

    // The defaults given by name: the same labels, and their columns.
    options.iterations = 10;
    options.minSizeFactor = 0.25;
    options.startLabel = 0;
    const Collected named = runAndCollect(options);
    ASSERT_EQ(named.report.succeeded, 1u);
    EXPECT_TRUE(readFile(dir.path("out/sub/a.dat")) == dat);
    EXPECT_TRUE(readFile(dir.path("out/sub/a_vemo.png")) == contours);
    auto csv = readCsv(options.summaryFile);
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[0], (std::vector<std::string>{"path", "width", "height", "superpixels", "weight",
                                                "iterations", "min_size_factor", "start_label", "labels",
                                                "milliseconds", "status", "error"}));
    EXPECT_EQ(std::vector<std::string>(csv[1].begin() + 3, csv[1].begin() + 8),
              (std::vector<std::string>{"12", "10", "10", "0.25", "0"}));

    // Every option, the mask's column naming each input's own file.
    writeMask(dir.path("masks/sub/a.png"), discMask(), kWidth, kHeight);
    options.iterations.reset();
    options.minSizeFactor.reset();
    options.noConnectivity = true;
    options.adaptive = true;
    options.startLabel = 3;
    options.maskDir = dir.path("masks");
    ASSERT_EQ(runAndCollect(options).report.succeeded, 1u);
    csv = readCsv(options.summaryFile);
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(csv[0].begin() + 5, csv[0].begin() + 9),
              (std::vector<std::string>{"enforce_connectivity", "adaptive", "start_label", "mask"}));
    EXPECT_EQ(std::vector<std::string>(csv[1].begin() + 5, csv[1].begin() + 9),
              (std::vector<std::string>{"false", "true", "3", dir.path("masks/sub/a.png")}));
    EXPECT_EQ(csv[1][11], "ok");
}

TEST_F(EngineOptions, ARerunRedoesWhatOtherOptionsOrAnotherMaskMade) {
    writeMask(dir.path("masks/sub/a.png"), discMask(), kWidth, kHeight);
    options.skipExisting = true;
    BatchOptions base = options;
    base.iterations = 4;
    base.maskDir = dir.path("masks");
    struct Change {
        const char* name;
        std::function<void(BatchOptions&)> apply;
    };
    const Change changes[] = {
        {"iterations", [](BatchOptions& o) { o.iterations = 5; }},
        {"no iterations given", [](BatchOptions& o) { o.iterations.reset(); }},
        {"absorption", [](BatchOptions& o) { o.minSizeFactor = 0.3; }},
        {"no connectivity", [](BatchOptions& o) { o.noConnectivity = true; }},
        {"adaptive", [](BatchOptions& o) { o.adaptive = true; }},
        {"start label", [](BatchOptions& o) { o.startLabel = 2; }},
        {"no mask", [](BatchOptions& o) { o.maskDir.clear(); }},
        {"another mask",
         [&](BatchOptions&) {
             std::vector<std::uint8_t> half(static_cast<std::size_t>(kWidth) * kHeight, 0);
             std::fill(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2), 1);
             writeMask(dir.path("masks/sub/a.png"), half, kWidth, kHeight);
             // The same size and second as the disc would not tell them apart by time alone.
             const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, dir.path("masks/sub/a.png").c_str(), times, 0), 0);
         }},
    };
    const auto statusOf = [](const BatchOptions& o) { return runAndCollect(o).byName.at("a.png").status; };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_NE(statusOf(base), BatchStatus::Failed);
        EXPECT_EQ(statusOf(base), BatchStatus::Skipped);
        BatchOptions changed = base;
        change.apply(changed);
        const Collected rerun = runAndCollect(changed);
        ASSERT_EQ(rerun.byName.at("a.png").status, BatchStatus::Ok);
        EXPECT_EQ(readLabels(dir.path("out/sub/a.dat")), rerun.byName.at("a.png").labels);
        EXPECT_EQ(statusOf(changed), BatchStatus::Skipped);
    }
}

// ---------------------------------------------------------------------------
// Masks

TEST(BatchMasks, FoundBesideEachSubPathAndTheirFaultsFailTheirImageAlone) {
    ScratchDir dir;
    fs::create_directories(dir.path("in/deep/er"));
    for (const char* name : {"in/deep/er/a.png", "in/b.png", "in/c.png", "in/d.png"})
        ASSERT_TRUE(cv::imwrite(dir.path(name), fieldsImage(5)));
    writeMask(dir.path("masks/deep/er/a.png"), discMask(), kWidth, kHeight);
    writeMask(dir.path("masks/c.png"), std::vector<std::uint8_t>(100, 1), 10, 10);
    fs::create_directories(dir.path("masks/d.png"));
    const Outcome r = batch({"--recursive", "--mask-dir", "masks", "-k", "12", "--summary", "s.csv",
                             "--report", "--outputs", "all", "-o", "out", "in"},
                            dir.root());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::map<std::string, std::string> reasons = {
        {"in/b.png", "Error : no mask masks/b.png: No such file or directory"},
        {"in/c.png", "Error : the mask masks/c.png is 10 x 10, the image 48 x 40"},
        {"in/d.png", "Error while opening the mask masks/d.png: Is a directory"},
    };
    for (const auto& [path, reason] : reasons)
        EXPECT_NE(r.err.find(path + ": " + reason + "\n"), std::string::npos) << r.err;
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& row : readCsv(dir.path("s.csv"))) rows[row[0]] = row;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows["path"][5], "mask");
    EXPECT_EQ(rows["in/deep/er/a.png"][5], "masks/deep/er/a.png");
    EXPECT_EQ(rows["in/deep/er/a.png"][8], "ok");
    for (const auto& [path, reason] : reasons) {
        EXPECT_EQ(rows[path][8], "failed") << path;
        EXPECT_EQ(rows[path][9], reason);
    }
    const std::vector<int> labels = readLabels(dir.path("out/deep/er/a.dat"));
    const std::vector<std::uint8_t> inside = discMask();
    ASSERT_EQ(labels.size(), inside.size());
    for (std::size_t i = 0; i < labels.size(); i++) ASSERT_EQ(labels[i] < 0, inside[i] == 0) << i;
    EXPECT_FALSE(fs::exists(dir.path("out/b.dat")));
    // The page shows the masked image with its pictures and script.
    const std::string table = readFile(dir.path("out/index_files/run.js"));
    const std::string entry = "{\"id\":\"i";
    const std::size_t at = table.find("\"path\":\"in/deep/er/a.png\",\"base\":\"deep/er/a\",\"ok\":true");
    ASSERT_NE(at, std::string::npos) << table;
    const std::size_t idStart = table.rfind(entry, at) + entry.size() - 1;
    const std::string id = table.substr(idStart, table.find('"', idStart) - idStart);
    for (const char* suffix : {".js", ".jpg", "_t.jpg", "_b.png"})
        EXPECT_TRUE(fs::is_regular_file(dir.path("out/index_files/" + id + suffix))) << id << suffix;

    const Outcome nowhere = batch({"--mask-dir", "nowhere", "-o", "out", "in/b.png"}, dir.root());
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_EQ(nowhere.err, "vesk-batch: cannot read the mask directory nowhere: No such file or directory\n");
}

TEST(BatchMasks, AnyGreyOrColourChannelButAlphaMarksInside) {
    ScratchDir dir;
    // Two pixels a mask: the first inside, the second outside.
    const auto twoPixels = [](const int type, const cv::Scalar& first, const cv::Scalar& second) {
        cv::Mat image(1, 2, type, second);
        image(cv::Rect(0, 0, 1, 1)).setTo(first);
        return image;
    };
    const std::pair<const char*, cv::Mat> cases[] = {
        {"8-bit grey", twoPixels(CV_8UC1, cv::Scalar(1), cv::Scalar(0))},
        {"16-bit grey below 256", twoPixels(CV_16UC1, cv::Scalar(1), cv::Scalar(0))},
        {"colour, blue alone", twoPixels(CV_8UC3, cv::Scalar(1, 0, 0), cv::Scalar(0, 0, 0))},
        {"colour and alpha, the outside opaque",
         twoPixels(CV_8UC4, cv::Scalar(0, 0, 9, 0), cv::Scalar(0, 0, 0, 255))},
    };
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.path(std::string(name) + ".png");
        ASSERT_TRUE(cv::imwrite(path, image));
        vesk::ToolJob::Mask mask;
        vesk::Error error;
        ASSERT_TRUE(vesk::detail::readMaskFile(path, mask, error)) << error.message;
        EXPECT_EQ(mask.width, 2);
        EXPECT_EQ(mask.height, 1);
        EXPECT_EQ(mask.inside, (std::vector<std::uint8_t>{1, 0}));
        // Read in bands, as a streamed run reads it: the same pixels.
        const std::unique_ptr<vesk::detail::MaskRowSource> rows = vesk::detail::openMaskRows(path, error);
        ASSERT_TRUE(rows) << error.message;
        ASSERT_EQ(rows->width(), 2);
        ASSERT_EQ(rows->height(), 1);
        std::vector<std::uint8_t> banded(2);
        rows->readRows(banded.data(), 1);
        EXPECT_EQ(banded, (std::vector<std::uint8_t>{1, 0}));
    }

    // What cannot be a mask fails with its kind, without waiting on a FIFO.
    ASSERT_EQ(mkfifo(dir.path("fifo.png").c_str(), 0644), 0);
    writeFile(dir.path("text.png"), "not a picture\n");
    const std::pair<const char*, vesk::ErrorKind> faults[] = {
        {"fifo.png", vesk::ErrorKind::UnreadableFile},
        {"text.png", vesk::ErrorKind::NotAnImage},
        {"missing.png", vesk::ErrorKind::UnreadableFile},
    };
    for (const auto& [name, kind] : faults) {
        SCOPED_TRACE(name);
        vesk::ToolJob::Mask mask;
        vesk::Error error;
        EXPECT_FALSE(vesk::detail::readMaskFile(dir.path(name), mask, error));
        EXPECT_EQ(error.kind, kind);
        EXPECT_EQ(error.path, dir.path(name));
        vesk::Error banded;
        EXPECT_FALSE(vesk::detail::openMaskRows(dir.path(name), banded));
        EXPECT_EQ(banded.kind, kind);
        EXPECT_EQ(banded.message, error.message);
    }
}

// An image whose run in memory does not fit --memory streams with its mask,
// read in bands, and the options: the outputs of the run without a cap. A
// mask of another size fails its image alone, as in memory.
TEST(BatchMasks, AnImageBeyondTheMemoryCapStreamsWithItsMaskAndOptions) {
    ScratchDir dir;
    const int width = 1000, height = 800;
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(4);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x / 4), static_cast<uchar>(y / 4),
                          static_cast<uchar>(((x / 50 + y / 40) % 2) * 150 + rng.uniform(0, 30)));
    for (const char* name : {"in/large.png", "in/wrong.png"}) {
        fs::create_directories(dir.path("in"));
        ASSERT_TRUE(cv::imwrite(dir.path(name), image));
    }
    // 16 bits, a value below 256 inside: only zero is outside.
    cv::Mat mask(height, width, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if ((x - 430) * (x - 430) + (y - 380) * (y - 380) < 350 * 350) mask.at<std::uint16_t>(y, x) = 1;
    fs::create_directories(dir.path("masks"));
    ASSERT_TRUE(cv::imwrite(dir.path("masks/large.png"), mask));
    writeMask(dir.path("masks/wrong.png"), std::vector<std::uint8_t>(100, 1), 10, 10);
    const std::vector<std::string> options = {"--mask-dir",    "masks", "--iterations", "3",
                                              "--start-label", "1",     "-k",           "300"};
    std::vector<std::string> free = options, capped = options;
    free.insert(free.end(), {"-o", "free", "in"});
    // The run in memory needs about 42 MiB.
    capped.insert(capped.end(), {"-o", "capped", "--memory", "32M", "in"});
    const Outcome freeRun = batch(free, dir.root());
    const Outcome cappedRun = batch(capped, dir.root());
    for (const Outcome* run : {&freeRun, &cappedRun}) {
        EXPECT_EQ(run->status, 1) << run->err;
        EXPECT_NE(run->err.find(
                      "in/wrong.png: Error : the mask masks/wrong.png is 10 x 10, the image 1000 x 800\n"),
                  std::string::npos)
            << run->err;
    }
    for (const char* name : {"large.dat", "large_vemo.png"}) {
        SCOPED_TRACE(name);
        const std::string expected = readFile(dir.path(std::string("free/") + name));
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(readFile(dir.path(std::string("capped/") + name)) == expected);
    }
    const std::vector<int> labels = readLabels(dir.path("capped/large.dat"));
    ASSERT_EQ(labels.size(), static_cast<std::size_t>(width) * height);
    EXPECT_EQ(labels.front(), -1);
    // The first segment in raster order takes the first label.
    EXPECT_EQ(*std::find_if(labels.begin(), labels.end(), [](const int label) { return label >= 0; }), 1);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(BatchEngineOptionRefusals, TheCommandLineAndTheLibraryRefuseWhatTheEngineWould) {
    ScratchDir dir;
    ASSERT_TRUE(cv::imwrite(dir.path("a.png"), fieldsImage(1)));
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"--iterations", "0"}, "--iterations: 0 is below 1"},
        {{"--iterations", "-3"}, "--iterations: -3 is below 1"},
        {{"--iterations", "2.5"}, "--iterations: \"2.5\" is not a whole number"},
        {{"--iterations", ""}, "--iterations: \"\" is not a whole number"},
        {{"--min-size-factor", "-0.1"}, "--min-size-factor: -0.1 is negative"},
        {{"--min-size-factor", "abc"}, "--min-size-factor: \"abc\" is not a number"},
        {{"--min-size-factor", "nan"}, "--min-size-factor: \"nan\" is not a number"},
        {{"--start-label", "-1"}, "--start-label: -1 is negative"},
        {{"--start-label", "1e3"}, "--start-label: \"1e3\" is not a whole number"},
        {{"--no-connectivity", "--min-size-factor", "0.5"}, "--min-size-factor excludes --no-connectivity"},
    };
    for (const auto& [args, message] : refusals) {
        SCOPED_TRACE(message);
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-o", "out", "a.png"});
        const Outcome r = batch(all, dir.root());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), message) << r.err;
        EXPECT_FALSE(fs::exists(dir.path("out")));
    }

    BatchOptions options;
    options.inputs = {dir.path("a.png")};
    options.outputDir = dir.path("lib");
    const std::function<void(BatchOptions&)> bad[] = {
        [](BatchOptions& o) { o.iterations = 0; },
        [](BatchOptions& o) { o.minSizeFactor = -1.0; },
        [](BatchOptions& o) { o.minSizeFactor = std::numeric_limits<double>::infinity(); },
        [](BatchOptions& o) { o.startLabel = -2; },
    };
    for (const auto& set : bad) {
        BatchOptions refused = options;
        set(refused);
        EXPECT_THROW(vesk::runBatch(refused), std::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(dir.path("lib")));

    // A first label that leaves no room for the image's labels fails it alone.
    options.startLabel = 2147483647;
    const Collected run = runAndCollect(options);
    const BatchImageResult& result = run.byName.at("a.png");
    EXPECT_EQ(result.status, BatchStatus::Failed);
    EXPECT_EQ(result.errorKind, vesk::ErrorKind::BadArgument);
    EXPECT_NE(result.error.find("start_label"), std::string::npos) << result.error;
}

}  // namespace
