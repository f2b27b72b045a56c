// Compactness, contour density, explained variation and the superpixel count:
// one pass over the labels (and the image) filling per-band integer tables,
// then one pass over the labels in order for the double sums.
#include <array>
#include <cmath>

#include "metrics/figures.h"

namespace vesk::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Per-label integer sums of one band of rows.
struct LabelSums {
    // The first index is the band and the second the label. The colour tables stay empty when
    // there is no image.
    std::vector<std::vector<std::int64_t>> size, perimeter, red, green, blue;

    LabelSums(const int bands) : size(bands), perimeter(bands), red(bands), green(bands), blue(bands) {}

    // Runs inside the band's own worker and touches only that band's tables. It is needed for a
    // band without rows too, because sumIntoFirst reads every table over the full range.
    void allocate(const int band, const std::int32_t range, const bool colours) {
        const std::size_t b = static_cast<std::size_t>(band);
        size[b].assign(static_cast<std::size_t>(range), 0);
        perimeter[b].assign(static_cast<std::size_t>(range), 0);
        if (!colours) return;
        red[b].assign(static_cast<std::size_t>(range), 0);
        green[b].assign(static_cast<std::size_t>(range), 0);
        blue[b].assign(static_cast<std::size_t>(range), 0);
    }
};

// Each band's count of S's boundary pixels and histogram of each colour.
struct BandCounts {
    std::int64_t boundaryPixels = 0;
    // The first index is the channel and the second the sample value; the braces start every bin
    // at zero.
    std::array<std::array<std::int64_t, 256>, 3> histogram{};
};

// Reads the red, green and blue of a pixel as vesk::packPixels does.
struct ColourReader {
    // Held by reference, so the view must outlive the reader.
    const PixelView& view;

    std::array<int, 3> at(const int x, const int y) const {
        // Separate strides for rows, columns and channels let the same code read interleaved and
        // planar images. A grey sample is repeated three times, and a fourth channel is never
        // read.
        const std::uint8_t* pixel = view.data + y * view.rowStride + x * view.columnStride;
        if (view.channels == 1) return {pixel[0], pixel[0], pixel[0]};
        return {pixel[0], pixel[view.channelStride], pixel[2 * view.channelStride]};
    }
};

// Fills one band's tables and its rows of the boundary marks. The rows just outside the band are
// read as neighbours but never written, so the counts do not depend on where the bands are cut.
void scanBand(const DenseLabels& labels, const int width, const int height, const PixelView* image,
              const int band, const int y0, const int y1, LabelSums& sums, BandCounts& counts,
              std::uint8_t* boundary) {
    const std::size_t b = static_cast<std::size_t>(band);
    std::int64_t* size = sums.size[b].data();
    std::int64_t* perimeter = sums.perimeter[b].data();
    for (int y = y0; y < y1; y++) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * width;
        const std::int32_t* row = labels.data() + rowStart;
        // Null only at the top of the whole map, not at the top of a band; the same holds for the
        // row below.
        const std::int32_t* above = y > 0 ? row - width : nullptr;
        const std::int32_t* below = y + 1 < height ? row + width : nullptr;
        for (int x = 0; x < width; x++) {
            const std::int32_t label = row[x];
            if (label < 0) {
                // Written explicitly so that every pixel of the buffer gets a value. The pixel
                // enters no sum, yet a labelled neighbour still sees it as unlike and becomes a
                // boundary pixel.
                boundary[rowStart + x] = 0;
                continue;
            }
            const int unlike = (x > 0 && row[x - 1] != label) + (x + 1 < width && row[x + 1] != label) +
                               (above && above[x] != label) + (below && below[x] != label);
            // Sides on the map's edge add to the perimeter but do not make a boundary pixel. A 2
            // by 2 superpixel has perimeter 8 in the middle of the map or in a corner, but in the
            // corner its outermost pixel is not marked.
            const int border = (x == 0) + (x + 1 == width) + (!above) + (!below);
            size[label]++;
            perimeter[label] += unlike + border;
            boundary[rowStart + x] = unlike > 0;
            counts.boundaryPixels += unlike > 0;
        }
        if (!image) continue;
        const ColourReader colours{*image};
        for (int x = 0; x < width; x++) {
            const std::int32_t label = row[x];
            if (label < 0) continue;
            const std::array<int, 3> c = colours.at(x, y);
            // Integer sums come out the same in any order, so the number of bands cannot change
            // the result.
            sums.red[b][static_cast<std::size_t>(label)] += c[0];
            sums.green[b][static_cast<std::size_t>(label)] += c[1];
            sums.blue[b][static_cast<std::size_t>(label)] += c[2];
            for (int k = 0; k < 3; k++)
                counts.histogram[static_cast<std::size_t>(k)]
                                [static_cast<std::size_t>(c[static_cast<std::size_t>(k)])]++;
        }
    }
}

