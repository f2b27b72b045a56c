// vesk::segment on views of every pixel type: the 16-bit and float64 images
// that equal an 8-bit one give its labels, float32 and other 16-bit runs are
// valid, the channel values as given (ColourSpace::None) against the plain
// form at every channel count, any memory layout against the contiguous one,
// and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/image_views.h"
#include "support/label_invariants.h"
#include "support/plain_options.h"
#include "support/test_build.h"
#include "vesk/image_io.h"
#include "vesk/segment.h"

namespace {

const std::string data = VESK_TEST_DATA;

std::size_t sizeOf(const vesk::PixelType type) {
    switch (type) {
    case vesk::PixelType::UInt8: return 1;
    case vesk::PixelType::UInt16: return 2;
    case vesk::PixelType::Float32: return 4;
    case vesk::PixelType::Float64: return 8;
    }
    return 0;
}

// An image of one pixel type in a buffer of its own, pixel after pixel and
// channel after channel, and the contiguous view of it.
struct Pixels {
    vesk::PixelType type = vesk::PixelType::UInt8;
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> bytes;

    vesk::ImageView view() const {
        const std::ptrdiff_t value = static_cast<std::ptrdiff_t>(sizeOf(type));
        return {bytes.data(),     type, width, height, channels, width * channels * value,
                channels * value, value};
    }
};

// value(i, c) for channel c of pixel i, stored as T.
template <typename T>
Pixels makePixels(const vesk::PixelType type, const int width, const int height, const int channels,
                  const std::function<double(std::size_t, int)>& value) {
    Pixels p{type, width, height, channels, {}};
    const std::size_t count = static_cast<std::size_t>(width) * height * channels;
    p.bytes.resize(count * sizeof(T));
    for (std::size_t j = 0; j < count; j++) {
        const T v = static_cast<T>(value(j / channels, static_cast<int>(j % channels)));
        std::memcpy(p.bytes.data() + j * sizeof(T), &v, sizeof v);
    }
    return p;
}

Pixels makePixels(const vesk::PixelType type, const int width, const int height, const int channels,
                  const std::function<double(std::size_t, int)>& value) {
    switch (type) {
    case vesk::PixelType::UInt8: return makePixels<std::uint8_t>(type, width, height, channels, value);
    case vesk::PixelType::UInt16: return makePixels<std::uint16_t>(type, width, height, channels, value);
    case vesk::PixelType::Float32: return makePixels<float>(type, width, height, channels, value);
    case vesk::PixelType::Float64: break;
    }
    return makePixels<double>(type, width, height, channels, value);
}

// The value of channel c of pixel i, as double.
double valueOf(const Pixels& p, const std::size_t i, const int c) {
    const unsigned char* at = p.bytes.data() + (i * p.channels + c) * sizeOf(p.type);
    switch (p.type) {
    case vesk::PixelType::UInt8: return *at;
    case vesk::PixelType::UInt16: {
        std::uint16_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    case vesk::PixelType::Float32: {
        float v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    case vesk::PixelType::Float64: break;
    }
    double v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

plain::Channels channelsOf(const Pixels& p) {
    plain::Channels c;
    c.count = p.channels;
    const std::size_t sz = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < sz; i++)
        for (int ch = 0; ch < p.channels; ch++) c.values.push_back(valueOf(p, i, ch));
    return c;
}

vesk::PackedImage loadGolden(const std::string& name) {
    vesk::PackedImage image;
    std::string error;
    EXPECT_TRUE(vesk::loadImage(data + "/golden/" + name, image, error)) << error;
    return image;
}

std::vector<int> goldenLabels(const std::string& input, const std::string& folder) {
    std::ifstream file(data + "/golden/" + folder + "/" + input.substr(0, input.rfind('.')) + ".dat",
                       std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int> labels(bytes.size() / sizeof(int));
    std::memcpy(labels.data(), bytes.data(), labels.size() * sizeof(int));
    return labels;
}

// Red, green and blue of packed word i (channel 0 red), or its grey value.
double colourOf(const vesk::PackedImage& image, const std::size_t i, const int c) {
    return (image.pixels[i] >> (16 - 8 * c)) & 0xFF;
}

bool isGrey(const vesk::PackedImage& image) {
    return std::all_of(image.pixels.begin(), image.pixels.end(), [](const std::uint32_t w) {
        return (w & 0xFF) == ((w >> 8) & 0xFF) && (w & 0xFF) == ((w >> 16) & 0xFF);
    });
}

vesk::SegmentResult run(const vesk::ImageView& view, vesk::SegmentOptions options, const int threads,
                        const std::vector<std::uint8_t>& mask = {}) {
    options.threads = threads;
    if (!mask.empty()) options.mask = {mask.data(), mask.size()};
    return vesk::segment(view, options);
}

std::vector<std::uint8_t> discMask(const int width, const int height) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 0);
    const int r = std::min(width, height) * 2 / 5;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int dx = x - width / 2, dy = y - height / 2;
            mask[static_cast<std::size_t>(y) * width + x] = dx * dx + dy * dy <= r * r;
        }
    return mask;
}

// Rows cut short at both ends with a column of outside pixels inside them,
// and a band of rows with no inside pixel.
std::vector<std::uint8_t> bandMask(const int width, const int height) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 0);
    for (int y = 0; y < height; y++)
        for (int x = width / 4; x < 3 * width / 4; x++)
            mask[static_cast<std::size_t>(y) * width + x] =
                (y < height / 3 || y >= 2 * height / 3) && x != width / 2;
    return mask;
}

