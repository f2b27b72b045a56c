// The vesk-batch tool end to end, and the batch run as a library call: its
// outputs against the tool's and against figures worked out here from the
// label map, directory inputs, shards, resuming after a stopped run, faults
// and option errors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/batch_outputs.h"
#include "support/fifo_unblocker.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/test_build.h"
#include "utils/temporary_files.h"
#include "vesk/Vesk.h"
#include "vesk/batch.h"
#include "vesk/image_io.h"
#include "vesk/utils.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::readCsv;
using vesk_test::readFile;
using vesk_test::readLabels;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

// Root of the test data, fixed when the tests are built. The tests read reference cases from its
// golden folder and inputs meant to be refused from its hostile folder.
const std::string data = VESK_TEST_DATA;

// What a finished child left behind. A status still at -1 means that the wait reported neither an
// exit nor a signal that counts here, so it matches none of the codes the tests expect.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Starts vesk-batch in cwd with both output streams going to files, so a
// test can stop it midway and still read what it printed.
class BatchProcess {
public:
    // ignoredSignal, when not 0, is ignored from the start, as nohup or a
    // shell's background job leaves a signal to the program it starts.
    // A non-zero addressSpace caps the process's virtual memory in bytes.
    BatchProcess(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
                 const int ignoredSignal = 0, const rlim_t addressSpace = 0)
        : m_outFile(m_streams.path("stdout")), m_errFile(m_streams.path("stderr")) {
        // The input is written before the fork, so the child finds the whole file when it opens it
        // and meets its end without the parent having to feed or close a pipe.
        const std::string inFile = m_streams.path("stdin");
        writeFile(inFile, input);
        // From here on the child leaves through execv or _exit. _exit skips the exit handlers and
        // buffered output copied from the test process, which would otherwise run or print twice.
        // The code 127 differs from the 0, 1 and 2 that the tests expect of the tool, so a failed
        // set-up shows as a wrong status.
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(127);
            // An ignored signal stays ignored across execv, while a handler would be reset, so
            // this is how the tool inherits the setting. The :: is needed because the member
            // function signal hides the C function of that name.
            if (ignoredSignal != 0) ::signal(ignoredSignal, SIG_IGN);
            // Soft and hard limit are set to the same value, so the tool cannot raise its own
            // limit again without privilege. The limit is set ahead of execv and carries over to
            // the new program.
            const rlimit limit = {addressSpace, addressSpace};
            if (addressSpace != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
            const int in = open(inFile.c_str(), O_RDONLY);
            const int out = open(m_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // A pending alarm survives execv. A tool that hangs is ended by SIGALRM after 300
            // seconds, unless it handles that signal, and wait() then reports 128 + 14 = 142
            // instead of blocking the test run for good.
            alarm(300);
            std::vector<char*> argv;
            std::string name = "vesk-batch";
            argv.push_back(&name[0]);
            // execv wants pointers to writable characters, which the const args cannot give. The
            // copies are complete before the first pointer is taken and must not be resized
            // afterwards, since that could move the strings and leave argv dangling. The closing
            // null pointer marks the end of the list.
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(VESK_BATCH_BINARY, argv.data());
            // Reached only when execv fails, since a successful call does not return.
            _exit(127);
        }
    }

    // Call this before wait(): once the child has been reaped, the system may give its process id
    // to another process, which would then receive the signal.
    void signal(const int sig) const { kill(m_pid, sig); }

    // Blocks until the child has ended and only then reads the two files, so the output is
    // complete. Call it once, since the first call reaps the child. A death by signal is folded
    // into the status as shells do it: SIGKILL, signal 9, gives 137.
    Outcome wait() {
        int wstatus = 0;
        waitpid(m_pid, &wstatus, 0);
        Outcome r;
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
        r.out = readFile(m_outFile);
        r.err = readFile(m_errFile);
        return r;
    }

private:
    // Must stay declared ahead of the two file names: members are initialised in the order of
    // their declaration, and both names are built by calling path() on this directory.
    ScratchDir m_streams;  // kept apart, so the working directory holds only what the tool writes
    std::string m_outFile;
    std::string m_errFile;
    pid_t m_pid = -1;
};

// Runs the tool to its end. The temporary BatchProcess lives until the full expression is done, so
// its stream files are still there while wait() reads them into the returned Outcome.
Outcome batch(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "") {
    return BatchProcess(args, cwd, input).wait();
}

Outcome vesk(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"vesk"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.status = vesk_test::runTool(VESK_BINARY, argv, cwd).status;
    return r;
}

// A small photo-like image: smooth colour fields with a few edges and some
// noise, different for every seed.
void writeImage(const std::string& path, const int width, const int height, const unsigned seed) {
    cv::Mat image(height, width, CV_8UC3);
    // All the random values come from this one generator, so the picture follows from the width,
    // the height and the seed and does not depend on which test ran before.
    cv::RNG rng(seed);
    const int cx = rng.uniform(0, width), cy = rng.uniform(0, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // The disc covers the points whose squared distance from the centre is below an eighth
            // of the image area. At 40 x 30 that is 1200 / 8 = 150, a radius of about 12 pixels.
            // Its edge is the sharp step in the second channel, from about 40 to about 200.
            const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < width * height / 8;
            // Channels are in blue, green, red order. The first ramps from left to right and the
            // third from top to bottom. The seed shifts the third by seed * 13 % 80, so seed 7
            // adds 91 % 80 = 11. saturate_cast clamps to 0..255, so noise at the dark end or a
            // shift at the bright end does not wrap round.
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(x * 255 / width + rng.uniform(-8, 8)),
                          cv::saturate_cast<uchar>((inside ? 200 : 40) + rng.uniform(-8, 8)),
                          cv::saturate_cast<uchar>(y * 255 / height + static_cast<int>(seed) * 13 % 80));
        }
    // The parent folders are made here because imwrite does not create them; callers can therefore
    // name files in sub-directories that do not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, image));
}

// Summary rows by input path (the header row left out).
std::map<std::string, std::vector<std::string>> summaryByPath(const std::string& path) {
    // A later row for the same path replaces the earlier one, so the size of the map counts
    // distinct inputs and not lines. Tests that must notice an extra line look at readCsv's rows
    // instead.
    std::map<std::string, std::vector<std::string>> rows;
    const auto csv = readCsv(path);
    for (std::size_t i = 1; i < csv.size(); i++) rows[csv[i][0]] = csv[i];
    return rows;
}

// Every regular file below root by its path relative to root, with its bytes.
std::map<std::string, std::string> treeContents(const std::string& root) {
    // A root that does not exist gives an empty map, which is what a refused run leaves; the
    // directory iterator would throw there. The map is sorted by path, so two trees can be
    // compared with ==, both names and bytes. Empty directories do not show up in it.
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    return files;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// The tool's pair

TEST(BatchTool, ContoursAndLabelsAreTheToolsForTheReferenceCases) {
    // Each case is a list of strings: the image's file name, the number of superpixels, the
    // weight, and the name of the folder below golden that holds the expected files.
    const auto cases = vesk_test::goldenCases(data);
    // Without this check an empty or missing case list would let the loop run zero times and the
    // test pass.
    ASSERT_GE(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c[3]);
        ScratchDir dir;
        const std::string base = c[0].substr(0, c[0].rfind('.'));
        fs::copy_file(data + "/golden/" + c[0], dir.path(c[0]));
        fs::create_directories(dir.path("tool"));
        // The single-image tool writes into its working directory, so it runs in a folder of its
        // own. Its files then stay apart from those of the batch run, and the image is reached
        // through "../".
        ASSERT_EQ(vesk({"../" + c[0], c[1], c[2]}, dir.path("tool")).status, 0);
        const Outcome r = batch({"-k", c[1], "-w", c[2], "-o", "out", c[0]}, dir.root());
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the imaging library's own warnings may show, never a failure.
        EXPECT_FALSE(contains(r.err, "rror")) << r.err;
        // Three comparisons follow. The label file must equal the golden one byte for byte. The
        // contour PNG must equal, byte for byte, the one the tool has just written with the same
        // encoder. The golden PNG is compared by decoded pixels, since another build of the
        // encoder may compress the same picture differently. EXPECT_TRUE with == keeps binary data
        // out of the failure message.
        const std::string golden = data + "/golden/" + c[3] + "/";
        EXPECT_TRUE(readFile(dir.path("out/" + base + ".dat")) == readFile(golden + base + ".dat"));
        EXPECT_TRUE(readFile(dir.path("out/" + base + "_vemo.png")) ==
                    readFile(dir.path("tool/" + base + "_vemo.png")));
        const cv::Mat ours = cv::imread(dir.path("out/" + base + "_vemo.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat theirs = cv::imread(golden + base + "_vemo.png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(ours.size(), theirs.size());
        // The infinity norm is the largest difference in any channel of any pixel, so 0 means that
        // the pictures are equal. The sizes are asserted first, because norm needs matching ones.
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
        EXPECT_EQ(dir.entries("out"),
                  (std::vector<std::string>{"." + base + ".vesk-batch", base + ".dat", base + "_vemo.png"}));
    }
}

// ---------------------------------------------------------------------------
// The other outputs, each against what this test works out from the tool's
// label map and the decoded image.

struct Figures {
    // Running sums for one segment. The colour and position sums are integers and therefore exact;
    // the Lab sums are real numbers, which is one reason the CSV comparison allows a tolerance.
    std::uint64_t count = 0;
    std::uint64_t sumX = 0, sumY = 0, sumR = 0, sumG = 0, sumB = 0;
    double sumL = 0, sumA = 0, sumLabB = 0;
    // The minima start above any coordinate used here and the maxima below zero, so the first
    // pixel of a segment sets all four.
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    // Labels other than the segment's own that touch it, diagonals included. As a set it holds a
    // label once, however long the shared border is.
    std::set<int> neighbours;
};

std::vector<Figures> figuresOf(const vesk::PackedImage& image, const std::vector<int>& labels,
                               const int numlabels) {
    // The labels index this vector directly, so they must lie in 0..numlabels - 1. The caller
    // ensures the upper end by passing the largest label plus one.
    std::vector<Figures> f(static_cast<std::size_t>(numlabels));
    Vesk engine;
    for (int y = 0; y < image.height; y++)
        for (int x = 0; x < image.width; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
            Figures& s = f[static_cast<std::size_t>(labels[i])];
            const std::uint32_t w = image.pixels[i];
            // A pixel word holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The
            // word 0x0A1420 gives 10, 20 and 32. Bits above 23 are masked away.
            const int r = (w >> 16) & 255, g = (w >> 8) & 255, b = w & 255;
            s.count++;
            s.sumX += x;
            s.sumY += y;
            s.sumR += r;
            s.sumG += g;
            s.sumB += b;
            double l, a, bb;
            engine.RGB2LAB(r, g, b, l, a, bb);
            s.sumL += l;
            s.sumA += a;
            s.sumLabB += bb;
            s.minX = std::min(s.minX, x);
            s.maxX = std::max(s.maxX, x);
            s.minY = std::min(s.minY, y);
            s.maxY = std::max(s.maxY, y);
            // The centre, dx = dy = 0, is visited too but has the pixel's own label, so it adds
            // nothing. Every pixel looks in all eight directions, so a touching pair of segments
            // is recorded on both sides.
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height) continue;
                    const int other = labels[static_cast<std::size_t>(ny) * image.width + nx];
                    if (other != labels[i]) s.neighbours.insert(other);
                }
        }
    return f;
}

