// The report's writer: its compact encodings decoded back here, the thumbnail
// scaling, and the files a report leaves, with hostile names and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.h"
#include "vesk/render.h"
#include "vesk/report.h"
#include "vesk/segments.h"

namespace fs = std::filesystem;
using vesk_test::readFile;
using vesk_test::ScratchDir;

namespace {

std::string decodeBase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t v = alphabet.find(c);
        EXPECT_NE(v, std::string::npos) << c;
        // acc is never cleared: bits already used move up and out of the unsigned word, and the
        // 0xff mask below keeps them out of the next byte.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Reads numbers stored seven bits to a byte, lowest bits first, where a set top bit says that more
// follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. If the last byte still has its top bit
// set, shift is left above 0 and the check at the end fails.
std::vector<std::uint64_t> decodeVarints(const std::string& bytes) {
    std::vector<std::uint64_t> out;
    std::uint64_t value = 0;
    int shift = 0;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b & 0x80) {
            shift += 7;
        } else {
            out.push_back(value);
            value = 0;
            shift = 0;
        }
    }
    EXPECT_EQ(shift, 0) << "cut off in a number";
    return out;
}

// A 6 x 4 image in three segments: left half, right half top, right half bottom.
vesk::ReportEntry smallEntry(const std::string& path) {
    vesk::ReportEntry e;
    e.path = path;
    e.outputBase = "base";
    e.width = 6;
    e.height = 4;
    e.asked = 3;
    e.weight = 10;
    e.made = 3;
    e.milliseconds = 1.5;
    e.ok = true;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // The upper two rows read 0 0 0 1 1 1 and the lower two 0 0 0 2 2 2, so the segments
            // have 12, 6 and 6 pixels. The boxes and colours expected of the scripts further down
            // rest on this layout.
            e.labels.push_back(x < 3 ? 0 : (y < 2 ? 1 : 2));
            e.pixels.push_back(x < 3 ? 0x102030u : (y < 2 ? 0xff0000u : 0x00ff00u));
        }
    // Has to follow the loop, since the figures are taken from the labels and pixels it fills in.
    e.segments = vesk::computeSegmentStats(e.pixels, e.labels, 6, 4, 3);
    return e;
}

}  // namespace

TEST(ReportEncoding, LabelRunsDecodeToTheMap) {
    const std::vector<std::vector<int>> maps = {
        {},
        {0},
        {5, 5, 5, 0, 0, 7},
        std::vector<int>(300, 2),                   // a run past one byte
        {2147483647, 2147483647, 70000, 127, 128},  // labels of five, three, two bytes
        {-1, -1, 3, -1},                            // outside a mask, as the page's Int32Array reads it
    };
    for (const auto& map : maps) {
        const std::vector<std::uint64_t> runs = decodeVarints(decodeBase64(vesk::encodeLabelRuns(map)));
        ASSERT_EQ(runs.size() % 2, 0u);
        std::vector<int> back;
        for (std::size_t i = 0; i < runs.size(); i += 2) {
            EXPECT_GT(runs[i + 1], 0u);
            if (i > 0) {
                EXPECT_NE(runs[i], runs[i - 2]) << "neighbouring runs of one label";
            }
            EXPECT_LE(runs[i], 0xffffffffu);
            back.insert(back.end(), runs[i + 1],
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(runs[i])));
        }
        EXPECT_EQ(back, map);
    }
    EXPECT_EQ(decodeVarints(decodeBase64(vesk::encodeLabelRuns({-1}))),
              (std::vector<std::uint64_t>{4294967295u, 1}));
    EXPECT_THROW(vesk::encodeLabelRuns({0, -2}), std::invalid_argument);
}

TEST(ReportEncoding, MaskRunsAlternateFromZeros) {
    // Only lengths are stored, not values, and the first one counts zeros. A mask that starts with
    // a one therefore begins with a run of length 0: 1 1 0 becomes 0, 2, 1. The run of 200 takes
    // two bytes.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> cases = {
        {{}, {}},
        {{1, 1, 0}, {0, 2, 1}},
        {{0, 0, 1, 0, 1, 1}, {2, 1, 1, 2}},
        {std::vector<std::uint8_t>(200, 0), {200}},
    };
    for (const auto& [mask, runs] : cases)
        EXPECT_EQ(decodeVarints(decodeBase64(vesk::encodeMaskRuns(mask))), runs);
}

