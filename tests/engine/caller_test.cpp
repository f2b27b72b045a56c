// What a library caller can get wrong: every public function meets a bad
// argument with std::invalid_argument, or with false where it reports by its
// result, and never aborts, overruns a buffer or writes a file.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/label_invariants.h"
#include "support/scratch_dir.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace {

// NaN compares false with every number, so a range test written as x < 0 || x >= width lets it
// through; the seed cases and the weight loop below use it for that reason.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 4 x 3 image, its labels and a segmented engine holding it.
struct Fixture {
    // The cases below write these sizes out as 4, 3, 12 and 11 (one short of 4 * 3), so a change
    // here must be carried into them or they stop testing what their names say.
    static constexpr int width = 4;
    static constexpr int height = 3;
    std::vector<std::uint32_t> pixels = vesk_test::noiseImage(width, height, 5);
    std::vector<int> labels = std::vector<int>(width * height, 0);
    Vesk engine;
    Fixture() {
        // The engine gets a copy, so that pixels still holds the noise image whatever the call
        // does to its argument.
        std::vector<std::uint32_t> copy = pixels;
        int numlabels = 0;
        // This call gives the engine its 4 x 3 image. The seed and clustering cases pass no size
        // of their own, so their notion of inside and outside comes from here.
        engine.DoSuperpixelSegmentation(copy, width, height, labels, numlabels, 2, 10.0);
    }
};

// Five seed arrays, one seed at (x, y), optionally with one array longer.
struct Seeds {
    // Declared in the order in which the engine's seed functions take them: l, a, b, x, y.
    std::vector<double> l, a, b, x, y;
    // The position is a double so that NaN and infinity can be passed. With ragged, b alone gets
    // two entries against one in the other four, which is enough to make the lengths disagree.
    Seeds(const double sx, const double sy, const bool ragged = false)
        : l(1, 50.0), a(1, 128.0), b(ragged ? 2 : 1, 128.0), x(1, sx), y(1, sy) {}
};

// One row of the table: a name for the failure trace and a call with a single mistake in it. The
// call may damage the fixture, since the loop builds a new one for the next row.
struct ThrowingCall {
    const char* name;
    std::function<void(Fixture&)> call;
};