// Rounds halves up: a sum of 7 over 2 pixels is 3.5 and gives 4. The count must not be 0; the test
// calls this for labels it has just read from a pixel, so each has at least that one.
int roundedMean(const std::uint64_t sum, const std::uint64_t count) {
    return static_cast<int>(std::floor(static_cast<double>(sum) / static_cast<double>(count) + 0.5));
}

TEST(BatchTool, EveryOutputKindMatchesFiguresFromTheLabelMap) {
    ScratchDir dir;
    fs::copy_file(data + "/golden/fruits.png", dir.path("fruits.png"));
    fs::copy_file(data + "/golden/fruits_grey_31x17.png", dir.path("fruits_grey_31x17.png"));
    // Sides of 37 and 23 are odd and unequal, so a swap of width and height or a slip at the end
    // of a row would show in the comparisons below.
    writeImage(dir.path("odd.png"), 37, 23, 5);
    const Outcome r =
        batch({"-k", "60", "-o", "out", "--outputs", "contours,labels,labels-png,npy,mean,segments,adjacency",
               "fruits.png", "fruits_grey_31x17.png", "odd.png"},
              dir.root());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string base : {"fruits", "fruits_grey_31x17", "odd"}) {
        SCOPED_TRACE(base);
        const std::string out = dir.path("out/" + base);
        vesk::PackedImage image;
        std::string error;
        ASSERT_TRUE(vesk::loadImage(dir.path(base + ".png"), image, error)) << error;
        const std::vector<int> labels = readLabels(out + ".dat");
        ASSERT_EQ(labels.size(), image.pixels.size());
        // Labels count up from 0, so the largest plus one is the number of segments. The row count
        // of the segment table is checked against it further down.
        const int numlabels = *std::max_element(labels.begin(), labels.end()) + 1;
        const std::vector<Figures> figures = figuresOf(image, labels, numlabels);

        // 16-bit label image.
        const cv::Mat grey = cv::imread(out + "_labels.png", cv::IMREAD_UNCHANGED);
        // Asserted before any pixel is read: at<std::uint16_t> reinterprets the stored bytes, so
        // it is right for a single 16-bit channel and would misread an image of another type.
        ASSERT_EQ(grey.type(), CV_16UC1);
        ASSERT_EQ(grey.cols, image.width);
        ASSERT_EQ(grey.rows, image.height);
        for (int y = 0; y < image.height; y++)
            for (int x = 0; x < image.width; x++)
                ASSERT_EQ(grey.at<std::uint16_t>(y, x),
                          labels[static_cast<std::size_t>(y) * image.width + x]);

        // NumPy array: header and data.
        const std::string npy = readFile(out + ".npy");
        // Ten bytes are the fixed front of the file: six of magic, two of version and two for the
        // header length. They must exist before npy[8] and npy[9] are read.
        ASSERT_GE(npy.size(), 10u);
        // The explicit length of 8 matters, because the version's second byte is a zero and would
        // end the string if it were built from the literal alone.
        EXPECT_EQ(npy.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        // The length is stored low byte first. Bytes 118 and 0 mean a header of 118 bytes; with
        // the ten in front that makes 128, a multiple of 64, as the next check wants.
        const std::size_t headerLength =
            static_cast<unsigned char>(npy[8]) | (static_cast<unsigned char>(npy[9]) << 8);
        EXPECT_EQ((10 + headerLength) % 64, 0u);
        const std::string header = npy.substr(10, headerLength);
        // The dictionary is compared up to its closing brace, which leaves out the padding behind
        // it. The shape names the height first, since the array is stored row by row.
        EXPECT_EQ(header.substr(0, header.find('}') + 1),
                  "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(image.height) +
                      ", " + std::to_string(image.width) + "), }");
        EXPECT_EQ(header.back(), '\n');
        // Behind the header come the same bytes as in the label file, so the labels need no second
        // decoding here.
        EXPECT_TRUE(npy.substr(10 + headerLength) == readFile(out + ".dat"));

        // Mean colours, each channel rounded.
        const cv::Mat mean = cv::imread(out + "_mean.png", cv::IMREAD_COLOR);
        ASSERT_EQ(mean.cols, image.width);
        for (int y = 0; y < image.height; y++)
            for (int x = 0; x < image.width; x++) {
                // The figures are looked up by the pixel's label, so the check proves that each
                // pixel has its own segment's mean. The expected colour is built as blue, green,
                // red, the order imread gives.
                const Figures& s =
                    figures[static_cast<std::size_t>(labels[static_cast<std::size_t>(y) * image.width + x])];
                ASSERT_EQ(mean.at<cv::Vec3b>(y, x),
                          cv::Vec3b(roundedMean(s.sumB, s.count), roundedMean(s.sumG, s.count),
                                    roundedMean(s.sumR, s.count)))
                    << x << "," << y;
            }

        // Segment figures.
        const auto csv = readCsv(out + "_segments.csv");
        // One header row and one row per label, in label order, which is why the row of a label is
        // found at label + 1.
        ASSERT_EQ(csv.size(), static_cast<std::size_t>(numlabels) + 1);
        EXPECT_EQ(csv[0][0], "label");
        for (int label = 0; label < numlabels; label++) {
            const auto& row = csv[static_cast<std::size_t>(label) + 1];
            const Figures& s = figures[static_cast<std::size_t>(label)];
            ASSERT_EQ(row.size(), 15u);
            const double n = static_cast<double>(s.count);
            // This list and realColumns below run in step: entry k here is the value expected in
            // column realColumns[k]. First come the mean x and y, then the mean red, green and
            // blue, then the three Lab means. A change to one list needs the same change in the
            // other.
            const double expectedReal[] = {static_cast<double>(s.sumX) / n,
                                           static_cast<double>(s.sumY) / n,
                                           static_cast<double>(s.sumR) / n,
                                           static_cast<double>(s.sumG) / n,
                                           static_cast<double>(s.sumB) / n,
                                           s.sumL / n,
                                           s.sumA / n,
                                           s.sumLabB / n};
            // The columns missing from this list hold whole numbers and are compared as text: 0
            // the label, 1 the pixel count, 4 to 7 the bounding box and 14 the number of
            // neighbours.
            const int realColumns[] = {2, 3, 8, 9, 10, 11, 12, 13};
            EXPECT_EQ(row[0], std::to_string(label));
            EXPECT_EQ(row[1], std::to_string(s.count));
            // The tolerance is half a unit in the fourth decimal, the most that rounding to four
            // decimals can move a value, plus 1e-9 for floating-point noise. A mean of 12.34567
            // printed as 12.3457 is off by 0.00003 and passes.
            for (int k = 0; k < 8; k++)
                EXPECT_NEAR(std::stod(row[realColumns[k]]), expectedReal[k], 0.5e-4 + 1e-9)
                    << "column " << realColumns[k];
            // The box is joined to one string in the order left, top, right, bottom, so a failure
            // shows all four numbers together. Both ends are inclusive, since they are coordinates
            // of pixels in the segment.
            EXPECT_EQ(row[4] + " " + row[5] + " " + row[6] + " " + row[7],
                      std::to_string(s.minX) + " " + std::to_string(s.minY) + " " + std::to_string(s.maxX) +
                          " " + std::to_string(s.maxY));
            EXPECT_EQ(row[14], std::to_string(s.neighbours.size())) << "label " << label;
        }

        // The tool kit's adjacency export, byte for byte.
        Vesk engine;
        // The export prints to the console, so standard output is captured around it. The capture
        // is closed by GetCapturedStdout, whose text is dropped; it must be closed within this
        // round, because gtest allows one capture at a time and the next image starts another.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(engine.SaveAdjacencyMatrix(labels, static_cast<unsigned>(numlabels), image.width,
                                               image.height, dir.path("expected_adjacency.txt")));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(readFile(out + "_adjacency.txt") == readFile(dir.path("expected_adjacency.txt")));
    }
    EXPECT_EQ(r.out, "");  // the adjacency export's console lines stay out
}