TEST(ReportThumbnail, AveragesAreasAndKeepsTheAspect) {
    int w = 0, h = 0;
    // 4 x 2 to 2 x 1: each output is the mean of a 2 x 2 block, rounded.
    const std::vector<std::uint32_t> blocks = {0x000000, 0x0a0a0a, 0xff0000, 0xff0000,
                                               0x000001, 0x0a0a0a, 0x00ff00, 0x0000ff};
    const auto out = vesk::downscaleImage(blocks, 4, 2, 2, w, h);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 1);
    EXPECT_EQ(out[0], 0x050505u);  // (0+10+0+10)/4 = 5; blue (0+10+1+10)/4 = 5.25
    EXPECT_EQ(out[1], 0x804040u);  // red 510/4 = 127.5 up, green and blue 255/4 = 63.75
    // The longer side sets the scale: 3840 to 160 is a factor of 24, and 2160 / 24 = 90. An image
    // of one colour must keep exactly that colour, so a rounding error in the averages would show.
    const std::vector<std::uint32_t> flat(3840 * 2160, 0x336699);
    const auto thumb = vesk::downscaleImage(flat, 3840, 2160, 160, w, h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 90);
    for (std::uint32_t p : thumb) ASSERT_EQ(p, 0x336699u);
    // A limit above the image's own size does not enlarge it: the 4 x 2 image comes back word for
    // word.
    const auto same = vesk::downscaleImage(blocks, 4, 2, 160, w, h);
    EXPECT_EQ(same, blocks);
    EXPECT_EQ(w, 4);
}

TEST(ReportThumbnail, MaskLinesStayUnbrokenWhenScaledDown) {
    struct Case {
        const char* what;
        int width, height, outWidth, outHeight;
        std::vector<std::pair<int, int>> set;       // pixels of the mask
        std::vector<std::pair<int, int>> expected;  // pixels of the result
    };
    // A set pixel lights the output pixel that its centre falls in. Column 5 of 10 has its centre
    // at 5.5, which scaled to 5 columns is 2.75, hence column 2; the far corner's 480.5 * 160 /
    // 481 is about 159.8, hence 159.
    std::vector<Case> cases = {
        {"a column to the one holding its centres",
         10,
         4,
         5,
         2,
         {{5, 0}, {5, 1}, {5, 2}, {5, 3}},
         {{2, 0}, {2, 1}}},
        {"a diagonal stays a diagonal", 9, 9, 3, 3, {}, {{0, 0}, {1, 1}, {2, 2}}},
        {"a long row, every pixel kept", 1000, 1, 7, 1, {}, {}},
        {"the same size is the same mask", 3, 2, 3, 2, {{0, 0}, {2, 1}}, {{0, 0}, {2, 1}}},
        {"a lone pixel at the far corner", 481, 321, 160, 107, {{480, 320}}, {{159, 106}}},
    };
    // The pixel lists too long to write out are filled in here by position, so cases[1] and
    // cases[2] must remain the diagonal and the long row if the table is reordered.
    for (int i = 0; i < 9; ++i) cases[1].set.push_back({i, i});
    for (int x = 0; x < 1000; ++x) cases[2].set.push_back({x, 0});
    for (int u = 0; u < 7; ++u) cases[2].expected.push_back({u, 0});
    for (const Case& c : cases) {
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(c.width * c.height), 0);
        for (const auto& [x, y] : c.set) mask[static_cast<std::size_t>(y * c.width + x)] = 1;
        std::vector<std::uint8_t> want(static_cast<std::size_t>(c.outWidth * c.outHeight), 0);
        for (const auto& [x, y] : c.expected) want[static_cast<std::size_t>(y * c.outWidth + x)] = 1;
        EXPECT_EQ(vesk::downscaleMask(mask, c.width, c.height, c.outWidth, c.outHeight), want) << c.what;
    }
    // Refused are an output wider than the mask, an output without rows, and a mask whose size is
    // not width times height.
    EXPECT_THROW(vesk::downscaleMask(std::vector<std::uint8_t>(6), 3, 2, 4, 1), std::invalid_argument);
    EXPECT_THROW(vesk::downscaleMask(std::vector<std::uint8_t>(6), 3, 2, 1, 0), std::invalid_argument);
    EXPECT_THROW(vesk::downscaleMask(std::vector<std::uint8_t>(5), 3, 2, 1, 1), std::invalid_argument);
}

