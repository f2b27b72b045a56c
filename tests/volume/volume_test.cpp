// vesk::segmentVolume: one slice is the image (the golden files and
// vesk::segment with options), the run equals its plain form
// (support/plain_volume.h) on a table of small volumes, every label is one
// 26-connected region, the thread count changes nothing, thick slices keep
// segments apart, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/plain_forms.h"
#include "support/plain_volume.h"
#include "vesk/image_io.h"
#include "vesk/segment.h"
#include "vesk/volume.h"
#include "volume/volume_stages.h"

namespace {

namespace detail = vesk::detail;

const std::string data = VESK_TEST_DATA;

// Voxel values in a buffer of their own type, laid out slice after slice,
// row after row, channel after channel.
struct OwnedVolume {
    int depth = 0, height = 0, width = 0, channels = 3;
    vesk::PixelType type = vesk::PixelType::UInt8;
    std::vector<unsigned char> bytes;

    static std::size_t sizeOf(const vesk::PixelType t) {
        switch (t) {
        case vesk::PixelType::UInt8: return 1;
        case vesk::PixelType::UInt16: return 2;
        case vesk::PixelType::Float32: return 4;
        case vesk::PixelType::Float64: return 8;
        }
        return 1;
    }
    std::size_t voxels() const { return static_cast<std::size_t>(depth) * height * width; }

    void set(const std::size_t voxel, const int c, const double value) {
        unsigned char* p = bytes.data() + (voxel * channels + c) * sizeOf(type);
        if (type == vesk::PixelType::UInt8) {
            *p = static_cast<std::uint8_t>(value);
        } else if (type == vesk::PixelType::UInt16) {
            const auto v = static_cast<std::uint16_t>(value);
            std::memcpy(p, &v, sizeof v);
        } else if (type == vesk::PixelType::Float32) {
            const auto v = static_cast<float>(value);
            std::memcpy(p, &v, sizeof v);
        } else {
            std::memcpy(p, &value, sizeof value);
        }
    }