const int manyThreads = 16;

}  // namespace

// A 16-bit image equal to 257 times an 8-bit one and a float64 image equal
// to it / 255 give the golden labels exactly (a grey file as one channel);
// so do float64 values beyond [0, 1] where the 8-bit value is 0 or 255,
// which are clamped, and the same with an alpha channel of any value.
TEST(PixelTypes, SixteenBitAndFloat64EqualTheEightBitLabels) {
    for (const auto& c : vesk_test::goldenCases(data)) {
        const vesk::PackedImage image = loadGolden(c[0]);
        const int channels = isGrey(image) ? 1 : 3;
        vesk::SegmentOptions options;
        options.superpixels = std::stoi(c[1]);
        options.weight = std::stod(c[2]);
        const std::vector<int> expected = goldenLabels(c[0], c[3]);
        const auto eightBit = [&](const std::size_t i, const int ch) { return colourOf(image, i, ch); };
        const auto beyond = [&](const std::size_t i, const int ch) {
            const double v = colourOf(image, i, ch);
            return v == 0     ? -0.5 - static_cast<double>(i % 3)
                   : v == 255 ? 1.0 + static_cast<double>(i % 5)
                              : v / 255.0;
        };
        const struct {
            const char* name;
            Pixels pixels;
        } forms[] = {
            {"8-bit", makePixels(vesk::PixelType::UInt8, image.width, image.height, channels, eightBit)},
            {"16-bit", makePixels(vesk::PixelType::UInt16, image.width, image.height, channels,
                                  [&](std::size_t i, int ch) { return 257 * eightBit(i, ch); })},
            {"float64", makePixels(vesk::PixelType::Float64, image.width, image.height, channels,
                                   [&](std::size_t i, int ch) { return eightBit(i, ch) / 255.0; })},
            {"float64 clamped",
             makePixels(vesk::PixelType::Float64, image.width, image.height, channels, beyond)},
            {"16-bit with alpha", makePixels(vesk::PixelType::UInt16, image.width, image.height, 4,
                                             [&](std::size_t i, int ch) {
                                                 return ch == 3 ? static_cast<double>((i * 7919) % 65536)
                                                                : 257 * eightBit(i, channels == 1 ? 0 : ch);
                                             })},
        };
        // One thread and several by turns: the conversion keeps a table per thread.
        int threads = 1;
        for (const auto& form : forms) {
            SCOPED_TRACE(c[3] + ", " + form.name + ", threads " + std::to_string(threads));
            EXPECT_EQ(run(form.pixels.view(), options, threads).labels, expected);
            threads = 5 - threads;
        }
    }
}

