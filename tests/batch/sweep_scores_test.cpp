// vesk-batch end to end with a sweep of superpixel counts and with ground
// truth: every image at every count under its own names, each the same as a
// run at that count alone; the figures in BASE_metrics.json and the summary
// against computeMetrics on the written labels, the input and the ground
// truth files; the images without a usable ground truth failing alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/batch_outputs.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"
#include "vesk/ground_truth.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/metrics.h"

namespace fs = std::filesystem;

namespace {

using namespace vesk;
using vesk_test::readCsv;
using vesk_test::readFile;
using vesk_test::readLabels;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

// Runs the batch on small synthetic images, as a child process and through runBatch, and works out
// the expected results again from the files left on disk. The images and their ground truths come
// from the same quadrant split, so good labels have to agree with both. The child works inside the
// scratch directory, which lets arguments, messages and summary rows use short relative paths.
// expectedScores reads the labels a run wrote, so that run must have finished before it is called.
// Its figures are then compared with the JSON and, for the command-line runs, with the summary.
constexpr int kWidth = 40;
constexpr int kHeight = 30;

using Outcome = vesk_test::CapturedRun;

Outcome batch(const std::vector<std::string>& args, const std::string& cwd) {
    ScratchDir streams;
    std::vector<std::string> argv{"vesk-batch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vesk_test::runToolCapturingErrors(VESK_BATCH_BINARY, argv, cwd, streams.path("stderr"));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The names in a folder but the hidden records of what was done for resuming.
std::vector<std::string> visibleEntries(const ScratchDir& dir, const std::string& sub) {
    std::vector<std::string> names;
    for (const std::string& name : dir.entries(sub))
        if (name[0] != '.') names.push_back(name);
    return names;
}

// Which of four quadrants, split off-centre, a pixel lies in.
int quadrant(const int x, const int y) { return (x < 17 ? 0 : 1) + (y < 12 ? 0 : 2); }

// The quadrants in four colours with a gradient and noise, so that the
// superpixels have real boundaries to find; different for every seed.
void writeQuadrantImage(const std::string& path, const unsigned seed) {
    // Red, green, blue, one row for each value quadrant can return.
    static const int kColours[4][3] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {220, 210, 90}};
    cv::Mat image(kHeight, kWidth, CV_8UC3);
    // Seeded, so the same seed gives the same picture on each run of a build; the single-count
    // runs and the sweep therefore share one input.
    cv::RNG rng(seed);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const int* c = kColours[quadrant(x, y)];
            // OpenCV keeps blue first, hence c[2] in front. Blue grows with x and red with y: at
            // (20, 20), quadrant 3, the values before noise are blue 110, green 210 and red 240.
            // The noise runs from -6 to 5, as the upper bound is excluded, and saturate_cast
            // clamps where a plain cast would wrap.
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[2] + x + rng.uniform(-6, 6)),
                                                  cv::saturate_cast<uchar>(c[1] + rng.uniform(-6, 6)),
                                                  cv::saturate_cast<uchar>(c[0] + y + rng.uniform(-6, 6)));
        }
    fs::create_directories(fs::path(path).parent_path());
    // ASSERT_TRUE returns from this helper only, which is why it has to be void; the calling test
    // goes on, with the failure recorded.
    ASSERT_TRUE(cv::imwrite(path, image));
}

// values needs four entries, as they are indexed without a check. With {10, 20, 30, 40} the pixel
// at x = 20, y = 5 gets 20 and the one at x = 5, y = 20 gets 30.
std::vector<int> quadrantLabels(const std::vector<int>& values) {
    std::vector<int> labels(kWidth * kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) labels[y * kWidth + x] = values[quadrant(x, y)];
    return labels;
}

// Tests use positions in this list: 0 for the path, 3 for the count asked for, 5 for the labels
// made and 7 for the status. Figures, when there are any, start right after the last of these.
const std::vector<std::string> kSummaryColumns = {"path",   "width",        "height", "superpixels", "weight",
                                                  "labels", "milliseconds", "status", "error"};