    vesk::VolumeView view() const {
        vesk::VolumeView v;
        v.data = bytes.data();
        v.type = type;
        v.depth = depth;
        v.height = height;
        v.width = width;
        v.channels = channels;
        v.channelStride = static_cast<std::ptrdiff_t>(sizeOf(type));
        v.columnStride = v.channelStride * channels;
        v.rowStride = v.columnStride * width;
        v.sliceStride = v.rowStride * height;
        return v;
    }
};

// Soft colour blobs that drift from slice to slice, with a little noise, so
// that segments have edges to find in every direction.
OwnedVolume blobs(const int depth, const int height, const int width, const int channels,
                  const vesk::PixelType type = vesk::PixelType::UInt8, const unsigned seed = 7) {
    OwnedVolume v;
    v.depth = depth;
    v.height = height;
    v.width = width;
    v.channels = channels;
    v.type = type;
    v.bytes.resize(v.voxels() * channels * OwnedVolume::sizeOf(type));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(0, 24);
    std::size_t i = 0;
    for (int z = 0; z < depth; z++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++, i++)
                for (int c = 0; c < channels; c++) {
                    const double wave = std::sin(0.45 * x + 0.9 * c + 0.3 * z) * std::cos(0.37 * y - 0.5 * c);
                    const int value = static_cast<int>(110 + 100 * wave) + noise(random);
                    v.set(i, c, value);
                }
    return v;
}

std::vector<std::uint8_t> ballMask(const int depth, const int height, const int width) {
    std::vector<std::uint8_t> mask;
    const double cz = depth / 2.0, cy = height / 2.0, cx = width / 2.0;
    const double r = std::min({depth, height, width}) / 2.0;
    for (int z = 0; z < depth; z++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const double d = (z - cz) * (z - cz) + (y - cy) * (y - cy) + (x - cx) * (x - cx);
                mask.push_back(d < r * r ? 1 : 0);
            }
    return mask;
}

vesk::VolumeResult run(const OwnedVolume& v, vesk::VolumeOptions o, const std::vector<std::uint8_t>& mask,
                       const int threads) {
    if (!mask.empty()) o.mask = {mask.data(), mask.size()};
    o.threads = threads;
    return vesk::segmentVolume(v.view(), o);
}

// The volume as the plain form takes it: Lab through the plain conversion of
// the packed words, or the channel values as they are.
plain_volume::Volume plainVolume(const OwnedVolume& v, const bool lab) {
    plain_volume::Volume p;
    p.depth = v.depth;
    p.height = v.height;
    p.width = v.width;
    const std::size_t n = v.voxels();
    const vesk::VolumeView view = v.view();
    const auto value = [&](const std::size_t i, const int c) {
        const unsigned char* b = v.bytes.data() + (i * v.channels + c) * OwnedVolume::sizeOf(v.type);
        if (v.type == vesk::PixelType::UInt8) return static_cast<double>(*b);
        if (v.type == vesk::PixelType::UInt16) {
            std::uint16_t u;
            std::memcpy(&u, b, sizeof u);
            return static_cast<double>(u);
        }
        if (v.type == vesk::PixelType::Float32) {
            float f;
            std::memcpy(&f, b, sizeof f);
            return static_cast<double>(f);
        }
        double d;
        std::memcpy(&d, b, sizeof d);
        return d;
    };
    if (lab) {
        std::vector<std::uint32_t> words(n);
        for (std::size_t i = 0; i < n; i++) {
            const auto channel = [&](const int c) { return static_cast<std::uint32_t>(value(i, c)); };
            words[i] = view.channels == 1 ? channel(0) * 0x010101u
                                          : (channel(0) << 16) | (channel(1) << 8) | channel(2);
        }
        const plain::Planes planes = plain::convert(words);
        p.channels = {planes.l, planes.a, planes.b};
    } else {
        p.channels.assign(static_cast<std::size_t>(v.channels), std::vector<double>(n));
        for (std::size_t i = 0; i < n; i++)
            for (int c = 0; c < v.channels; c++) p.channels[c][i] = value(i, c);
    }
    return p;
}

plain_volume::Options plainOptions(const vesk::VolumeOptions& o, const std::vector<std::uint8_t>& mask) {
    plain_volume::Options p;
    p.superpixels = o.superpixels;
    p.weight = o.weight;
    p.iterations = o.iterations;
    p.mask = mask;
    p.minSizeFactor = o.min_size_factor;
    p.enforceConnectivity = o.enforce_connectivity;
    p.adaptive = o.adaptive;
    p.startLabel = o.start_label;
    p.spacingZ = o.spacing.z;
    p.spacingY = o.spacing.y;
    p.spacingX = o.spacing.x;
    return p;
}

// Why labels fail the connectivity pass's promise, or empty: labels 0 ..
// count - 1 (-1 exactly outside the mask), each one 26-connected region,
// numbered in the raster order of their first voxels.
std::string labelProblem(const std::vector<int>& labels, const int depth, const int height, const int width,
                         const int count, const std::vector<std::uint8_t>& mask) {
    const int total = depth * height * width;
    std::vector<char> seen(static_cast<std::size_t>(count), 0);
    std::vector<char> reached(static_cast<std::size_t>(total), 0);
    int next = 0;
    for (int i = 0; i < total; i++) {
        const bool inside = mask.empty() || mask[i];
        if (!inside) {
            if (labels[i] != -1) return "voxel " + std::to_string(i) + " outside the mask is labelled";
            continue;
        }
        const int label = labels[i];
        if (label < 0 || label >= count)
            return "voxel " + std::to_string(i) + " has label " + std::to_string(label);
        if (reached[i]) continue;
        if (seen[label]) return "label " + std::to_string(label) + " covers two regions";
        if (label != next) return "label " + std::to_string(label) + " is out of raster order";
        seen[label] = 1;
        next++;
        std::vector<int> pending{i};
        reached[i] = 1;
        while (!pending.empty()) {
            const int j = pending.back();
            pending.pop_back();
            const int z = j / (height * width), y = j / width % height, x = j % width;
            for (int dz = -1; dz <= 1; dz++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int nz = z + dz, ny = y + dy, nx = x + dx;
                        if (nz < 0 || nz >= depth || ny < 0 || ny >= height || nx < 0 || nx >= width)
                            continue;
                        const int k = (nz * height + ny) * width + nx;
                        if (!reached[k] && labels[k] == label) {
                            reached[k] = 1;
                            pending.push_back(k);
                        }
                    }
        }
    }
    if (next != count) return std::to_string(count - next) + " labels cover no voxel";
    return "";
}

vesk::PackedImage loadGolden(const std::string& name) {
    vesk::PackedImage image;
    std::string error;
    EXPECT_TRUE(vesk::loadImage(data + "/golden/" + name, image, error)) << error;
    return image;
}

// An image as a volume of one slice: its red, green and blue bytes.
OwnedVolume oneSlice(const vesk::PackedImage& image) {
    OwnedVolume v;
    v.depth = 1;
    v.height = image.height;
    v.width = image.width;
    v.channels = 3;
    v.bytes = vesk::unpackRgb(image.pixels);
    return v;
}

std::vector<int> readLabelFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> labels(bytes.size() / sizeof(int));
    std::memcpy(labels.data(), bytes.data(), labels.size() * sizeof(int));
    return labels;
}