// With a mask the view's conversion gives the inside pixels the values the
// unmasked one gives them, 0.0 to the outside ones within their row's span,
// and writes nothing outside the spans, at one thread and several.
TEST(PixelTypes, MaskedViewConversionConvertsTheInsidePixelsAlone) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    const std::size_t sz = image.pixels.size();
    const std::vector<std::uint8_t> mask = bandMask(image.width, image.height);
    const auto eightBit = [&](const std::size_t i, const int ch) { return colourOf(image, i, ch); };
    const Pixels views[] = {
        makePixels(vesk::PixelType::UInt16, image.width, image.height, 3,
                   [&](std::size_t i, int ch) { return 257 * eightBit(i, ch) + i % 3; }),
        makePixels(vesk::PixelType::Float32, image.width, image.height, 4,
                   [&](std::size_t i, int ch) { return ch == 3 ? 0.5 : eightBit(i, ch) / 255.0; }),
    };
    for (const Pixels& pixels : views) {
        std::vector<double> L(sz), A(sz), B(sz);
        ASSERT_TRUE(vesk::detail::convertViewToLab(pixels.view(), L.data(), A.data(), B.data(), 1));
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(pixels.view().channels) + " channels, threads " +
                         std::to_string(threads));
            const double untouched = -1.0;
            std::vector<double> l(sz, untouched), a(l), b(l);
            ASSERT_TRUE(vesk::detail::convertViewToLab(pixels.view(), l.data(), a.data(), b.data(), threads,
                                                       mask.data()));
            for (int y = 0; y < image.height; y++) {
                const std::size_t row = static_cast<std::size_t>(y) * image.width;
                const auto first = std::find(mask.begin() + row, mask.begin() + row + image.width, 1);
                const auto end = std::find(std::make_reverse_iterator(mask.begin() + row + image.width),
                                           std::make_reverse_iterator(mask.begin() + row), 1)
                                     .base();
                for (int x = 0; x < image.width; x++) {
                    const std::size_t i = row + x;
                    const bool inSpan = mask.begin() + i >= first && mask.begin() + i < end;
                    const bool in = mask[i] != 0;
                    ASSERT_EQ(l[i], in ? L[i] : inSpan ? 0.0 : untouched) << x << ", " << y;
                    ASSERT_EQ(a[i], in ? A[i] : inSpan ? 0.0 : untouched) << x << ", " << y;
                    ASSERT_EQ(b[i], in ? B[i] : inSpan ? 0.0 : untouched) << x << ", " << y;
                }
            }
        }
    }
}

// With options and a mask the identity holds as well, and a 16-bit image of
// values that are no multiple of 257 or a float32 one gives a valid map:
// every label one 8-connected region inside the mask.
TEST(PixelTypes, OtherValuesGiveValidMaps) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    const std::vector<std::uint8_t> mask = discMask(image.width, image.height);
    vesk::SegmentOptions options;
    options.adaptive = true;
    options.min_size_factor = 0.5;
    options.superpixels = 200;
    const auto eightBit = [&](const std::size_t i, const int ch) { return colourOf(image, i, ch); };
    const Pixels wide = makePixels(vesk::PixelType::UInt16, image.width, image.height, 3,
                                   [&](std::size_t i, int ch) { return 257 * eightBit(i, ch); });
    const Pixels fine = makePixels(vesk::PixelType::Float64, image.width, image.height, 3,
                                   [&](std::size_t i, int ch) { return eightBit(i, ch) / 255.0; });
    for (const std::vector<std::uint8_t>& m : {mask, bandMask(image.width, image.height)}) {
        const vesk::SegmentResult expected = vesk::segment(image, [&] {
            vesk::SegmentOptions o = options;
            o.mask = {m.data(), m.size()};
            return o;
        }());
        for (const Pixels* p : {&wide, &fine}) {
            const vesk::SegmentResult result = run(p->view(), options, 2, m);
            EXPECT_EQ(result.labels, expected.labels);
            EXPECT_EQ(result.count, expected.count);
        }
    }

    const Pixels odd =
        makePixels(vesk::PixelType::UInt16, image.width, image.height, 3,
                   [&](std::size_t i, int ch) { return 257 * eightBit(i, ch) + (i * 31 + ch) % 257; });
    const Pixels single =
        makePixels(vesk::PixelType::Float32, image.width, image.height, 3,
                   [&](std::size_t i, int ch) { return eightBit(i, ch) / 255.0 + (i % 7) * 1e-4; });
    for (const Pixels* p : {&odd, &single}) {
        for (const bool masked : {false, true}) {
            const vesk::SegmentResult result =
                run(p->view(), {}, 2, masked ? mask : std::vector<std::uint8_t>{});
            std::vector<int> labels = result.labels;
            for (std::size_t i = 0; i < labels.size(); i++) {
                if (masked && !mask[i]) {
                    EXPECT_EQ(labels[i], -1);
                    labels[i] = result.count;  // outside: one more region for the check, if connected
                }
            }
            if (masked) {
                for (std::size_t i = 0; i < labels.size(); i++)
                    ASSERT_EQ(labels[i] == result.count, mask[i] == 0) << i;
                EXPECT_TRUE(vesk_test::isValidLabelMap(labels, image.width, image.height, result.count + 1));
            } else {
                EXPECT_TRUE(vesk_test::isValidLabelMap(labels, image.width, image.height, result.count));
            }
            EXPECT_GT(result.count, 50);
        }
    }
}