// A table-driven test: in a row the other arguments are kept valid, so that the throw can only
// come from the mistake the row names. A new public function that throws on bad input needs its
// rows here.
TEST(CallerMistakes, EveryFunctionThrowsInvalidArgument) {
    // The product is 2^32, whose low 32 bits are all zero. A size check made after multiplying in
    // 32 bits could therefore see 0 pixels and accept any buffer.
    const int big = 65536;  // big * big passes INT_MAX
    const std::vector<ThrowingCall> cases = {
        {"segmentation, negative width",
         [](Fixture& f) {
             // Only an output argument; it can stay unset because the call is expected to throw
             // before anyone reads it.
             int n;
             f.engine.DoSuperpixelSegmentation(f.pixels, -1, 3, f.labels, n, 2, 10.0);
         }},
        {"segmentation, negative height",
         [](Fixture& f) {
             int n;
             f.engine.DoSuperpixelSegmentation(f.pixels, 4, -3, f.labels, n, 2, 10.0);
         }},
        {"segmentation, size overflow",
         [&](Fixture& f) {
             int n;
             f.engine.DoSuperpixelSegmentation(f.pixels, big, big, f.labels, n, 2, 10.0);
         }},
        {"segmentation, short buffer",
         [](Fixture& f) {
             int n;
             // Leaves 11 words for 12 pixels while labels keeps its 12 entries, so the buffer is
             // the only thing wrong.
             f.pixels.pop_back();
             f.engine.DoSuperpixelSegmentation(f.pixels, 4, 3, f.labels, n, 2, 10.0);
         }},
        {"segmentation, K 0",
         [](Fixture& f) {
             int n;
             f.engine.DoSuperpixelSegmentation(f.pixels, 4, 3, f.labels, n, 0, 10.0);
         }},
        {"segmentation, K negative",
         [](Fixture& f) {
             int n;
             f.engine.DoSuperpixelSegmentation(f.pixels, 4, 3, f.labels, n, -5, 10.0);
         }},
        {"preparation, negative width", [](Fixture& f) { f.engine.PrepareFor(-4, 3); }},
        {"preparation, size overflow", [&](Fixture& f) { f.engine.PrepareFor(big, big); }},
        {"grid step, K 0", [](Fixture&) { Vesk::ComputeGridStep(12, 0); }},
        {"grid step, negative pixels", [](Fixture&) { Vesk::ComputeGridStep(-12, 2); }},
        {"seed grid, step 0",
         [](Fixture& f) {
             // The position (0, 0) lies inside the image, which leaves the step of 0 as the
             // mistake.
             Seeds s(0, 0);
             f.engine.GetKValues_LABXY(s.l, s.a, s.b, s.x, s.y, 0, true);
         }},
        {"perturb, ragged seeds",
         [](Fixture& f) {
             // The seed itself is inside the image; only the extra entry in b is wrong.
             Seeds s(1, 1, true);
             f.engine.PerturbSeeds(s.l, s.a, s.b, s.x, s.y);
         }},
        {"perturb, seed right of the image",
         [](Fixture& f) {
             // Columns run from 0 to 3, so 4 is the first value outside and catches a check
             // written with > instead of >=.
             Seeds s(4, 1);
             f.engine.PerturbSeeds(s.l, s.a, s.b, s.x, s.y);
         }},
        {"perturb, seed above the image",
         [](Fixture& f) {
             // The first row above the image. A check of the upper bound alone would let it pass
             // and lead to a negative index.
             Seeds s(1, -1);
             f.engine.PerturbSeeds(s.l, s.a, s.b, s.x, s.y);
         }},
        {"perturb, NaN seed",
         [](Fixture& f) {
             // Neither x < 0 nor x >= 4 is true for NaN, so this row passes only if the check asks
             // for a value inside the range or tests for NaN itself.
             Seeds s(kNaN, 1);
             f.engine.PerturbSeeds(s.l, s.a, s.b, s.x, s.y);
         }},
        {"edges, negative width",
         [](Fixture&) {
             // The planes hold 12 values, right for 4 x 3, so that the sign of the width is the
             // only mistake. The size comes with the call, so a new engine without an image will
             // do.
             std::vector<double> p(12), e;
             Vesk().DetectLabEdges(p, p, p, -4, 3, e);
         }},
        {"edges, short plane",
         [](Fixture&) {
             // The short plane is the middle one: checking just the first plane would not notice
             // it.
             std::vector<double> p(12), q(11), e;
             Vesk().DetectLabEdges(p, q, p, 4, 3, e);
         }},
        {"clustering, step 0",
         [](Fixture& f) {
             Seeds s(1, 1);
             f.engine.PerformVeskClustering(s.l, s.a, s.b, s.x, s.y, f.labels, 0, 10.0);
         }},
        {"clustering, ragged seeds",
         [](Fixture& f) {
             Seeds s(1, 1, true);
             f.engine.PerformVeskClustering(s.l, s.a, s.b, s.x, s.y, f.labels, 2, 10.0);
         }},
        {"clustering, seed below the image",
         [](Fixture& f) {
             // Rows run from 0 to 2, so 3 is the first one below the image.
             Seeds s(1, 3);
             f.engine.PerformVeskClustering(s.l, s.a, s.b, s.x, s.y, f.labels, 2, 10.0);
         }},
        {"clustering, infinite seed",
         [](Fixture& f) {
             // Unlike NaN, infinity does fail an ordinary x >= width test, but it must be caught
             // before the position is turned into an int, where the conversion is undefined.
             Seeds s(HUGE_VAL, 1);
             f.engine.PerformVeskClustering(s.l, s.a, s.b, s.x, s.y, f.labels, 2, 10.0);
         }},
        {"clustering, short labels",
         [](Fixture& f) {
             Seeds s(1, 1);
             // The engine holds 12 pixels from the fixture, so 11 labels are one short although
             // the call itself names no size.
             f.labels.resize(11);
             f.engine.PerformVeskClustering(s.l, s.a, s.b, s.x, s.y, f.labels, 2, 10.0);
         }},
        {"growth, short labels",
         [](Fixture&) {
             // The growth rows start from one valid set: a grid of 3 by 4, 12 entries in both maps
             // and both lists, start (0, 0), label 1 and count 0. Each of them spoils one of
             // these.
             std::vector<int> l(11, 0), nl(12, -1), xs(12), ys(12);
             int c = 0;
             Vesk().FindNextRecursively(l, nl, 3, 4, 0, 0, 1, xs, ys, c);
         }},
        {"growth, short nlabels",
         [](Fixture&) {
             std::vector<int> l(12, 0), nl(11, -1), xs(12), ys(12);
             int c = 0;
             Vesk().FindNextRecursively(l, nl, 3, 4, 0, 0, 1, xs, ys, c);
         }},
        {"growth, start outside",
         [](Fixture&) {
             std::vector<int> l(12, 0), nl(12, -1), xs(12), ys(12);
             int c = 0;
             // The start pair (3, 0) goes with the sizes 3 and 4: its first value equals the first
             // size, one past the last valid index 2.
             Vesk().FindNextRecursively(l, nl, 3, 4, 3, 0, 1, xs, ys, c);
         }},
        {"growth, negative label",
         [](Fixture&) {
             std::vector<int> l(12, 0), nl(12, -1), xs(12), ys(12);
             int c = 0;
             Vesk().FindNextRecursively(l, nl, 3, 4, 0, 0, -2, xs, ys, c);
         }},
        {"growth, count past the lists",
         [](Fixture&) {
             std::vector<int> l(12, 0), nl(12, -1), xs(12), ys(12);
             // The lists have 12 entries, so a count of 13 already points beyond their end before
             // anything is added.
             int c = 13;
             Vesk().FindNextRecursively(l, nl, 3, 4, 0, 0, 1, xs, ys, c);
         }},
        {"growth, lists too short",
         [](Fixture&) {
             // All 12 pixels carry the same label, so the region may cover the whole grid, which a
             // list of 5 cannot hold; ys keeps its 12 entries so that checking one list is not
             // enough.
             std::vector<int> l(12, 0), nl(12, -1), xs(5), ys(12);
             int c = 0;
             Vesk().FindNextRecursively(l, nl, 3, 4, 0, 0, 1, xs, ys, c);
         }},
        {"clean-up, short labels",
         [](Fixture&) {
             // A 3 x 3 map needs 9 labels; this one is one short.
             std::vector<int> l(8, 0);
             int n;
             Vesk().EnforceConnectivityForLargeImages(3, 3, l, n);
         }},
        {"clean-up, negative width",
         [](Fixture&) {
             // Nine labels fit a 3 x 3 map, so the sign of the width is the only thing to object
             // to.
             std::vector<int> l(9, 0);
             int n;
             Vesk().EnforceConnectivityForLargeImages(-3, 3, l, n);
         }},
        {"clean-up, size overflow",
         [&](Fixture&) {
             std::vector<int> l(9, 0);
             int n;
             Vesk().EnforceConnectivityForLargeImages(big, big, l, n);
         }},
        {"connectivity, K 0",
         [](Fixture& f) {
             int n;
             f.engine.EnforceLabelConnectivity(f.labels, 4, 3, n, 0);
         }},
        {"connectivity, short labels",
         [](Fixture& f) {
             int n;
             f.labels.resize(11);
             f.engine.EnforceLabelConnectivity(f.labels, 4, 3, n, 2);
         }},
        {"connectivity, negative height",
         [](Fixture& f) {
             int n;
             f.engine.EnforceLabelConnectivity(f.labels, 4, -3, n, 2);
         }},
        {"contours, short labels",
         [](Fixture& f) {
             f.labels.resize(11);
             DrawContoursAroundSegments(f.pixels, f.labels, 4, 3, 0xff0000);
         }},
        {"contours, short buffer",
         [](Fixture& f) {
             f.pixels.resize(11);
             DrawContoursAroundSegments(f.pixels, f.labels, 4, 3, 0xff0000);
         }},
        {"contours, negative width",
         [](Fixture& f) { DrawContoursAroundSegments(f.pixels, f.labels, -4, 3, 0xff0000); }},
        {"contours, size overflow",
         [&](Fixture& f) { DrawContoursAroundSegments(f.pixels, f.labels, big, big, 0xff0000); }},
    };
    for (const ThrowingCall& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every row because many calls shrink pixels or labels. It also stands
        // outside the EXPECT_THROW, so an exception from the set-up cannot pass for the expected
        // one.
        Fixture f;
        // Another exception type, std::bad_alloc or std::out_of_range for instance, fails here
        // too. The check is not fatal, so the remaining rows still run.
        EXPECT_THROW(c.call(f), std::invalid_argument);
    }
}

