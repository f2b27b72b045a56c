// Times the engine's stages on one photo, the plain single-thread loops and
// the engine at given thread counts side by side in one run, and checks that
// both give the same planes, seeds and labels.
// Usage: vesk_stage_timing IMAGE K weight FORM...  (FORM: plain or a thread count)
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vesk/Vesk.h"
#include "parallel.h"

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock never runs backwards, so a change of the system time cannot distort a measured
// interval.
double secondsSince(const Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Read in pairs with dy8: the eight neighbours clockwise from the left one, with y growing
// downwards. The order decides which of several equally flat neighbours a seed moves to.
const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// The plain form: one straightforward loop per stage, as first written.
struct Plain {
    // Must be set before seeds() and cluster(), which index the planes as y * width + x. convert()
    // needs only the pixel count.
    int width = 0, height = 0;
    std::vector<double> l, a, b;

    // Fills the three planes that the other two stages read. timeForm() compares them with the
    // engine's bit for bit, so regrouping a sum or replacing a division by a multiplication here
    // can make the check fail.
    void convert(const std::vector<std::uint32_t>& ubuff) {
        const int sz = static_cast<int>(ubuff.size());
        l.resize(sz);
        a.resize(sz);
        b.resize(sz);
        for (int j = 0; j < sz; j++) {
            // Red is in bits 16 to 23, green in 8 to 15, blue in 0 to 7: 0x102030 gives 16, 32 and
            // 48.
            const int r = (ubuff[j] >> 16) & 0xFF, g = (ubuff[j] >> 8) & 0xFF, bl = ubuff[j] & 0xFF;
            const double R = r, G = g, B = bl;
            // Each divisor is 255 times the sum of its row's coefficients, here 0.950456 * 255 =
            // 242.36628. White therefore gives 1 in all three, which leads to l = 100 and a = b =
            // 128, up to rounding.
            const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
            const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
            const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;
            double fx, fy, fz;
            // Dark pixels take the linear branch: black has Y = 0 and gets l = 0. Both branches
            // must set fy, because a and b are computed from it.
            if (Y > 0.008856000378727913) {
                fy = std::pow(Y, 0.3333333333333333);
                l[j] = 116.0 * fy - 16.0;
            } else {
                fy = 7.787 * Y + 0.13793103448275862;
                l[j] = 903.3 * Y;
            }
            fx = X > 0.008856 ? std::pow(X, 0.3333333333333333) : 7.787 * X + 0.13793103448275862;
            fz = Z > 0.008856 ? std::pow(Z, 0.3333333333333333) : 7.787 * Z + 0.13793103448275862;
            a[j] = 500.0 * (fx - fy) + 128.0;
            b[j] = 200.0 * (fy - fz) + 128.0;
        }
    }

    // Spreads seeds over a regular grid, then moves each to the flattest pixel of its 3 by 3
    // neighbourhood. The output vectors are resized here, and their common length becomes the
    // number of clusters in cluster().
    void seeds(std::vector<double>& kl, std::vector<double>& ka, std::vector<double>& kb,
               std::vector<double>& kx, std::vector<double>& ky, const int STEP) {
        // Rounds to the nearest number of strips, and the leftover is shared among them. Width 100
        // and STEP 30 give 3 strips and 10 / 3 = 3.33 extra pixels per strip, so the seeds land at
        // x = 15, 48 and 81.
        const int xstrips = static_cast<int>(static_cast<double>(width) / STEP + 0.5);
        const int ystrips = static_cast<int>(static_cast<double>(height) / STEP + 0.5);
        const double xerrperstrip = static_cast<double>(width - STEP * xstrips) / xstrips;
        const double yerrperstrip = static_cast<double>(height - STEP * ystrips) / ystrips;
        const int numseeds = xstrips * ystrips;
        kl.resize(numseeds); ka.resize(numseeds); kb.resize(numseeds);
        kx.resize(numseeds); ky.resize(numseeds);
        int n = 0;
        for (int y = 0; y < ystrips; y++) {
            const int ye = static_cast<int>(y * yerrperstrip);
            for (int x = 0; x < xstrips; x++) {
                const int xe = static_cast<int>(x * xerrperstrip);
                // Without the clamp a small image would be read out of range: width 5 and STEP 10
                // give one strip with its centre at 5, which becomes 4.
                const int X = std::min(STEP / 2 + x * STEP + xe, width - 1);
                const int Y = std::min(STEP / 2 + y * STEP + ye, height - 1);
                const int i = Y * width + X;
                kl[n] = l[i]; ka[n] = a[i]; kb[n] = b[i]; kx[n] = X; ky[n] = Y;
                n++;
            }
        }
        // Border pixels have no neighbours on both sides and keep 0, so in the search below they
        // count as perfectly flat.
        std::vector<double> edges(static_cast<std::size_t>(width) * height, 0.0);
        if (width > 2 && height > 2)
            for (int j = 1; j < height - 1; j++)
                for (int k = 1; k < width - 1; k++) {
                    const int i = j * width + k;
                    const double hl = l[i - 1] - l[i + 1], ha = a[i - 1] - a[i + 1], hb = b[i - 1] - b[i + 1];
                    const double vl = l[i - width] - l[i + width], va = a[i - width] - a[i + width],
                                 vb = b[i - width] - b[i + width];
                    // Squared differences between the left and right and between the upper and
                    // lower neighbours, summed over the three planes. Only comparisons use the
                    // value, so no root is needed.
                    edges[i] = (hl * hl + ha * ha + hb * hb) + (vl * vl + va * va + vb * vb);
                }
        for (int s = 0; s < numseeds; s++) {
            const int ox = static_cast<int>(kx[s]), oy = static_cast<int>(ky[s]);
            const int oind = oy * width + ox;
            int storeind = oind;
            for (int i = 0; i < 8; i++) {
                const int nx = ox + dx8[i], ny = oy + dy8[i];
                if (nx >= 0 && nx < width && ny >= 0 && ny < height) {
                    const int nind = ny * width + nx;
                    // Compares with the best pixel so far, not with the start. The strict
                    // comparison leaves a seed in place on a tie and prefers the earlier
                    // neighbour.
                    if (edges[nind] < edges[storeind]) storeind = nind;
                }
            }
            if (storeind != oind) {
                // Splits the index back into coordinates: with width 100, index 4815 is x = 15, y
                // = 48.
                kx[s] = storeind % width; ky[s] = storeind / width;
                kl[s] = l[storeind]; ka[s] = a[storeind]; kb[s] = b[storeind];
            }
        }
    }

    // Runs ten rounds of assigning pixels to seeds and moving seeds to the mean of their pixels.
    // The seeds are changed in place. The caller must supply labels with one entry per pixel, set
    // to -1, since they are never reset here.
    void cluster(std::vector<double>& kl, std::vector<double>& ka, std::vector<double>& kb,
                 std::vector<double>& kx, std::vector<double>& ky, std::vector<int>& labels,
                 const int STEP, const double weight, double& assignTime, double& updateTime) {
        const int sz = width * height;
        const int numk = static_cast<int>(kl.size());
        std::vector<double> sl(numk), sa(numk), sb(numk), sx(numk), sy(numk), size(numk), inv(numk);
        std::vector<double> dist(sz, DBL_MAX);
        const double S = STEP;
        const double q = S / weight;
        // Equals (weight / STEP) squared, so a larger weight makes position count more against
        // colour. With STEP 20 and weight 10 it is 0.25, and a pixel 4 columns away adds 16 * 0.25
        // = 4 to the distance.
        const double invwt = 1.0 / (q * q);
        assignTime = updateTime = 0.0;
        for (int itr = 0; itr < 10; itr++) {
            Clock::time_point start = Clock::now();
            // Distances start afresh because the seeds have moved. Labels do not, so a pixel
            // outside every window keeps its label from an earlier round, or -1.
            std::fill(dist.begin(), dist.end(), DBL_MAX);
            for (int n = 0; n < numk; n++) {
                // Each seed looks only at a window of STEP pixels to either side, cut at the image
                // edges, with the upper bounds excluded. For ky = 48, S = 20 and height 60 the
                // rows are 28 to 59.
                const int y1 = static_cast<int>(std::max(0.0, ky[n] - S));
                const int y2 = static_cast<int>(std::min(ky[n] + S, static_cast<double>(height)));
                const int x1 = static_cast<int>(std::max(0.0, kx[n] - S));
                const int x2 = static_cast<int>(std::min(kx[n] + S, static_cast<double>(width)));
                for (int y = y1; y < y2; y++)
                    for (int x = x1; x < x2; x++) {
                        // Runs once per visited pixel inside the timed loop, so timings are
                        // comparable only between builds that agree on NDEBUG.
                        assert(y < height && x < width && y >= 0 && x >= 0);
                        const int i = y * width + x;
                        const double dl = l[i] - kl[n], da = a[i] - ka[n], db = b[i] - kb[n];
                        const double dc = (dl * dl + da * da) + db * db;
                        const double ddx = x - kx[n], ddy = y - ky[n];
                        const double D = (ddx * ddx + ddy * ddy) * invwt + dc;
                        // At equal distance the seed with the lower index keeps the pixel.
                        // Visiting the seeds in another order could change the labels.
                        if (D < dist[i]) {
                            dist[i] = D;
                            labels[i] = n;
                        }
                    }
            }
            assignTime += secondsSince(start);
            start = Clock::now();
            std::fill(sl.begin(), sl.end(), 0.0); std::fill(sa.begin(), sa.end(), 0.0);
            std::fill(sb.begin(), sb.end(), 0.0); std::fill(sx.begin(), sx.end(), 0.0);
            std::fill(sy.begin(), sy.end(), 0.0); std::fill(size.begin(), size.end(), 0.0);
            int ind = 0;
            for (int r = 0; r < height; r++)
                for (int c = 0; c < width; c++, ind++) {
                    const int k = labels[ind];
                    // A pixel that no window has reached yet belongs to no mean, and its -1 must
                    // not be used as an index.
                    if (k < 0) continue;
                    sl[k] += l[ind]; sa[k] += a[ind]; sb[k] += b[ind];
                    sx[k] += c; sy[k] += r; size[k] += 1.0;
                }
            for (int k = 0; k < numk; k++) {
                // A seed without pixels would divide by zero. With a size of 1 its sums of 0
                // become its new values, which puts it at position (0, 0) with all colour values
                // 0.
                if (size[k] <= 0) size[k] = 1;
                inv[k] = 1.0 / size[k];
            }
            for (int k = 0; k < numk; k++) {
                kl[k] = sl[k] * inv[k]; ka[k] = sa[k] * inv[k]; kb[k] = sb[k] * inv[k];
                kx[k] = sx[k] * inv[k]; ky[k] = sy[k] * inv[k];
            }
            updateTime += secondsSince(start);
        }
    }
};

// Times one form in this process: "plain" or an engine thread count.
// Prints one table row and returns whether the labels matched the plain form.
bool timeForm(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
              const int K, const double weight, const std::string& form) {
    const int sz = width * height;
    // Both forms use the step computed by the engine, so they start from the same grid.
    const int step = Vesk::ComputeGridStep(sz, K);
    // Turns seconds into nanoseconds per pixel: 0.05 s for 1,000,000 pixels is 50 ns.
    const double perPixel = 1e9 / sz;
    // The conversion runs first, on fresh planes, as in a new driver process.
    Plain plain;
    plain.width = width;
    plain.height = height;
    Clock::time_point start = Clock::now();
    plain.convert(ubuff);
    const double plainConvert = secondsSince(start);
    std::vector<double> pl, pa, pb, px, py;
    std::vector<int> plainLabels(sz, -1);
    start = Clock::now();
    plain.seeds(pl, pa, pb, px, py, step);
    const double plainSeeds = secondsSince(start);
    double assignTime = 0.0, updateTime = 0.0;
    // Moves pl to py in place, so from here on they hold the final cluster centres that the
    // engine's results are compared with.
    plain.cluster(pl, pa, pb, px, py, plainLabels, step, weight, assignTime, updateTime);
    // The plain form is the reference itself, so there is nothing to compare and it counts as a
    // match.
    if (form == "plain") {
        std::printf("%-22s %9.1f ns %9.1f ns %9.1f ns %9.1f ns %9.1f ns\n", "plain, 1 thread",
                    plainConvert * perPixel, plainSeeds * perPixel, assignTime * perPixel,
                    updateTime * perPixel, (assignTime + updateTime) * perPixel);
        return true;
    }
    Vesk engine;
    engine.SetThreadCount(std::atoi(form.c_str()));
    std::vector<double> l, a, b;
    start = Clock::now();
    engine.DoRGBtoLABConversion(ubuff, l, a, b);
    const double convert = secondsSince(start);
    // Exact comparison without a tolerance: a difference in the last bit of one value is a
    // mismatch.
    bool same = l == plain.l && a == plain.a && b == plain.b;
    // Assigning an empty vector gives the memory back, which clear() would not do, so these planes
    // do not stay allocated during the later stages.
    l = std::vector<double>();
    a = std::vector<double>();
    b = std::vector<double>();
    // One pipeline run stores the image size and planes in the engine, so the
    // next stages can be timed on their own.
    std::vector<std::uint32_t> copy = ubuff;
    std::vector<int> pipelineLabels;
    int numlabels = 0;
    engine.DoSuperpixelSegmentation(copy, width, height, pipelineLabels, numlabels, K, weight);
    // The best of three, so a busy machine disturbs the figures less.
    double seeds = 1e9, clustering = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        // Clustering overwrites the seeds and labels, so every repetition needs new ones. Reusing
        // them would start from finished clusters and no longer match the plain form.
        std::vector<double> kl, ka, kb, kx, ky;
        start = Clock::now();
        engine.GetKValues_LABXY(kl, ka, kb, kx, ky, step, true);
        seeds = std::min(seeds, secondsSince(start));
        std::vector<int> labels(sz, -1);
        start = Clock::now();
        engine.PerformVeskClustering(kl, ka, kb, kx, ky, labels, step, weight);
        clustering = std::min(clustering, secondsSince(start));
        // One deviating repetition is enough to turn the result false for good.
        same = same && labels == plainLabels && kl == pl && ka == pa && kb == pb && kx == px &&
               ky == py;
    }
    // Asks the engine for its count instead of repeating the argument, so the row shows the number
    // that the engine reports.
    const std::string name = "engine, " + std::to_string(engine.ThreadCount()) + " threads";
    // The engine's clustering is timed as one call, so the assignment and update columns stay
    // empty.
    std::printf("%-22s %9.1f ns %9.1f ns %12s %12s %9.1f ns\n", name.c_str(), convert * perPixel,
                seeds * perPixel, "-", "-", clustering * perPixel);
    return same;
}

}  // namespace