namespace {

// Blocks of flat values, a few levels per channel, with a little noise: an
// image the clustering has edges to find in every channel.
double blockValue(const std::size_t i, const int c, const int width, const double scale) {
    const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
    const int level = (x / 12 + (y / 9) * 3 + c * 2) % 5;
    return scale * (level * 40 + static_cast<double>((i * 2654435761u + c * 40503u) % 17));
}

struct NoneCase {
    const char* name;
    int channels;
    vesk::PixelType type;
    double scale;
    bool masked;
    std::function<void(vesk::SegmentOptions&)> set;
};

}  // namespace

// The channel values as given, at every channel count and pixel type, alone
// and with a mask, the adaptive distance and other options, against the plain
// form of the whole run on those channels, at 1, 2 and many threads. Without
// Lab's channel counts, Automatic is None.
TEST(PixelTypes, NoneEqualsThePlainFormOnEveryChannelCount) {
    const int width = 61, height = 47;
    const auto none = [](vesk::SegmentOptions&) {};
    const NoneCase cases[] = {
        {"1 channel 8-bit", 1, vesk::PixelType::UInt8, 1.0, false, none},
        {"2 channels 16-bit", 2, vesk::PixelType::UInt16, 200.0, false, none},
        {"2 channels masked, no connectivity", 2, vesk::PixelType::Float32, 0.01, true,
         [](vesk::SegmentOptions& o) { o.enforce_connectivity = false; }},
        {"3 channels float64", 3, vesk::PixelType::Float64, 1.0 / 255.0, false,
         [](vesk::SegmentOptions& o) { o.weight = 0.05; }},
        {"4 channels 8-bit", 4, vesk::PixelType::UInt8, 1.0, false, none},
        {"5 channels float32", 5, vesk::PixelType::Float32, 0.5, false, none},
        {"5 channels masked", 5, vesk::PixelType::UInt16, 3.0, true, none},
        {"5 channels adaptive", 5, vesk::PixelType::Float64, 1.0, false,
         [](vesk::SegmentOptions& o) { o.adaptive = true; }},
        {"5 channels masked and adaptive", 5, vesk::PixelType::UInt8, 1.0, true,
         [](vesk::SegmentOptions& o) {
             o.adaptive = true;
             o.min_size_factor = 0.5;
         }},
        {"16 channels", 16, vesk::PixelType::Float64, 1.0, false,
         [](vesk::SegmentOptions& o) {
             o.iterations = 3;
             o.start_label = 2;
             o.superpixels = 60;
         }},
    };
    const std::vector<std::uint8_t> disc = discMask(width, height);
    for (const NoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixels pixels = makePixels(c.type, width, height, c.channels, [&](std::size_t i, int ch) {
            return blockValue(i, ch, width, c.scale);
        });
        vesk::SegmentOptions options;
        options.superpixels = 30;
        options.colour_space = vesk::ColourSpace::None;
        c.set(options);
        const std::vector<std::uint8_t> mask = c.masked ? disc : std::vector<std::uint8_t>{};
        plain::Options p;
        p.superpixels = options.superpixels;
        p.weight = options.weight;
        p.iterations = options.iterations;
        p.mask = mask;
        p.minSizeFactor = options.min_size_factor;
        p.enforceConnectivity = options.enforce_connectivity;
        p.adaptive = options.adaptive;
        p.startLabel = options.start_label;
        const plain::Result expected = plain::segmentChannels(channelsOf(pixels), width, height, p);
        ASSERT_GT(expected.count, 5);
        for (const int threads : {1, 2, manyThreads}) {
            const vesk::SegmentResult result = run(pixels.view(), options, threads, mask);
            EXPECT_EQ(result.labels, expected.labels) << threads << " threads";
            EXPECT_EQ(result.count, expected.count) << threads << " threads";
        }
        if (c.channels == 2 || c.channels >= 5) {
            options.colour_space = vesk::ColourSpace::Automatic;
            EXPECT_EQ(run(pixels.view(), options, 2, mask).labels, expected.labels) << "Automatic";
        }
    }
}