// With an empty root the path is passed on as it is, which the library test uses for paths that
// are already complete.
std::string under(const std::string& root, const std::string& path) {
    return root.empty() ? path : root + "/" + path;
}

// What BASE_metrics.json must hold for one image run at one count: the
// figures computed here from its label file, its input and its ground truths
// (paths as the run names them, below root).
BatchImageResult expectedScores(const std::string& root, const std::string& input, const std::string& base,
                                const int count, const std::vector<std::string>& truths,
                                const int tolerance = 2) {
    BatchImageResult r;
    r.path = input;
    r.superpixels = count;
    // Keeps the names as the run gave them, since they appear in the JSON; only the reading below
    // puts root in front.
    r.groundTruthFiles = truths;
    const std::vector<int> labels = readLabels(under(root, base + ".dat"));
    // Throws because ASSERT cannot be used in a function that returns a value; googletest reports
    // the exception as a failure of the test.
    if (labels.size() != static_cast<std::size_t>(kWidth * kHeight))
        throw std::runtime_error("no label file " + base + ".dat");
    std::vector<std::string> paths;
    for (const std::string& t : truths) paths.push_back(under(root, t));
    std::vector<LabelMap> maps;
    Error error;
    if (!readGroundTruths(paths, kWidth, kHeight, maps, error)) throw std::runtime_error(error.message);
    std::vector<LabelView> views;
    // The views only point into maps, which must therefore stay unchanged until the figures are
    // computed.
    for (const LabelMap& m : maps) views.push_back({m.labels.data(), m.width, m.height});
    PackedImage image;
    std::string why;
    if (!loadImage(under(root, input), image, why)) throw std::runtime_error(why);
    // Must outlive computeMetrics, since pixels holds just a pointer to it.
    const std::vector<std::uint8_t> rgb = unpackRgb(image.pixels);
    PixelView pixels;
    pixels.data = rgb.data();
    pixels.width = kWidth;
    pixels.height = kHeight;
    pixels.channels = 3;
    pixels.columnStride = 3;
    // A row is 120 values long, three for each of 40 pixels, so the pixel at x = 5, y = 2 starts
    // at 2 * 120 + 5 * 3 = 255.
    pixels.rowStride = 3 * kWidth;
    MetricsOptions options;
    options.tolerance = tolerance;
    r.metrics = computeMetrics({labels.data(), kWidth, kHeight}, views, &pixels, options);
    r.hasMetrics = true;
    return r;
}