TEST(ReportWriter, ThumbnailBoundariesAreTheContoursScaledDown) {
    // 400 x 200 in a left and a right segment: thumbnail 160 x 80.
    vesk::ReportEntry e;
    e.path = "wide.png";
    e.width = 400;
    e.height = 200;
    e.ok = true;
    e.made = 2;
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x) {
            // The edge at column 123 lands at 123 * 160 / 400 = 49.2 in the thumbnail, inside a
            // pixel and not between two.
            e.labels.push_back(x < 123 ? 0 : 1);
            e.pixels.push_back(0x808080u);
        }
    const ScratchDir scratch;
    std::string error;
    ASSERT_TRUE(vesk::writeReport(scratch.root(), {e}, error)) << error;
    // The unchanged mode keeps the alpha channel, which the checks below need; the default mode
    // would return three channels.
    const cv::Mat png = cv::imread(scratch.path("index_files/i1_b.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(png.type(), CV_8UC4);
    ASSERT_EQ(png.cols, 160);
    ASSERT_EQ(png.rows, 80);
    std::vector<std::uint32_t> contours(e.labels.size(), 0);
    std::vector<int> labels = e.labels;
    // Drawing with colour 1 into a buffer of zeros makes every nonzero word a contour pixel, which
    // the loop below turns into a mask.
    DrawContoursAroundSegments(contours, labels, e.width, e.height, 1u);
    std::vector<std::uint8_t> mask(contours.size());
    for (std::size_t i = 0; i < contours.size(); ++i) mask[i] = contours[i] != 0;
    const std::vector<std::uint8_t> want = vesk::downscaleMask(mask, e.width, e.height, 160, 80);
    int lit = 0;
    for (int y = 0; y < png.rows; ++y)
        for (int x = 0; x < png.cols; ++x) {
            const cv::Vec4b p = png.at<cv::Vec4b>(y, x);
            const bool boundary = want[static_cast<std::size_t>(y * 160 + x)] != 0;
            // OpenCV orders the channels blue, green, red, alpha: boundary pixels are opaque red,
            // the others fully transparent.
            ASSERT_EQ(p, boundary ? cv::Vec4b(0, 0, 255, 255) : cv::Vec4b(0, 0, 0, 0)) << x << ", " << y;
            lit += boundary;
        }
    // Without this the comparison above would also pass if both masks were empty. A line from top
    // to bottom lights at least one pixel in each of the 80 rows.
    EXPECT_GE(lit, 80) << "a line down the whole height";
}

TEST(ReportWriter, RewritingLeavesNoFilesOfTheEarlierReport) {
    const ScratchDir scratch;
    std::string error;
    vesk::ReportEntry broken;
    broken.path = "a/broken.png";
    broken.error = "Error while opening a/broken.png";
    const std::vector<vesk::ReportEntry> earlier = {smallEntry("a.png"), smallEntry("b.png"),
                                                    smallEntry("c.png"), smallEntry("d.png")};
    // The later run's first image now fails: its id's files of the earlier run go too.
    const std::vector<vesk::ReportEntry> later = {broken, smallEntry("e.png")};
    // Runs with no background threads and with two, each in a folder of its own, as the clean-up
    // must give the same result either way.
    for (const int threads : {0, 2}) {
        const std::string dir = scratch.path(std::to_string(threads));
        // Both runs write to the same folder, four images first and then two, so the files of ids
        // i1, i3 and i4 are left over from the first.
        for (const auto* entries : {&earlier, &later}) {
            vesk::ReportWriter writer(dir, threads);
            for (const vesk::ReportEntry& e : *entries) ASSERT_TRUE(writer.add(e, error)) << error;
            ASSERT_TRUE(writer.finish(error)) << error;
            // A file that is not the report's own, put there between the two runs; the second must
            // leave it alone.
            if (entries == &earlier)
                vesk_test::writeFile(fs::path(dir) / "index_files" / "notes.txt", "mine");
        }
        // Only i2 remains, now holding e.png: i1 belongs to the failed image, and the later run
        // has no i3 or i4.
        EXPECT_EQ(scratch.entries(std::to_string(threads) + "/index_files"),
                  (std::vector<std::string>{"i2.jpg", "i2.js", "i2_b.png", "i2_t.jpg", "notes.txt",
                                            "report.css", "report.js", "run.js"}))
            << threads << " threads";
    }
}

TEST(ReportWriter, WritesThePageItsFilesAndNamesOnlyAsText) {
    const ScratchDir scratch;
    const fs::path dir = scratch.root();
    vesk::ReportEntry failed;
    failed.path = "a/broken.png";
    failed.error = "Error while opening a/broken.png";
    // Holds markup, a quote, a backslash and the byte 0xff, which cannot occur in UTF-8. Each
    // could break the script or the page if copied as it is.
    const std::string hostile = "z/<img src=x onerror=alert(1)>\"\\\xff.png";
    std::string error;
    ASSERT_TRUE(
        vesk::writeReport(dir.string(), {smallEntry(hostile), failed, smallEntry("m/plain.png")}, error))
        << error;

    // The page's files are the ones in the source tree, byte for byte.
    for (const char* asset : {"report.js", "report.css"})
        EXPECT_EQ(readFile(dir / "index_files" / asset),
                  readFile(fs::path(VESK_SOURCE_DIR) / "src/report/assets" / asset));
    EXPECT_EQ(readFile(dir / "index.html"),
              readFile(fs::path(VESK_SOURCE_DIR) / "src/report/assets/index.html"));

    // Rows sorted by path; the hostile name escaped so it is no markup nor the end of a string.
    const std::string run = readFile(dir / "index_files" / "run.js");
    // The entries were added in the order z, a, m, so finding them as a, m, z shows that the
    // writer sorted them.
    EXPECT_LT(run.find("a/broken.png"), run.find("m/plain.png"));
    EXPECT_LT(run.find("m/plain.png"), run.find("z/"));
    EXPECT_NE(run.find("\"z/\\u003cimg src=x onerror=alert(1)\\u003e\\\"\\\\\\ufffd.png\""),
              std::string::npos)
        << run;
    // Looks from the list of images onwards, so that no raw < of any name can start a tag.
    EXPECT_EQ(run.find('<', run.find("images")), std::string::npos);

    // The failed entry has no files; each good one a photo, a thumbnail and a script
    // whose figures are the segment table's fields.
    std::vector<std::string> scripts;
    // Image scripts are told from run.js and report.js by the leading i of their names. The folder
    // is listed in no set order, which does not matter since both good entries have the same
    // pixels.
    for (const auto& f : fs::directory_iterator(dir / "index_files"))
        if (f.path().extension() == ".js" && f.path().stem().string()[0] == 'i')
            scripts.push_back(f.path().stem());
    ASSERT_EQ(scripts.size(), 2u);
    for (const std::string& id : scripts) {
        EXPECT_GT(fs::file_size(dir / "index_files" / (id + ".jpg")), 0u);
        EXPECT_GT(fs::file_size(dir / "index_files" / (id + "_t.jpg")), 0u);
        const std::string script = readFile(dir / "index_files" / (id + ".js"));
        const vesk::SegmentStats s = smallEntry("x").segments[2];
        // The script holds seven of the table's fields joined by spaces. They are picked by
        // position, so a change in the order of segmentStatsFields has to be followed here.
        const auto f = vesk::segmentStatsFields(s);
        const std::string figures =
            f[1] + " " + f[2] + " " + f[3] + " " + f[8] + " " + f[9] + " " + f[10] + " " + f[14];
        EXPECT_NE(script.find("\"" + figures + "\""), std::string::npos) << script;
        // Four numbers per segment: left, top, right and bottom, the last two inclusive. The left
        // half covers columns 0 to 2 and rows 0 to 3, hence 0,0,2,3.
        EXPECT_NE(script.find("\"boxes\":[0,0,2,3,3,0,5,1,3,2,5,3]"), std::string::npos) << script;
        // Red, green and blue of each segment in turn: 0x102030 is 16, 32, 48, followed by pure
        // red and pure green.
        EXPECT_NE(script.find("\"colours\":[16,32,48,255,0,0,0,255,0]"), std::string::npos) << script;
    }
}

TEST(ReportWriter, BackgroundWritersLeaveTheSameFiles) {
    std::vector<vesk::ReportEntry> entries;
    for (int i = 0; i < 12; ++i) {
        // The i % 5 in front makes the order of the paths differ from the order of adding: img0_5
        // is added after img4_4 but sorts before it.
        entries.push_back(smallEntry("img" + std::to_string(i % 5) + "_" + std::to_string(i) + ".png"));
        // Entries 3, 7 and 11 fail, which leaves nine good ones. They keep their labels and
        // pixels, so it is ok alone that marks them as failed.
        if (i % 4 == 3) {
            entries.back().ok = false;
            entries.back().error = "Error while opening " + entries.back().path;
        }
    }
    const ScratchDir scratch;
    std::string error;
    // The run without threads is the reference that the runs with one and three are compared with,
    // byte for byte.
    for (const int threads : {0, 1, 3}) {
        vesk::ReportWriter writer(scratch.path(std::to_string(threads)), threads);
        for (const vesk::ReportEntry& e : entries) ASSERT_TRUE(writer.add(e, error)) << error;
        ASSERT_TRUE(writer.finish(error)) << error;
    }
    const std::vector<std::string> files = scratch.entries("0/index_files");
    // That is 3 + 4 * 9 = 39. The count makes sure that the loops below do not compare empty
    // lists.
    EXPECT_EQ(files.size(), 3 + 4 * 9u);  // the page's two files, run.js and four per good image
    for (const char* other : {"1", "3"}) {
        EXPECT_EQ(scratch.entries(std::string(other) + "/index_files"), files);
        for (const std::string& f : files)
            EXPECT_EQ(readFile(scratch.path(std::string(other) + "/index_files/" + f)),
                      readFile(scratch.path("0/index_files/" + f)))
                << other << " threads: " << f;
    }
}

TEST(ReportWriter, RefusesBadEntriesAndReportsUnwritableFolders) {
    vesk::ReportEntry e = smallEntry("a.png");
    e.labels.pop_back();
    std::string error;
    const ScratchDir scratch;
    const fs::path dir = scratch.root();
    EXPECT_THROW(vesk::writeReport(dir.string(), {e}, error), std::invalid_argument);
    e = smallEntry("a.png");
    e.labels[0] = -2;
    EXPECT_THROW(vesk::writeReport(dir.string(), {e}, error), std::invalid_argument);

    // A folder that cannot be made: a file stands where it should go.
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked);
    vesk_test::writeFile(blocked / "index_files", "x");
    EXPECT_FALSE(vesk::writeReport(blocked.string(), {smallEntry("a.png")}, error));
    EXPECT_NE(error.find("index_files"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(blocked / "index.html"));
}

TEST(ReportWriter, BatchResultsBecomeEntries) {
    vesk::BatchImageResult r;
    r.path = "in/sub/a.png";
    r.outputBase = "out/sub/a";
    r.status = vesk::BatchStatus::Ok;
    r.width = 2;
    r.height = 1;
    r.superpixels = 5;
    r.labels = {0, 0};
    r.pixels = {0x010203, 0x030201};
    // The engine's map with no segment: every label 0 and none made.
    r.numlabels = 0;
    // Found without vesk:: because the type of r belongs to that namespace.
    vesk::ReportEntry e = reportEntryOf(r, 10, "out");
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.outputBase, "sub/a");
    EXPECT_TRUE(e.segments.empty());
    // The card links to the outputs below the page's directory.
    r.written = {"out/sub/a_vemo.png", "out/sub/a.dat", "elsewhere/a.npy"};
    e = reportEntryOf(r, 10, "out");
    EXPECT_EQ(e.outputs, (std::vector<std::string>{"sub/a_vemo.png", "sub/a.dat"}));
    r.written.clear();
    r.numlabels = 1;
    // A slash at the end of the directory must make no difference to the base.
    e = vesk::reportEntryOf(r, 10, "out/");
    EXPECT_EQ(e.outputBase, "sub/a");
    ASSERT_EQ(e.segments.size(), 1u);
    // With numlabels at 1 the same two zeros now are a real segment of both pixels.
    EXPECT_EQ(e.segments[0].pixelCount, 2u);
    // A skipped image counts neither as done nor as a plain failure: ok is false and skipped tells
    // the two apart.
    r.status = vesk::BatchStatus::Skipped;
    r.labels.clear();
    e = reportEntryOf(r, 10, "out");
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(e.skipped);
}