TEST(BatchTool, NpyLoadsWithNumPy) {
    // A non-zero status means that the interpreter or the module is missing, and the test is then
    // skipped, not failed.
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "no NumPy";
    ScratchDir dir;
    writeImage(dir.path("a.png"), 29, 13, 1);
    // No -o is given, so the outputs land in the working directory, where they are read back
    // below.
    ASSERT_EQ(batch({"--outputs", "labels,npy", "a.png"}, dir.root()).status, 0);
    const std::vector<int> labels = readLabels(dir.path("a.dat"));
    long long sum = 0;
    for (const int l : labels) sum += l;
    // The script prints four things that depend on the header and the data. Element (12, 28) is
    // the last of 13 rows and 29 columns, so it must equal labels.back(); a transposed shape would
    // put that index out of range.
    const std::string script = "import numpy; a = numpy.load('" + dir.path("a.npy") +
                               "'); print(a.dtype, a.shape, int(a.sum()), int(a[12, 28]))";
    // The script goes to the shell in double quotes, so it uses single quotes inside. It is passed
    // as one argument and may not contain a double quote itself.
    FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = "";
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got);
    // print puts a blank between its arguments, and fgets keeps the line break, hence the "\n" at
    // the end of the expected text.
    EXPECT_EQ(std::string(line),
              "int32 (13, 29) " + std::to_string(sum) + " " + std::to_string(labels.back()) + "\n");
}

TEST(BatchTool, TooManyLabelsForALabelImageFailsThatOutputOnly) {
    ScratchDir dir;
    // Noise cut into segments of about four pixels gives about 90000 labels.
    cv::Mat noise(530, 530, CV_8UC3);
    // A fixed generator state gives the same noise on each run, so the label count does not vary
    // between runs.
    cv::theRNG().state = 7;
    cv::randu(noise, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.path("noise.png"), noise));
    // The image has 530 * 530 = 280900 pixels, fewer than the superpixels asked for. The
    // whole-number quotient of the two is 0, and so is the size limit derived from it when labels
    // are made connected. No segment is then merged away for being small, which keeps the count
    // above 65536.
    const Outcome r =
        batch({"-k", "1000000", "--outputs", "labels-png,labels,npy", "--summary", "s.csv", "noise.png"},
              dir.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "noise.png: Error : ")) << r.err;
    EXPECT_TRUE(contains(r.err, "labels do not fit a 16-bit label image (at most 65536)")) << r.err;
    // The label image is the one missing file: noise.dat and noise.npy have been kept although the
    // run reports a failure.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".noise.vesk-batch", "noise.dat", "noise.npy",
                                                       "noise.png", "s.csv"}));
    const auto rows = summaryByPath(dir.path("s.csv"));
    ASSERT_EQ(rows.count("noise.png"), 1u);
    // Column 7 is the status and column 5 the label count. The count is filled in although the
    // image failed, because the segmentation itself went through.
    EXPECT_EQ(rows.at("noise.png")[7], "failed");
    EXPECT_GT(std::stoi(rows.at("noise.png")[5]), 65536);
}

// ---------------------------------------------------------------------------
// Inputs

TEST(BatchTool, DirectoriesKeepTheirSubPathsAndClashesAreRefused) {
    // The names are chosen to collide or to be passed over. a.png exists at two depths and, under
    // other/, in two formats; c.PNG has its extension in capitals; one image is hidden and one
    // file is plain text. The cases below use parts of this tree.
    ScratchDir dir;
    writeImage(dir.path("photos/a.png"), 20, 16, 1);
    writeImage(dir.path("photos/b.jpg"), 20, 16, 2);
    writeImage(dir.path("photos/sub/a.png"), 20, 16, 3);
    writeImage(dir.path("photos/sub/deeper/c.PNG"), 20, 16, 4);
    writeImage(dir.path("photos/.hidden.png"), 20, 16, 5);
    writeFile(dir.path("photos/notes.txt"), "not an image");
    writeImage(dir.path("other/a.png"), 20, 16, 6);
    writeImage(dir.path("other/a.jpg"), 20, 16, 7);

    // One command line and what it must leave. A refused run, status 2, has an empty output list,
    // and errorParts names what its message must mention.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string>
            outputs;  // files written under out/, sorted, with each image's record of its options
        std::vector<std::string> errorParts;
    };
    // An image found through a directory keeps its path below that directory, while one named as a
    // file goes to the top of the output folder. So photos/sub/a.png becomes out/sub/a.dat in the
    // recursive case, but clashes with photos/a.png over out/a_vemo.png when both are named as
    // files. Two formats of one name clash as well, because the extension is not part of the
    // output name.
    const Case cases[] = {
        {"one level",
         {"photos"},
         0,
         {".a.vesk-batch", ".b.vesk-batch", "a.dat", "a_vemo.png", "b.dat", "b_vemo.png"},
         {}},
        {"recursive",
         {"--recursive", "photos/"},
         0,
         {".a.vesk-batch", ".b.vesk-batch", "a.dat", "a_vemo.png", "b.dat", "b_vemo.png", "sub/.a.vesk-batch",
          "sub/a.dat", "sub/a_vemo.png", "sub/deeper/.c.vesk-batch", "sub/deeper/c.dat",
          "sub/deeper/c_vemo.png"},
         {}},
        {"two files of one name",
         {"photos/a.png", "photos/sub/a.png"},
         2,
         {},
         {"photos/a.png", "photos/sub/a.png", "out/a_vemo.png"}},
        {"one name in two formats", {"other"}, 2, {}, {"other/a.jpg", "other/a.png"}},
        {"the same file twice counts once",
         {"photos/b.jpg", "photos/b.jpg"},
         0,
         {".b.vesk-batch", "b.dat", "b_vemo.png"},
         {}},
        {"a list from standard input",
         {"@-"},
         0,
         {".a.vesk-batch", ".c.vesk-batch", "a.dat", "a_vemo.png", "c.dat", "c_vemo.png"},
         {}},
        {"a list that cannot be read", {"@missing.txt"}, 2, {}, {"missing.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-o", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The text on standard input is given in every case, but "@-" is the one that asks for it.
        // Its blank line and the carriage return at the end of the second path must not turn into
        // an input or a part of a name: the case expects exactly c and a.
        const Outcome r = batch(args, dir.root(), "photos/sub/deeper/c.PNG\n\nphotos/a.png\r\n");
        EXPECT_EQ(r.status, c.status) << r.err;
        // treeContents is a sorted map, so the names come out in the order in which the cases list
        // them.
        std::vector<std::string> written;
        for (const auto& file : treeContents(dir.path("out"))) written.push_back(file.first);
        EXPECT_EQ(written, c.outputs);
        for (const std::string& part : c.errorParts) EXPECT_TRUE(contains(r.err, part)) << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(contains(r.err, "vesk-batch: ")) << r.err;
        }
        // The next case compares the whole folder, so nothing of this one may remain.
        fs::remove_all(dir.path("out"));
    }

    // Outputs written beside the inputs are not taken for inputs next time.
    ASSERT_EQ(
        batch({"--recursive", "-o", "photos", "--outputs", "contours,mean,labels-png", "photos"}, dir.root())
            .status,
        0);
    // The outputs of the run before now lie among the inputs, for example photos/a_mean.png, which
    // is itself an image. The same options and --skip-existing are used, so each original must
    // count as done.
    const Outcome again = batch({"--recursive", "-o", "photos", "--summary", "s.csv", "--skip-existing",
                                 "--outputs", "contours,mean,labels-png", "photos"},
                                dir.root());
    EXPECT_EQ(again.status, 0) << again.err;
    const auto rows = summaryByPath(dir.path("s.csv"));
    // Four originals: a, b, sub/a and sub/deeper/c. A larger number would mean that an output had
    // been taken for an input.
    EXPECT_EQ(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row.second[7], "skipped") << row.first;
}