// Runs both images at 4 and 16 in one go, then once more at each count alone, and compares the
// files byte by byte. The summary and a resumed run are checked on the outputs of that first
// sweep.
TEST(BatchSweep, EveryImageRunsAtEachCountUnderItsOwnNamesAsARunAtThatCountAlone) {
    ScratchDir dir;
    writeQuadrantImage(dir.path("in/a.png"), 1);
    writeQuadrantImage(dir.path("in/sub/b.png"), 2);
    const Outcome r = batch({"-k", "4,16", "--recursive", "--outputs", "contours,labels,npy", "--summary",
                             "s.csv", "-o", "out", "in"},
                            dir.root());
    ASSERT_EQ(r.status, 0) << r.err;
    // In sorted order, where _k16 comes before _k4 because '1' is less than '4'.
    const std::vector<std::string> names = {"_k16.dat", "_k16.npy", "_k16_vemo.png",
                                            "_k4.dat",  "_k4.npy",  "_k4_vemo.png"};
    std::vector<std::string> expectedA, expectedB;
    for (const std::string& n : names) {
        expectedA.push_back("a" + n);
        expectedB.push_back("b" + n);
    }
    expectedA.push_back("sub");
    EXPECT_EQ(visibleEntries(dir, "out"), expectedA);
    EXPECT_EQ(visibleEntries(dir, "out/sub"), expectedB);
    // Each count's outputs are recorded as made at that count.
    EXPECT_TRUE(contains(readFile(dir.path("out/.a_k16.vesk-batch")), "\nsuperpixels 16\n"));
    EXPECT_TRUE(contains(readFile(dir.path("out/sub/.b_k4.vesk-batch")), "\nsuperpixels 4\n"));
    for (const int k : {4, 16}) {
        const std::string single = "single" + std::to_string(k);
        // A run at one count uses the plain names, so a.dat here stands against a_k4.dat or
        // a_k16.dat of the sweep.
        ASSERT_EQ(batch({"-k", std::to_string(k), "--recursive", "-o", single, "in"}, dir.root()).status, 0);
        for (const std::string base : {"a", "sub/b"}) {
            SCOPED_TRACE(base + " at " + std::to_string(k));
            const std::string swept = dir.path("out/" + base + "_k" + std::to_string(k));
            EXPECT_EQ(readFile(swept + ".dat"), readFile(dir.path(single + "/" + base + ".dat")));
            EXPECT_EQ(readFile(swept + "_vemo.png"), readFile(dir.path(single + "/" + base + "_vemo.png")));
        }
    }
    // The single runs differ: the counts reached the engine.
    EXPECT_NE(readFile(dir.path("single4/a.dat")), readFile(dir.path("single16/a.dat")));

    const auto csv = readCsv(dir.path("s.csv"));
    // The header and two images at two counts each.
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0], kSummaryColumns);
    // The counts follow the order of -k, so 4 stands before 16 here, unlike in the sorted file
    // names.
    const std::vector<std::vector<std::string>> rows = {
        {"in/a.png", "4"}, {"in/a.png", "16"}, {"in/sub/b.png", "4"}, {"in/sub/b.png", "16"}};
    for (std::size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ((std::vector<std::string>{csv[i + 1][0], csv[i + 1][3], csv[i + 1][7]}),
                  (std::vector<std::string>{rows[i][0], rows[i][1], "ok"}));
        const std::vector<int> labels =
            readLabels(dir.path("out/" + std::string(i < 2 ? "a" : "sub/b") + "_k" + rows[i][1] + ".dat"));
        ASSERT_FALSE(labels.empty());
        // Labels count from 0, so the largest plus one is the number made, which need not be the
        // number asked for.
        EXPECT_EQ(csv[i + 1][5], std::to_string(*std::max_element(labels.begin(), labels.end()) + 1));
    }

    // Resuming: only the run whose output went missing runs again.
    fs::remove(dir.path("out/a_k16.npy"));
    // Repeats the first command's counts and outputs; only the skipping and the summary's name are
    // new, so nothing but the removed file can cause a redo.
    ASSERT_EQ(batch({"-k", "4,16", "--recursive", "--outputs", "contours,labels,npy", "--skip-existing",
                     "--summary", "s2.csv", "-o", "out", "in"},
                    dir.root())
                  .status,
              0);
    const auto resumed = readCsv(dir.path("s2.csv"));
    ASSERT_EQ(resumed.size(), 5u);
    std::vector<std::string> statuses;
    for (std::size_t i = 1; i < resumed.size(); i++) statuses.push_back(resumed[i][3] + ":" + resumed[i][7]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"4:skipped", "16:ok", "4:skipped", "16:skipped"}));
    EXPECT_TRUE(fs::exists(dir.path("out/a_k16.npy")));
}

// Bad values must be refused before any work: the program exits with 2 and leaves the folder as it
// was, while runBatch throws and creates no output folder.
TEST(BatchSweep, CountListsAreCheckedAsTheToolChecksItsCount) {
    ScratchDir dir;
    writeQuadrantImage(dir.path("a.png"), 1);
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-k", "4,,8", "a.png"}, "empty entry in the list \"4,,8\""},
        {{"-k", "4,", "a.png"}, "empty entry"},
        {{"-k", "4,4", "a.png"}, "the count 4 is given twice"},
        {{"-k", "4,0", "a.png"}, "Error : number_of_superpixels must be at least 1"},
        {{"-k", "4,many", "a.png"}, "-k: \"many\" is not a whole number"},
        {{"--boundary-tolerance", "-1", "a.png"}, "--boundary-tolerance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const Outcome r = batch(c.first, dir.root());
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.second)) << r.err;
        // Neither an output nor a folder was added beside the input.
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.png"}));
    }
    BatchOptions options;
    options.inputs = {dir.path("a.png")};
    options.outputDir = dir.path("out");
    // The repeated 8 is not next to the first one, so comparing neighbours in the list would miss
    // it.
    options.superpixelCounts = {8, 4, 8};
    EXPECT_THROW(runBatch(options), std::invalid_argument);
    options.superpixelCounts = {8, -4};
    EXPECT_THROW(runBatch(options), std::invalid_argument);
    // Back to a valid count, so that the tolerance alone is left to cause the refusal.
    options.superpixelCounts = {8};
    options.boundaryTolerance = -1;
    EXPECT_THROW(runBatch(options), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir.path("out")));
}

