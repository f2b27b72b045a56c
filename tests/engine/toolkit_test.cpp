// The tool-kit operations that the driver does not call: stray-pixel clean-up,
// adjacency export, image with label dump, and the file-system queries.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::readFile;
using vesk_test::writeFile;

// The raw in-memory bytes of the vector, so expected dumps are in the byte order and int size of
// the machine running the test. An empty vector gives an empty string.
std::string bytesOf(const std::vector<int>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(int));
}

// A fresh empty directory per test, removed afterwards.
class ScratchDir : public testing::Test {
protected:
    // Must stay declared before dir: members are initialised in declaration order, and dir is
    // built from scratch.root().
    vesk_test::ScratchDir scratch;
    const fs::path dir{scratch.root()};
};
// The derived classes add nothing but a suite name, so that the tests of one operation can be
// filtered and reported together.
class AdjacencyExport : public ScratchDir {};
class LabelDump : public ScratchDir {};
class FileQueries : public ScratchDir {};

// ---------------------------------------------------------------------------
// Stray-pixel clean-up and relabelling

struct CleanupCase {
    // Also becomes the suffix of the generated test name, so it has to be unique within the list
    // and made of letters, digits or underscores.
    const char* name;
    int width;
    int height;
    // The map in row-major order, before and after the call. It may hold more than width * height
    // entries.
    std::vector<int> labels;
    std::vector<int> expected;
    // The expected number of distinct non-negative labels left once stray pixels have been
    // rewritten.
    int numlabels;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CleanupCase. Parameters then show up by name instead of as a dump of their contents.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class StrayPixelCleanup : public testing::TestWithParam<CleanupCase> {};

TEST_P(StrayPixelCleanup, RewritesMapAndCountsLabels) {
    const CleanupCase& c = GetParam();
    std::vector<int> labels = c.labels;
    // A value that no case expects, so a call that left the count untouched would fail, even for
    // the empty map, where 0 is due.
    int numlabels = -12345;  // never read
    Vesk engine;
    // The clean-up must be silent. The capture ends before the label checks, so their failure
    // messages still reach the console.
    testing::internal::CaptureStdout();
    engine.EnforceConnectivityForLargeImages(c.width, c.height, labels, numlabels);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(labels, c.expected);
    EXPECT_EQ(numlabels, c.numlabels);
}

// Expected maps follow from two steps: an interior pixel without a matching neighbour takes the
// label on its left, then non-negative labels are renumbered from 0 in order of first appearance.
// In AllDistinct the centre 5 becomes 4, which leaves 1 2 3 4 4 6 7 8 9; renumbered, that is 0 1 2
// 3 3 4 5 6 7, so 8 labels.
INSTANTIATE_TEST_SUITE_P(
    Maps, StrayPixelCleanup,
    testing::Values(
        CleanupCase{
            "CentreTakesLeftLabel", 3, 3, {3, 3, 3, 3, 7, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        CleanupCase{"AllDistinct", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 3, 4, 5, 6, 7}, 8},
        // The 5 takes the 7 on its left; the second 7 then matches it and the 3 takes that 7.
        CleanupCase{"DecisionsSeeEarlierChanges",
                    5,
                    3,
                    {1, 1, 1, 1, 1, 7, 5, 7, 3, 1, 1, 1, 1, 1, 1},
                    {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0},
                    2},
        CleanupCase{"TouchingPairIsNotStray",
                    4,
                    3,
                    {1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1},
                    {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
                    2},
        CleanupCase{"BorderStrayStaysAndIsNumberedFirst",
                    3,
                    3,
                    {2, 1, 1, 1, 1, 1, 1, 1, 1},
                    {0, 1, 1, 1, 1, 1, 1, 1, 1},
                    2},
        CleanupCase{"SingleRowIsOnlyRenumbered", 5, 1, {5, 5, 9, 2, 9}, {0, 0, 1, 2, 1}, 3},
        CleanupCase{"TwoRowsAreOnlyRenumbered", 3, 2, {4, 8, 4, 8, 4, 8}, {0, 1, 0, 1, 0, 1}, 2},
        CleanupCase{"EmptyMap", 0, 0, {}, {}, 0},
        // Renumbering covers every entry, also those past width*height.
        CleanupCase{"EntriesPastTheImageAreRenumbered", 2, 1, {6, 6, 3, 6}, {0, 0, 1, 0}, 2},
        CleanupCase{"LargeLabel", 2, 1, {1000000, 0}, {0, 1}, 2},
        CleanupCase{"NegativeLabelsStayAndAreNotCounted", 4, 1, {-1, 3, -7, 3}, {-1, 0, -7, 0}, 1},
        CleanupCase{"OnlyNegativeLabels", 2, 1, {-1, -1}, {-1, -1}, 0},
        // A stray -1 is compared as it is and takes its left neighbour's label.
        CleanupCase{"StrayNegativeTakesLeftLabel",
                    3,
                    3,
                    {4, 4, 4, 4, -1, 4, 4, 4, 4},
                    {0, 0, 0, 0, 0, 0, 0, 0, 0},
                    1},
        // A -1 region of two pixels is not stray and keeps -1.
        CleanupCase{"NegativeRegionKeepsItsLabel",
                    4,
                    3,
                    {5, 5, 5, 5, 5, -1, -1, 5, 5, 5, 5, 5},
                    {0, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0},
                    1}),
    [](const testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Adjacency export

std::string announcement(unsigned int n, unsigned int mb, std::size_t size) {
    // The lines printed ahead of any warning, compared character by character. The spelling
    // "ajacency" is part of the expected output and has to match what the engine prints.
    return "Allocate memory for " + std::to_string(n) + " labels " + std::to_string(mb) +
           "Mb\nBuilding ajacency matrix for " + std::to_string(n) + " labels\nsize " + std::to_string(size) +
           "\n";
}

struct AdjacencyCase {
    const char* name;
    int width;
    int height;
    std::vector<int> labels;
    // The side of the matrix, passed separately from the map: labels in the map may reach or
    // exceed it, and labels below it may be absent from the map.
    unsigned int n;
    // The expected text has one line per label below n, holding the label and then its neighbours
    // in ascending order, all counted from 1. A label without recorded neighbours still gets its
    // line.
    std::string file;
    std::string warnings;  // printed between the size and the export lines
};

void PrintTo(const AdjacencyCase& c, std::ostream* os) { *os << c.name; }

// ScratchDir already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second testing::Test base.
class AdjacencyMaps : public ScratchDir, public testing::WithParamInterface<AdjacencyCase> {};

TEST_P(AdjacencyMaps, WritesRecordedNeighbours) {
    const AdjacencyCase& c = GetParam();
    const fs::path out = dir / "adjacency.txt";
    Vesk engine;
    testing::internal::CaptureStdout();
    const bool written = engine.SaveAdjacencyMatrix(c.labels, c.n, c.width, c.height, out.string());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(written);
    // The size is 0 Mb in every case here, since n is at most 4 and the matrix takes n * n bytes.
    // Warnings have to appear after the announcement and before the export line.
    EXPECT_EQ(printed, announcement(c.n, 0, c.labels.size()) + c.warnings + "Exporting adjacency matrix\n");
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(readFile(out), c.file);
}

// Neighbours are recorded per 2 x 2 block, and just between its top-left pixel and the other
// three. For the map 0 1 / 2 3 that links 0 with 1, 2 and 3, hence "1 2 3 4" and then lines that
// name 1 alone. A single row or column has no such block and records nothing. In the warnings k is
// ki3 * n + koi, computed unsigned: 3 * 3 + 0 = 9 reaches t = 9, and a koi of -1 shows as
// 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Maps, AdjacencyMaps,
    testing::Values(
        // 2 and 3 meet only along the other diagonal, 3 and 4 only in the last
        // row, 2 and 4 only in the last column.
        AdjacencyCase{"TwoByTwo", 2, 2, {0, 1, 2, 3}, 4, "1 2 3 4\n2 1\n3 1\n4 1\n", ""},
        AdjacencyCase{"MeetOnlyInLastRow", 3, 2, {0, 0, 0, 0, 1, 2}, 3, "1 2 3\n2 1\n3 1\n", ""},
        AdjacencyCase{"MeetOnlyInLastColumn", 3, 2, {0, 0, 1, 0, 0, 2}, 3, "1 2 3\n2 1\n3 1\n", ""},
        AdjacencyCase{"Stripes", 3, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2}, 3, "1 2\n2 1 3\n3 2\n", ""},
        AdjacencyCase{"SingleRow", 4, 1, {0, 1, 2, 3}, 4, "1\n2\n3\n4\n", ""},
        AdjacencyCase{"SingleColumn", 1, 3, {0, 1, 2}, 3, "1\n2\n3\n", ""},
        AdjacencyCase{"NoLabels", 0, 0, {}, 0, "", ""},
        // Label 3 lies outside the 3 x 3 matrix: its marks are dropped, even the
        // one whose flat index 0 * 3 + 3 would land on cell (1, 0); the block's
        // other marks stay.
        AdjacencyCase{"LabelEqualToCountWarnsAndIsDropped",
                      2,
                      2,
                      {0, 0, 2, 3},
                      3,
                      "1 3\n2\n3 1\n",
                      "warning oi=0 i3=3 koi=0 ki3=3 numlabels=3 ki3*n=9 k=9 t=9\n"},
        // Top-left label 5 is out of range, yet k = 3 * 0 + 5 stays below t:
        // no warning, and nothing lands on cell (1, 2) at flat index 5.
        AdjacencyCase{"OutOfRangeTopLeftWithoutWarning", 2, 2, {5, 0, 0, 0}, 3, "1\n2\n3\n", ""},
        AdjacencyCase{"NegativeLabelWarnsAsUnsigned",
                      2,
                      2,
                      {-1, 0, 1, 0},
                      3,
                      "1\n2\n3\n",
                      "warning oi=0 i3=3 koi=4294967295 ki3=0 numlabels=3 ki3*n=0 k=4294967295 t=9\n"}),
    [](const testing::TestParamInfo<AdjacencyCase>& info) { return std::string(info.param.name); });

// The plain form: every cell of a dense matrix, marked block by block and
// tested one by one.
std::string plainAdjacencyText(const std::vector<int>& labels, unsigned int n, int width, int height) {
    // A full n x n table indexed by row and column, so a label outside the range cannot spill into
    // a neighbouring row as it could with a flat index.
    std::vector<std::vector<bool>> cell(n, std::vector<bool>(n, false));
    const auto mark = [&](int r, int c) {
        // The cast turns a negative label into a huge unsigned value, so one comparison per index
        // rejects both negative labels and those at or above n.
        if (static_cast<unsigned int>(r) < n && static_cast<unsigned int>(c) < n) cell[r][c] = true;
    };
    // x and y name the bottom-right pixel of a block, so both start at 1. With a width or height
    // of 1 the loops never reach the marking and each label ends up without neighbours.
    for (int y = 1; y < height; y++) {
        for (int x = 1; x < width; x++) {
            const int tl = labels[(y - 1) * width + x - 1], t = labels[(y - 1) * width + x];
            const int l = labels[y * width + x - 1], p = labels[y * width + x];
            // Three pairs, each marked in both directions to keep the table symmetric. The pairs
            // top/left, top/bottom-right and left/bottom-right are left out, because the export
            // does not record them within this block; another block may still do so.
            mark(tl, t), mark(tl, l), mark(tl, p), mark(t, tl), mark(l, tl), mark(p, tl);
        }
    }
    std::string text;
    for (unsigned int r = 0; r < n; r++) {
        text += std::to_string(r + 1);
        // Ascending columns give the neighbour order of the file. The diagonal is skipped,
        // although blocks inside one region do mark it.
        for (unsigned int c = 0; c < n; c++)
            if (c != r && cell[r][c]) text += " " + std::to_string(c + 1);
        text += "\n";
    }
    return text;
}

TEST_F(AdjacencyExport, MatchesThePlainFormOnRandomMaps) {
    // A fixed seed makes the maps the same on every run, so a failing round can be reproduced.
    std::mt19937 random(20261221);
    for (int round = 0; round < 20; round++) {
        // Widths run from 1 to 40 and heights from 1 to 30, so maps without any 2 x 2 block can
        // come up as well.
        const int width = 1 + static_cast<int>(random() % 40);
        const int height = 1 + static_cast<int>(random() % 30);
        const unsigned int n = 1 + random() % 60;
        // Three times out of four a pixel copies its predecessor in raster order, even across a
        // row end; otherwise it draws a new label below n. The first pixel has no predecessor and
        // always draws. No label is out of range, so this test does not cover warnings.
        std::vector<int> labels(static_cast<std::size_t>(width) * height);
        // Runs of equal labels, as a segmentation has them.
        for (std::size_t i = 0; i < labels.size(); i++)
            labels[i] = i > 0 && random() % 4 != 0 ? labels[i - 1] : static_cast<int>(random() % n);
        const fs::path out = dir / ("random" + std::to_string(round) + ".txt");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Vesk().SaveAdjacencyMatrix(labels, n, width, height, out.string()));
        // The text is dropped, but the call is needed to end the capture before the comparison can
        // report a failure.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(readFile(out), plainAdjacencyText(labels, n, width, height))
            << width << " x " << height << ", n = " << n;
    }
}

TEST_F(AdjacencyExport, AnnouncesMatrixSizeInWholeMebibytes) {
    const struct {
        unsigned int n;
        // n * n bytes divided by 1048576 and rounded down: 1000 gives 1000000 bytes and so 0, 1024
        // gives exactly 1, and 2000 gives 4000000 bytes, about 3.8, and so 3.
        unsigned int mb;
    } cases[] = {{1000, 0}, {1024, 1}, {2000, 3}};
    for (const auto& c : cases) {
        const fs::path out = dir / ("adjacency" + std::to_string(c.n) + ".txt");
        const std::vector<int> labels = {0, 1, 2, 3};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Vesk().SaveAdjacencyMatrix(labels, c.n, 2, 2, out.string()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  announcement(c.n, c.mb, labels.size()) + "Exporting adjacency matrix\n");
        // One line per label, even for labels absent from the map.
        const std::string text = readFile(out);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.n)) << c.n;
        // The first 14 characters cover the lines of labels 1 and 2 and the start of the third: 8
        // + 4 + 2. The 2 x 2 map uses labels 0 to 3, so the lines after the fourth hold a number
        // alone.
        EXPECT_EQ(text.substr(0, 14), "1 2 3 4\n2 1\n3 ");
    }
}