TEST(ReportWriter, MaskedResultsCountFromZeroAndKeepTheirOutside) {
    vesk::BatchImageResult r;
    r.path = "a.png";
    r.outputBase = "a";
    r.status = vesk::BatchStatus::Ok;
    r.width = 3;
    r.height = 2;
    r.numlabels = 2;
    r.startLabel = 5;
    r.labels = {-1, 5, 6, 6, -1, 5};
    r.pixels = {0xffffff, 0x000010, 0x002000, 0x004000, 0xffffff, 0x000030};
    const vesk::ReportEntry e = reportEntryOf(r, 10, "");
    EXPECT_EQ(e.labels, (std::vector<int>{-1, 0, 1, 1, -1, 0}));
    EXPECT_EQ(e.firstLabel, 5);
    ASSERT_EQ(e.segments.size(), 2u);
    EXPECT_EQ(e.segments[0].pixelCount, 2u);
    EXPECT_EQ(e.segments[1].pixelCount, 2u);

    const ScratchDir dir;
    std::string error;
    ASSERT_TRUE(vesk::writeReport(dir.root(), {e}, error)) << error;
    const std::string script = readFile(dir.path("index_files/i1.js"));
    EXPECT_NE(script.find("\"first\":5,"), std::string::npos) << script;
    // Each segment's mean colour, none for the outside: (0, 0, 32) and (0, 48, 0).
    EXPECT_NE(script.find("\"colours\":[0,0,32,0,48,0]}"), std::string::npos) << script;
    const std::string key = "\"labels\":\"";
    const std::size_t start = script.find(key) + key.size();
    EXPECT_EQ(decodeVarints(decodeBase64(script.substr(start, script.find('"', start) - start))),
              (std::vector<std::uint64_t>{4294967295u, 1, 0, 1, 1, 2, 4294967295u, 1, 0, 1}));
}

