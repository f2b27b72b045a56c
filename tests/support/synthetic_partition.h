// Test images with a known partition: a Voronoi mosaic of cells around
// jittered grid points, each cell one colour with a smooth gradient across it
// and noise on every pixel. The partition is the ground truth the metrics
// tests and the bench score segmentations against. Every number comes from
// one fixed 32-bit generator, so a mosaic is the same on every platform.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vesk_test {

struct MosaicSettings {
    int width = 320;
    int height = 240;
    int cells = 100;       // about this many (one per grid cell)
    double gradient = 40;  // the largest change of a colour channel across a cell
    double noise = 8;      // the largest noise added to a channel, either way
    std::uint32_t seed = 1;
};

// The sizes the docs' figures and the bench use.
inline std::vector<MosaicSettings> standardMosaics() {
    return {{320, 240, 60, 40, 8, 1}, {640, 480, 200, 40, 8, 2}, {1280, 720, 500, 40, 8, 3}};
}

struct Mosaic {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;    // red, green, blue of every pixel, row-major
    std::vector<std::int32_t> truth;  // the cell of every pixel, 0..cells-1
    int cells = 0;

    // The engine's words: blue in bits 0-7, green in 8-15, red in 16-23.
    std::vector<std::uint32_t> packed() const {
        std::vector<std::uint32_t> words(truth.size());
        for (std::size_t p = 0; p < words.size(); p++)
            words[p] = std::uint32_t{rgb[3 * p]} << 16 | std::uint32_t{rgb[3 * p + 1]} << 8 | rgb[3 * p + 2];
        return words;
    }
};

namespace detail {

// A uniform double in [0, 1) from the generator's raw output (the standard
// distributions differ between libraries).
inline double unit(std::mt19937& random) { return random() / 4294967296.0; }

struct Cell {
    double x, y;
    double colour[3];
    double slope[3][2];  // per channel, change per pixel along x and y
};

}  // namespace detail

inline Mosaic makeMosaic(const MosaicSettings& settings) {
    std::mt19937 random(settings.seed);
    Mosaic mosaic;
    mosaic.width = settings.width;
    mosaic.height = settings.height;
    const double area = static_cast<double>(settings.width) * settings.height;
    const double side = std::max(1.0, std::sqrt(area / std::max(1, settings.cells)));
    const int columns = std::max(1, static_cast<int>(std::ceil(settings.width / side)));
    const int rows = std::max(1, static_cast<int>(std::ceil(settings.height / side)));
    std::vector<detail::Cell> cells(static_cast<std::size_t>(columns) * rows);
    for (int j = 0; j < rows; j++) {
        for (int i = 0; i < columns; i++) {
            detail::Cell& c = cells[static_cast<std::size_t>(j) * columns + i];
            c.x = std::min((i + detail::unit(random)) * side, settings.width - 0.5);
            c.y = std::min((j + detail::unit(random)) * side, settings.height - 0.5);
            const double angle = 2 * 3.14159265358979323846 * detail::unit(random);
            for (int k = 0; k < 3; k++) {
                c.colour[k] = 30 + 195 * detail::unit(random);
                const double change = settings.gradient * (2 * detail::unit(random) - 1) / side;
                c.slope[k][0] = change * std::cos(angle);
                c.slope[k][1] = change * std::sin(angle);
            }
        }
    }
    const std::size_t pixels = static_cast<std::size_t>(settings.width) * settings.height;
    mosaic.rgb.resize(3 * pixels);
    mosaic.truth.resize(pixels);
    for (int y = 0; y < settings.height; y++) {
        const int j = std::min(rows - 1, static_cast<int>(y / side));
        for (int x = 0; x < settings.width; x++) {
            const int i = std::min(columns - 1, static_cast<int>(x / side));
            // With one point per grid cell, the nearest lies within two cells.
            int nearest = -1;
            double best = 0;
            for (int jj = std::max(0, j - 2); jj <= std::min(rows - 1, j + 2); jj++) {
                for (int ii = std::max(0, i - 2); ii <= std::min(columns - 1, i + 2); ii++) {
                    const int index = jj * columns + ii;
                    const detail::Cell& c = cells[static_cast<std::size_t>(index)];
                    const double dx = x + 0.5 - c.x, dy = y + 0.5 - c.y;
                    const double d = dx * dx + dy * dy;
                    if (nearest < 0 || d < best) {
                        nearest = index;
                        best = d;
                    }
                }
            }
            const std::size_t p = static_cast<std::size_t>(y) * settings.width + x;
            mosaic.truth[p] = nearest;
            const detail::Cell& c = cells[static_cast<std::size_t>(nearest)];
            for (int k = 0; k < 3; k++) {
                const double shade =
                    c.colour[k] + c.slope[k][0] * (x + 0.5 - c.x) + c.slope[k][1] * (y + 0.5 - c.y);
                const double value = shade + settings.noise * (2 * detail::unit(random) - 1);
                mosaic.rgb[3 * p + k] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            }
        }
    }
    mosaic.cells = static_cast<int>(cells.size());
    return mosaic;
}

}  // namespace vesk_test
