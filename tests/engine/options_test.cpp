// vesk::segment and its options: the defaults against the golden files, the
// mask's rules on a table of masks, every option against its plain form
// (support/plain_options.h) at several thread counts, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/plain_options.h"
#include "support/test_build.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/segment.h"

namespace {

// The root of the test data, set by a macro; the golden pictures and label files are read from the
// golden directory below it.
const std::string data = VESK_TEST_DATA;

// Uses EXPECT because the fatal ASSERT forms cannot be used in a function that returns a value.
// After a failed load the test goes on with whatever image holds, so the loader's message is the
// first failure to read.
vesk::PackedImage loadGolden(const std::string& name) {
    vesk::PackedImage image;
    std::string error;
    EXPECT_TRUE(vesk::loadImage(data + "/golden/" + name, image, error)) << error;
    return image;
}

// The image side by side with its mirror: wide and tall enough that many
// threads take the clustering's parallel update forms.
vesk::PackedImage doubledFruits() {
    // A row a b c becomes a b c c b a, so the two halves meet in equal pixels and the seam adds no
    // edge of its own.
    const vesk::PackedImage fruits = loadGolden("fruits.png");
    vesk::PackedImage out;
    out.width = 2 * fruits.width;
    out.height = fruits.height;
    for (int y = 0; y < fruits.height; y++) {
        // The cast makes the product ptrdiff_t arithmetic, so the offset does not depend on the
        // range of int.
        const auto row = fruits.pixels.begin() + static_cast<std::ptrdiff_t>(y) * fruits.width;
        out.pixels.insert(out.pixels.end(), row, row + fruits.width);
        // A reverse iterator yields the element before its base: the one made from the row's end
        // starts at the last pixel, and the one made from row stops after the first.
        out.pixels.insert(out.pixels.end(), std::make_reverse_iterator(row + fruits.width),
                          std::make_reverse_iterator(row));
    }
    return out;
}

// Takes the options by value, so the mask and thread count set here do not reach the caller's
// copy. A thread count already in the options is overwritten.
vesk::SegmentResult run(const vesk::PackedImage& image, vesk::SegmentOptions options,
                        const std::vector<std::uint8_t>& mask, const int threads) {
    // The option only points at the vector's bytes, which must live until segment returns. A
    // vector of length 0 means no mask here, which is different from a full-sized mask of zeros.
    if (!mask.empty()) options.mask = {mask.data(), mask.size()};
    options.threads = threads;
    return vesk::segment(image, options);
}

// Carries the options over field by field, without the thread count. An option added to
// SegmentOptions must be added here too, or the plain form runs with its default. The mask comes
// separately because run sets it on its own copy.
plain::Options plainOptions(const vesk::SegmentOptions& o, const std::vector<std::uint8_t>& mask) {
    plain::Options p;
    p.superpixels = o.superpixels;
    p.weight = o.weight;
    p.iterations = o.iterations;
    p.mask = mask;
    p.minSizeFactor = o.min_size_factor;
    p.enforceConnectivity = o.enforce_connectivity;
    p.adaptive = o.adaptive;
    p.startLabel = o.start_label;
    return p;
}

// Masks of a width x height image, by name.
std::map<std::string, std::vector<std::uint8_t>> maskTable(const int width, const int height) {
    const std::size_t sz = static_cast<std::size_t>(width) * height;
    std::map<std::string, std::vector<std::uint8_t>> masks;
    std::vector<std::uint8_t> disc(sz, 0), islands(sz, 0), line(sz, 0), pixel(sz, 0), left(sz, 0),
        band(sz, 0);
    const auto at = [width](const int x, const int y) { return static_cast<std::size_t>(y) * width + x; };
    const int r = std::min(width, height) * 2 / 5;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int dx = x - width / 2, dy = y - height / 2;
            if (dx * dx + dy * dy <= r * r) disc[at(x, y)] = 255;
            // Two rectangles a column of outside pixels apart, one value other than 255.
            if (y >= height / 4 && y < 3 * height / 4 && x >= width / 8 && x < width / 2)
                islands[at(x, y)] = 1;
            if (y >= height / 8 && y < height / 2 && x > width / 2 && x < 7 * width / 8)
                islands[at(x, y)] = 7;
            // Rows cut short at both ends, and whole rows with no inside
            // pixel: stretches of the planes that no stage reads.
            if ((y < height / 3 || y >= 2 * height / 3) && x >= width / 4 && x < 3 * width / 4)
                band[at(x, y)] = 1;
        }
    // A diagonal one pixel wide: 8-connected, and thinner than any grid cell.
    for (int x = 0; x < std::min(width, height); x++) line[at(x, x)] = 1;
    pixel[at(width / 3, height / 3)] = 1;
    masks["disc"] = disc;
    masks["two islands"] = islands;
    masks["thin line"] = line;
    masks["one pixel"] = pixel;
    masks["an empty band of rows"] = band;
    masks["empty"] = std::vector<std::uint8_t>(sz, 0);
    return masks;
}

