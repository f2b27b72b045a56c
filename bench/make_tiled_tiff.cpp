// Makes the streamed run's large inputs: a photo mirrored over and over to
// WIDTH x HEIGHT, written as a tiled, deflated BigTIFF.
//   vesk_make_tiled_tiff PHOTO WIDTH HEIGHT OUTPUT
// A row of tiles is deflated on every CPU at once and written in order.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/tiled_rgb_tiff.h"
#include "vesk/image_io.h"

namespace {

constexpr int kTile = 256;

int mirrored(const int at, const int size) { return (at / size) % 2 ? size - 1 - at % size : at % size; }

std::vector<std::uint8_t> deflatedTile(const vesk::PackedImage& photo, const int x0, const int y0) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTile) * kTile * 3);
    for (int y = 0; y < kTile; y++) {
        const int py = mirrored(y0 + y, photo.height);
        for (int x = 0; x < kTile; x++) {
            const std::uint32_t word =
                photo.pixels[static_cast<std::size_t>(py) * photo.width + mirrored(x0 + x, photo.width)];
            std::uint8_t* const p = rgb.data() + (static_cast<std::size_t>(y) * kTile + x) * 3;
            p[0] = static_cast<std::uint8_t>(word >> 16);
            p[1] = static_cast<std::uint8_t>(word >> 8);
            p[2] = static_cast<std::uint8_t>(word);
        }
    }
    uLongf size = compressBound(static_cast<uLong>(rgb.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, rgb.data(), static_cast<uLong>(rgb.size()), 1) != Z_OK) std::abort();
    out.resize(size);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PHOTO WIDTH HEIGHT OUTPUT\n", argv[0]);
        return 2;
    }
    vesk::PackedImage photo;
    vesk::Error error;
    if (!vesk::loadImage(argv[1], photo, error)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const vesk_test::TiffFile tiff = vesk_test::openTiledRgbBigTiff(argv[4], width, height, kTile);
    if (!tiff) return 1;
    TIFF* const t = tiff.get();
    const int columns = (width + kTile - 1) / kTile;
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::vector<std::uint8_t>> row(static_cast<std::size_t>(columns));
    for (int y0 = 0; y0 < height; y0 += kTile) {
        std::vector<std::thread> workers;
        for (int w = 0; w < threads; w++)
            workers.emplace_back([&, w] {
                for (int c = w; c < columns; c += threads)
                    row[static_cast<std::size_t>(c)] = deflatedTile(photo, c * kTile, y0);
            });
        for (std::thread& worker : workers) worker.join();
        for (int c = 0; c < columns; c++) {
            std::vector<std::uint8_t>& tile = row[static_cast<std::size_t>(c)];
            const ttile_t index = TIFFComputeTile(t, static_cast<std::uint32_t>(c * kTile),
                                                  static_cast<std::uint32_t>(y0), 0, 0);
            if (TIFFWriteRawTile(t, index, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) return 1;
        }
    }
    return TIFFWriteDirectory(t) == 1 ? 0 : 1;
}