TEST(ReportWriter, PagesOfOtherNamesKeepToTheirOwnFolders) {
    const ScratchDir scratch;
    std::string error;
    // Two pages are written to one directory, one after the other, as two parts of a split run
    // would do.
    for (const char* name : {"index-0-of-2", "index-1-of-2"}) {
        vesk::ReportWriter writer(scratch.root(), 2, name);
        ASSERT_TRUE(writer.add(smallEntry(name), error)) << error;
        ASSERT_TRUE(writer.finish(error)) << error;
    }
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"index-0-of-2.html", "index-0-of-2_files",
                                                           "index-1-of-2.html", "index-1-of-2_files"}));
    const std::string page = readFile(scratch.path("index-1-of-2.html"));
    // The default folder's name must not survive in a page of another name, or it would load the
    // wrong report's files.
    EXPECT_EQ(page.find("index_files/"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"index-1-of-2_files/run.js\"></script>"), std::string::npos) << page;
    EXPECT_NE(readFile(scratch.path("index-1-of-2_files/run.js")).find("index-1-of-2"), std::string::npos);
    // Refused are an empty name, a leading dot, a slash, a quote and a space. The name becomes
    // part of file names and of the page's links.
    for (const char* bad : {"", ".hidden", "a/b", "x\"y", "a b"})
        EXPECT_THROW(vesk::ReportWriter(scratch.root(), 0, bad), std::invalid_argument) << bad;
}