// Whether each label >= 0 is one 8-connected region of inside pixels.
::testing::AssertionResult eachLabelOneRegionInside(const std::vector<int>& labels, const int width,
                                                    const int height, const std::vector<std::uint8_t>& mask,
                                                    const int count) {
    // Scans the pixels in order and floods the region of an inside pixel not yet reached. If the
    // scan later finds an unreached pixel whose label was already flooded, that label has a second
    // region. Both labels and mask are indexed without a check and must hold width * height
    // entries.
    const int sz = width * height;
    std::vector<char> seenLabel(static_cast<std::size_t>(count), 0), reached(sz, 0);
    for (int i = 0; i < sz; i++) {
        const bool in = mask[i] != 0;
        // One comparison covers both mistakes: an inside pixel left without a label and an outside
        // pixel given one.
        if (in != (labels[i] >= 0))
            return ::testing::AssertionFailure()
                   << "pixel " << i << (in ? " inside" : " outside") << " has label " << labels[i];
        if (!in || reached[i]) continue;
        // Must come before seenLabel is indexed. The lower bound is settled by then, because an
        // inside pixel with a negative label has already failed above.
        if (labels[i] >= count) return ::testing::AssertionFailure() << "label " << labels[i] << " >= count";
        // The earlier flood reached all pixels connected to the first one with this label, so an
        // unreached pixel cannot belong to that region.
        if (seenLabel[labels[i]])
            return ::testing::AssertionFailure() << "label " << labels[i] << " covers two regions";
        seenLabel[labels[i]] = 1;
        std::vector<int> work{i};
        // Pixels are marked when they are put on the list, here and below, so that none is put
        // there twice.
        reached[i] = 1;
        while (!work.empty()) {
            const int j = work.back();
            work.pop_back();
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    // Works on column and row instead of adding to the index, so that a step over
                    // the right border does not land in the next row. At width 97, pixel 96 with
                    // dx = 1 gives column 97 and is dropped, though index 97 is a valid pixel.
                    const int x = j % width + dx, y = j / width + dy;
                    if (x < 0 || x >= width || y < 0 || y >= height) continue;
                    const int k = y * width + x;
                    // Outside pixels cannot join: the label being flooded is at least 0, and
                    // theirs, if correct, are negative. The pixel j itself (dx = dy = 0) is
                    // already marked.
                    if (!reached[k] && labels[k] == labels[i]) {
                        reached[k] = 1;
                        work.push_back(k);
                    }
                }
        }
    }
    // Catches a count that is too high or a gap in the numbering. With an empty mask and a count
    // of 0 there is nothing to check and the result is success.
    for (int k = 0; k < count; k++)
        if (!seenLabel[k]) return ::testing::AssertionFailure() << "label " << k << " is unused";
    return ::testing::AssertionSuccess();
}

// A fixed number rather than the machine's core count, so that the same split is requested
// wherever the tests run.
const int manyThreads = 16;

}  // namespace