// The call gets a path without an extension inside a scratch directory; rows that need one add
// .png or .dat to it.
struct FailingSave {
    const char* name;
    std::function<bool(Fixture&, const std::string& file)> call;
};

// A refused save has to do three things: return false, leave the directory empty and print nothing
// to standard output.
TEST(CallerMistakes, EverySaveReturnsFalseAndWritesNothing) {
    const int big = 65536;
    const std::vector<FailingSave> cases = {
        {"labels, short map",
         [](Fixture& f, const std::string& file) {
             f.labels.resize(11);
             return f.engine.SaveLabels(f.labels, 4, 3, file, "");
         }},
        {"labels, negative width",
         [](Fixture& f, const std::string& file) { return f.engine.SaveLabels(f.labels, -4, 3, file, ""); }},
        {"labels, size overflow",
         [&](Fixture& f, const std::string& file) {
             return f.engine.SaveLabels(f.labels, big, big, file, "");
         }},
        {"adjacency, short map",
         [](Fixture& f, const std::string& file) {
             f.labels.resize(11);
             return f.engine.SaveAdjacencyMatrix(f.labels, 4, 4, 3, file);
         }},
        {"adjacency, negative height",
         [](Fixture& f, const std::string& file) {
             return f.engine.SaveAdjacencyMatrix(f.labels, 4, 4, -3, file);
         }},
        {"image, short buffer",
         [](Fixture& f, const std::string& file) {
             f.pixels.resize(11);
             return SaveImage(f.pixels, 4, 3, file + ".png", f.labels);
         }},
        {"image, negative width",
         [](Fixture& f, const std::string& file) {
             return SaveImage(f.pixels, -4, 3, file + ".png", f.labels);
         }},
        {"image, size overflow",
         [&](Fixture& f, const std::string& file) {
             return SaveImage(f.pixels, big, big, file + ".png", f.labels);
         }},
        {"dump, short labels",
         [](Fixture& f, const std::string& file) {
             f.labels.resize(11);
             // Two output names are passed. If the labels were checked only after the picture had
             // been written, the .png would stay behind and the directory check would fail.
             return SaveUINTBuffer(f.pixels, 4, 3, "", file + ".png", "", f.labels, file + ".dat");
         }},
        {"dump, short buffer",
         [](Fixture& f, const std::string& file) {
             f.pixels.resize(11);
             return SaveUINTBuffer(f.pixels, 4, 3, "", file + ".png", "", f.labels, file + ".dat");
         }},
        {"file, no data",
         [](Fixture&, const std::string& file) { return vesk::replaceFileContents(file, nullptr, 4); }},
    };
    for (const FailingSave& c : cases) {
        SCOPED_TRACE(c.name);
        // One directory per row, so that a file left by one failing save is not blamed on the
        // next.
        vesk_test::ScratchDir dir;
        Fixture f;
        // Only one capture of standard output may be active at a time, so each must be ended by
        // GetCapturedStdout before the loop comes round again.
        testing::internal::CaptureStdout();
        // The result is kept and checked after the capture has ended; a failure message printed
        // earlier would be swallowed by the capture.
        const bool saved = c.call(f, dir.path("out"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(saved);
        // Looks at the whole directory instead of the expected names, so a temporary file left
        // behind counts as well.
        EXPECT_TRUE(dir.entries().empty());
    }
}

// A map kept from an earlier call with many more seeds: when no window reaches
// any pixel (the weight makes every distance infinite or NaN), its stale
// labels past the new seed count must take part in no cluster's update, in
// the plain update and in the parallel one alike.
TEST(ReusedLabelMap, StaleLabelsPastTheSeedsAreNoClusterIndex) {
    const int side = 512;
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(side, side, 3);
    // Three ways to spoil the distances: 1e200 is finite but its square, 1e400, is past the
    // largest double (about 1.8e308); the others are infinite or NaN from the start.
    for (const double weight : {1e200, HUGE_VAL, kNaN}) {
        // Declared inside the weight loop: results are compared between thread counts, not between
        // weights.
        std::vector<int> reference;
        int referenceCount = -1;
        for (const int threads : {1, 2, 8}) {
            SCOPED_TRACE("weight " + std::to_string(weight) + ", threads " + std::to_string(threads));
            Vesk engine;
            engine.SetThreadCount(threads);
            std::vector<std::uint32_t> pixels = image;
            std::vector<int> labels;
            int numlabels = 0;
            // The first call uses an ordinary weight and fills labels with a fine segmentation;
            // the same vector and engine then go into the second call.
            engine.DoSuperpixelSegmentation(pixels, side, side, labels, numlabels, 5000, 10.0);
            // Makes sure the map really holds labels far above the 100 superpixels asked for next.
            // Without stale labels beyond the seeds the rest would pass without testing anything,
            // hence a fatal check.
            ASSERT_GT(numlabels, 1000);
            engine.DoSuperpixelSegmentation(pixels, side, side, labels, numlabels, 100, weight);
            EXPECT_TRUE(vesk_test::isValidLabelMap(labels, side, side, numlabels));
            // True only in the first pass, with one thread, as labels is not empty after a
            // segmentation. That pass then compares with itself, and 2 and 8 threads compare with
            // it.
            if (reference.empty()) {
                reference = labels;
                referenceCount = numlabels;
            }
            EXPECT_EQ(numlabels, referenceCount);
            EXPECT_TRUE(labels == reference);
        }
    }
}

}  // namespace
