/*
 * Refines cluster seeds in colour and position over ten rounds of a k-means search limited to a
 * window around each seed. Each round first gives pixels to the nearest seed whose window covers
 * them, then moves the seeds to the mean of their pixels. The seed vectors and klabels are read
 * and updated in place, so they must be filled beforehand, with klabels holding one entry per
 * pixel in row order.
 */
#include <algorithm>
#include <cassert>
#include <cfloat>

#include "vesk/Vesk.h"

void Vesk::PerformVeskClustering(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                                 std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                                 std::vector<double>& kseedsy, std::vector<int>& klabels,
                                 const int& STEP, const double weight) {
    const int sz = m_width * m_height;
    const int numk = static_cast<int>(kseedsl.size());

    std::vector<double> sigmal(numk, 0.0);
    std::vector<double> sigmaa(numk, 0.0);
    std::vector<double> sigmab(numk, 0.0);
    std::vector<double> sigmax(numk, 0.0);
    std::vector<double> sigmay(numk, 0.0);
    std::vector<double> clustersize(numk, 0.0);
    std::vector<double> inv(numk, 0.0);
    std::vector<double> distvec(static_cast<std::size_t>(sz), DBL_MAX);

    const double S = STEP;
    // Squared distances are compared directly, so the spatial term is scaled
    // by 1/(S/weight)^2 rather than by its root.
    const double q = S / weight;
    // With STEP 20 and weight 10, q is 2 and invwt 0.25, so a pixel 4 columns from the seed adds
    // 16 * 0.25 = 4 to the squared colour distance. A larger weight makes position count for more.
    const double invwt = 1.0 / (q * q);

    for (int itr = 0; itr < 10; itr++) {
        // Distances are stale once the seeds have moved. Labels are not reset, so a pixel that no
        // window covers this round keeps its earlier one.
        std::fill(distvec.begin(), distvec.end(), DBL_MAX);
        for (int n = 0; n < numk; n++) {
            // The window is clipped to the image and its upper bounds are exclusive: for S = 20, a
            // seed at x = 5.5 scans columns 0 to 24.
            const int y1 = static_cast<int>(std::max(0.0, kseedsy[n] - S));
            const int y2 = static_cast<int>(std::min(kseedsy[n] + S, static_cast<double>(m_height)));
            const int x1 = static_cast<int>(std::max(0.0, kseedsx[n] - S));
            const int x2 = static_cast<int>(std::min(kseedsx[n] + S, static_cast<double>(m_width)));
            for (int y = y1; y < y2; y++) {
                for (int x = x1; x < x2; x++) {
                    assert(y < m_height && x < m_width && y >= 0 && x >= 0);
                    const int i = y * m_width + x;
                    const double dl = m_lChannel[i] - kseedsl[n];
                    const double da = m_aChannel[i] - kseedsa[n];
                    const double db = m_bChannel[i] - kseedsb[n];
                    const double dist = (dl * dl + da * da) + db * db;
                    const double ddx = x - kseedsx[n];
                    const double ddy = y - kseedsy[n];
                    const double distxy = ddx * ddx + ddy * ddy;
                    const double D = distxy * invwt + dist;
                    // Strictly less: the lower-numbered seed keeps a tied pixel.
                    if (D < distvec[i]) {
                        distvec[i] = D;
                        klabels[i] = n;
                    }
                }
            }
        }

        std::fill(sigmal.begin(), sigmal.end(), 0.0);
        std::fill(sigmaa.begin(), sigmaa.end(), 0.0);
        std::fill(sigmab.begin(), sigmab.end(), 0.0);
        std::fill(sigmax.begin(), sigmax.end(), 0.0);
        std::fill(sigmay.begin(), sigmay.end(), 0.0);
        std::fill(clustersize.begin(), clustersize.end(), 0.0);
        int ind = 0;
        for (int r = 0; r < m_height; r++) {
            for (int c = 0; c < m_width; c++, ind++) {
                const int k = klabels[ind];
                // A pixel no window has reached yet belongs to no cluster.
                if (k < 0) continue;
                sigmal[k] += m_lChannel[ind];
                sigmaa[k] += m_aChannel[ind];
                sigmab[k] += m_bChannel[ind];
                sigmax[k] += c;
                sigmay[k] += r;
                clustersize[k] += 1.0;
            }
        }
        for (int k = 0; k < numk; k++) {
            // An empty cluster has zero sums as well, so a size of 1 keeps the division finite and
            // sets all five seed values to 0.
            if (clustersize[k] <= 0) clustersize[k] = 1;
            inv[k] = 1.0 / clustersize[k];
        }
        for (int k = 0; k < numk; k++) {
            // The labels were chosen with the seeds as they stood before this update, so on return
            // the seeds are the means of the final labels.
            kseedsl[k] = sigmal[k] * inv[k];
            kseedsa[k] = sigmaa[k] * inv[k];
            kseedsb[k] = sigmab[k] * inv[k];
            kseedsx[k] = sigmax[k] * inv[k];
            kseedsy[k] = sigmay[k] * inv[k];
        }
    }
}