// Links that meet again lead to one directory: it is walked once, so the
// plan stays one entry however many routes there are.
TEST(BatchLibrary, ADirectoryReachedByManyLinksIsWalkedOnce) {
    ScratchDir dir;
    // Each level holds two links to the next one, so the routes double at each step: twelve levels
    // give 2^12 = 4096 ways to the one image. A walk that followed them all would plan it 4096
    // times.
    constexpr int kLevels = 12;
    for (int level = 0; level <= kLevels; level++)
        fs::create_directory(dir.path("d" + std::to_string(level)));
    for (int level = 0; level < kLevels; level++)
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink(dir.path("d" + std::to_string(level + 1)),
                                         dir.path("d" + std::to_string(level) + "/" + link));
    writeImage(dir.path("d" + std::to_string(kLevels) + "/img.png"), 8, 8, 1);
    // And one link back to the top, which must not be followed round.
    fs::create_directory_symlink(dir.path("d0"), dir.path("d" + std::to_string(kLevels) + "/up"));
    vesk::BatchOptions options;
    options.inputs = {dir.path("d0")};
    options.recursive = true;
    options.outputDir = dir.path("out");
    // This call only plans; nothing is decoded or written, so the test looks at the item list
    // alone.
    const std::vector<vesk::BatchItem> items = vesk::planBatchInputs(options);
    std::string route;
    // The item is expected under the route that takes link a at each level, the first of the two
    // by name, so the output path does not depend on the order in which the file system lists
    // entries.
    for (int level = 0; level < kLevels; level++) route += "a/";
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, dir.path("d0/" + route + "img.png"));
    EXPECT_EQ(items[0].outputBase, dir.path("out/" + route + "img"));
}

// Removes a tree deeper than PATH_MAX, which paths cannot reach.
void removeTree(const int parentFd, const char* name) {
    // The directory is opened relative to its parent's descriptor, so name is a single component
    // on every level below the first and the length of the full path does not matter. O_NOFOLLOW
    // makes the open fail on a link, so the walk cannot leave the tree through one.
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // fdopendir takes over the descriptor, and closedir closes it; a close(fd) of its own
        // would be one too many.
        DIR* const listing = fdopendir(fd);
        // All names are read before the first removal, because changing a directory while readdir
        // walks it leaves open which entries still turn up.
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        // unlinkat without a flag removes files and links and fails on a directory, which is then
        // emptied by the recursive call. One descriptor stays open per level on the way down.
        for (const std::string& entry : names)
            if (unlinkat(dirfd(listing), entry.c_str(), 0) != 0) removeTree(dirfd(listing), entry.c_str());
        closedir(listing);
    }
    // AT_REMOVEDIR needs an empty directory, so this comes last.
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

// An image the scan finds but cannot reach gets a failed row with its errno
// and fails the run, instead of being left out unseen.
TEST(BatchTool, AnEntryTheScanCannotReachGetsAFailedRow) {
    ScratchDir dir;
    writeImage(dir.path("tree/good.png"), 16, 12, 1);
    // The link has an image's name but no target. The scan meets the entry, while opening it fails
    // with ENOENT.
    fs::create_symlink(dir.path("tree/nowhere.png"), dir.path("tree/gone.png"));
    // Twenty-two levels of 200-byte names: past PATH_MAX from the top.
    std::string deep = dir.path("tree");
    int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string level(200, 'd');
    // Each directory is made and opened relative to the one above it, since a full path would soon
    // be refused. A level adds 201 characters with its slash, so 22 levels add 4422, more than the
    // 4096 of PATH_MAX on Linux.
    for (int i = 0; i < 22; i++) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
        // The child is opened before the parent is closed, because it can be reached only through
        // the parent's descriptor.
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        deep += "/" + level;
    }
    // Makes sure that the case is the intended one: with a larger PATH_MAX the image could be
    // reached and the checks below would test nothing.
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    // The image is copied as bytes through the descriptor, because an encoder that takes a path
    // could not reach this place.
    const std::string png = readFile(data + "/palette_12x8.png");
    const int image = openat(fd, "deep.png", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(image, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    close(image);
    close(fd);

    vesk::BatchOptions options;
    options.inputs = {dir.path("tree")};
    options.recursive = true;
    options.outputDir = dir.path("out");
    std::map<std::string, vesk::BatchImageResult> results;
    vesk::BatchCallbacks callbacks;
    callbacks.onImage = [&](const vesk::BatchImageResult& r) { results[r.path] = r; };
    const vesk::BatchReport report = vesk::runBatch(options, callbacks);
    EXPECT_EQ(report.total, 3u);
    EXPECT_EQ(report.succeeded, 1u);
    EXPECT_EQ(report.failed, 2u);
    // Asserted before the lookups, since [] on a path that is not in the map would add an empty
    // result and compare against that.
    ASSERT_EQ(results.size(), 3u);
    const vesk::BatchImageResult& gone = results[dir.path("tree/gone.png")];
    EXPECT_EQ(gone.status, vesk::BatchStatus::Failed);
    EXPECT_EQ(gone.errorKind, vesk::ErrorKind::UnreadableFile);
    EXPECT_EQ(gone.systemError, ENOENT);
    EXPECT_EQ(gone.error, "No such file or directory");
    const vesk::BatchImageResult& far = results[deep + "/deep.png"];
    EXPECT_EQ(far.status, vesk::BatchStatus::Failed);
    EXPECT_EQ(far.systemError, ENAMETOOLONG);

    // The same tree goes through the tool, this time with a relative input, and must give the same
    // three outcomes as rows and an exit status of 1.
    const Outcome r = batch({"--recursive", "-o", "out2", "--summary", "s.csv", "tree"}, dir.root());
    EXPECT_EQ(r.status, 1) << r.err;
    const auto rows = summaryByPath(dir.path("s.csv"));
    EXPECT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows.count("tree/gone.png"), 1u);
    EXPECT_EQ(rows.at("tree/gone.png")[7], "failed");
    // Done here because the tree is too deep for a removal that works with full paths.
    removeTree(AT_FDCWD, dir.path("tree").c_str());
}

// ---------------------------------------------------------------------------
// Shards and resuming

class BatchSet : public testing::Test {
protected:
    // Writes the images and runs the tool once over all of them; the files of that run are the
    // reference for the tests. gtest builds a new fixture for each test, so each pays for this run
    // and none sees the files of another. A failed ASSERT in here keeps the test body from
    // running.
    void SetUp() override {
        for (int i = 0; i < kImages; i++) {
            // Numbers divisible by 3 become JPEG files, the other ones PNG, so the set is 7 and 13
            // of them and the sorted order mixes both formats.
            const std::string name = "set/img" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : ".png");
            // Large enough that a run over the set can be stopped midway.
            writeImage(dir.path(name), 400 + i, 300, static_cast<unsigned>(i));
            names.push_back(name);
        }
        // Text order, not number order: img1.png comes before img10.png, and that before img2.png.
        // The shards are cut from the list in this order.
        std::sort(names.begin(), names.end());
        const Outcome whole =
            batch({"-o", "whole", "--outputs", "contours,labels,segments", "set"}, dir.root());
        ASSERT_EQ(whole.status, 0) << whole.err;
        reference = treeContents(dir.path("whole"));
        ASSERT_EQ(reference.size(), 4u * kImages);  // three outputs and the record of their options
    }

    static constexpr int kImages = 20;
    ScratchDir dir;
    std::vector<std::string> names;
    std::map<std::string, std::string> reference;
};

TEST_F(BatchSet, ThreeShardsCoverTheSetOnceAndMatchOneRun) {
    std::map<std::string, int> seen;
    for (int shard = 0; shard < 3; shard++) {
        const std::string summary = "shard" + std::to_string(shard) + ".csv";
        // Each shard gives its inputs another way; the expanded list is the same.
        const std::vector<std::string> inputs = shard == 0 ? std::vector<std::string>{"set"}
                                                : shard == 1
                                                    ? std::vector<std::string>{"@list.txt"}
                                                    : std::vector<std::string>(names.rbegin(), names.rend());
        std::string list;
        for (const std::string& name : names) list += name + "\n";
        writeFile(dir.path("list.txt"), list);
        // The three shards write to one output folder, as separate machines with a shared disk
        // would, but each has a summary file of its own.
        std::vector<std::string> args = {"-o",        "sharded",
                                         "--outputs", "contours,labels,segments",
                                         "--shard",   std::to_string(shard) + "/3",
                                         "--summary", summary};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Outcome r = batch(args, dir.root());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = summaryByPath(dir.path(summary));
        // Twenty inputs dealt out in threes: shard 0 has positions 0, 3, ... 18, which are seven;
        // shard 1 has 1, 4, ... 19, seven too; shard 2 has 2, 5, ... 17, which are six.
        EXPECT_EQ(rows.size(), shard == 0 ? 7u : shard == 1 ? 7u : 6u);
        for (const auto& row : rows) {
            seen[row.first]++;
            EXPECT_EQ(row.second[7], "ok");
        }
    }
    // Shard i has the inputs at positions i, i + 3, ... of the sorted list;
    // names given as files write to the top of the output directory, which
    // here is where a directory input puts them too.
    EXPECT_EQ(seen.size(), names.size());
    // The size and the counts together prove that no image was left out, done twice or reported
    // under another name.
    for (const std::string& name : names) EXPECT_EQ(seen[name], 1) << name;
    EXPECT_TRUE(treeContents(dir.path("sharded")) == reference);
}