TEST(Volume, OneSliceGivesTheGoldenLabels) {
    struct Case {
        const char* image;
        int superpixels;
        double weight;
        const char* folder;
        double spacingZ;
    };
    const Case cases[] = {
        {"fruits.png", 100, 10, "fruits_K100_w10", 1.0},
        {"fruits.png", 400, 20, "fruits_K400_w20", 250.0},
        {"board_64x48.png", 20, 10, "board_64x48_K20_w10", 0.01},
        {"aero3.png", 1000, 5, "aero3_K1000_w5", 3.5},
        {"fruits_grey_31x17.png", 200, 10, "fruits_grey_31x17_K200_w10", 1e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const vesk::PackedImage image = loadGolden(c.image);
        vesk::VolumeOptions o;
        o.superpixels = c.superpixels;
        o.weight = c.weight;
        o.spacing = {c.spacingZ, 1.0, 1.0};
        const vesk::VolumeResult r = run(oneSlice(image), o, {}, 0);
        const std::string base = std::string(c.image).substr(0, std::string(c.image).size() - 4);
        EXPECT_EQ(r.labels, readLabelFile(data + "/golden/" + c.folder + "/" + base + ".dat"));
    }
}

TEST(Volume, OneSliceEqualsTheImageWithEveryOption) {
    const vesk::PackedImage image = loadGolden("board_64x48.png");
    const std::vector<std::uint8_t> disc = [&] {
        std::vector<std::uint8_t> m;
        for (int y = 0; y < image.height; y++)
            for (int x = 0; x < image.width; x++)
                m.push_back((x - 30) * (x - 30) + (y - 22) * (y - 22) < 400);
        return m;
    }();
    struct Case {
        const char* name;
        std::function<void(vesk::SegmentOptions&)> set;
        bool masked;
    };
    const Case cases[] = {
        {"mask", [](vesk::SegmentOptions&) {}, true},
        {"adaptive", [](vesk::SegmentOptions& o) { o.adaptive = true; }, false},
        {"adaptive in the mask", [](vesk::SegmentOptions& o) { o.adaptive = true; }, true},
        {"half-size absorption, 3 rounds",
         [](vesk::SegmentOptions& o) {
             o.min_size_factor = 0.5;
             o.iterations = 3;
         },
         false},
        {"no connectivity", [](vesk::SegmentOptions& o) { o.enforce_connectivity = false; }, false},
        {"first label 9", [](vesk::SegmentOptions& o) { o.start_label = 9; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::SegmentOptions o;
        o.superpixels = 30;
        c.set(o);
        if (c.masked) o.mask = {disc.data(), disc.size()};
        const vesk::SegmentResult expected = vesk::segment(image, o);
        for (const int threads : {1, 4}) {
            vesk::VolumeOptions vo;
            static_cast<vesk::SegmentOptions&>(vo) = o;
            vo.spacing = {12.0, 1.0, 1.0};
            const vesk::VolumeResult r =
                run(oneSlice(image), vo, c.masked ? disc : std::vector<std::uint8_t>{}, threads);
            EXPECT_EQ(r.labels, expected.labels);
            EXPECT_EQ(r.count, expected.count);
        }
    }
}

// The volume's values in another type: each value times scale.
OwnedVolume retyped(const OwnedVolume& v, const vesk::PixelType type, const double scale) {
    OwnedVolume out = v;
    out.type = type;
    out.bytes.assign(v.voxels() * v.channels * OwnedVolume::sizeOf(type), 0);
    for (std::size_t i = 0; i < v.voxels(); i++)
        for (int c = 0; c < v.channels; c++) out.set(i, c, v.bytes[i * v.channels + c] * scale);
    return out;
}

vesk::ImageView imageOf(const OwnedVolume& v) {
    const vesk::VolumeView view = v.view();
    return {view.data,     view.type,      view.width,        view.height,
            view.channels, view.rowStride, view.columnStride, view.channelStride};
}

TEST(Volume, OneSliceOfEveryPixelTypeEqualsTheImage) {
    using vesk::ColourSpace;
    using vesk::PixelType;
    struct Case {
        const char* name;
        int channels;
        PixelType type;
        double scale;
        ColourSpace space;
        bool masked;
    };
    const Case cases[] = {
        {"16-bit Lab", 3, PixelType::UInt16, 257.0, ColourSpace::Automatic, false},
        {"float64 Lab in a mask", 3, PixelType::Float64, 1.0 / 255.0, ColourSpace::Lab, true},
        {"float32 grey", 1, PixelType::Float32, 1.0 / 255.0, ColourSpace::Automatic, false},
        {"two 16-bit values", 2, PixelType::UInt16, 3.0, ColourSpace::None, false},
        {"five float64 values, adaptive, in a mask", 5, PixelType::Float64, 0.5, ColourSpace::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedVolume v = retyped(blobs(1, 30, 34, c.channels), c.type, c.scale);
        const std::vector<std::uint8_t> mask = c.masked ? ballMask(1, 30, 34) : std::vector<std::uint8_t>{};
        vesk::VolumeOptions o;
        o.superpixels = 20;
        o.colour_space = c.space;
        o.adaptive = c.channels == 5;
        o.spacing = {9.0, 1.0, 1.0};
        if (c.masked) o.mask = {mask.data(), mask.size()};
        const vesk::SegmentResult expected = vesk::segment(imageOf(v), o);
        const vesk::VolumeResult r = run(v, o, mask, 0);
        EXPECT_EQ(r.labels, expected.labels);
        EXPECT_EQ(r.count, expected.count);
    }
}

TEST(Volume, SixteenBitAndFloatVolumesGiveTheEightBitLabels) {
    const OwnedVolume bytes = blobs(5, 20, 22, 3);
    vesk::VolumeOptions o;
    o.superpixels = 30;
    o.spacing = {2.0, 1.0, 1.0};
    const vesk::VolumeResult expected = run(bytes, o, {}, 0);
    // Slices that do not follow each other as rows do take the slice-by-slice road.
    OwnedVolume apart = retyped(bytes, vesk::PixelType::UInt16, 257.0);
    const std::size_t slice = apart.bytes.size() / 5;
    std::vector<unsigned char> gapped;
    for (int z = 0; z < 5; z++) {
        gapped.insert(gapped.end(), apart.bytes.begin() + z * slice, apart.bytes.begin() + (z + 1) * slice);
        gapped.insert(gapped.end(), 64, 0xee);
    }
    vesk::VolumeView gappedView = apart.view();
    gappedView.data = gapped.data();
    gappedView.sliceStride += 64;
    o.threads = 3;
    EXPECT_EQ(vesk::segmentVolume(gappedView, o).labels, expected.labels);
    EXPECT_EQ(run(retyped(bytes, vesk::PixelType::Float64, 1.0 / 255.0), o, {}, 2).labels, expected.labels);
}

TEST(Volume, EqualsThePlainFormLabelForLabel) {
    using vesk::ColourSpace;
    using vesk::PixelType;
    struct Case {
        const char* name;
        int depth, height, width, channels;
        PixelType type;
        ColourSpace space;
        int superpixels;
        vesk::Spacing spacing;
        bool masked;
        std::function<void(vesk::VolumeOptions&)> set;
    };
    const auto none = [](vesk::VolumeOptions&) {};
    const Case cases[] = {
        {"cube", 6, 20, 22, 3, PixelType::UInt8, ColourSpace::Automatic, 40, {1, 1, 1}, false, none},
        {"thick slices", 7, 24, 20, 3, PixelType::UInt8, ColourSpace::Lab, 30, {3, 1, 1}, false, none},
        {"every spacing its own",
         5,
         16,
         30,
         3,
         PixelType::UInt8,
         ColourSpace::Lab,
         25,
         {2, 0.5, 1.25},
         false,
         none},
        {"thin slices", 12, 12, 12, 3, PixelType::UInt8, ColourSpace::Lab, 10, {0.3, 1, 1}, false, none},
        {"one slice", 1, 18, 26, 3, PixelType::UInt8, ColourSpace::Lab, 12, {5, 1, 1}, false, none},
        {"ball mask", 9, 18, 18, 3, PixelType::UInt8, ColourSpace::Lab, 20, {1, 1, 1}, true, none},
        {"adaptive",
         6,
         16,
         16,
         3,
         PixelType::UInt8,
         ColourSpace::Lab,
         20,
         {1.5, 1, 1},
         false,
         [](vesk::VolumeOptions& o) { o.adaptive = true; }},
        {"adaptive, five channels",
         5,
         14,
         15,
         5,
         PixelType::Float32,
         ColourSpace::None,
         18,
         {1, 1, 1},
         true,
         [](vesk::VolumeOptions& o) { o.adaptive = true; }},
        {"no connectivity",
         6,
         16,
         16,
         3,
         PixelType::UInt8,
         ColourSpace::Lab,
         20,
         {1, 1, 1},
         false,
         [](vesk::VolumeOptions& o) { o.enforce_connectivity = false; }},
        {"half-size absorption, first label 5",
         6,
         16,
         16,
         3,
         PixelType::UInt8,
         ColourSpace::Lab,
         20,
         {1, 1, 1},
         true,
         [](vesk::VolumeOptions& o) {
             o.min_size_factor = 0.5;
             o.start_label = 5;
         }},
        {"grey", 5, 15, 17, 1, PixelType::UInt8, ColourSpace::Automatic, 15, {1, 1, 1}, false, none},
        {"two 16-bit channels",
         5,
         15,
         17,
         2,
         PixelType::UInt16,
         ColourSpace::Automatic,
         15,
         {2, 1, 1},
         false,
         [](vesk::VolumeOptions& o) { o.weight = 30.0; }},
        {"three values as they are",
         5,
         15,
         17,
         3,
         PixelType::Float64,
         ColourSpace::None,
         15,
         {1, 1, 1},
         false,
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedVolume v = blobs(c.depth, c.height, c.width, c.channels, c.type);
        const std::vector<std::uint8_t> mask =
            c.masked ? ballMask(c.depth, c.height, c.width) : std::vector<std::uint8_t>{};
        vesk::VolumeOptions o;
        o.superpixels = c.superpixels;
        o.colour_space = c.space;
        o.spacing = c.spacing;
        o.iterations = 4;
        c.set(o);
        const bool lab =
            c.space == ColourSpace::Lab || (c.space == ColourSpace::Automatic && c.channels != 2);
        const plain_volume::Result expected =
            plain_volume::segmentVolume(plainVolume(v, lab), plainOptions(o, mask));
        for (const int threads : {1, 3}) {
            const vesk::VolumeResult r = run(v, o, mask, threads);
            EXPECT_EQ(r.labels, expected.labels) << threads << " threads";
            EXPECT_EQ(r.count, expected.count) << threads << " threads";
        }
    }
}

TEST(Volume, EveryLabelIsOne26ConnectedRegionInRasterOrder) {
    const int d = 14, h = 40, w = 44;
    const OwnedVolume v = blobs(d, h, w, 3, vesk::PixelType::UInt8, 11);
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "in a ball" : "whole volume");
        const std::vector<std::uint8_t> mask = masked ? ballMask(d, h, w) : std::vector<std::uint8_t>{};
        vesk::VolumeOptions o;
        o.superpixels = 60;
        o.spacing = {1.7, 1.0, 1.0};
        const vesk::VolumeResult r = run(v, o, mask, 0);
        EXPECT_GT(r.count, 10);
        EXPECT_EQ(labelProblem(r.labels, d, h, w, r.count, mask), "");
    }
}

TEST(Volume, LabelsAreTheSameAtEveryThreadCount) {
    // Enough voxels for three threads in the clustering.
    const int d = 12, h = 96, w = 96;
    const OwnedVolume v = blobs(d, h, w, 3, vesk::PixelType::UInt8, 5);
    const std::vector<std::uint8_t> ball = ballMask(d, h, w);
    for (const bool adaptive : {false, true}) {
        vesk::VolumeOptions o;
        o.superpixels = 200;
        o.adaptive = adaptive;
        o.spacing = {1.5, 1.0, 1.0};
        for (const std::vector<std::uint8_t>& mask : {std::vector<std::uint8_t>{}, ball}) {
            const vesk::VolumeResult one = run(v, o, mask, 1);
            for (const int threads : {2, 7, 15}) {
                const vesk::VolumeResult many = run(v, o, mask, threads);
                EXPECT_EQ(many.labels, one.labels) << threads << " threads, adaptive " << adaptive;
                EXPECT_EQ(many.count, one.count);
            }
        }
    }
}

// How many labels cover voxels of more than one slice.
int labelsAcrossSlices(const vesk::VolumeResult& r, const std::size_t sliceSize) {
    std::vector<std::size_t> first(static_cast<std::size_t>(r.count), SIZE_MAX), last(first.size(), 0);
    for (std::size_t i = 0; i < r.labels.size(); i++) {
        const std::size_t label = static_cast<std::size_t>(r.labels[i]);
        first[label] = std::min(first[label], i / sliceSize);
        last[label] = i / sliceSize;
    }
    int across = 0;
    for (std::size_t k = 0; k < first.size(); k++) across += first[k] != last[k];
    return across;
}

// Blocks of a few labels with single voxels of others strewn in: pieces of
// every size, many small, that touch across slices, rows and corners.
std::vector<int> blockyLabels(const int depth, const int height, const int width, const unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int> labels;
    for (int z = 0; z < depth; z++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const unsigned block =
                    static_cast<unsigned>((z / 3) * 7919 + (y / 5) * 104729 + (x / 4) * 1299709);
                labels.push_back(random() % 9 == 0 ? static_cast<int>(random() % 5)
                                                   : static_cast<int>(block % 6));
            }
    return labels;
}

TEST(Volume, ConnectivityPassEqualsItsPlainFormOnEveryStripCount) {
    // Enough voxels for many strips, whose seams cut slices and rows: strips
    // longer than a slice, and strips shorter than the slice a row reaches
    // back into.
    struct Shape {
        int d, h, w;
    };
    for (const Shape s : {Shape{24, 96, 128}, Shape{3, 384, 256}}) {
        const std::vector<int> input = blockyLabels(s.d, s.h, s.w, 3);
        for (const bool masked : {false, true}) {
            const std::vector<std::uint8_t> mask =
                masked ? ballMask(s.d, s.h, s.w) : std::vector<std::uint8_t>{};
            for (const int threshold : {0, 30}) {
                std::vector<int> expected = input;
                const int expectedCount =
                    plain_volume::connectVoxels(expected, s.d, s.h, s.w, threshold, mask);
                for (const int threads : {1, 2, 15}) {
                    std::vector<int> labels = input;
                    const int count = detail::relabelConnectedVolume(labels, {s.d, s.h, s.w}, threshold,
                                                                     threads, masked ? mask.data() : nullptr);
                    EXPECT_EQ(labels, expected)
                        << s.d << "x" << s.h << "x" << s.w << ", " << threads << " threads, threshold "
                        << threshold << ", masked " << masked;
                    EXPECT_EQ(count, expectedCount);
                }
            }
        }
    }
}

TEST(Volume, ThickSlicesOfOneImageKeepEverySegmentInItsSlice) {
    const vesk::PackedImage image = loadGolden("board_64x48.png");
    const OwnedVolume slice = oneSlice(image);
    OwnedVolume v = slice;
    v.depth = 5;
    for (int z = 1; z < v.depth; z++) v.bytes.insert(v.bytes.end(), slice.bytes.begin(), slice.bytes.end());
    vesk::VolumeOptions o;
    o.superpixels = 5 * 20;
    o.spacing = {1000.0, 1.0, 1.0};
    const std::size_t sliceSize = static_cast<std::size_t>(image.width) * image.height;
    EXPECT_EQ(labelsAcrossSlices(run(v, o, {}, 0), sliceSize), 0);
    // With unit spacing the same stack is cut across its slices.
    o.spacing = {1.0, 1.0, 1.0};
    EXPECT_GT(labelsAcrossSlices(run(v, o, {}, 0), sliceSize), 0);
}

TEST(Volume, RefusesWhatItCannotSegment) {
    const OwnedVolume good = blobs(3, 8, 9, 3);
    const std::vector<std::uint8_t> shortMask(good.voxels() - 1, 1);
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<void(vesk::VolumeView&, vesk::VolumeOptions&)> spoil;
    };
    const Case cases[] = {
        {"negative depth", [](vesk::VolumeView& v, vesk::VolumeOptions&) { v.depth = -1; }},
        {"too many voxels",
         [](vesk::VolumeView& v, vesk::VolumeOptions&) {
             v.depth = 1 << 12;
             v.height = 1 << 10;
             v.width = 1 << 10;
         }},
        {"no data", [](vesk::VolumeView& v, vesk::VolumeOptions&) { v.data = nullptr; }},
        {"no channel", [](vesk::VolumeView& v, vesk::VolumeOptions&) { v.channels = 0; }},
        {"17 channels", [](vesk::VolumeView& v, vesk::VolumeOptions&) { v.channels = 17; }},
        {"Lab of 2 channels",
         [](vesk::VolumeView& v, vesk::VolumeOptions& o) {
             v.channels = 2;
             o.colour_space = vesk::ColourSpace::Lab;
         }},
        {"a type outside the enum",
         [](vesk::VolumeView& v, vesk::VolumeOptions&) { v.type = static_cast<vesk::PixelType>(9); }},
        {"a colour space outside the enum",
         [](vesk::VolumeView&, vesk::VolumeOptions& o) {
             o.colour_space = static_cast<vesk::ColourSpace>(7);
         }},
        {"zero z spacing", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.spacing.z = 0.0; }},
        {"negative y spacing", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.spacing.y = -1.0; }},
        {"NaN x spacing", [nan](vesk::VolumeView&, vesk::VolumeOptions& o) { o.spacing.x = nan; }},
        {"infinite z spacing", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.spacing.z = HUGE_VAL; }},
        {"z spacing ten million x", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.spacing.z = 1e7; }},
        {"short mask",
         [&shortMask](vesk::VolumeView&, vesk::VolumeOptions& o) {
             o.mask = {shortMask.data(), shortMask.size()};
         }},
        {"mask size without data",
         [](vesk::VolumeView&, vesk::VolumeOptions& o) {
             o.mask = {nullptr, 4};
         }},
        {"no superpixels", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.superpixels = 0; }},
        {"NaN weight", [nan](vesk::VolumeView&, vesk::VolumeOptions& o) { o.weight = nan; }},
        {"no rounds", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.iterations = 0; }},
        {"negative absorption", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.min_size_factor = -0.1; }},
        {"first label past the range",
         [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.start_label = 2147483647 - 100; }},
        {"negative threads", [](vesk::VolumeView&, vesk::VolumeOptions& o) { o.threads = -2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::VolumeView view = good.view();
        vesk::VolumeOptions o;
        c.spoil(view, o);
        EXPECT_THROW(vesk::segmentVolume(view, o), std::invalid_argument);
    }
    OwnedVolume nanVolume = blobs(2, 4, 4, 2, vesk::PixelType::Float64);
    nanVolume.set(9, 1, nan);
    EXPECT_THROW(vesk::segmentVolume(nanVolume.view(), vesk::VolumeOptions{}), std::invalid_argument);
}

TEST(Volume, EmptyMaskAndEmptyVolumeLabelNothing) {
    const OwnedVolume v = blobs(3, 5, 6, 3);
    const std::vector<std::uint8_t> empty(v.voxels(), 0);
    const vesk::VolumeResult masked = run(v, vesk::VolumeOptions{}, empty, 0);
    EXPECT_EQ(masked.labels, std::vector<int>(v.voxels(), -1));
    EXPECT_EQ(masked.count, 0);
    OwnedVolume none = v;
    none.depth = 0;
    const vesk::VolumeResult nothing = vesk::segmentVolume(none.view(), vesk::VolumeOptions{});
    EXPECT_TRUE(nothing.labels.empty());
    EXPECT_EQ(nothing.count, 0);
}

}  // namespace
