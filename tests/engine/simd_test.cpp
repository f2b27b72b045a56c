// The kernel choice (VESK_SIMD) and the clustering's kernels one by one: every
// vector form gives the scalar form's bytes. The identity and golden tests
// run once more per kernel under ctest (tests/CMakeLists.txt), with VESK_SIMD
// set; SimdEnvironment checks there that the setting took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/clustering_kernels.h"
#include "infra/simd.h"
#include "support/scratch_dir.h"
#include "vesk/simd.h"

namespace {

using vesk::SimdKernel;
using vesk::detail::ClusterCentre;
using vesk::detail::ClusterSums;

const SimdKernel allKernels[] = {SimdKernel::scalar, SimdKernel::sse2, SimdKernel::avx2};

// A VESK_SIMD naming a kernel this CPU cannot run leaves every test of the
// run without its subject, so all of them skip, naming the kernel.
class UnsupportedKernelSkipsAll : public ::testing::Environment {
public:
    void SetUp() override {
        const char* asked = std::getenv("VESK_SIMD");
        if (asked == nullptr) return;
        for (const SimdKernel kernel : allKernels)
            if (std::strcmp(asked, vesk::simdKernelName(kernel)) == 0 && !vesk::simdKernelSupported(kernel))
                GTEST_SKIP() << "this CPU cannot run the " << asked << " kernel";
    }
};
// GoogleTest owns its environments and deletes them when the run ends.
::testing::Environment* const unsupportedKernelSkipsAll =
    ::testing::AddGlobalTestEnvironment(std::make_unique<UnsupportedKernelSkipsAll>().release());

std::string expectedWarning(const char* value) {
    const std::string best = vesk::simdKernelName(vesk::bestSimdKernel());
    for (const SimdKernel kernel : allKernels)
        if (std::strcmp(value, vesk::simdKernelName(kernel)) == 0)
            return vesk::simdKernelSupported(kernel)
                       ? ""
                       : std::string("vesk: VESK_SIMD=") + value + ": this CPU cannot run " + value +
                             "; using " + best;
    return std::string("vesk: VESK_SIMD=") + value +
           " is not a kernel this build knows (scalar, sse2, avx2); using " + best;
}

TEST(SimdChoice, EverySettingGivesASupportedKernelAndAtMostOneLine) {
    EXPECT_TRUE(vesk::simdKernelSupported(SimdKernel::scalar));
    EXPECT_TRUE(vesk::simdKernelSupported(vesk::bestSimdKernel()));
    for (const SimdKernel kernel : allKernels) {
        if (vesk::simdKernelSupported(kernel)) {
            EXPECT_GE(static_cast<int>(vesk::bestSimdKernel()), static_cast<int>(kernel));
        }
    }
    std::string warning = "stale";
    EXPECT_EQ(vesk::detail::kernelForSetting(nullptr, warning), vesk::bestSimdKernel());
    EXPECT_EQ(warning, "");
    for (const char* value : {"", "scalar", "sse2", "avx2", "avx512", "AVX2", " sse2", "sse2 "}) {
        SCOPED_TRACE(std::string("VESK_SIMD=\"") + value + "\"");
        const SimdKernel kernel = vesk::detail::kernelForSetting(value, warning);
        EXPECT_TRUE(vesk::simdKernelSupported(kernel));
        if (*value == '\0') {
            EXPECT_EQ(kernel, vesk::bestSimdKernel());
            EXPECT_EQ(warning, "");
            continue;
        }
        EXPECT_EQ(warning, expectedWarning(value));
        if (warning.empty()) {
            EXPECT_STREQ(vesk::simdKernelName(kernel), value);
        } else {
            EXPECT_EQ(kernel, vesk::bestSimdKernel());
        }
    }
}

TEST(SimdChoice, ScopedKernelForcesAndRestores) {
    const SimdKernel before = vesk::activeSimdKernel();
    for (const SimdKernel kernel : allKernels) {
        if (!vesk::simdKernelSupported(kernel)) {
            EXPECT_THROW(vesk::detail::ScopedSimdKernel{kernel}, std::invalid_argument);
            continue;
        }
        const vesk::detail::ScopedSimdKernel outer(kernel);
        EXPECT_EQ(vesk::activeSimdKernel(), kernel);
        {
            const vesk::detail::ScopedSimdKernel inner(SimdKernel::scalar);
            EXPECT_EQ(vesk::activeSimdKernel(), SimdKernel::scalar);
        }
        EXPECT_EQ(vesk::activeSimdKernel(), kernel);
    }
    EXPECT_EQ(vesk::activeSimdKernel(), before);
}

// Under the per-kernel registrations the library runs the kernel asked for.
TEST(SimdEnvironment, ActiveKernelIsTheOneTheSettingGives) {
    std::string warning;
    EXPECT_EQ(vesk::activeSimdKernel(), vesk::detail::kernelForSetting(std::getenv("VESK_SIMD"), warning));
}

// The kernels this build holds and this CPU runs, scalar first.
std::vector<SimdKernel> runnableKernels() {
    std::vector<SimdKernel> kernels;
    for (const SimdKernel kernel : allKernels)
        if (vesk::simdKernelSupported(kernel)) kernels.push_back(kernel);
    return kernels;
}

std::vector<double> randomValues(std::mt19937& random, const int count, const double scale) {
    std::uniform_real_distribution<double> value(0.0, scale);
    std::vector<double> out(static_cast<std::size_t>(count));
    for (double& v : out) v = value(random);
    return out;
}

// Rows of every length around the vector widths, at columns near 0 and far
// out; the distances before the row are far, random, or exactly the row's
// own distance or one step either side of it, so the strict comparison and
// each lane's pairing of distance and label show.
TEST(ClusteringKernels, AssignRowGivesTheScalarBytesOnEveryKernel) {
    std::mt19937 random(17);
    std::vector<int> counts;
    for (int count = 0; count <= 21; count++) counts.push_back(count);
    counts.push_back(37);
    counts.push_back(130);
    for (const SimdKernel kernel : runnableKernels()) {
        const vesk::detail::AssignRowKernel assignRow = vesk::detail::assignRowKernelFor(kernel);
        ASSERT_NE(assignRow, nullptr) << vesk::simdKernelName(kernel);
        for (const int count : counts) {
            for (const int x1 : {0, 3, 1021}) {
                SCOPED_TRACE(std::string(vesk::simdKernelName(kernel)) + " count " + std::to_string(count) +
                             " x1 " + std::to_string(x1));
                // Exactly as long as the row, so a read past it is caught by the sanitizer.
                const std::vector<double> l = randomValues(random, count, 100.0);
                const std::vector<double> a = randomValues(random, count, 255.0);
                const std::vector<double> b = randomValues(random, count, 255.0);
                const ClusterCentre c{50.0, 120.0, 130.0, x1 + 0.5 * count, 7.0};
                const double dy2 = 9.0, f = 0.37;
                std::vector<double> own(static_cast<std::size_t>(count), DBL_MAX);
                std::vector<int> ignored(static_cast<std::size_t>(count), -1);
                vesk::detail::assignRowScalar(l.data(), a.data(), b.data(), own.data(), ignored.data(), x1,
                                              dy2, f, c, 9, count);
                // One guard entry past the row catches a write past it.
                std::vector<double> dist(static_cast<std::size_t>(count) + 1, -3.0);
                std::vector<int> labels(static_cast<std::size_t>(count) + 1, -5);
                for (int k = 0; k < count; k++) {
                    const double D = own[k];
                    const double before[] = {
                        DBL_MAX, D, std::nextafter(D, DBL_MAX), std::nextafter(D, 0.0), D * 0.5, D * 2.0};
                    dist[k] = before[random() % 6];
                    labels[k] = static_cast<int>(random() % 12) - 1;
                }
                std::vector<double> expectedDist = dist;
                std::vector<int> expectedLabels = labels;
                vesk::detail::assignRowScalar(l.data(), a.data(), b.data(), expectedDist.data(),
                                              expectedLabels.data(), x1, dy2, f, c, 9, count);
                assignRow(l.data(), a.data(), b.data(), dist.data(), labels.data(), x1, dy2, f, c, 9, count);
                EXPECT_EQ(0, std::memcmp(dist.data(), expectedDist.data(), dist.size() * sizeof(double)));
                EXPECT_EQ(labels, expectedLabels);
            }
        }
    }
}

// The plain raster pass: every pixel adds itself to its cluster's sums.
// Labels first..first+numk-1 are the clusters 0..numk-1.
// Without spans every column counts; with them, a row's columns inside its span alone.
void plainSums(const int r0, const int r1, const int width, const int numk, const std::vector<double>& l,
               const std::vector<double>& a, const std::vector<double>& b, const std::vector<int>& labels,
               std::vector<ClusterSums>& sums, const int first,
               const std::vector<std::pair<int, int>>& spans) {
    for (int r = r0; r < r1; r++)
        for (int x = 0; x < width; x++) {
            const std::size_t i = static_cast<std::size_t>(r) * width + x;
            if (labels[i] < first || labels[i] >= first + numk) continue;
            if (!spans.empty() && (x < spans[r].first || x >= spans[r].second)) continue;
            ClusterSums& s = sums[labels[i] - first];
            s.l += l[i];
            s.a += a[i];
            s.b += b[i];
            s.x += x;
            s.y += r;
            s.count += 1.0;
        }
}

bool sameSums(const ClusterSums& s, const ClusterSums& e) {
    return s.l == e.l && s.a == e.a && s.b == e.b && s.x == e.x && s.y == e.y && s.count == e.count;
}

// A window is its rows one after the other through the scalar row, on
// every kernel: the planes' stride and the distances' differ, as in a band,
// and the widths cover each kernel's last pixels and both sides of the width
// up to which a window's squared column offsets are tabled.
TEST(ClusteringKernels, AssignWindowIsItsRowsThroughTheScalarRow) {
    std::mt19937 random(23);
    const int stride = 41, distStride = 29, height = 6;
    const std::vector<double> l = randomValues(random, stride * height, 100.0);
    const std::vector<double> a = randomValues(random, stride * height, 255.0);
    const std::vector<double> b = randomValues(random, stride * height, 255.0);
    std::vector<double> startDist(static_cast<std::size_t>(distStride) * height);
    for (double& d : startDist) d = random() % 3 == 0 ? DBL_MAX : 2000.0 * (random() % 1000) / 1000.0;
    std::vector<int> startLabels(static_cast<std::size_t>(stride) * height);
    for (int& label : startLabels) label = static_cast<int>(random() % 12) - 1;
    for (const SimdKernel kernel : runnableKernels()) {
        const vesk::detail::AssignWindowKernel window = vesk::detail::assignWindowKernelFor(kernel);
        ASSERT_NE(window, nullptr) << vesk::simdKernelName(kernel);
        for (const auto& [x1, count, rows] :
             {std::tuple{0, 0, 3}, std::tuple{2, 1, 4}, std::tuple{5, 6, 6}, std::tuple{3, 7, 1},
              std::tuple{0, 29, 5}, std::tuple{4, 13, 0}, std::tuple{1, 32, 2}, std::tuple{0, 33, 3}}) {
            SCOPED_TRACE(std::string(vesk::simdKernelName(kernel)) + " x1 " + std::to_string(x1) + " count " +
                         std::to_string(count) + " rows " + std::to_string(rows));
            const ClusterCentre c{50.0, 120.0, 130.0, x1 + 0.5 * count, 3.5};
            const int y1 = 2, n = 9;
            const double f = 0.37;
            std::vector<double> expectedDist = startDist, dist = startDist;
            std::vector<int> expectedLabels = startLabels, labels = startLabels;
            for (int r = 0; r < rows; r++) {
                const double dy = static_cast<double>(y1 + r) - c.y;
                const std::size_t i = static_cast<std::size_t>(r) * stride + x1;
                vesk::detail::assignRowScalar(l.data() + i, a.data() + i, b.data() + i,
                                              expectedDist.data() + static_cast<std::size_t>(r) * distStride,
                                              expectedLabels.data() + i, x1, dy * dy, f, c, n, count);
            }
            window(l.data() + x1, a.data() + x1, b.data() + x1, labels.data() + x1, stride, dist.data(),
                   distStride, x1, y1, rows, f, c, n, count);
            EXPECT_EQ(0, std::memcmp(dist.data(), expectedDist.data(), dist.size() * sizeof(double)));
            EXPECT_EQ(labels, expectedLabels);
        }
    }
}

// Each row's span of a masked run, at random: empty ones, whole rows and
// spans that start or end inside a run of one label.
std::vector<std::pair<int, int>> randomSpans(std::mt19937& random, const int width, const int height) {
    std::vector<std::pair<int, int>> spans(static_cast<std::size_t>(height));
    for (std::pair<int, int>& span : spans) {
        const int x1 = static_cast<int>(random() % (width + 1));
        const int x2 = static_cast<int>(random() % (width + 1));
        span =
            random() % 5 == 0 ? std::make_pair(0, width) : std::make_pair(std::min(x1, x2), std::max(x1, x2));
    }
    return spans;
}

// Runs of a few pixels (the clustering leaves rows cut so at many seeds) and
// of up to 40 (at few seeds) with labels of the clusters, of none (-1) and
// past the seeds, taken in two row ranges so
// the sums carry over from one call to the next; whole rows and, as a masked
// run reads them, each row's span alone.
TEST(ClusteringKernels, AccumulateRowsGivesThePlainSumsOnEveryKernel) {
    std::mt19937 random(29);
    const int numk = 5;
    for (const SimdKernel kernel : runnableKernels()) {
        const vesk::detail::AccumulateRowsKernel accumulate = vesk::detail::accumulateRowsKernelFor(kernel);
        ASSERT_NE(accumulate, nullptr) << vesk::simdKernelName(kernel);
        for (const int width : {1, 2, 3, 5, 8, 17, 33}) {
            for (const int height : {1, 3, 7}) {
                const int sz = width * height;
                const std::vector<double> l = randomValues(random, sz, 100.0);
                const std::vector<double> a = randomValues(random, sz, 255.0);
                const std::vector<double> b = randomValues(random, sz, 255.0);
                for (const int longestRun : {6, 40}) {
                    std::vector<int> labels;
                    while (static_cast<int>(labels.size()) < sz)
                        labels.insert(labels.end(), 1 + random() % longestRun,
                                      static_cast<int>(random() % (numk + 3)) - 1);
                    labels.resize(static_cast<std::size_t>(sz));
                    const int split = height / 2;
                    const std::vector<std::pair<int, int>> spans = randomSpans(random, width, height);
                    // A first label above 0 takes a share of the clusters, the
                    // labels below it belonging to none.
                    for (const int first : {0, 2}) {
                        for (const bool spanned : {false, true}) {
                            std::vector<ClusterSums> expected(numk + 2);
                            plainSums(0, height, width, numk, l, a, b, labels, expected, first,
                                      spanned ? spans : std::vector<std::pair<int, int>>{});
                            const std::pair<int, int>* const rowSpans = spanned ? spans.data() : nullptr;
                            for (const bool positionsExact : {true, false}) {
                                SCOPED_TRACE(std::string(vesk::simdKernelName(kernel)) + " " +
                                             std::to_string(width) + "x" + std::to_string(height) +
                                             " first " + std::to_string(first) +
                                             (spanned ? " spans" : " whole rows") +
                                             (positionsExact ? " exact positions" : " pixel by pixel"));
                                std::vector<ClusterSums> sums(numk + 2);
                                accumulate(0, split, width, rowSpans, first, numk, positionsExact, l.data(),
                                           a.data(), b.data(), labels.data(), sums.data());
                                accumulate(split, height, width, rowSpans, first, numk, positionsExact,
                                           l.data(), a.data(), b.data(), labels.data(), sums.data());
                                for (int k = 0; k < numk; k++)
                                    EXPECT_TRUE(sameSums(sums[k], expected[k])) << "cluster " << k;
                            }
                        }
                    }
                }
            }
        }
    }
}

struct ToolRun {
    int status = -1;
    std::string out, err, labels, image;
};

// Runs the built vesk on the small golden board in its own directory with
// VESK_SIMD set to value, or unset when value is null.
ToolRun runVesk(const char* value) {
    vesk_test::ScratchDir dir;
    const std::string input = std::string(VESK_TEST_DATA) + "/golden/board_64x48.png";
    vesk_test::writeFile(dir.path("board_64x48.png"), vesk_test::readFile(input));
    ToolRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(dir.path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(dir.path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            chdir(dir.root().c_str()) != 0)
            _exit(127);
        if (value == nullptr)
            unsetenv("VESK_SIMD");
        else
            setenv("VESK_SIMD", value, 1);
        alarm(120);
        execl(VESK_BINARY, "vesk", "board_64x48.png", "20", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = vesk_test::readFile(dir.path("out.txt"));
    run.err = vesk_test::readFile(dir.path("err.txt"));
    run.labels = vesk_test::readFile(dir.path("board_64x48.dat"));
    run.image = vesk_test::readFile(dir.path("board_64x48_vemo.png"));
    return run;
}

TEST(SimdEnvironment, TheToolGivesTheSameFilesOnEveryKernelAndOneLineForABadSetting) {
    const std::string golden = std::string(VESK_TEST_DATA) + "/golden/board_64x48_K20_w10/";
    const ToolRun plain = runVesk(nullptr);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, vesk_test::readFile(golden + "stdout.txt"));
    EXPECT_TRUE(plain.labels == vesk_test::readFile(golden + "board_64x48.dat"));
    ASSERT_FALSE(plain.image.empty());
    for (const char* value : {"", "scalar", "sse2", "avx2", "avx512"}) {
        SCOPED_TRACE(std::string("VESK_SIMD=") + value);
        const ToolRun run = runVesk(value);
        EXPECT_EQ(run.status, 0);
        const std::string warning = *value == '\0' ? "" : expectedWarning(value);
        EXPECT_EQ(run.err, warning.empty() ? "" : warning + "\n");
        EXPECT_EQ(run.out, plain.out);
        EXPECT_TRUE(run.labels == plain.labels);
        EXPECT_TRUE(run.image == plain.image);
    }
}

}  // namespace