TEST_F(AdjacencyExport, RejectsMoreThan65535LabelsWithoutWritingAFile) {
    const fs::path out = dir / "adjacency.txt";
    testing::internal::CaptureStdout();
    // One above the limit. 65535 squared still fits in 32 unsigned bits, while 65536 squared is 2
    // to the power 32 and does not.
    EXPECT_FALSE(Vesk().SaveAdjacencyMatrix({0, 1, 2, 3}, 65536, 2, 2, out.string()));
    // The error is the whole output: the refusal comes before the memory announcement.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error : too many labels for an adjacency matrix (65536, at most 65535)\n");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(AdjacencyExport, ReplacesAnExistingFile) {
    const fs::path out = dir / "adjacency.txt";
    // Far longer than the 8 bytes of the new text, so any old content left behind would show up in
    // the comparison.
    writeFile(out, std::string(1000, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Vesk().SaveAdjacencyMatrix({0, 1, 0, 1}, 2, 2, 2, out.string()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(out), "1 2\n2 1\n");
}

TEST_F(AdjacencyExport, InMissingDirectoryPrintsItsLinesAndReportsFailure) {
    const fs::path out = dir / "missing" / "adjacency.txt";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Vesk().SaveAdjacencyMatrix({0, 1, 0, 1}, 2, 2, 2, out.string()));
    // The matrix is built and the export line printed as usual; the failure to open the file shows
    // in the return value alone. The missing directory is not created.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), announcement(2, 0, 4) + "Exporting adjacency matrix\n");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

#if defined(__SANITIZE_ADDRESS__)
#define VESK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested above. The
// nested #if keeps a preprocessor without __has_feature from having to parse the call.
#define VESK_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef VESK_ADDRESS_SANITIZER
// Runs in a child process: with the address space capped, the 4 GB matrix for
// 65535 labels cannot be had. Reports on stderr what was printed and returned,
// and exits 0 only when no file appeared.
[[noreturn]] void exportWithCappedAddressSpace(const std::string& out) {
    // 1 GiB for both the soft and the hard limit, well below the nearly 4 GiB that 65535 * 65535
    // bytes need. An unprivileged process cannot raise a lowered hard limit again, which is why
    // this must not run in the test process itself.
    const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
    // Limiting address space makes the allocation itself fail. Without it, a system that
    // overcommits memory could grant the request and run into trouble when the pages are touched.
    setrlimit(RLIMIT_AS, &cap);
    testing::internal::CaptureStdout();
    const bool written = Vesk().SaveAdjacencyMatrix({0, 1, 2, 3}, 65535, 2, 2, out);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The death test matches its pattern against the child's stderr, so the captured stdout has to
    // be passed on there together with the result.
    std::cerr << printed << (written ? "written" : "not written") << std::flush;
    std::exit(fs::exists(out) ? 1 : 0);
}
#endif

// The export reports the failed allocation and returns; the caller lives on.
TEST(AdjacencyExportDeathTest, AllocationFailureReturnsInsteadOfEndingTheProcess) {
#ifdef VESK_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap allows";
#else
    // This style re-executes the test binary for the child instead of continuing from a bare fork,
    // so the child does not inherit the state of threads started by earlier tests.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string out = (fs::path(testing::TempDir()) / "vesk-never-written.txt").string();
    // The anchors demand that nothing else is printed. 65535 * 65535 bytes are just under 4096
    // MiB, hence 4095Mb after rounding down. The "Building" line is absent because the allocation
    // fails before it.
    EXPECT_EXIT(exportWithCappedAddressSpace(out), testing::ExitedWithCode(0),
                "^Allocate memory for 65535 labels 4095Mb\nError while allocating memory\nnot written$");
#endif
}

// ---------------------------------------------------------------------------
// Image with raw label dump

// A 3 x 2 buffer whose pixels all differ, with bits 24-31 set on one word.
const std::vector<std::uint32_t> buffer3x2 = {0x00ff8040, 0x00102030, 0xff010203,
                                              0x00000000, 0x00ffffff, 0x00808080};
// Includes -1 and the largest int, so a dump that clamped, renumbered or narrowed the labels would
// differ.
const std::vector<int> labels3x2 = {0, 1, -1, 2, 3, 2147483647};

TEST_F(LabelDump, HoldsLabelsInRowMajorOrderAndImageMatchesSaveImage) {
    const fs::path image = dir / "dump.png";
    const fs::path dump = dir / "dump.raw";
    const fs::path reference = dir / "reference.png";
    std::vector<int> labels = labels3x2;
    labels.push_back(99);  // past width*height: not dumped
    const std::vector<int> before = labels;

    // The result is true when both outputs were written. The two empty names are parameters that
    // the call ignores.
    EXPECT_TRUE(SaveUINTBuffer(buffer3x2, 3, 2, "", image.string(), "", labels, dump.string()));
    EXPECT_EQ(labels, before);
    EXPECT_EQ(readFile(dump), bytesOf(labels3x2));
    // 6 labels of 4 bytes each; the seventh entry would have made it 28.
    EXPECT_EQ(fs::file_size(dump), 24u);

    std::vector<int> unused;
    ASSERT_TRUE(SaveImage(buffer3x2, 3, 2, reference.string(), unused));
    // Compares the encoded files byte for byte, so both functions have to produce the same pixels
    // with the same encoding.
    EXPECT_EQ(readFile(image), readFile(reference));
    const cv::Mat decoded = cv::imread(image.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.cols, 3);
    ASSERT_EQ(decoded.rows, 2);
    // OpenCV stores blue, green, red, while the word holds red in bits 16-23. 0x00ff8040 therefore
    // decodes to 0x40 = 64, 0x80 = 128 and 0xff = 255. PNG is lossless, so exact values can be
    // expected.
    EXPECT_EQ(decoded.at<cv::Vec3b>(0, 0), cv::Vec3b(64, 128, 255));
    // From 0xff010203: the set top byte has no effect on the colour.
    EXPECT_EQ(decoded.at<cv::Vec3b>(0, 2), cv::Vec3b(3, 2, 1));
}

TEST_F(LabelDump, UnusedNameParametersHaveNoInfluence) {
    std::vector<int> labels = labels3x2;
    ASSERT_TRUE(
        SaveUINTBuffer(buffer3x2, 3, 2, "", (dir / "a.png").string(), "", labels, (dir / "a.raw").string()));
    // The same call with real paths in the two ignored positions: the outputs must stay identical,
    // and no file may appear under those names.
    ASSERT_TRUE(SaveUINTBuffer(buffer3x2, 3, 2, (dir / "x.png").string(), (dir / "b.png").string(),
                               (dir / "y.raw").string(), labels, (dir / "b.raw").string()));
    EXPECT_EQ(readFile(dir / "a.png"), readFile(dir / "b.png"));
    EXPECT_EQ(readFile(dir / "a.raw"), readFile(dir / "b.raw"));
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    EXPECT_FALSE(fs::exists(dir / "y.raw"));
}

TEST_F(LabelDump, ReplacesAnExistingLongerFile) {
    const fs::path dump = dir / "dump.raw";
    // 100 bytes against the 24 of the new dump, so a file that was overwritten without being
    // truncated would be too long.
    writeFile(dump, std::string(100, 'x'));
    std::vector<int> labels = labels3x2;
    EXPECT_TRUE(SaveUINTBuffer(buffer3x2, 3, 2, "", (dir / "dump.png").string(), "", labels, dump.string()));
    EXPECT_EQ(readFile(dump), bytesOf(labels3x2));
}

TEST_F(LabelDump, InMissingDirectoryStillSavesTheImage) {
    const fs::path image = dir / "dump.png";
    std::vector<int> labels = labels3x2;
    // The dump's failure makes the result false, but it does not hold back the image.
    EXPECT_FALSE(SaveUINTBuffer(buffer3x2, 3, 2, "", image.string(), "", labels,
                                (dir / "missing" / "dump.raw").string()));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::exists(image));
    // Decoding the file shows that a complete image was written and not just an empty file
    // created.
    EXPECT_EQ(cv::imread(image.string(), cv::IMREAD_COLOR).cols, 3);
}

TEST_F(LabelDump, FailedImageLeavesAnOldImageInPlaceAndStillWritesTheDump) {
    const fs::path image = dir / "missing" / "dump.png";
    const fs::path noFormat = dir / "dump";
    writeFile(noFormat, "old");
    const fs::path dump = dir / "dump.raw";
    std::vector<int> labels = labels3x2;
    // The image cannot be written into a missing directory. The dump does not depend on it and is
    // still expected in full.
    EXPECT_FALSE(SaveUINTBuffer(buffer3x2, 3, 2, "", image.string(), "", labels, dump.string()));
    EXPECT_EQ(readFile(dump), bytesOf(labels3x2));
    // A name without an extension names no image format: the old file stays.
    EXPECT_FALSE(SaveUINTBuffer(buffer3x2, 3, 2, "", noFormat.string(), "", labels, dump.string()));
    EXPECT_EQ(readFile(noFormat), "old");
    // Listing the directory also reveals files that no assertion knows by name. The system returns
    // entries in no fixed order, so they are sorted before the comparison.
    std::vector<std::string> names;
    ASSERT_EQ(get_files_in_dir(dir.string(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "dump", "dump.raw"}));  // no temporaries left
}

// ---------------------------------------------------------------------------
// File and directory queries

TEST_F(FileQueries, FileExistsTellsWhetherAFileCanBeRead) {
    const fs::path readable = dir / "readable";
    const fs::path unreadable = dir / "unreadable";
    writeFile(readable, "x");
    writeFile(unreadable, "x");
    fs::permissions(unreadable, fs::perms::none);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(fileExists(readable.string()));
    EXPECT_FALSE(fileExists((dir / "missing").string()));
    EXPECT_FALSE(fileExists(""));
    // Called inside the capture so that its silence is checked for every user, while the result
    // itself is judged below, where the user is known.
    const bool unreadableSeen = fileExists(unreadable.string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (geteuid() != 0) {
        EXPECT_FALSE(unreadableSeen);
    }  // root may read any file
}

TEST_F(FileQueries, ListingAppendsEveryEntryIncludingDotAndDotDot) {
    writeFile(dir / "a", "");
    writeFile(dir / "b", "");
    // An entry that is already there shows whether the listing clears the vector. The count goes
    // from 1 to 5 with ".", "..", "a" and "b", and to 9 after the second call.
    std::vector<std::string> names = {"kept"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_files_in_dir(dir.string(), names), 0);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(get_files_in_dir(dir.string(), names), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Appended, not cleared, in the system's order: the second call repeats the first.
    ASSERT_EQ(names.size(), 9u);
    EXPECT_EQ(names[0], "kept");
    // Compares the two listings with each other and not with a fixed order, which the file system
    // does not promise.
    EXPECT_TRUE(std::equal(names.begin() + 1, names.begin() + 5, names.begin() + 5));
    std::vector<std::string> first(names.begin() + 1, names.begin() + 5);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{".", "..", "a", "b"}));
}

TEST_F(FileQueries, ListingListsHiddenEntriesAndSubdirectories) {
    writeFile(dir / ".hidden", "");
    fs::create_directory(dir / "sub");
    std::vector<std::string> names;
    EXPECT_EQ(get_files_in_dir(dir.string(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "sub"}));
}

TEST_F(FileQueries, ListingReportsADirectoryThatCannotBeOpened) {
    writeFile(dir / "file", "");
    // The return value is the errno of the failed open, and the same number appears in the printed
    // line. A path that exists but is a plain file gives ENOTDIR, not ENOENT.
    const struct {
        std::string path;
        int error;
    } cases[] = {{(dir / "missing").string(), ENOENT}, {(dir / "file").string(), ENOTDIR}};
    for (const auto& c : cases) {
        std::vector<std::string> names = {"kept"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_files_in_dir(c.path, names), c.error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Error(" + std::to_string(c.error) + ") opening " + c.path + "\n");
        // A failed listing leaves the caller's vector as it was.
        EXPECT_EQ(names, std::vector<std::string>{"kept"});
    }
    std::vector<std::string> names;
    testing::internal::CaptureStdout();
    // Repeats the missing directory with a relative path and a literal 2, the value of ENOENT, so
    // the exact text is pinned without being assembled from the constant.
    EXPECT_EQ(get_files_in_dir("no/such/dir", names), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error(2) opening no/such/dir\n");
}

}  // namespace