TEST_F(BatchSet, StoppedRunsLeaveNoPartialFileAndARerunCompletesThem) {
    // A second signal ends the run at once, without waiting for the running images.
    const std::pair<int, int> stops[] = {{SIGTERM, 1}, {SIGINT, 1}, {SIGHUP, 1}, {SIGKILL, 1}, {SIGTERM, 2}};
    for (const auto& [sig, times] : stops) {
        SCOPED_TRACE(std::to_string(sig) + " x" + std::to_string(times));
        // Each stop starts from an empty output folder, or the wait below would end at once on the
        // record left by the round before.
        fs::remove_all(dir.path("resumed"));
        // One job makes the images run one after another, so most of the set is still to do when
        // the first is finished.
        BatchProcess process({"-j", "1", "-o", "resumed", "--outputs", "contours,labels,segments", "set"},
                             dir.root());
        // Stop it once the first image is done, well before the last: its
        // record of the options is the last file an image writes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline keeps a run that fails early from hanging the test; the checks after it
        // then report the failure.
        while (!fs::exists(dir.path("resumed/.img0.vesk-batch")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int i = 0; i < times; i++) process.signal(sig);
        const Outcome stopped = process.wait();
        // wait() gives 128 + signal both when the tool exits with that code and when the signal
        // itself kills it, so one check serves all five stops.
        EXPECT_EQ(stopped.status, 128 + sig) << stopped.err;
        // SIGKILL cannot be caught, and a second signal ends the run at once, so the closing
        // advice is expected after a single catchable signal only.
        if (sig != SIGKILL && times == 1) {
            EXPECT_TRUE(contains(stopped.err, "images done")) << stopped.err;
            EXPECT_TRUE(contains(stopped.err, "rerun with --skip-existing")) << stopped.err;
        }
        const auto partial = treeContents(dir.path("resumed"));
        // Proves that the stop came midway. A run that had finished would have as many files as
        // the reference and would test nothing about resuming.
        EXPECT_LT(partial.size(), reference.size());
        // Any file under its final name must have the full bytes of the reference, even after
        // SIGKILL. rfind with position 0 looks at the start of the name alone, so a result of 0
        // means that the name begins with the prefix.
        for (const auto& file : partial) {
            if (sig != SIGKILL) {
                EXPECT_NE(file.first.rfind(".vesk-tmp", 0), 0u) << "temporary file left: " << file.first;
            }
            // Temporary files get this far after SIGKILL only, where they are allowed; they have
            // no counterpart in the reference.
            if (file.first.rfind(".vesk-tmp", 0) == 0) continue;
            ASSERT_EQ(reference.count(file.first), 1u) << file.first;
            EXPECT_TRUE(file.second == reference.at(file.first)) << "partial file " << file.first;
        }

        // What a killed run may leave is the rerun's to remove.
        if (sig == SIGKILL) writeFile(dir.path("resumed/.vesk-tmp-Stale1"), "partial");
        const Outcome rerun = batch({"-o", "resumed", "--outputs", "contours,labels,segments",
                                     "--skip-existing", "--summary", "resumed.csv", "set"},
                                    dir.root());
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        // Equality of the whole tree covers two things at once: the missing outputs were made, and
        // no temporary file is left.
        EXPECT_TRUE(treeContents(dir.path("resumed")) == reference);
        int skipped = 0;
        // The comparison yields 0 or 1, so the sum counts the skipped rows.
        for (const auto& row : summaryByPath(dir.path("resumed.csv"))) skipped += row.second[7] == "skipped";
        // At least the image whose record was waited for must be skipped, and not all twenty,
        // since the stop came before the end.
        EXPECT_GE(skipped, 1);
        EXPECT_LT(skipped, kImages);
    }
}

TEST_F(BatchSet, ASignalIgnoredAtTheStartStaysIgnored) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove_all(dir.path("ignoring"));
        BatchProcess process({"-j", "1", "-o", "ignoring", "--outputs", "contours,labels,segments", "set"},
                             dir.root(), "", sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The signals must arrive while the tool is at work, so the test waits for the first
        // image's segment table. Sent earlier, they might hit the child before the tool itself is
        // running.
        while (!fs::exists(dir.path("ignoring/img0_segments.csv")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Sent twice, because for a tool that handles the signal the second one would end the run
        // at once. Here the run must go on to a status of 0 and a complete set of files.
        process.signal(sig);
        process.signal(sig);
        const Outcome r = process.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(treeContents(dir.path("ignoring")) == reference);
    }
}

// ---------------------------------------------------------------------------
// Faults and options

TEST(BatchTool, ABadFileAmongGoodOnesFailsAloneAndIsReported) {
    ScratchDir dir;
    writeImage(dir.path("in/a.png"), 24, 18, 1);
    writeFile(dir.path("in/broken.png"), "\x89PNG\r\n\x1a\n this is not the rest of a PNG");
    writeImage(dir.path("in/c.png"), 24, 18, 2);
    // Past the 32-bit pixel index, so streamed on any machine, and the data is missing.
    fs::copy_file(data + "/hostile/bomb_65535x65535.png", dir.path("in/bomb.png"));
    const Outcome r = batch({"-o", "out", "--summary", "s.csv", "in", "missing.png"}, dir.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "in/broken.png: truncated\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "missing.png: No such file or directory\n")) << r.err;
    EXPECT_EQ(dir.entries("out"), (std::vector<std::string>{".a.vesk-batch", ".c.vesk-batch", "a.dat",
                                                            "a_vemo.png", "c.dat", "c_vemo.png"}));
    EXPECT_TRUE(contains(r.err, "in/bomb.png: not an image\n")) << r.err;
    const auto csv = readCsv(dir.path("s.csv"));
    ASSERT_EQ(csv.size(), 6u);
    EXPECT_EQ(csv[0], (std::vector<std::string>{"path", "width", "height", "superpixels", "weight", "labels",
                                                "milliseconds", "status", "error"}));
    const auto rows = summaryByPath(dir.path("s.csv"));
    const auto& bad = rows.at("in/broken.png");
    EXPECT_EQ((std::vector<std::string>{bad[1], bad[2], bad[3], bad[4], bad[5], bad[7], bad[8]}),
              (std::vector<std::string>{"", "", "100", "10", "", "failed", "truncated"}));
    const auto& good = rows.at("in/a.png");
    EXPECT_EQ((std::vector<std::string>{good[1], good[2], good[3], good[4], good[7], good[8]}),
              (std::vector<std::string>{"24", "18", "100", "10", "ok", ""}));
    EXPECT_GT(std::stoi(good[5]), 0);
    EXPECT_EQ(rows.at("missing.png")[7], "failed");
}

// --memory caps every image's run: one whose run in memory does not fit is
// streamed within the cap to the outputs of a free run, or refused when it
// asks for outputs beyond the pair.
TEST(BatchTool, MemoryCapStreamsAnImageThatDoesNotFit) {
    ScratchDir dir;
    writeImage(dir.path("in/small.png"), 40, 30, 1);
    writeImage(dir.path("in/large.png"), 1000, 800, 2);
    ASSERT_EQ(batch({"-o", "free", "in"}, dir.root()).status, 0);
    // The large image's run in memory needs about 42 MiB, the small one's 8.
    const Outcome capped = batch({"-o", "capped", "--memory", "32M", "in"}, dir.root());
    EXPECT_EQ(capped.status, 0) << capped.err;
    for (const char* name : {"small.dat", "small_vemo.png", "large.dat", "large_vemo.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(readFile(dir.path(std::string("capped/") + name)) ==
                    readFile(dir.path(std::string("free/") + name)));
    }
    const Outcome extras =
        batch({"-o", "extras", "--memory", "32M", "--outputs", "labels,npy", "in"}, dir.root());
    EXPECT_EQ(extras.status, 1);
    EXPECT_TRUE(contains(extras.err, "in/large.png: too large (1000 x 800 pixels need about ")) << extras.err;
    EXPECT_TRUE(fs::exists(dir.path("extras/small.npy")));
    // The tiled outputs stream too, into the same bytes as from memory.
    for (const char* run : {"tiled-free", "tiled-capped"}) {
        std::vector<std::string> args = {"-o", run, "--outputs", "labels-tiff,contours-tiff", "in"};
        if (std::string(run) == "tiled-capped") args.insert(args.begin(), {"--memory", "32M"});
        const Outcome tiled = batch(args, dir.root());
        EXPECT_EQ(tiled.status, 0) << tiled.err;
    }
    for (const char* name :
         {"small_labels.tif", "small_contours.tif", "large_labels.tif", "large_contours.tif"}) {
        SCOPED_TRACE(name);
        const std::string free = readFile(dir.path(std::string("tiled-free/") + name));
        EXPECT_FALSE(free.empty());
        EXPECT_TRUE(readFile(dir.path(std::string("tiled-capped/") + name)) == free);
    }
}

// Each input that cannot run is one line, "PATH: REASON", the reason the
// summary's error field holds too: why, and the path once.
TEST(BatchTool, EachFailedInputSaysWhyAndNamesItOnce) {
    ScratchDir dir;
    writeImage(dir.path("photo.png"), 40, 30, 3);
    writeImage(dir.path("photo.jpg"), 40, 30, 4);
    const std::string png = readFile(dir.path("photo.png"));
    const std::string jpeg = readFile(dir.path("photo.jpg"));
    writeFile(dir.path("cut.png"), png.substr(0, png.size() / 2));
    writeFile(dir.path("short.jpg"), jpeg.substr(0, 200));
    writeFile(dir.path("anim.gif"), "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
    writeFile(dir.path("notes.png"), "plain text\n");
    writeFile(dir.path("empty.png"), "");
    writeFile(dir.path("private.png"), png);
    chmod(dir.path("private.png").c_str(), 0);
    fs::copy_file(data + "/hostile/dicom_assertion.dcm", dir.path("scan.dcm"));
    fs::copy_file(data + "/hostile/bomb_65535x65535.png", dir.path("bomb.png"));
    fs::copy_file(data + "/hostile/bomb_65500x65500.jpg", dir.path("jpeg_bomb.jpg"));
    struct Case {
        const char* input;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"missing.png", "No such file or directory"},
        {"anim.gif", "unsupported format .gif"},
        {"scan.dcm", "unsupported format .dcm"},
        {"cut.png", "truncated"},
        {"short.jpg", "truncated"},
        {"notes.png", "not an image"},
        {"empty.png", "empty file"},
        // Streamed, and its data is missing.
        {"bomb.png", "not an image"},
        // Not read in bands, so it must fit whole.
        {"jpeg_bomb.jpg", "cannot be read in bands and is too large (65500 x 65500 pixels)"},
    };
    // Root reads any file whatever its mode.
    if (geteuid() != 0) cases.push_back({"private.png", "Permission denied"});
    std::vector<std::string> args = {"-o", "out", "--summary", "s.csv"};
    for (const Case& c : cases) args.push_back(c.input);
    const Outcome r = batch(args, dir.root());
    EXPECT_EQ(r.status, 1);
    const auto rows = summaryByPath(dir.path("s.csv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_TRUE(contains(r.err, "\n" + std::string(c.input) + ": " + c.reason + "\n") ||
                    r.err.rfind(std::string(c.input) + ": " + c.reason + "\n", 0) == 0)
            << r.err;
        ASSERT_EQ(rows.count(c.input), 1u);
        EXPECT_EQ(rows.at(c.input)[7], "failed");
        EXPECT_EQ(rows.at(c.input)[8], c.reason);
    }
}

// A run with nothing to do fails and says what it left out; a directory
// that is not there is the command line's mistake, as a missing list is.
TEST(BatchTool, NoImageToRunIsAFailureAndAMissingDirectoryAnOptionError) {
    // The folders are built to give one part of the message each: gifs holds one unsupported file,
    // mixed a bit of everything, and empty nothing. The list empty.txt consists of a comment and a
    // blank line, so it names no path.
    ScratchDir dir;
    for (const char* folder : {"gifs", "mixed", "empty"}) fs::create_directories(dir.path(folder));
    writeFile(dir.path("gifs/anim.gif"), "GIF89a");
    writeFile(dir.path("mixed/a.gif"), "GIF89a");
    writeFile(dir.path("mixed/b.GIF"), "GIF89a");
    writeFile(dir.path("mixed/notes.txt"), "text");
    writeFile(dir.path("mixed/README"), "text");
    writeFile(dir.path("mixed/.hidden.png"), "");
    writeImage(dir.path("mixed/sub/c.png"), 12, 10, 1);
    writeFile(dir.path("empty.txt"), "# no paths\n\n");
    // The message is compared for equality, so an additional line on standard error fails the
    // case.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the whole of standard error
    };
    // In mixed the four skipped files are a.gif, b.GIF, notes.txt and README. The two GIF names
    // count as one extension whatever their case, README as a name without one, and the hidden
    // file and the sub-directory are counted apart.
    const Case cases[] = {
        {{"gifs"}, 1, "vesk-batch: no images in gifs (1 file skipped: .gif is not a supported format)\n"},
        {{"mixed"},
         1,
         "vesk-batch: no images in mixed (4 files skipped: a name without an extension, .gif and .txt are "
         "not "
         "supported formats; 1 hidden file left out; 1 sub-directory not searched without --recursive)\n"},
        {{"empty", "@empty.txt"}, 1, "vesk-batch: no images in empty; no images in the list empty.txt\n"},
        {{"no-such-folder"},
         2,
         "vesk-batch: cannot read the input directory no-such-folder: No such file or directory\n"},
        {{"gifs/missing/"},
         2,
         "vesk-batch: cannot read the input directory gifs/missing/: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // A summary and a report are asked for on purpose: the checks at the end of the loop prove
        // that a run without images creates neither of them, nor the output folder.
        std::vector<std::string> args = {"-o", "out", "--summary", "s.csv", "--report"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = batch(args, dir.root());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(fs::exists(dir.path("out")));
        EXPECT_FALSE(fs::exists(dir.path("s.csv")));
    }
    // With the sub-directory searched there is an image to run.
    EXPECT_EQ(batch({"-o", "out", "--recursive", "mixed"}, dir.root()).status, 0);
}

// The options as people expect them of a command-line tool.
TEST(BatchTool, RepeatedOptionsOutputListsQuietVerboseAndDryRun) {
    ScratchDir dir;
    writeImage(dir.path("in/a.png"), 40, 30, 1);
    writeImage(dir.path("in/b.png"), 36, 28, 2);
    ASSERT_EQ(batch({"-o", "once", "-k", "8", "-w", "4", "in"}, dir.root()).status, 0);

    // The last of a repeated option counts.
    const Outcome twice =
        batch({"-o", "twice", "-k", "50", "-w", "30", "-k", "8", "-w", "4", "in"}, dir.root());
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_TRUE(readFile(dir.path("twice/a.dat")) == readFile(dir.path("once/a.dat")));

    // "all" and spaces after the commas; the summary has the weight.
    const struct {
        std::string list;
        std::vector<std::string> files;
    } lists[] = {
        {"all",
         {".a.vesk-batch", "a.dat", "a.npy", "a_adjacency.txt", "a_contours.tif", "a_labels.png",
          "a_labels.tif", "a_mean.png", "a_segments.csv", "a_vemo.png"}},
        {"labels, npy", {".a.vesk-batch", "a.dat", "a.npy"}},
        {" mean ,all",
         {".a.vesk-batch", "a.dat", "a.npy", "a_adjacency.txt", "a_contours.tif", "a_labels.png",
          "a_labels.tif", "a_mean.png", "a_segments.csv", "a_vemo.png"}},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.list);
        fs::remove_all(dir.path("lists"));
        const Outcome r =
            batch({"-o", "lists", "-w", "2.5", "--summary", "lists/s.csv", "--outputs", l.list, "in/a.png"},
                  dir.root());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files = l.files;
        files.push_back("s.csv");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(dir.entries("lists"), files);
        EXPECT_EQ(summaryByPath(dir.path("lists/s.csv")).at("in/a.png")[4], "2.5");
    }

    // --verbose ends with the run's line; --quiet prints the failures alone.
    const Outcome verbose = batch({"-o", "v", "--verbose", "in", "missing.png"}, dir.root());
    EXPECT_EQ(verbose.status, 1);
    EXPECT_TRUE(std::regex_search(verbose.err,
                                  std::regex("\n3 images: 2 ok, 0 warning, 1 failed in [0-9]+\\.[0-9] s\n$")))
        << verbose.err;
    const Outcome one = batch({"-o", "v", "--verbose", "in/a.png"}, dir.root());
    EXPECT_TRUE(
        std::regex_search(one.err, std::regex("\n1 image: 1 ok, 0 warning, 0 failed in [0-9.]+ s\n$")))
        << one.err;
    const Outcome quiet = batch({"-o", "q", "-q", "in", "missing.png"}, dir.root());
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "missing.png: No such file or directory\n");
    EXPECT_EQ(quiet.out, "");

    // A dry run lists what a run would write and writes nothing.
    const auto before = treeContents(dir.root());
    const Outcome dry =
        batch({"-o", "once", "-k", "8", "-w", "4", "--skip-existing", "--dry-run", "--outputs", "labels,npy",
               "--summary", "s.csv", "--report", "in", "missing.png"},
              dir.root());
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out,
              "in/a.png -> once/a.dat, once/a.npy\nin/b.png -> once/b.dat, once/b.npy\n"
              "missing.png -> once/missing.dat, once/missing.npy\nsummary: s.csv\nreport: once/index.html\n");
    const Outcome dryDone =
        batch({"-o", "once", "-k", "8", "-w", "4", "--skip-existing", "--dry-run", "in"}, dir.root());
    EXPECT_EQ(dryDone.status, 0);
    EXPECT_EQ(dryDone.out,
              "in/a.png: skipped, its outputs are done\nin/b.png: skipped, its outputs are done\n");
    EXPECT_TRUE(treeContents(dir.root()) == before);
}

// On a terminal the run shows its bar and ends with one line, which names
// the report; --quiet leaves both out.
TEST(BatchTool, ATerminalSeesTheProgressAndOneLineAtTheEnd) {
    ScratchDir dir;
    writeImage(dir.path("in/a.png"), 40, 30, 1);
    writeImage(dir.path("in/b.png"), 36, 28, 2);
    // Runs the tool with a terminal as its input and output and returns all it printed. The lambda
    // returns a string, so it has to use EXPECT: a fatal ASSERT needs a function that returns
    // nothing. args is taken by value, which gives the child writable strings for execv.
    const auto onTerminal = [&](std::vector<std::string> args) {
        int terminal = -1;
        // The child gets the new pseudo-terminal as its standard input, output and error. That is
        // why standard output and error arrive mixed in one text.
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(127);
            alarm(300);
            std::vector<char*> argv;
            std::string name = "vesk-batch";
            argv.push_back(&name[0]);
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(VESK_BATCH_BINARY, argv.data());
            _exit(127);
        }
        std::string printed;
        char chunk[4096];
        ssize_t got;
        // Reads until the child has closed its side. Linux then reports an error and not an end of
        // file, and both end this loop. The reading has to come before waitpid: a child that fills
        // the terminal's buffer would block on its write and never exit.
        while ((got = read(terminal, chunk, sizeof chunk)) > 0)
            printed.append(chunk, static_cast<std::size_t>(got));
        close(terminal);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << printed;
        return printed;
    };
    const std::string shown = onTerminal({"-o", "out", "--report", "in"});
    EXPECT_TRUE(contains(shown, "] 2/2 images ")) << shown;
    // A terminal turns "\n" into "\r\n" on output, so the pattern accepts both forms. The anchor
    // at the end makes this line the last thing printed.
    EXPECT_TRUE(
        std::regex_search(shown, std::regex("\r?\n2 images: 2 ok, 0 warning, 0 failed in [0-9.]+ s; report: "
                                            "out/index.html\r?\n$")))
        << shown;
    EXPECT_EQ(onTerminal({"-o", "out", "-q", "in"}), "");
}