// With one form, times it; with several, runs itself once per form, so each
// form starts in a fresh process as the driver does, and prints one table.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::printf("usage: %s IMAGE K weight FORM... (FORM: plain or a thread count)\n",
                    argv[0]);
        return 1;
    }
    const int K = std::atoi(argv[2]);
    const double weight = std::atof(argv[3]);
    if (argc > 5) {
        std::printf("%s K=%d weight=%g, CPUs in affinity mask: %d\n", argv[1], K, weight,
                    vesk::availableCpuCount());
        std::printf("%-22s %12s %12s %12s %12s %12s   (per pixel)\n", "form", "conversion",
                    "seeding", "assignment", "update", "clustering");
        // The child processes write to the same output. When it is redirected to a file, an
        // unflushed header would appear after their rows.
        std::fflush(stdout);
        int status = 0;
        for (int i = 4; i < argc; i++) {
            // The quotes keep a path with spaces together as one argument. Each child gets exactly
            // one form, so it takes the timing branch below and starts no further processes.
            const std::string command = std::string(argv[0]) + " '" + argv[1] + "' " + argv[2] +
                                        " " + argv[3] + " " + argv[i];
            // Collects the results with a bitwise or, so a later success cannot hide an earlier
            // failure.
            status |= std::system(command.c_str());
        }
        std::printf("engine's planes, seeds and labels equal the plain form's: %s\n",
                    status == 0 ? "yes" : "NO");
        return status == 0 ? 0 : 2;
    }
    // IMREAD_COLOR delivers three 8-bit channels in the order blue, green, red, whatever the file
    // holds, and the loop below relies on that.
    const cv::Mat image = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (image.empty()) return 1;
    const int width = image.cols, height = image.rows;
    std::vector<std::uint32_t> ubuff;
    ubuff.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; y++) {
        // Fetches each row by itself, since a cv::Mat may have padding between rows.
        const unsigned char* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < width; x++)
            ubuff.push_back(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
    }
    // Exit code 2 means a mismatch, which the parent process sees as a non-zero status.
    return timeForm(ubuff, width, height, K, weight, argv[4]) ? 0 : 2;
}
