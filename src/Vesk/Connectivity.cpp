#include <cassert>

#include "neighbours.h"
#include "vesk/Vesk.h"

// The growth is depth-free: the lists themselves are the work list, so a
// region as large as the image needs no deeper nesting than a small one.
void Vesk::FindNextRecursively(const std::vector<int>& labels, std::vector<int>& nlabels,
                               const int& height, const int& width, const int& h, const int& w,
                               const int& lab, std::vector<int>& xvec, std::vector<int>& yvec,
                               int& count) {
    const int oldlab = labels[h * width + w];
    int pending = count;
    int x = w;
    int y = h;
    for (;;) {
        for (int i = 0; i < 8; i++) {
            const int xx = x + dx8[i];
            const int yy = y + dy8[i];
            if (xx >= 0 && xx < width && yy >= 0 && yy < height) {
                const int ind = yy * width + xx;
                if (nlabels[ind] < 0 && labels[ind] == oldlab) {
                    xvec[count] = xx;
                    yvec[count] = yy;
                    count++;
                    nlabels[ind] = lab;
                }
            }
        }
        if (pending >= count) break;
        x = xvec[pending];
        y = yvec[pending];
        pending++;
    }
}

void Vesk::EnforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                    int& numlabels, const int K) {
    const int sz = width * height;
    const int SUPSZ = sz / K;
    const int threshold = SUPSZ >> 2;

    std::vector<int> nlabels(static_cast<std::size_t>(sz), -1);
    std::vector<int> xvec(static_cast<std::size_t>(sz));
    std::vector<int> yvec(static_cast<std::size_t>(sz));

    int lab = 0;
    int oindex = 0;
    int adjlabel = 0;
    for (int j = 0; j < height; j++) {
        for (int k = 0; k < width; k++, oindex++) {
            if (nlabels[oindex] >= 0) continue;
            nlabels[oindex] = lab;
            // A fragment that turns out small joins the label of the last
            // assigned neighbour of its first pixel.
            for (int n = 0; n < 8; n++) {
                const int x = k + dx8[n];
                const int y = j + dy8[n];
                if (x >= 0 && x < width && y >= 0 && y < height) {
                    const int nindex = y * width + x;
                    if (nlabels[nindex] >= 0) adjlabel = nlabels[nindex];
                }
            }
            xvec[0] = k;
            yvec[0] = j;
            int count = 1;
            FindNextRecursively(labels, nlabels, height, width, j, k, lab, xvec, yvec, count);
            if (count <= threshold) {
                for (int c = 0; c < count; c++) nlabels[yvec[c] * width + xvec[c]] = adjlabel;
            } else {
                lab++;
            }
        }
    }
    numlabels = lab;
    labels.swap(nlabels);
}