// Default options give the golden labels (and the engine's count) at every
// thread count.
TEST(SegmentOptions, DefaultsEqualTheGoldenFiles) {
    const auto cases = vesk_test::goldenCases(data);
    // Keeps the loop from passing with no cases at all if the list cannot be found; a new golden
    // case needs this number raised.
    ASSERT_EQ(cases.size(), 5u);
    for (const auto& c : cases) {
        const vesk::PackedImage image = loadGolden(c[0]);
        // The label file has the picture's name with .dat as its extension, in the directory named
        // by c[3]: fruits.png gives fruits.dat.
        std::ifstream datFile(data + "/golden/" + c[3] + "/" + c[0].substr(0, c[0].rfind('.')) + ".dat",
                              std::ios::binary);
        // The extra parentheses around the first argument are needed: without them the line
        // declares a function named bytes.
        const std::string bytes((std::istreambuf_iterator<char>(datFile)), std::istreambuf_iterator<char>());
        vesk::SegmentOptions options;
        options.superpixels = std::stoi(c[1]);
        options.weight = std::stod(c[2]);
        // The engine works on a copy, because image is segmented again below and must still be the
        // loaded picture.
        std::vector<std::uint32_t> words = image.pixels;
        std::vector<int> engineLabels;
        int engineCount = 0;
        Vesk().DoSuperpixelSegmentation(words, image.width, image.height, engineLabels, engineCount,
                                        options.superpixels, options.weight);
        for (const int threads : {1, 2, 0}) {
            SCOPED_TRACE(c[3] + " threads " + std::to_string(threads));
            const vesk::SegmentResult result = run(image, options, {}, threads);
            // Fatal, because std::equal below reads as many ints from bytes as there are labels. A
            // missing file gives an empty string and stops here instead of being read past its
            // end.
            ASSERT_EQ(bytes.size(), result.labels.size() * sizeof(int));
            // The file is raw ints with no header, compared as they lie in memory, so it has to
            // match the machine's int size and byte order.
            EXPECT_TRUE(std::equal(result.labels.begin(), result.labels.end(),
                                   reinterpret_cast<const int*>(bytes.data())));
            // The golden file holds labels only, so the count is taken from a direct engine call
            // with the same settings.
            EXPECT_EQ(result.count, engineCount);
        }
    }
}

// A mask of every pixel (any non-zero value) is no mask, with other options too.
TEST(SegmentOptions, FullMaskEqualsNoMask) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    const std::size_t sz = image.pixels.size();
    vesk::SegmentOptions adaptive;
    adaptive.adaptive = true;
    adaptive.min_size_factor = 0.5;
    vesk::SegmentOptions fewer;
    fewer.superpixels = 37;
    fewer.iterations = 3;
    // The options vary because a full mask must make no difference to the grid, the adaptive
    // distance or the clean-up either, and not just under the defaults.
    for (const vesk::SegmentOptions& options : {vesk::SegmentOptions{}, adaptive, fewer})
        for (const std::uint8_t value : {1, 255}) {
            const vesk::SegmentResult none = run(image, options, {}, 2);
            const vesk::SegmentResult full = run(image, options, std::vector<std::uint8_t>(sz, value), 2);
            EXPECT_EQ(full.labels, none.labels);
            EXPECT_EQ(full.count, none.count);
        }
}

// No label outside the mask, every inside pixel labelled, each label one
// 8-connected region inside; the same labels as the plain form and at every
// thread count; an empty mask gives all -1 and no segment.
TEST(SegmentOptions, MaskedLabelsStayInsideAsOneRegionEach) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    for (const auto& [name, mask] : maskTable(image.width, image.height)) {
        for (const int superpixels : {100, 400}) {
            SCOPED_TRACE(name + ", " + std::to_string(superpixels) + " superpixels");
            vesk::SegmentOptions options;
            options.superpixels = superpixels;
            // The single-threaded result is the reference. It is first checked against the mask's
            // rules, which would catch a mistake shared with the plain form, then against the
            // plain form, and the threaded runs are compared with it.
            const vesk::SegmentResult one = run(image, options, mask, 1);
            EXPECT_TRUE(eachLabelOneRegionInside(one.labels, image.width, image.height, mask, one.count));
            const plain::Result expected =
                plain::segmentWith(image.pixels, image.width, image.height, plainOptions(options, mask));
            EXPECT_EQ(one.labels, expected.labels);
            EXPECT_EQ(one.count, expected.count);
            for (const int threads : {2, manyThreads}) {
                const vesk::SegmentResult many = run(image, options, mask, threads);
                EXPECT_EQ(many.labels, one.labels) << threads << " threads";
                EXPECT_EQ(many.count, one.count);
            }
            // These names are keys of maskTable; renaming a mask there would silently drop the
            // check here.
            if (name == "empty") {
                EXPECT_EQ(one.count, 0);
            }
            if (name == "one pixel") {
                EXPECT_EQ(one.count, 1);
            }
        }
    }
}

// Each option, alone and together with a mask, against the plain form, at 1,
// 2 and many threads; on the doubled photo many threads run the parallel
// update forms (the run list at 400 clusters, the window scans at 6000).
struct OptionCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases.
    const char* name;
    vesk::SegmentOptions options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

// Starts from the default options and lets set change them, so that a case states only what
// differs from the defaults.
template <typename Set>
OptionCase optionCase(const char* name, const Set& set) {
    OptionCase c{name, {}};
    set(c.options);
    return c;
}

class EveryOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EveryOption, EqualsThePlainForm) {
    const OptionCase& c = GetParam();
    const vesk::PackedImage fruits = loadGolden("fruits.png");
    const vesk::PackedImage doubled = doubledFruits();
    // Both sides are prime, so no smaller grid step above 1 divides them and the cells at the
    // borders come out uneven.
    const vesk::PackedImage noise{97, 61, vesk_test::noiseImage(97, 61, 3)};
    // Pointers rather than copies, because the loop below recognises the doubled photo by its
    // address.
    for (const vesk::PackedImage* image : {&fruits, &doubled, &noise}) {
        const auto masks = maskTable(image->width, image->height);
        // The first entry, of length 0, makes run leave the mask out. The list lives as long as
        // the loop, so mask stays valid throughout the body.
        for (const std::vector<std::uint8_t>& mask :
             {std::vector<std::uint8_t>{}, masks.at("disc"), masks.at("two islands")}) {
            for (const int superpixels : {400, 6000}) {
                // The large count is there for the window scans on the doubled photo. The noise
                // image would have fewer pixels (97 * 61 = 5917) than the clusters asked for.
                if (superpixels == 6000 && image != &doubled) continue;
                vesk::SegmentOptions options = c.options;
                // Set after the case's options are copied, so a superpixels value given in a case
                // would have no effect.
                options.superpixels = superpixels;
                SCOPED_TRACE(std::to_string(image->width) + " wide, " +
                             (mask.empty() ? "no mask" : "masked") + ", K " + std::to_string(superpixels));
                // Computed once for the three thread counts, which do not enter the plain form.
                const plain::Result expected = plain::segmentWith(image->pixels, image->width, image->height,
                                                                  plainOptions(options, mask));
                for (const int threads : {1, 2, manyThreads}) {
                    const vesk::SegmentResult result = run(*image, options, mask, threads);
                    EXPECT_EQ(result.labels, expected.labels) << threads << " threads";
                    EXPECT_EQ(result.count, expected.count) << threads << " threads";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    SegmentOptions, EveryOption,
    ::testing::Values(optionCase("AbsorbNothing", [](vesk::SegmentOptions& o) { o.min_size_factor = 0.0; }),
                      optionCase("AbsorbHalf", [](vesk::SegmentOptions& o) { o.min_size_factor = 0.5; }),
                      optionCase("NoConnectivity",
                                 [](vesk::SegmentOptions& o) { o.enforce_connectivity = false; }),
                      optionCase("Adaptive", [](vesk::SegmentOptions& o) { o.adaptive = true; }),
                      optionCase("AdaptiveWeight40",
                                 [](vesk::SegmentOptions& o) {
                                     o.adaptive = true;
                                     o.weight = 40.0;
                                 }),
                      optionCase("OneIteration", [](vesk::SegmentOptions& o) { o.iterations = 1; }),
                      optionCase("TwentyIterations", [](vesk::SegmentOptions& o) { o.iterations = 20; }),
                      optionCase("StartAtOne", [](vesk::SegmentOptions& o) { o.start_label = 1; }),
                      optionCase("AllAtOnce",
                                 [](vesk::SegmentOptions& o) {
                                     // Several options together show whether one undoes another.
                                     // Connectivity stays on here, since the minimum size belongs
                                     // to that clean-up; switching it off has its own case above.
                                     o.adaptive = true;
                                     o.iterations = 4;
                                     o.min_size_factor = 0.5;
                                     o.enforce_connectivity = true;
                                     o.start_label = 5;
                                 })),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// Each option changes the labels it is meant to change, so that the plain
// comparisons above cannot pass with an option ignored.
TEST(SegmentOptions, EachOptionChangesTheLabels) {
    const vesk::PackedImage image = loadGolden("fruits.png");
    const vesk::SegmentResult base = run(image, {}, {}, 2);
    vesk::SegmentOptions options;
    options.start_label = 1;
    const vesk::SegmentResult shifted = run(image, options, {}, 2);
    ASSERT_EQ(shifted.labels.size(), base.labels.size());
    // The start label must shift the numbers and leave the segmentation as it is. The check is
    // fatal so that a wrong shift stops at the first pixel instead of reporting thousands.
    for (std::size_t i = 0; i < base.labels.size(); i++) ASSERT_EQ(shifted.labels[i], base.labels[i] + 1);
    EXPECT_EQ(shifted.count, base.count);

    // Changes the defaults through set and compares with base. Both runs use two threads, so only
    // the options can make the difference.
    const auto differs = [&](const auto& set) {
        vesk::SegmentOptions o;
        set(o);
        return run(image, o, {}, 2).labels != base.labels;
    };
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.adaptive = true; }));
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.iterations = 1; }));
    // Tested with 1 and 20 iterations because a value equal to the default would leave the labels
    // unchanged and say nothing about the option.
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.iterations = 20; }));
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.min_size_factor = 0.0; }));
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.min_size_factor = 0.5; }));
    EXPECT_TRUE(differs([](vesk::SegmentOptions& o) { o.enforce_connectivity = false; }));
}