TEST(BatchTool, AFifoAmongTheImagesFailsAtOnceAndHoldsNoWorkerBack) {
    ScratchDir dir;
    writeImage(dir.path("fq/a.png"), 24, 18, 1);
    // Opening a FIFO for reading normally blocks until some process opens it for writing, so a
    // tool that opened it like a regular file would hang here.
    ASSERT_EQ(mkfifo(dir.path("fq/b.png").c_str(), 0644), 0);
    writeImage(dir.path("fq/c.png"), 24, 18, 2);
    // The 20 seconds are longer than the 15 that the last check allows, so a run that went on only
    // after they had passed fails the test and does not hang it.
    const vesk_test::FifoUnblocker unblocker(dir.path("fq/b.png"), std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    // With one job a blocked worker would keep c.png from being done at all; with two, the other
    // worker could finish it and hide the problem until the end of the run.
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("-j " + jobs);
        const Outcome r = batch({"-j", jobs, "-o", "out", "--summary", "s.csv", "fq"}, dir.root());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "fq/b.png: Illegal seek\n")) << r.err;
        const auto rows = summaryByPath(dir.path("s.csv"));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows.at("fq/a.png")[7], "ok");
        EXPECT_EQ(rows.at("fq/b.png")[7], "failed");
        EXPECT_EQ(rows.at("fq/c.png")[7], "ok");
    }
    // The single-image tool is given the same FIFO and must refuse it as well. 255 is how an exit
    // code of -1 arrives, since only its low eight bits are kept.
    EXPECT_EQ(vesk({"../fq/b.png"}, dir.path("out")).status, 255);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// What one image leaves mapped for reuse does not shrink the next one's