TEST(ReportWriter, ItsFolderIsNoInputOfALaterRun) {
    const ScratchDir scratch;
    std::string error;
    ASSERT_TRUE(vesk::writeReport(scratch.root(), {smallEntry("a.png")}, error)) << error;
    {
        // A second page with its own folder name, since the folders to pass over are not just
        // index_files. The block ends the writer's life before the inputs are listed.
        vesk::ReportWriter shard(scratch.root(), 0, "index-1-of-3");
        ASSERT_TRUE(shard.add(smallEntry("b.png"), error)) << error;
        ASSERT_TRUE(shard.finish(error)) << error;
    }
    vesk_test::writeFile(scratch.path("photo.png"), "");
    vesk::BatchOptions options;
    // Input and output are the same directory and the search goes into subfolders, so the reports'
    // own photos and thumbnails would turn up as inputs if their folders were not left out.
    options.inputs = {scratch.root()};
    options.outputDir = scratch.root();
    options.recursive = true;
    const std::vector<vesk::BatchItem> items = vesk::planBatchInputs(options);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, scratch.path("photo.png"));
}

TEST(ReportWriter, SkippedImagesAreReadBackFromTheirEarlierRun) {
    const std::string golden = std::string(VESK_TEST_DATA) + "/golden/";
    const std::string dat = readFile(golden + "board_64x48_K20_w10/board_64x48.dat");
    // Four bytes for each of the 64 * 48 labels, 12288 in all. It must be an ASSERT, as the copy
    // below would otherwise run past the end of labels.
    ASSERT_EQ(dat.size(), 4u * 64 * 48);
    std::vector<int> labels(64 * 48);
    std::memcpy(labels.data(), dat.data(), dat.size());

    const ScratchDir scratch;
    std::string error;
    for (const int threads : {0, 2}) {
        vesk::ReportWriter writer(scratch.path(std::to_string(threads)), threads);
        // Carries no labels, pixels or size, only the paths: the writer has to get the image from
        // path and the labels from the file beside outputBase.
        vesk::BatchImageResult done;
        done.status = vesk::BatchStatus::Skipped;
        done.path = golden + "board_64x48.png";
        done.outputBase = golden + "board_64x48_K20_w10/board_64x48";
        done.superpixels = 20;
        // The labels of the earlier run are there, but the image is not, so this entry cannot be
        // rebuilt. It must still be accepted and shown as skipped.
        vesk::BatchImageResult gone = done;
        gone.path = golden + "missing.png";
        ASSERT_TRUE(writer.addBatchResult(done, 10, "", error)) << error;
        ASSERT_TRUE(writer.addBatchResult(gone, 10, "", error)) << error;
        ASSERT_TRUE(writer.finish(error)) << error;

        const std::string run = readFile(scratch.path(std::to_string(threads) + "/index_files/run.js"));
        // Labels count from 0, so the number of segments is the highest label plus one.
        const int made = *std::max_element(labels.begin(), labels.end()) + 1;
        EXPECT_NE(
            run.find("\"ok\":true,\"skipped\":true,\"error\":\"\",\"width\":64,\"height\":48,\"asked\":20,"
                     "\"weight\":10,\"made\":" +
                     std::to_string(made)),
            std::string::npos)
            << run;
        EXPECT_NE(run.find("\"ok\":false,\"skipped\":true,\"error\":\"done by an earlier run\""),
                  std::string::npos)
            << run;
        const std::string script = readFile(scratch.path(std::to_string(threads) + "/index_files/i1.js"));
        // Encoding the golden labels again must give the very text in the script, which shows that
        // the map was read back unchanged.
        EXPECT_NE(script.find("\"labels\":\"" + vesk::encodeLabelRuns(labels) + "\""), std::string::npos);
    }
}