// Every refusal is std::invalid_argument naming the option.
TEST(SegmentOptions, RefusesBadOptions) {
    const vesk::PackedImage image = loadGolden("board_64x48.png");
    // One byte short of the image, the nearest wrong size.
    const std::vector<std::uint8_t> shortMask(image.pixels.size() - 1, 1);
    // expected is a piece of text the exception's message must contain. The image is held by
    // value, so a row can carry a damaged copy.
    struct Case {
        const char* expected;
        vesk::SegmentOptions options;
        vesk::PackedImage image;
    };
    const auto with = [&](const auto& set) {
        vesk::SegmentOptions o;
        set(o);
        return o;
    };
    vesk::PackedImage shortImage = image;
    // Width and height still say 64 x 48 = 3072, but only 3071 words are left.
    shortImage.pixels.pop_back();
    vesk::PackedImage negative = image;
    // The pixels no longer fit this width either, so the row also requires that the sign is
    // reported rather than the mismatch in length.
    negative.width = -1;
    const Case cases[] = {
        {"superpixels", with([](vesk::SegmentOptions& o) { o.superpixels = 0; }), image},
        {"weight", with([](vesk::SegmentOptions& o) { o.weight = 0.0; }), image},
        {"weight", with([](vesk::SegmentOptions& o) { o.weight = -3.0; }), image},
        {"weight", with([](vesk::SegmentOptions& o) { o.weight = std::nan(""); }), image},
        {"weight", with([](vesk::SegmentOptions& o) { o.weight = INFINITY; }), image},
        {"iterations", with([](vesk::SegmentOptions& o) { o.iterations = 0; }), image},
        {"iterations", with([](vesk::SegmentOptions& o) { o.iterations = -1; }), image},
        {"min_size_factor", with([](vesk::SegmentOptions& o) { o.min_size_factor = -0.25; }), image},
        {"min_size_factor", with([](vesk::SegmentOptions& o) { o.min_size_factor = std::nan(""); }), image},
        {"mask", with([&](vesk::SegmentOptions& o) {
             // The option keeps a pointer to shortMask, which is declared before the table and
             // outlives the loop that uses it.
             o.mask = {shortMask.data(), shortMask.size()};
         }),
         image},
        {"mask", with([](vesk::SegmentOptions& o) {
             // A null pointer with a length is a mistake, unlike the default options, which carry
             // no mask and are accepted.
             o.mask = {nullptr, 5};
         }),
         image},
        {"start_label", with([](vesk::SegmentOptions& o) { o.start_label = -1; }), image},
        {"start_label", with([](vesk::SegmentOptions& o) { o.start_label = 2147483647 - 64 * 48 + 1; }),
         image},
        {"threads", with([](vesk::SegmentOptions& o) { o.threads = -1; }), image},
        {"width*height", {}, shortImage},
        {"negative", {}, negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            // The result is dropped because only the exception matters. If none comes, the next
            // line records a failure and the loop goes on; an exception of another type leaves the
            // test and fails it at once.
            vesk::segment(c.image, c.options);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // Checking the text as well makes sure the refusal is about the option in the row and
            // not about some other argument.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    vesk::SegmentOptions highest;
    // The accepted side of the limit refused in the table. With 3072 pixels it is 2147480575, so
    // even one label per pixel ends at 2147483646 and fits an int; one higher is refused.
    highest.start_label = 2147483647 - 64 * 48;
    const vesk::SegmentResult result = vesk::segment(image, highest);
    // The smallest label equals the start exactly, which also shows that none has wrapped round to
    // a negative number.
    EXPECT_EQ(*std::min_element(result.labels.begin(), result.labels.end()), highest.start_label);
}
