// Scaling down by hand: the library links only OpenCV's core and codecs, not
// its image processing module, and an area average is all a thumbnail needs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "vesk/report.h"

namespace vesk {

namespace {

// Each output sample of a line of n inputs scaled to m is the average over its
// share [k*n/m, (k+1)*n/m) of the input, partial pixels weighted by their cover.
struct Tap {
    // Position along the input line, from 0 to n - 1.
    int index;
    // Part of the sample this input supplies; the weights of one sample add up to 1, apart from
    // rounding.
    double weight;
};

// Returns one list of taps per output sample. With n = 5 and m = 2 the scale is 2.5: sample 0
// takes pixels 0, 1 and 2 with weights 0.4, 0.4 and 0.2, and sample 1 takes pixels 2, 3 and 4 with
// 0.2, 0.4 and 0.4.
std::vector<std::vector<Tap>> areaTaps(int n, int m) {
    std::vector<std::vector<Tap>> taps(m);
    const double scale = static_cast<double>(n) / m;
    for (int k = 0; k < m; ++k) {
        const double lo = k * scale;
        const double hi = (k + 1) * scale;
        const int first = static_cast<int>(std::floor(lo));
        // The cap at n - 1 matters when rounding lifts hi just above n, which would otherwise
        // yield an index past the line.
        const int last = std::min(n - 1, static_cast<int>(std::ceil(hi)) - 1);
        for (int i = first; i <= last; ++i) {
            const double cover = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            if (cover > 0) taps[k].push_back({i, cover / scale});
        }
    }
    return taps;
}

}  // namespace

std::vector<std::uint32_t> downscaleImage(const std::vector<std::uint32_t>& pixels, int width, int height,
                                          int maxSide, int& outWidth, int& outHeight) {
    if (width < 0 || height < 0 || maxSide < 1 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        throw std::invalid_argument("downscaleImage: bad size");
    // An image that already fits is returned word for word, top byte included, and is never
    // enlarged.
    if (width <= maxSide && height <= maxSide) {
        outWidth = width;
        outHeight = height;
        return pixels;
    }
    // One factor for both sides keeps the proportions: 4000 x 3000 with maxSide 400 gives 400 x
    // 300.
    const double scale = static_cast<double>(maxSide) / std::max(width, height);
    // A very thin image could round to nothing, as 2000 x 1 at maxSide 100 does in height, so each
    // side keeps at least one pixel.
    outWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
    outHeight = std::max(1, static_cast<int>(std::lround(height * scale)));
    const auto xTaps = areaTaps(width, outWidth);
    const auto yTaps = areaTaps(height, outHeight);

    // Rows first into three planes of doubles, then columns.
    const std::size_t ow = static_cast<std::size_t>(outWidth);
    // Holds height rows of outWidth samples, the three channels of a sample side by side. The
    // values stay fractional so that rounding happens once, after the column pass.
    std::vector<double> rows(static_cast<std::size_t>(height) * ow * 3, 0.0);
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* src = pixels.data() + static_cast<std::size_t>(y) * width;
        double* dst = rows.data() + static_cast<std::size_t>(y) * ow * 3;
        for (int x = 0; x < outWidth; ++x) {
            double c[3] = {0, 0, 0};
            for (const Tap& t : xTaps[x])
                for (int ch = 0; ch < 3; ++ch) c[ch] += t.weight * ((src[t.index] >> (8 * ch)) & 0xff);
            for (int ch = 0; ch < 3; ++ch) dst[3 * x + ch] = c[ch];
        }
    }
    std::vector<std::uint32_t> out(ow * static_cast<std::size_t>(outHeight));
    for (int y = 0; y < outHeight; ++y) {
        for (int x = 0; x < outWidth; ++x) {
            double c[3] = {0, 0, 0};
            for (const Tap& t : yTaps[y])
                for (int ch = 0; ch < 3; ++ch)
                    c[ch] += t.weight * rows[(static_cast<std::size_t>(t.index) * ow + x) * 3 + ch];
            // Only the low three bytes are filled, so the top byte of a scaled pixel is 0.
            std::uint32_t word = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const long v = std::lround(c[ch]);
                word |= static_cast<std::uint32_t>(std::clamp(v, 0L, 255L)) << (8 * ch);
            }
            out[static_cast<std::size_t>(y) * ow + x] = word;
        }
    }
    return out;
}

// An output pixel becomes 1 when at least one nonzero input pixel lands on it, so a line one pixel
// wide survives where averaging would fade it.
std::vector<std::uint8_t> downscaleMask(const std::vector<std::uint8_t>& mask, int width, int height,
                                        int outWidth, int outHeight) {
    // Enlarging is refused: with no more outputs than inputs, every output pixel receives at least
    // one centre and no gaps appear.
    if (width < 0 || height < 0 ||
        mask.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) || outWidth < 1 ||
        outHeight < 1 || outWidth > width || outHeight > height)
        throw std::invalid_argument("downscaleMask: bad size");
    // Pixel x's centre x + 1/2 lands in floor((2x + 1) * out / (2 * side)), in integers.
    const auto target = [](int x, int side, int out) {
        // With side 5 and out 2, x = 0 and 1 go to 0, and x = 2, 3 and 4 go to 1. The product is
        // taken in 64 bits because it can outgrow an int.
        return static_cast<std::size_t>((2 * static_cast<std::int64_t>(x) + 1) * out /
                                        (2 * static_cast<std::int64_t>(side)));
    };
    // The column targets are the same for every row, so they are worked out once.
    std::vector<std::size_t> column(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) column[static_cast<std::size_t>(x)] = target(x, width, outWidth);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight),
                                  0);
    for (int y = 0; y < height; ++y) {
        const std::size_t row = target(y, height, outHeight) * static_cast<std::size_t>(outWidth);
        const std::uint8_t* src = mask.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x)
            if (src[x]) out[row + column[static_cast<std::size_t>(x)]] = 1;
    }
    return out;
}

}  // namespace vesk