TEST(BatchScores, EveryImageAndCountIsScoredAgainstItsGroundTruthFiles) {
    ScratchDir dir;
    writeQuadrantImage(dir.path("in/a.png"), 1);
    writeQuadrantImage(dir.path("in/sub/b.png"), 2);
    writeQuadrantImage(dir.path("in/c.png"), 3);
    writeQuadrantImage(dir.path("in/d.jpg"), 4);
    // a: one 8-bit PNG; b: a folder of a 16-bit PNG and an array of one region.
    cv::Mat grey(kHeight, kWidth, CV_8UC1);
    // Region numbers of a ground truth need not start at 0 or be consecutive.
    const std::vector<int> a = quadrantLabels({10, 20, 30, 40});
    // Turns a raster index into row and column: i = 45 is row 1, column 5.
    for (int i = 0; i < kWidth * kHeight; i++)
        grey.at<std::uint8_t>(i / kWidth, i % kWidth) = static_cast<uchar>(a[i]);
    fs::create_directories(dir.path("gt/sub/b"));
    ASSERT_TRUE(cv::imwrite(dir.path("gt/a.png"), grey));
    Error error;
    // 65535 is the largest label 16 bits can hold, and the count passed is one more than it.
    ASSERT_TRUE(saveLabelsPng16(quadrantLabels({0, 1000, 40000, 65535}), kWidth, kHeight, 65536,
                                dir.path("gt/sub/b/1.png"), error));
    writeFile(dir.path("gt/sub/b/2.npy"),
              npyLabelBytes(std::vector<int>(kWidth * kHeight, 0), kWidth, kHeight));
    // c has none; d's is of another size.
    writeFile(dir.path("gt/d.npy"), npyLabelBytes(std::vector<int>(100, 0), 10, 10));

    const Outcome r = batch({"-k", "4,16", "--recursive", "--ground-truth", "gt", "--outputs", "labels",
                             "--summary", "s.csv", "-o", "out", "in"},
                            dir.root());
    // Two of the four images fail, which makes the exit status 1 but does not stop the others.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "in/c.png: Error : no ground truth gt/c.png, gt/c.npy or gt/c/*\n")) << r.err;
    EXPECT_TRUE(
        contains(r.err, "in/d.jpg: Error : the ground truth gt/d.npy is 10 x 10, the image 40 x 30\n"))
        << r.err;
    // c never ran; d ran and wrote its labels, but has no figures.
    EXPECT_EQ(visibleEntries(dir, "out"),
              (std::vector<std::string>{"a_k16.dat", "a_k16_metrics.json", "a_k4.dat", "a_k4_metrics.json",
                                        "d_k16.dat", "d_k4.dat", "sub"}));

    const auto csv = readCsv(dir.path("s.csv"));
    // The header and four images at two counts each.
    ASSERT_EQ(csv.size(), 9u);
    // Every figure but the count made, which is the labels column.
    std::vector<std::string> figures = metricNames();
    // The last name is taken off below only because it is this one; a new metric added after it
    // would fail here first.
    ASSERT_EQ(figures.back(), "superpixels");
    figures.pop_back();
    std::vector<std::string> header = kSummaryColumns;
    header.insert(header.end(), figures.begin(), figures.end());
    EXPECT_EQ(csv[0], header);
    struct Scored {
        std::string input;
        std::string base;
        std::vector<std::string> truths;
    };
    const Scored scored[] = {{"in/a.png", "a", {"gt/a.png"}},
                             {"in/sub/b.png", "sub/b", {"gt/sub/b/1.png", "gt/sub/b/2.npy"}}};
    // Rows in the order of the inputs' paths, each input's counts in turn.
    std::map<std::string, std::vector<std::string>> byRun;
    std::vector<std::string> order;
    for (std::size_t i = 1; i < csv.size(); i++) {
        // The key joins path and count, as in "in/a.png 16", since a path alone occurs once for
        // each count.
        byRun[csv[i][0] + " " + csv[i][3]] = csv[i];
        order.push_back(csv[i][0] + " " + csv[i][3]);
    }
    // The folder sub comes after d.jpg, so the rows of b.png are the last two.
    EXPECT_EQ(order,
              (std::vector<std::string>{"in/a.png 4", "in/a.png 16", "in/c.png 4", "in/c.png 16",
                                        "in/d.jpg 4", "in/d.jpg 16", "in/sub/b.png 4", "in/sub/b.png 16"}));
    for (const Scored& s : scored) {
        for (const int k : {4, 16}) {
            SCOPED_TRACE(s.base + " at " + std::to_string(k));
            const std::string base = "out/" + s.base + "_k" + std::to_string(k);
            const BatchImageResult want = expectedScores(dir.root(), s.input, base, k, s.truths);
            // Compares whole files, so the layout and number format of the JSON count as much as
            // the values. The 2 is the tolerance used when none is given.
            EXPECT_EQ(readFile(dir.path(base + "_metrics.json")), metricsJson(want, 2));
            const auto& fields = byRun[s.input + " " + std::to_string(k)];
            ASSERT_EQ(fields.size(), header.size());
            EXPECT_EQ((std::vector<std::string>{fields[0], fields[3], fields[7]}),
                      (std::vector<std::string>{s.input, std::to_string(k), "ok"}));
            // Figures start after the nine fixed columns, in the order of metricNames without its
            // last entry.
            for (std::size_t m = 0; m < figures.size(); m++)
                EXPECT_EQ(fields[kSummaryColumns.size() + m], metricField(want.metrics, figures[m]))
                    << figures[m];
            EXPECT_EQ(fields[5], std::to_string(want.metrics.superpixels)) << "superpixels made";
            // The quadrants are plain to see: the labels and the ground truth line up.
            EXPECT_GT(want.metrics.perGroundTruth.front().asa, 0.9);
        }
    }
    // One region scored by hand: every boundary of it found, no superpixel
    // boundary on one of its, nothing leaks.
    EXPECT_TRUE(contains(readFile(dir.path("out/sub/b_k16_metrics.json")),
                         "{\"file\": \"gt/sub/b/2.npy\", \"boundary_recall\": 1, \"boundary_precision\": 0, "
                         "\"undersegmentation_error\": 0, \"undersegmentation_error_lev\": 0, \"asa\": 1}"));
    for (const char* failed : {"in/c.png 4", "in/c.png 16", "in/d.jpg 4", "in/d.jpg 16"}) {
        SCOPED_TRACE(failed);
        const auto& fields = byRun[failed];
        ASSERT_EQ(fields.size(), header.size());
        EXPECT_EQ(fields[7], "failed");
        // The columns are there but empty, so a missing figure cannot be read as a zero.
        for (std::size_t m = kSummaryColumns.size(); m < header.size(); m++) EXPECT_EQ(fields[m], "");
    }

    // A resumed run redoes the images without figures, and only them.
    const Outcome again = batch({"-k", "4,16", "--recursive", "--ground-truth", "gt", "--outputs", "labels",
                                 "--skip-existing", "--summary", "s2.csv", "-o", "out", "in"},
                                dir.root());
    // d.jpg wrote its labels the first time, yet it fails again: labels without figures do not
    // count as complete, and its ground truth is still of the wrong size.
    EXPECT_EQ(again.status, 1);
    std::vector<std::string> statuses;
    for (const auto& fields : readCsv(dir.path("s2.csv"))) statuses.push_back(fields[7]);
    // The first entry is the header's own field, which readCsv returns like any row.
    EXPECT_EQ(statuses, (std::vector<std::string>{"status", "skipped", "skipped", "failed", "failed",
                                                  "failed", "failed", "skipped", "skipped"}));
    // Figures of another tolerance are not taken for done.
    batch({"-k", "4,16", "--recursive", "--ground-truth", "gt", "--outputs", "labels", "--boundary-tolerance",
           "1", "--skip-existing", "--summary", "s3.csv", "-o", "out", "in"},
          dir.root());
    const auto third = readCsv(dir.path("s3.csv"));
    ASSERT_EQ(third.size(), 9u);
    // Rows 1 and 2 are a.png and rows 7 and 8 are b.png; the four between belong to the images
    // that fail. Joining the statuses checks them in one comparison.
    EXPECT_EQ(third[1][7] + third[2][7] + third[7][7] + third[8][7], "okokokok");
    EXPECT_TRUE(contains(readFile(dir.path("out/a_k4_metrics.json")), "\"boundary_tolerance\": 1,"));
}

