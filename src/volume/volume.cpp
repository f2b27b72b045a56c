#include "vesk/volume.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/conversion.h"
#include "engine/engine_arguments.h"
#include "engine/image_views.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/large_buffer.h"
#include "vesk/threads.h"
#include "volume/volume_stages.h"

namespace vesk {

namespace {

const char* const kFunction = "segmentVolume";
const int kMostChannels = 16;
// The spacings' ratios to the x spacing stay within a factor of a million,
// which keeps every interval and window of the grid in range.
const double kLeastRatio = 1e-6;
// Below this many voxels per thread, reading the view costs less than a thread's start.
const long long minVoxelsPerThread = 65536;

using detail::reject;

std::size_t voxelCount(const VolumeView& v) {
    if (v.depth < 0 || v.height < 0 || v.width < 0) reject(kFunction, "a side of the volume is negative");
    const long long slice = static_cast<long long>(v.height) * v.width;
    if (slice > 0 && v.depth > INT_MAX / slice)
        reject(kFunction, "the volume holds more than 2147483647 voxels");
    return static_cast<std::size_t>(slice * v.depth);
}

bool takesLab(const VolumeView& v, const ColourSpace space) {
    const bool labChannels = v.channels == 1 || v.channels == 3 || v.channels == 4;
    if (space == ColourSpace::None) return false;
    if (space == ColourSpace::Lab && !labChannels)
        reject(kFunction, "Lab takes 1, 3 or 4 channels, not " + std::to_string(v.channels));
    return labChannels;
}

void checkSpacing(const Spacing& s) {
    for (const double side : {s.z, s.y, s.x})
        if (!std::isfinite(side) || !(side > 0.0))
            reject(kFunction, "every spacing must be finite and above 0");
    for (const double ratio : {s.y / s.x, s.z / s.x})
        if (!(ratio >= kLeastRatio && ratio <= 1.0 / kLeastRatio))
            reject(kFunction, "the y and z spacings must lie within 1e6 times the x spacing either way");
}

void checkOptions(const VolumeOptions& o, const std::size_t sz) {
    detail::checkSegmentOptions(o, sz, kFunction, "depth*height*width");
    checkSpacing(o.spacing);
}

template <typename T>
T valueAt(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

double channelValue(const unsigned char* p, const PixelType type) {
    switch (type) {
    case PixelType::UInt8: return *p;
    case PixelType::UInt16: return valueAt<std::uint16_t>(p);
    case PixelType::Float32: return valueAt<float>(p);
    case PixelType::Float64: return valueAt<double>(p);
    }
    return 0.0;
}

// Calls take(i, voxel) for every voxel of slices [z0, z1), i its raster index.
template <typename Take>
void forEachVoxel(const VolumeView& v, const int z0, const int z1, const Take& take) {
    const unsigned char* const base = static_cast<const unsigned char*>(v.data);
    std::size_t i = static_cast<std::size_t>(z0) * v.height * v.width;
    for (int z = z0; z < z1; z++)
        for (int y = 0; y < v.height; y++) {
            const unsigned char* p = base + z * v.sliceStride + y * v.rowStride;
            for (int x = 0; x < v.width; x++, i++, p += v.columnStride) take(i, p);
        }
}

// The volume's voxels as the engine's packed words (red, green and blue of
// the first three channels, or a grey value as all three), then in Lab.
void readLab(const VolumeView& v, const std::size_t sz, const int threads, LargeBuffer<double> planes[3]) {
    LargeBuffer<std::uint32_t> words(sz);
    {
        // Ended before the conversion starts its own: the pools alive at
        // one time share the CPUs.
        detail::WorkerPool pool(
            detail::threadsForWork(threads, static_cast<long long>(sz), minVoxelsPerThread));
        const std::ptrdiff_t cs = v.channelStride;
        pool.run(pool.size(), [&](const int part) {
            const auto slices = detail::splitRange(v.depth, pool.size(), part);
            forEachVoxel(v, slices.first, slices.second, [&](const std::size_t i, const unsigned char* p) {
                words[i] = v.channels == 1 ? p[0] * 0x010101u
                                           : (static_cast<std::uint32_t>(p[0]) << 16) |
                                                 (static_cast<std::uint32_t>(p[cs]) << 8) | p[2 * cs];
            });
        });
    }
    for (int c = 0; c < 3; c++) planes[c].resize(sz);
    detail::convertToLab(words.data(), static_cast<int>(sz), planes[0].data(), planes[1].data(),
                         planes[2].data(), threads);
}

// 16-bit and floating-point values on the conversion's 8-bit scale, through
// the image engine's reading of a view: the whole volume as one tall image
// when its slices follow each other as rows do, else slice by slice.
void readLabOfValues(const VolumeView& v, const std::size_t sz, const int threads,
                     LargeBuffer<double> planes[3]) {
    for (int c = 0; c < 3; c++) planes[c].resize(sz);
    const bool asRows = v.sliceStride == v.rowStride * v.height;
    const int parts = asRows ? 1 : v.depth;
    const std::size_t partVoxels = asRows ? sz : static_cast<std::size_t>(v.height) * v.width;
    for (int z = 0; z < parts; z++) {
        ImageView slice;
        slice.data = static_cast<const unsigned char*>(v.data) + z * v.sliceStride;
        slice.type = v.type;
        slice.width = v.width;
        slice.height = asRows ? v.depth * v.height : v.height;
        slice.channels = v.channels;
        slice.rowStride = v.rowStride;
        slice.columnStride = v.columnStride;
        slice.channelStride = v.channelStride;
        const std::size_t first = z * partVoxels;
        if (!detail::convertViewToLab(slice, planes[0].data() + first, planes[1].data() + first,
                                      planes[2].data() + first, threads))
            reject(kFunction, "a floating-point value is not finite");
    }
}

// Every channel's values as they are.
void readValues(const VolumeView& v, const std::size_t sz, const int threads,
                std::vector<LargeBuffer<double>>& planes) {
    planes.resize(static_cast<std::size_t>(v.channels));
    for (LargeBuffer<double>& plane : planes) plane.resize(sz);
    detail::WorkerPool pool(detail::threadsForWork(threads, static_cast<long long>(sz), minVoxelsPerThread));
    std::vector<char> finite(static_cast<std::size_t>(pool.size()), 1);
    pool.run(pool.size(), [&](const int part) {
        const auto slices = detail::splitRange(v.depth, pool.size(), part);
        bool allFinite = true;
        forEachVoxel(v, slices.first, slices.second, [&](const std::size_t i, const unsigned char* p) {
            for (int c = 0; c < v.channels; c++) {
                const double value = channelValue(p + c * v.channelStride, v.type);
                allFinite = allFinite && std::isfinite(value);
                planes[c][i] = value;
            }
        });
        finite[part] = allFinite;
    });
    if (std::find(finite.begin(), finite.end(), 0) != finite.end())
        reject(kFunction, "a floating-point value is not finite");
}

// The mask the stages take: null when every voxel is inside, so that such a
// mask runs exactly the unmasked road.
const std::uint8_t* effectiveMask(const MaskView& mask, const std::size_t sz, long long& inside) {
    inside = static_cast<long long>(sz);
    if (!mask.data) return nullptr;
    inside = std::count_if(mask.data, mask.data + mask.size, [](const std::uint8_t m) { return m != 0; });
    return inside == static_cast<long long>(sz) ? nullptr : mask.data;
}

int absorptionThreshold(const int nominal, const double factor) {
    const double threshold = std::floor(static_cast<double>(nominal) * factor);
    return threshold >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
}

}  // namespace

VolumeResult segmentVolume(const VolumeView& volume, const VolumeOptions& options) {
    const std::size_t sz = voxelCount(volume);
    checkOptions(options, sz);
    if (volume.channels < 1 || volume.channels > kMostChannels)
        reject(kFunction, "a volume has 1 to 16 channels, not " + std::to_string(volume.channels));
    if (sz > 0 && !volume.data) reject(kFunction, "no voxel data");
    if (volume.type != PixelType::UInt8 && volume.type != PixelType::UInt16 &&
        volume.type != PixelType::Float32 && volume.type != PixelType::Float64)
        reject(kFunction, "the pixel type is none of PixelType's");
    if (options.colour_space != ColourSpace::Automatic && options.colour_space != ColourSpace::Lab &&
        options.colour_space != ColourSpace::None)
        reject(kFunction, "the colour space is none of ColourSpace's");
    const bool lab = takesLab(volume, options.colour_space);
    const int threads = resolveThreadCount(options.threads);
    const detail::VolumeShape shape{volume.depth, volume.height, volume.width};

    std::vector<LargeBuffer<double>> planes;
    if (lab) {
        planes.resize(3);
        if (volume.type == PixelType::UInt8)
            readLab(volume, sz, threads, planes.data());
        else
            readLabOfValues(volume, sz, threads, planes.data());
    } else {
        readValues(volume, sz, threads, planes);
    }
    detail::VoxelColours colours;
    for (const LargeBuffer<double>& plane : planes) colours.planes.push_back(plane.data());

    long long inside = 0;
    const std::uint8_t* const mask = effectiveMask(options.mask, sz, inside);
    VolumeResult result;
    result.labels.assign(sz, -1);
    if (inside == 0) return result;

    const detail::VolumeGrid grid =
        detail::volumeGrid(shape, inside, options.superpixels, options.spacing.y / options.spacing.x,
                           options.spacing.z / options.spacing.x);
    detail::VolumeSeeds seeds;
    detail::placeVolumeSeeds(colours, shape, grid, mask, threads, seeds);
    detail::VolumeClustering choices;
    choices.iterations = options.iterations;
    choices.weight = options.weight;
    choices.adaptive = options.adaptive;
    choices.mask = mask;
    detail::clusterVolume(colours, shape, grid, choices, threads, seeds, result.labels);

    if (options.enforce_connectivity) {
        const int nominal = static_cast<int>(inside) / options.superpixels;
        result.count = detail::relabelConnectedVolume(
            result.labels, shape, absorptionThreshold(nominal, options.min_size_factor), threads, mask);
    } else {
        result.count = seeds.count();
    }
    if (options.start_label != 0)
        for (int& label : result.labels)
            if (label >= 0) label += options.start_label;
    return result;
}

}  // namespace vesk