namespace {

// depth slices of smallEntry's layout, each slice with labels and a colour of its own.
vesk::ReportEntry smallVolume(const int depth) {
    vesk::ReportEntry volume = smallEntry("stack.tif");
    const vesk::ReportEntry slice = volume;
    volume.depth = depth;
    volume.made = 3 * depth;
    volume.labels.clear();
    volume.pixels.clear();
    volume.segments.clear();
    for (int z = 0; z < depth; ++z)
        for (std::size_t i = 0; i < slice.labels.size(); ++i) {
            volume.labels.push_back(slice.labels[i] + 3 * z);
            volume.pixels.push_back(slice.pixels[i] ^ static_cast<std::uint32_t>(0x0a0a0a * z));
        }
    return volume;
}

vesk::ReportEntry sliceOf(const vesk::ReportEntry& volume, const int z) {
    vesk::ReportEntry slice = volume;
    slice.depth = 0;
    const std::size_t area = static_cast<std::size_t>(volume.width * volume.height);
    const auto from = static_cast<std::ptrdiff_t>(area * static_cast<std::size_t>(z));
    slice.labels.assign(volume.labels.begin() + from,
                        volume.labels.begin() + from + static_cast<std::ptrdiff_t>(area));
    slice.pixels.assign(volume.pixels.begin() + from,
                        volume.pixels.begin() + from + static_cast<std::ptrdiff_t>(area));
    slice.segments =
        vesk::computeSegmentStats(slice.pixels, slice.labels, slice.width, slice.height, slice.made);
    return slice;
}

}  // namespace