// Calls runBatch directly and checks the result objects given to the callback, with the counts in
// falling order and a tolerance other than the one used above.
TEST(BatchScores, TheLibraryHandsEachRunItsFiguresAndGroundTruths) {
    ScratchDir dir;
    writeQuadrantImage(dir.path("a.png"), 5);
    fs::create_directories(dir.path("gt"));
    writeFile(dir.path("gt/a.npy"), npyLabelBytes(quadrantLabels({0, 1, 2, 3}), kWidth, kHeight));
    BatchOptions options;
    options.inputs = {dir.path("a.png")};
    options.outputDir = dir.path("out");
    options.outputs = {BatchOutput::Labels};
    options.superpixelCounts = {16, 4};
    options.groundTruthDir = dir.path("gt");
    options.boundaryTolerance = 0;
    std::vector<BatchImageResult> results;
    BatchCallbacks callbacks;
    callbacks.onImage = [&](const BatchImageResult& result) { results.push_back(result); };
    const BatchReport report = runBatch(options, callbacks);
    EXPECT_EQ(report.total, 2u);
    EXPECT_EQ(report.succeeded, 2u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "");
    // Results may arrive in a different order from the one planned; index puts them back in order.
    std::sort(results.begin(), results.end(),
              [](const BatchImageResult& x, const BatchImageResult& y) { return x.index < y.index; });
    for (std::size_t i = 0; i < 2; i++) {
        const BatchImageResult& got = results[i];
        // The index follows superpixelCounts as given, so 16 comes first and is not sorted behind
        // 4.
        const int k = i == 0 ? 16 : 4;
        SCOPED_TRACE(k);
        EXPECT_EQ(got.superpixels, k);
        EXPECT_EQ(got.outputBase, dir.path("out/a_k" + std::to_string(k)));
        EXPECT_EQ(got.groundTruthFiles, (std::vector<std::string>{dir.path("gt/a.npy")}));
        ASSERT_TRUE(got.hasMetrics);
        // The metric holds the number of superpixels made, not the k asked for.
        EXPECT_EQ(got.metrics.superpixels, got.numlabels);
        EXPECT_EQ(got.written,
                  (std::vector<std::string>{got.outputBase + ".dat", got.outputBase + "_metrics.json"}));
        // The figures are those of the tolerance asked for.
        const BatchImageResult exact =
            expectedScores("", got.path, got.outputBase, k, got.groundTruthFiles, 0);
        EXPECT_EQ(readFile(got.outputBase + "_metrics.json"), metricsJson(exact, 0));
        // The same labels scored at tolerance 2. A wider tolerance can only match more of the
        // ground truth's boundary pixels, so the recall at 0 cannot be higher.
        const BatchImageResult near =
            expectedScores("", got.path, got.outputBase, k, got.groundTruthFiles, 2);
        EXPECT_LE(got.metrics.boundaryRecall, near.metrics.boundaryRecall);
    }
}

}  // namespace