// budget: each of these runs alone under the limit, so all of them run.
TEST(BatchTool, ImagesThatFitOneByOneUnderAnAddressSpaceLimitAllRun) {
    // The sanitizer reserves a huge range of addresses at the start, which the limit below would
    // refuse.
    if (vesk_test::kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
    ScratchDir dir;
    for (int i = 0; i < 3; i++) writeImage(dir.path("in/p" + std::to_string(i) + ".jpg"), 1600, 1200, i);
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("-j " + jobs);
        // The limit is 400000 KiB, or 409600000 bytes, for three images of 1600 * 1200 = 1920000
        // pixels each. It holds for the whole process, so memory kept from one image counts while
        // the next one runs.
        const Outcome r =
            BatchProcess({"-j", jobs, "-o", "out" + jobs, "in"}, dir.root(), "", 0, rlim_t{400000} << 10)
                .wait();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> written = dir.entries("out" + jobs);
        // Names that start with a dot are the records of the options. What remains is two files
        // for each of the three images, the contours and the labels.
        EXPECT_EQ(std::count_if(written.begin(), written.end(),
                                [](const std::string& name) { return name[0] != '.'; }),
                  6);
    }
}

TEST(BatchTool, OptionErrorsExitWithTwoAndPointToHelp) {
    ScratchDir dir;
    writeImage(dir.path("a.png"), 12, 10, 1);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "INPUT is required"},
        {{"-k", "0", "a.png"}, "Error : number_of_superpixels must be at least 1"},
        {{"-k", "many", "a.png"}, "-k: \"many\" is not a whole number"},
        {{"--outputs", "contours,pdf", "a.png"}, "unknown output \"pdf\""},
        {{"--outputs", "", "a.png"}, "--outputs"},
        {{"--shard", "3/3", "a.png"}, "--shard"},
        {{"--shard", "1", "a.png"}, "--shard"},
        {{"--shard", "-1/2", "a.png"}, "--shard"},
        {{"-j", "-1", "a.png"}, "--jobs"},
        {{"-j", "two", "a.png"}, "--jobs"},
        {{"--no-such-option", "a.png"}, "--no-such-option"},
        // Numbers are read strictly.
        {{"-k", "1e3", "a.png"}, "-k: \"1e3\" is not a whole number"},
        {{"-k", "12abc", "a.png"}, "-k: \"12abc\" is not a whole number"},
        {{"-k", "100,2x", "a.png"}, "-k: \"2x\" is not a whole number"},
        {{"-k", "99999999999", "a.png"}, "-k: \"99999999999\" is not a whole number"},
        {{"-w", "xyz", "a.png"}, "-w: \"xyz\" is not a number"},
        {{"-w", "10px", "a.png"}, "-w: \"10px\" is not a number"},
        {{"-w", "nan", "a.png"}, "-w: \"nan\" is not a number"},
        {{"-w", "", "a.png"}, "-w: \"\" is not a number"},
        {{"-j", "1e3", "a.png"}, "--jobs: \"1e3\" is not a whole number"},
        {{"-j", "0x10", "a.png"}, "--jobs: \"0x10\" is not a whole number"},
        {{"--boundary-tolerance", "1.5", "a.png"}, "--boundary-tolerance: \"1.5\" is not a whole number"},
        {{"-q", "--verbose", "a.png"}, "--verbose excludes --quiet"},
        {{"--memory", "4X", "a.png"}, "--memory: \"4X\" is not a size such as 4G, 512M or a number of bytes"},
        {{"--memory", "0", "a.png"}, "--memory: \"0\" is not a size"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome r = batch(c.args, dir.root());
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "--help")) << r.err;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.png"}));
    }
    const Outcome help = batch({"--help"}, dir.root());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "--skip-existing"));
    for (const char* option : {"\n  -k, --superpixels N ", "\n  -w, --weight W ", "\n  -j, --jobs N ",
                               "\n  --boundary-tolerance N ", "\n  -q, --quiet "})
        EXPECT_TRUE(contains(help.out, option)) << option << " in\n" << help.out;
    const Outcome version = batch({"--version"}, dir.root());
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(contains(version.out, "vesk-batch 1.")) << version.out;
}

// ---------------------------------------------------------------------------
// The library call