// sum_p |I_p - mu|^2 from the colour histograms, bins in order.
double totalVariation(const std::array<std::array<std::int64_t, 256>, 3>& histogram,
                      const std::array<double, 3>& mean) {
    // Works from at most 768 bins instead of the pixels, so the rounding does not depend on the
    // thread count. Two grey pixels of 10 and 20 with mean 15 give 50 per channel, 150 in all.
    double total = 0;
    for (std::size_t k = 0; k < 3; k++) {
        for (int v = 0; v < 256; v++) {
            const double d = v - mean[k];
            total += static_cast<double>(histogram[k][static_cast<std::size_t>(v)]) * (d * d);
        }
    }
    return total;
}

}  // namespace

OwnFigures ownFigures(const DenseLabels& labels, const int width, const int height, const PixelView* image,
                      WorkerPool& pool, LargeBuffer<std::uint8_t>& boundary) {
    const long long pixels = static_cast<long long>(width) * height;
    boundary.resize(static_cast<std::size_t>(pixels));
    const int bands = bandsForTables(pool, pixels, labels.range());
    LabelSums sums(bands);
    std::vector<BandCounts> counts(static_cast<std::size_t>(bands));
    forEachBand(pool, bands, height, [&](const int band, const int y0, const int y1) {
        // Has to precede scanBand, which takes pointers into these tables.
        sums.allocate(band, labels.range(), image != nullptr);
        scanBand(labels, width, height, image, band, y0, y1, sums, counts[static_cast<std::size_t>(band)],
                 boundary.data());
    });
    // From here on the first table holds the totals over all bands, which the loops below read as
    // index 0.
    sumIntoFirst(pool, sums.size);
    sumIntoFirst(pool, sums.perimeter);

    OwnFigures figures;
    std::int64_t counted = 0;
    std::int64_t boundaryPixels = 0;
    for (const BandCounts& c : counts) boundaryPixels += c.boundaryPixels;
    double compactness = 0;
    for (std::int32_t k = 0; k < labels.range(); k++) {
        const std::int64_t size = sums.size[0][static_cast<std::size_t>(k)];
        // Labels kept as their own index may leave gaps in the range; these are not superpixels
        // and would divide by zero.
        if (size == 0) continue;
        const double area = static_cast<double>(size);
        const double perimeter = static_cast<double>(sums.perimeter[0][static_cast<std::size_t>(k)]);
        // Weights each superpixel's 4 pi A / P^2 by its area A. Area 4 with perimeter 8 gives
        // about 0.785. The perimeter is never 0 here, since the topmost pixel of a label has an
        // unlike neighbour or the map's edge above it.
        compactness += area * (4 * kPi * area / (perimeter * perimeter));
        counted += size;
        figures.superpixels++;
    }
    if (counted > 0) {
        figures.compactness = compactness / static_cast<double>(counted);
        figures.contourDensity = static_cast<double>(boundaryPixels) / static_cast<double>(counted);
    }
    if (!image) return figures;

    sumIntoFirst(pool, sums.red);
    sumIntoFirst(pool, sums.green);
    sumIntoFirst(pool, sums.blue);
    std::array<std::array<std::int64_t, 256>, 3> histogram{};
    for (const BandCounts& c : counts)
        for (std::size_t k = 0; k < 3; k++)
            for (std::size_t v = 0; v < 256; v++) histogram[k][v] += c.histogram[k][v];
    // The mean comes from the same histogram as the total variation, so both cover exactly the
    // labelled pixels.
    std::array<std::int64_t, 3> totals{};
    for (std::size_t k = 0; k < 3; k++)
        for (std::size_t v = 0; v < 256; v++) totals[k] += histogram[k][v] * static_cast<std::int64_t>(v);
    figures.hasExplainedVariation = true;
    // The answer for the two early returns below: no labelled pixel, or no colour variation to
    // explain.
    figures.explainedVariation = 1;
    if (counted == 0) return figures;
    const std::array<double, 3> mean{static_cast<double>(totals[0]) / counted,
                                     static_cast<double>(totals[1]) / counted,
                                     static_cast<double>(totals[2]) / counted};
    const double total = totalVariation(histogram, mean);
    // An exact comparison works because labelled pixels of one single colour have exactly that
    // colour as their mean, which makes every term 0.
    if (total == 0) return figures;
    // Sums the variation between superpixel means. Grey values 10, 20, 30, 40 split into two pairs
    // have means 15 and 35 around 25, so each channel gives 400 of a total of 500 and the result
    // is 0.8.
    double explained = 0;
    for (std::int32_t k = 0; k < labels.range(); k++) {
        const std::size_t i = static_cast<std::size_t>(k);
        const std::int64_t size = sums.size[0][i];
        if (size == 0) continue;
        const double area = static_cast<double>(size);
        const double dr = static_cast<double>(sums.red[0][i]) / area - mean[0];
        const double dg = static_cast<double>(sums.green[0][i]) / area - mean[1];
        const double db = static_cast<double>(sums.blue[0][i]) / area - mean[2];
        explained += area * ((dr * dr + dg * dg) + db * db);
    }
    figures.explainedVariation = explained / total;
    return figures;
}

}  // namespace vesk::detail