// The Lab planes' own values, given as three float64 channels without a
// conversion, give the labels of the 8-bit image.
TEST(PixelTypes, NoneOnTheLabValuesEqualsLab) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    const plain::Planes lab = plain::convert(image.pixels);
    const Pixels values =
        makePixels(vesk::PixelType::Float64, image.width, image.height, 3, [&](std::size_t i, int ch) {
            return ch == 0 ? lab.l[i] : ch == 1 ? lab.a[i] : lab.b[i];
        });
    vesk::SegmentOptions options;
    options.colour_space = vesk::ColourSpace::None;
    EXPECT_EQ(run(values.view(), options, 2).labels, vesk::segment(image, {}).labels);
}

namespace {

// Strides counted in values.
struct Layout {
    const char* name;
    std::ptrdiff_t row, column, channel;
};

// The same image in another layout: a buffer of its own, and a view whose
// strides reach every value where the contiguous view has it.
struct Relaid {
    std::vector<unsigned char> bytes;
    vesk::ImageView view;
};

Relaid relay(const Pixels& p, const Layout& layout) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sizeOf(p.type));
    const auto offset = [&](const int x, const int y, const int c) {
        return y * layout.row + x * layout.column + c * layout.channel;
    };
    std::ptrdiff_t lowest = 0, highest = 0;
    for (const int x : {0, p.width - 1})
        for (const int y : {0, p.height - 1})
            for (const int c : {0, p.channels - 1}) {
                lowest = std::min(lowest, offset(x, y, c));
                highest = std::max(highest, offset(x, y, c));
            }
    Relaid r;
    // Padding bytes that a wrong stride would read are far from any value.
    r.bytes.assign(static_cast<std::size_t>((highest - lowest + 1) * size), 0x7F);
    unsigned char* const origin = r.bytes.data() - lowest * size;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            for (int c = 0; c < p.channels; c++)
                std::memcpy(
                    origin + offset(x, y, c) * size,
                    p.bytes.data() + ((static_cast<std::size_t>(y) * p.width + x) * p.channels + c) * size,
                    static_cast<std::size_t>(size));
    r.view = p.view();
    r.view.data = origin;
    r.view.rowStride = layout.row * size;
    r.view.columnStride = layout.column * size;
    r.view.channelStride = layout.channel * size;
    return r;
}

}  // namespace

// Padded rows and pixels, separate planes, a transposed (column-major) buffer
// and one stored backwards (every stride negative) give the contiguous view's
// labels, on each road: 8-bit packing, the 16-bit and float conversions and
// the channels as given.
TEST(PixelTypes, AnyLayoutEqualsTheContiguousView) {
    const int width = 53, height = 41;
    const struct {
        vesk::PixelType type;
        int channels;
        double scale;
    } images[] = {
        {vesk::PixelType::UInt8, 4, 1.0},
        {vesk::PixelType::UInt16, 3, 257.0},
        {vesk::PixelType::Float32, 1, 1.0 / 255.0},
        {vesk::PixelType::Float64, 5, 1.0},
    };
    for (const auto& image : images) {
        const Pixels pixels =
            makePixels(image.type, width, height, image.channels,
                       [&](std::size_t i, int ch) { return blockValue(i, ch, width, image.scale); });
        const std::ptrdiff_t C = image.channels;
        const Layout layouts[] = {
            {"padded", width * (C + 1) + 3, C + 1, 1},
            {"planar", width, 1, static_cast<std::ptrdiff_t>(width) * height},
            {"transposed", C, height * C, 1},
            {"backwards", -width * C, -C, -1},
        };
        vesk::SegmentOptions options;
        options.superpixels = 25;
        const vesk::SegmentResult expected = run(pixels.view(), options, 1);
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(image.channels) + " channels");
            const Relaid relaid = relay(pixels, layout);
            EXPECT_EQ(run(relaid.view, options, 2).labels, expected.labels);
        }
    }
}