TEST(ReportWriter, AVolumeHoldsItsSlicesWithTheMiddleOneAsItsThumbnail) {
    const ScratchDir scratch;
    const vesk::ReportEntry volume = smallVolume(5);
    std::string error;
    ASSERT_TRUE(vesk::writeReport(scratch.path("volume"), {volume}, error)) << error;
    std::vector<std::string> want = {"i1_b.png", "i1_t.jpg"};
    for (int z = 0; z < 5; ++z)
        for (const char* end : {".jpg", ".js"}) want.push_back("i1_z" + std::to_string(z) + end);
    want.insert(want.end(), {"report.css", "report.js", "run.js"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(scratch.entries("volume/index_files"), want);
    const std::string run = readFile(scratch.path("volume/index_files/run.js"));
    EXPECT_NE(run.find("\"width\":6,\"height\":4,\"depth\":5,\"slices\":[0,1,2,3,4],"), std::string::npos)
        << run;

    // Each slice's files are those of the slice shown as an image alone,
    // its labels among them; the middle slice's are the grid's pictures too.
    for (int z = 0; z < 5; ++z) {
        const std::string name = "i1_z" + std::to_string(z);
        const std::string alone = "alone" + std::to_string(z);
        const vesk::ReportEntry slice = sliceOf(volume, z);
        ASSERT_TRUE(vesk::writeReport(scratch.path(alone), {slice}, error)) << error;
        const std::string script = readFile(scratch.path("volume/index_files/" + name + ".js"));
        std::string want = readFile(scratch.path(alone + "/index_files/i1.js"));
        ASSERT_EQ(want.rfind("veskImage(\"i1\",", 0), 0u);
        want.replace(0, 15, "veskImage(\"" + name + "\",");
        EXPECT_EQ(script, want);
        EXPECT_NE(script.find("\"labels\":\"" + vesk::encodeLabelRuns(slice.labels) + "\""),
                  std::string::npos);
        EXPECT_EQ(readFile(scratch.path("volume/index_files/" + name + ".jpg")),
                  readFile(scratch.path(alone + "/index_files/i1.jpg")));
    }
    for (const char* file : {"i1_t.jpg", "i1_b.png"})
        EXPECT_EQ(readFile(scratch.path("volume/index_files/") + file),
                  readFile(scratch.path("alone2/index_files/") + file))
            << file;
}

TEST(ReportWriter, ADeepVolumeShowsEveryFewSlicesAroundTheMiddle) {
    // (depth, first slice, step, slices shown)
    const struct {
        int depth, first, step, count;
    } cases[] = {{1, 0, 1, 1}, {64, 0, 1, 64}, {65, 0, 2, 33}, {130, 2, 3, 43}};
    for (const auto& c : cases) {
        const ScratchDir scratch;
        std::string error;
        ASSERT_TRUE(vesk::writeReport(scratch.root(), {smallVolume(c.depth)}, error)) << error;
        std::string slices;
        for (int k = 0; k < c.count; ++k) slices += (k ? "," : "") + std::to_string(c.first + k * c.step);
        const std::string run = readFile(scratch.path("index_files/run.js"));
        EXPECT_NE(run.find("\"slices\":[" + slices + "]"), std::string::npos) << c.depth << ": " << run;
        EXPECT_LE(c.count, vesk::kReportMaxSlices);
        EXPECT_TRUE(fs::exists(scratch.path("index_files/i1_z" + std::to_string(c.depth / 2) + ".js")));
        EXPECT_EQ(scratch.entries("index_files").size(), 2u * static_cast<std::size_t>(c.count) + 5u)
            << c.depth;
    }
    vesk::ReportEntry cut = smallVolume(3);
    cut.labels.resize(cut.labels.size() - 24);
    std::string error;
    const ScratchDir scratch;
    EXPECT_THROW(vesk::writeReport(scratch.root(), {cut}, error), std::invalid_argument);
    cut = smallVolume(1);
    cut.depth = -1;
    EXPECT_THROW(vesk::writeReport(scratch.root(), {cut}, error), std::invalid_argument);
}
