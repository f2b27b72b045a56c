#include <algorithm>
#include <cmath>
#include <cstdint>

#include "infra/parallel.h"
#include "volume/volume_stages.h"

namespace vesk::detail {

const VoxelOffset kVolumeNeighbours[26] = {
    {0, 0, -1}, {0, -1, -1}, {0, -1, 0},  {0, -1, 1},   {0, 0, 1},   {0, 1, 1},   {0, 1, 0},
    {0, 1, -1}, {-1, 0, 0},  {-1, 0, -1}, {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, 1},
    {-1, 1, 1}, {-1, 1, 0},  {-1, 1, -1}, {1, 0, 0},    {1, 0, -1},  {1, -1, -1}, {1, -1, 0},
    {1, -1, 1}, {1, 0, 1},   {1, 1, 1},   {1, 1, 0},    {1, 1, -1},
};

namespace {

// An interval far past any volume's side, so that the casts stay in range
// for the most extreme spacings.
const double kLargestStep = 1 << 30;

int roundedAtLeastOne(const double value) {
    return static_cast<int>(std::min(kLargestStep, std::max(1.0, std::floor(value + 0.5))));
}

}  // namespace

VolumeGrid volumeGrid(const VolumeShape& shape, const long long inside, const int superpixels,
                      const double ry, const double rz) {
    VolumeGrid grid;
    grid.ry = ry;
    grid.rz = rz;
    const double n = static_cast<double>(inside);
    const double k = static_cast<double>(superpixels);
    const double cube = std::cbrt(((n / k) * ry) * rz);
    const double depthOverCube = static_cast<double>(shape.depth) * rz / cube;
    grid.layers = std::min(shape.depth, roundedAtLeastOne(depthOverCube));
    const double perLayer = n * grid.layers / shape.depth;
    const double interval = std::sqrt(perLayer * ry / k);
    grid.step = static_cast<int>(std::min(kLargestStep, interval + 0.5)) + 2;
    grid.rowStep = roundedAtLeastOne(grid.step / ry);
    grid.rowReach = std::max(1.0, grid.step / ry);
    grid.sliceReach = grid.step / rz;
    return grid;
}

namespace {

// The squared differences over every channel of voxels i - d and i + d,
// added in channel order.
double channelDifference(const VoxelColours& colours, const std::size_t i, const std::size_t d) {
    double sum = 0.0;
    for (int c = 0; c < colours.channels(); c++) {
        const double diff = colours.planes[c][i - d] - colours.planes[c][i + d];
        sum = c == 0 ? diff * diff : sum + diff * diff;
    }
    return sum;
}

double gradientAt(const VoxelColours& colours, const VolumeShape& s, const std::uint8_t* mask, const int x,
                  const int y, const int z) {
    if (!(x >= 1 && x < s.width - 1 && y >= 1 && y < s.height - 1)) return 0.0;
    const std::size_t w = static_cast<std::size_t>(s.width);
    const std::size_t slice = s.sliceSize();
    const std::size_t i = z * slice + static_cast<std::size_t>(y) * w + x;
    if (mask && !(mask[i - 1] && mask[i + 1] && mask[i - w] && mask[i + w])) return 0.0;
    const double inPlane = channelDifference(colours, i, 1) + channelDifference(colours, i, w);
    const bool across = z >= 1 && z < s.depth - 1 && (!mask || (mask[i - slice] && mask[i + slice]));
    return across ? inPlane + channelDifference(colours, i, slice) : inPlane;
}

void moveSeed(const VoxelColours& colours, const VolumeShape& s, const std::uint8_t* mask, VolumeSeeds& seeds,
              const int n) {
    const int ox = static_cast<int>(seeds.x[n]);
    const int oy = static_cast<int>(seeds.y[n]);
    const int oz = static_cast<int>(seeds.z[n]);
    int bx = ox, by = oy, bz = oz;
    double best = gradientAt(colours, s, mask, ox, oy, oz);
    for (const VoxelOffset& o : kVolumeNeighbours) {
        const int nx = ox + o.dx, ny = oy + o.dy, nz = oz + o.dz;
        if (nx < 0 || nx >= s.width || ny < 0 || ny >= s.height || nz < 0 || nz >= s.depth) continue;
        const std::size_t j = nz * s.sliceSize() + static_cast<std::size_t>(ny) * s.width + nx;
        if (mask && !mask[j]) continue;
        const double g = gradientAt(colours, s, mask, nx, ny, nz);
        if (g < best) {
            best = g;
            bx = nx;
            by = ny;
            bz = nz;
        }
    }
    if (bx == ox && by == oy && bz == oz) return;
    const std::size_t j = bz * s.sliceSize() + static_cast<std::size_t>(by) * s.width + bx;
    seeds.x[n] = bx;
    seeds.y[n] = by;
    seeds.z[n] = bz;
    for (int c = 0; c < seeds.channels; c++)
        seeds.colour[static_cast<std::size_t>(n) * seeds.channels + c] = colours.planes[c][j];
}

// The grid positions along one axis, as the engine lays them: strips of
// `step`, the surplus spread over the strips, the last held on the side.
std::vector<int> axisPositions(const int side, const int step) {
    const int strips = static_cast<int>(static_cast<double>(side) / static_cast<double>(step) + 0.5);
    const double errPerStrip = static_cast<double>(side - step * strips) / static_cast<double>(strips);
    std::vector<int> positions;
    for (int t = 0; t < strips; t++)
        positions.push_back(std::min(step / 2 + t * step + static_cast<int>(t * errPerStrip), side - 1));
    return positions;
}

// Below this many seeds a thread costs more than the moves it takes.
const long long minSeedsPerThread = 256;

}  // namespace

void placeVolumeSeeds(const VoxelColours& colours, const VolumeShape& shape, const VolumeGrid& grid,
                      const std::uint8_t* mask, const int threads, VolumeSeeds& seeds) {
    seeds.channels = colours.channels();
    seeds.colour.clear();
    seeds.x.clear();
    seeds.y.clear();
    seeds.z.clear();
    const auto addSeed = [&](const int X, const int Y, const int Z) {
        const std::size_t i = Z * shape.sliceSize() + static_cast<std::size_t>(Y) * shape.width + X;
        for (int c = 0; c < seeds.channels; c++) seeds.colour.push_back(colours.planes[c][i]);
        seeds.x.push_back(X);
        seeds.y.push_back(Y);
        seeds.z.push_back(Z);
    };
    const std::vector<int> columns = axisPositions(shape.width, grid.step);
    const std::vector<int> rows = axisPositions(shape.height, grid.rowStep);
    for (int l = 0; l < grid.layers; l++) {
        const int Z = static_cast<int>((2LL * l + 1) * shape.depth / (2LL * grid.layers));
        for (const int Y : rows)
            for (const int X : columns)
                if (!mask || mask[Z * shape.sliceSize() + static_cast<std::size_t>(Y) * shape.width + X])
                    addSeed(X, Y, Z);
    }
    if (mask && seeds.x.empty()) {
        const std::size_t sz = shape.voxels();
        const std::uint8_t* const first =
            std::find_if(mask, mask + sz, [](const std::uint8_t m) { return m != 0; });
        if (first != mask + sz) {
            const std::size_t i = static_cast<std::size_t>(first - mask);
            addSeed(static_cast<int>(i % shape.width), static_cast<int>(i / shape.width % shape.height),
                    static_cast<int>(i / shape.sliceSize()));
        }
    }
    // Each seed's move reads the planes alone and writes only its own entries.
    const int count = seeds.count();
    const int parts = std::max(1, threads);
    WorkerPool pool(threadsForWork(threads, count, minSeedsPerThread));
    pool.run(parts, [&](const int part) {
        const auto range = splitRange(count, parts, part);
        for (int n = range.first; n < range.second; n++) moveSeed(colours, shape, mask, seeds, n);
    });
}

}  // namespace vesk::detail