TEST(BatchLibrary, EveryImageComesBackWithItsLabelsAndImage) {
    ScratchDir dir;
    for (int i = 0; i < 6; i++) writeImage(dir.path("in/p" + std::to_string(i) + ".png"), 30 + i, 20, i);
    vesk::BatchOptions options;
    options.inputs = {dir.path("in")};
    options.outputDir = dir.path("out");
    options.superpixels = 12;
    options.keepPixels = true;
    options.jobs = 3;
    std::mutex mutex;
    std::map<std::string, vesk::BatchImageResult> results;
    std::size_t planned = 0;
    vesk::BatchCallbacks callbacks;
    callbacks.onPlanned = [&](const std::vector<vesk::BatchItem>& items, std::size_t) {
        planned = items.size();
    };
    callbacks.onImage = [&](const vesk::BatchImageResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        results[r.path] = r;
    };
    const vesk::BatchReport report = runBatch(options, callbacks);
    EXPECT_FALSE(report.refused);
    EXPECT_EQ(report.total, 6u);
    EXPECT_EQ(report.succeeded, 6u);
    EXPECT_EQ(planned, 6u);
    ASSERT_EQ(results.size(), 6u);
    for (const auto& entry : results) {
        const vesk::BatchImageResult& r = entry.second;
        SCOPED_TRACE(r.path);
        vesk::PackedImage image;
        std::string error;
        ASSERT_TRUE(vesk::loadImage(r.path, image, error));
        EXPECT_EQ(r.pixels, image.pixels);
        EXPECT_EQ(r.labels, readLabels(r.outputBase + ".dat"));
        EXPECT_EQ(r.status, vesk::BatchStatus::Ok);
        EXPECT_EQ(r.superpixels, 12);
        EXPECT_EQ(r.written, (std::vector<std::string>{r.outputBase + "_vemo.png", r.outputBase + ".dat"}));
    }

    // A budget that holds one image at a time runs them one after the other.
    results.clear();
    // (each image's run alone fits; no two do)
    options.memoryBudgetBytes = vesk::estimatedRunBytes({36, 20}, 12, 1) + 36 * 20 * vesk::kPeakBytesPerPixel;
    options.keepPixels = false;
    options.jobs = 4;
    ASSERT_EQ(vesk::runBatch(options, callbacks).succeeded, 6u);
    std::vector<std::pair<double, double>> spans;
    for (const auto& entry : results) spans.emplace_back(entry.second.startedMs, entry.second.finishedMs);
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); i++)
        EXPECT_LE(spans[i - 1].second, spans[i].first) << "image " << i;
    options.memoryBudgetBytes = 0;

    // A stop asked for at once leaves every image unstarted.
    callbacks.stopRequested = [] { return true; };
    const vesk::BatchReport stopped = runBatch(options, callbacks);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.notRun, 6u);

    options.superpixels = 0;
    EXPECT_THROW(vesk::runBatch(options), std::invalid_argument);
    options.superpixels = 10;
    options.shardIndex = 2;
    options.shardCount = 2;
    EXPECT_THROW(vesk::runBatch(options), std::invalid_argument);
}

// Only the temporary pattern's regular files that no live writer holds go:
// a writer beside the clean-up (another shard's) keeps its file and commits it.
TEST(BatchLibrary, StaleTemporaryFilesAloneAreRemoved) {
    ScratchDir dir;
    // The flag marks the one name that fits: the prefix at the start and then exactly six letters
    // or digits. The other names miss it by one character too few, one too many, a character in
    // front, or a hyphen among the six; a.png has nothing of the pattern.
    const std::vector<std::pair<std::string, bool>> files = {
        {".vesk-tmp-Ab12Cd", true},   {".vesk-tmp-Ab12C", false},  {".vesk-tmp-Ab12Cde", false},
        {"a.vesk-tmp-Ab12Cd", false}, {".vesk-tmp-Ab-2Cd", false}, {"a.png", false},
    };
    for (const auto& file : files) writeFile(dir.path(file.first), "x");
    // The link and the directory have names that fit, with Link01 and Dir001 as their six
    // characters, but neither is a regular file, so both must stay.
    fs::create_symlink(dir.path("a.png"), dir.path(".vesk-tmp-Link01"));
    fs::create_directory(dir.path(".vesk-tmp-Dir001"));
    // An unfinished file of a writer in this same process. Its temporary name lies in the same
    // folder and fits the pattern too, so it is the open writer that has to protect it.
    vesk::PendingFile live;
    ASSERT_TRUE(live.open(dir.path("live.dat")));
    ASSERT_TRUE(live.append("live", 4));
    // Taken after the live file was opened, so its temporary name, which the test does not know,
    // is part of the expected entries.
    const std::vector<std::string> before = dir.entries();

    EXPECT_EQ(vesk::detail::removeStaleTemporaryFiles(dir.root()), 1u);
    std::vector<std::string> expected = before;
    expected.erase(std::find(expected.begin(), expected.end(), ".vesk-tmp-Ab12Cd"));
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_TRUE(fs::exists(dir.path("a.png")));

    // A finished file is complete but does not have its final name yet, so a clean-up between
    // finish and commit must still leave it alone. The commit then succeeds and the content proves
    // it.
    ASSERT_TRUE(live.finish());
    EXPECT_EQ(vesk::detail::removeStaleTemporaryFiles(dir.root()), 0u);
    ASSERT_TRUE(vesk::commitPendingFiles({&live}));
    EXPECT_EQ(readFile(dir.path("live.dat")), "live");
}

// Every output kind's name parses back to that kind alone, and no two kinds
// share a name or a file-name end.
TEST(BatchLibrary, OutputNamesParseBackToTheirKinds) {
    const vesk::BatchOutput kinds[] = {
        vesk::BatchOutput::Contours,  vesk::BatchOutput::Labels,     vesk::BatchOutput::LabelsPng,
        vesk::BatchOutput::Npy,       vesk::BatchOutput::Mean,       vesk::BatchOutput::Segments,
        vesk::BatchOutput::Adjacency, vesk::BatchOutput::LabelsTiff, vesk::BatchOutput::ContoursTiff};
    std::set<std::string> names, suffixes;
    std::string all;
    for (const vesk::BatchOutput kind : kinds) {
        const std::string name = batchOutputName(kind);
        EXPECT_EQ(vesk::parseBatchOutputs(name), std::vector<vesk::BatchOutput>{kind}) << name;
        names.insert(name);
        suffixes.insert(batchOutputSuffix(kind));
        all = name + (all.empty() ? "" : "," + all);
    }
    EXPECT_EQ(names.size(), std::size(kinds));
    EXPECT_EQ(suffixes.size(), std::size(kinds));
    EXPECT_EQ(suffixes.count(vesk::kVolumeContoursSuffix), 0u);
    EXPECT_EQ(vesk::parseBatchOutputs(all).size(), std::size(kinds));
}

}  // namespace

// A caller that runs images one at a time gets each row as the summary file
// holds it, and an image too large for the budget back as the refusal of the
// run in memory when it asks not to stream, so that it can run it elsewhere.
TEST(BatchLibrary, EachImageGivesItsSummaryRowAndMayRefuseToStream) {
    ScratchDir dir;
    writeImage(dir.path("in/small.png"), 40, 30, 1);
    writeImage(dir.path("in/large.png"), 1000, 800, 2);
    writeFile(dir.path("in/broken.png"), "\x89PNG\r\n\x1a\n this is not the rest of a PNG");
    vesk::BatchOptions options;
    options.inputs = {dir.path("in")};
    options.outputDir = dir.path("out");
    options.summaryFile = dir.path("s.csv");
    options.memoryBudgetBytes = std::uint64_t{32} << 20;
    options.streamWhenTooLarge = false;
    std::vector<vesk::BatchItem> items;
    std::map<std::string, std::vector<std::string>> fields;
    std::map<std::string, vesk::ErrorKind> kinds;
    std::mutex mutex;
    vesk::BatchCallbacks callbacks;
    callbacks.onPlanned = [&](const std::vector<vesk::BatchItem>& planned, std::size_t) { items = planned; };
    callbacks.onImage = [&](const vesk::BatchImageResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        fields[r.path] = vesk::batchSummaryFields(options, items.at(r.index), r);
        kinds[r.path] = r.errorKind;
    };
    EXPECT_EQ(vesk::runBatch(options, callbacks).failed, 2u);

    const auto csv = readCsv(dir.path("s.csv"));
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(csv[0], vesk::batchSummaryColumns(options));
    for (std::size_t i = 1; i < csv.size(); i++) EXPECT_EQ(fields.at(csv[i][0]), csv[i]);
    EXPECT_EQ(kinds.at(dir.path("in/large.png")), vesk::ErrorKind::ImageTooLarge);
    EXPECT_EQ(kinds.at(dir.path("in/broken.png")), vesk::ErrorKind::NotAnImage);
    EXPECT_EQ(dir.entries("out"),
              (std::vector<std::string>{".small.vesk-batch", "small.dat", "small_vemo.png"}));
}