// Every refusal is std::invalid_argument naming what is wrong; a value that is
// not finite is refused wherever it lies, outside the mask or in alpha too.
TEST(PixelTypes, RefusesBadViews) {
    const int width = 9, height = 7;
    const auto flat = [](std::size_t, int) { return 0.25; };
    const Pixels grey = makePixels(vesk::PixelType::Float32, width, height, 1, flat);
    const auto withValue = [&](const vesk::PixelType type, const int channels, const std::size_t pixel,
                               const int channel, const double value) {
        return makePixels(type, width, height, channels,
                          [=](std::size_t i, int c) { return i == pixel && c == channel ? value : 0.25; });
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Pixels nanColour = withValue(vesk::PixelType::Float32, 3, 20, 1, nan);
    const Pixels infAlpha = withValue(vesk::PixelType::Float64, 4, 5, 3, inf);
    const Pixels infNone = withValue(vesk::PixelType::Float64, 5, 62, 4, -inf);
    const Pixels nanCorner = withValue(vesk::PixelType::Float64, 2, 0, 0, nan);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 1);
    // Outside before its row's first inside pixel, and between inside pixels.
    mask[0] = 0;
    mask[31] = 0;
    struct Case {
        const char* expected;
        vesk::ImageView view;
        vesk::ColourSpace space;
    };
    const auto changed = [&](const std::function<void(vesk::ImageView&)>& change) {
        vesk::ImageView v = grey.view();
        change(v);
        return v;
    };
    const Case cases[] = {
        {"1 to 16 channels", changed([](vesk::ImageView& v) { v.channels = 0; }), vesk::ColourSpace::None},
        {"1 to 16 channels", changed([](vesk::ImageView& v) { v.channels = 17; }), vesk::ColourSpace::None},
        {"Lab colour space takes 1, 3 or 4", changed([](vesk::ImageView& v) { v.channels = 2; }),
         vesk::ColourSpace::Lab},
        {"Lab colour space takes 1, 3 or 4", changed([](vesk::ImageView& v) { v.channels = 5; }),
         vesk::ColourSpace::Lab},
        {"not finite", nanColour.view(), vesk::ColourSpace::Automatic},
        {"not finite", infAlpha.view(), vesk::ColourSpace::Automatic},
        {"not finite", infNone.view(), vesk::ColourSpace::None},
        {"no data", changed([](vesk::ImageView& v) { v.data = nullptr; }), vesk::ColourSpace::Automatic},
        {"negative", changed([](vesk::ImageView& v) { v.width = -1; }), vesk::ColourSpace::Automatic},
        {"pixel type", changed([](vesk::ImageView& v) { v.type = static_cast<vesk::PixelType>(9); }),
         vesk::ColourSpace::Automatic},
        {"colour space", grey.view(), static_cast<vesk::ColourSpace>(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        vesk::SegmentOptions options;
        options.colour_space = c.space;
        EXPECT_THROW(
            try { vesk::segment(c.view, options); } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
                throw;
            },
            std::invalid_argument);
    }
    vesk::SegmentOptions masked;
    masked.mask = {mask.data(), mask.size()};
    const Pixels outsideValues[] = {
        nanCorner,
        withValue(vesk::PixelType::Float32, 3, 0, 1, nan),
        withValue(vesk::PixelType::Float64, 4, 0, 3, inf),
        withValue(vesk::PixelType::Float64, 3, 31, 2, -inf),
    };
    for (const Pixels& pixels : outsideValues)
        EXPECT_THROW(vesk::segment(pixels.view(), masked), std::invalid_argument) << pixels.view().channels;
    // The same views with every value finite run, and an empty one needs no data.
    EXPECT_NO_THROW(vesk::segment(withValue(vesk::PixelType::Float64, 5, 62, 4, 3.0).view(), {}));
    for (const vesk::PixelType type : {vesk::PixelType::UInt8, vesk::PixelType::Float64})
        for (const int channels : {3, 2, 5}) {
            vesk::ImageView empty;
            empty.type = type;
            empty.channels = channels;
            empty.height = 4;
            EXPECT_TRUE(vesk::segment(empty, {}).labels.empty());
        }
}
