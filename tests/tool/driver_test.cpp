// The vesk command end to end: messages, exit statuses, output names, the
// exact outputs for the reference inputs and bad input of every kind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/test_build.h"

namespace {

using vesk_test::readFile;

using vesk_test::RunResult;
using vesk_test::ScratchDir;

// Runs the built binary in scratch folders and judges it from outside, by exit status, printed
// text and the files left behind. The tests prepare inputs with writeTestImage or copyFile, start
// the tool through vesk() with a chosen working folder, and compare the text with completeRun or a
// fixed error line. Outputs land in the working folder, so tests that compare two runs or check
// where files go give each run its own. The two strings here are shared by the tests and stay
// constant.
const std::string binary = VESK_BINARY;
const std::string data = VESK_TEST_DATA;

// The binary's own path goes in as argv[0], ahead of args, which is why the usage line expected
// below contains it.
RunResult vesk(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return vesk_test::runTool(binary, argv, cwd);
}

// The temporary stream is closed at the end of the statement, so the copy is complete on disk
// before the tool opens it.
void copyFile(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << readFile(from);
}

// The contour image is announced before the labels; the tests of failed saves rely on the same
// order.
std::string completeRun(const std::string& base) {
    return "Generating superpixels...\nSaving image " + base + "_vemo.png\nSaving labels " + base +
           ".dat\nDone!\n";
}

// Writes a small photo-like image: smooth gradients with a few blocks.
void writeTestImage(const std::string& path, const int width, const int height) {
    // cv::Mat takes rows before columns, hence height first here and (y, x) in at().
    cv::Mat image(height, width, CV_8UC3);
    // The gradients run from 0 to 255 across the image, and max(1, ...) keeps a side of one pixel
    // from dividing by zero. The third channel alternates between 0 and 200 in blocks of 7 by 5
    // pixels, so it never reaches 255.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / std::max(1, width - 1)),
                                                  static_cast<uchar>(y * 255 / std::max(1, height - 1)),
                                                  static_cast<uchar>(((x / 7 + y / 5) % 2) * 200));
    // Written under a .png name first: the name given may have no extension.
    ASSERT_TRUE(cv::imwrite(path + ".tmp.png", image));
    // The bytes stay PNG whatever the final name says, so a photo.jpeg made here is a PNG inside.
    // ASSERT leaves only this helper on failure; the calling test goes on.
    ASSERT_EQ(std::rename((path + ".tmp.png").c_str(), path.c_str()), 0);
}

// Either a complete run with valid outputs, or one line, status 255 and no output.
void expectCleanOutcome(const RunResult& r, const ScratchDir& dir, const std::string& base, const int width,
                        const int height, const std::string& what) {
    SCOPED_TRACE(what);
    if (r.status == 0) {
        EXPECT_EQ(r.out, completeRun(base));
        // The label file is four bytes per pixel with no header: a 40x30 image gives 4800 bytes.
        EXPECT_EQ(readFile(dir.path(base + ".dat")).size(), 4u * width * height);
        const cv::Mat out = cv::imread(dir.path(base + "_vemo.png"), cv::IMREAD_COLOR);
        EXPECT_EQ(out.cols, width);
        EXPECT_EQ(out.rows, height);
    } else {
        EXPECT_EQ(r.status, 255);
        // One newline in total, and that one at the very end, means a single finished line.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_FALSE(std::ifstream(dir.path(base + ".dat")).good());
        EXPECT_FALSE(std::ifstream(dir.path(base + "_vemo.png")).good());
    }
}

TEST(Driver, NoArgumentPrintsUsageOnOneLine) {
    ScratchDir dir;
    const RunResult r = vesk({}, dir.root());
    EXPECT_EQ(r.status, 255);
    // The expected text has no break between the error and "Usage", so both share one line.
    EXPECT_EQ(r.out, "Error : no filename given as inputUsage : " + binary +
                         " image_name <number_of_superpixels> <spatial_proximity_weight>\n");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Driver, UnreadableInputsNameThePathAsTyped) {
    ScratchDir dir;
    // Opening the stream for writing is enough to create the empty file.
    std::ofstream(dir.path("empty.png"));
    std::ofstream(dir.path("notes.txt")) << "not an image\n";
    const std::string png = readFile(data + "/golden/board_64x48.png");
    // The first third still starts like a real PNG, so this input differs from notes.txt, which is
    // wrong from its first byte.
    std::ofstream(dir.path("cut.png"), std::ios::binary) << png.substr(0, png.size() / 3);
    ASSERT_EQ(mkdir(dir.path("folder.png").c_str(), 0755), 0);
    for (const std::string path :
         {"missing.png", "empty.png", "notes.txt", "cut.png", "folder.png", "./notes.txt"}) {
        const RunResult r = vesk({path}, dir.root());
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.out, "Error while opening " + path + "\n");
    }
    // Exactly the four prepared entries remain, so a refused input leaves neither an output nor a
    // temporary file.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.png", "empty.png", "folder.png", "notes.txt"}));
}

TEST(Driver, CountBelowOneIsRefused) {
    ScratchDir dir;
    writeTestImage(dir.path("img.png"), 20, 10);
    // "abc" has no leading digits and converts to 0 as atoi does, so it is refused by the same
    // check as a plain 0.
    for (const std::string count : {"0", "-3", "abc", ""}) {
        const RunResult r = vesk({"img.png", count}, dir.root());
        EXPECT_EQ(r.status, 255) << count;
        EXPECT_EQ(r.out, "Error : number_of_superpixels must be at least 1\n");
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"img.png"}));
}

TEST(Driver, ArgumentsConvertLikeAtoiAndAtof) {
    ScratchDir dir;
    writeTestImage(dir.path("img.png"), 60, 40);
    // Both runs of a pair write img.dat, so each needs its own folder for the two files to exist
    // side by side.
    ASSERT_EQ(mkdir(dir.path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("b").c_str(), 0755), 0);
    // Each pair must give the same label file.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
        {{"../img.png"}, {"../img.png", "100", "10"}},
        {{"../img.png", "12abc"}, {"../img.png", "12"}},
        {{"../img.png", "30", "heavy"}, {"../img.png", "30", "0"}},
        {{"../img.png", "30", " 2.5e0x"}, {"../img.png", "30", "2.5"}},
        {{"../img.png", "30", "5", "extra", "more"}, {"../img.png", "30", "5"}},
    };
    // The first pair pins the defaults, count 100 and weight 10. The others show that conversion
    // stops at the first unusable character ("12abc" is 12, " 2.5e0x" is 2.5), that a word counts
    // as 0, and that arguments after the weight are ignored.
    for (const auto& pair : same) {
        const RunResult ra = vesk(pair.first, dir.path("a"));
        const RunResult rb = vesk(pair.second, dir.path("b"));
        ASSERT_EQ(ra.status, 0) << pair.first.back();
        ASSERT_EQ(rb.status, 0) << pair.second.back();
        EXPECT_EQ(ra.out, completeRun("img"));
        EXPECT_EQ(readFile(dir.path("a/img.dat")), readFile(dir.path("b/img.dat"))) << pair.first.back();
    }
    // And the count does matter.
    vesk({"../img.png", "12"}, dir.path("a"));
    // Without this contrast the pairs above would also match if the tool ignored its arguments.
    // The runs replace the label files left in a and b by the loop.
    vesk({"../img.png", "40"}, dir.path("b"));
    EXPECT_NE(readFile(dir.path("a/img.dat")), readFile(dir.path("b/img.dat")));
}

TEST(Driver, OutputNamesComeFromTheFileNameAlone) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.path("images").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("images/holiday.trip").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("run").c_str(), 0755), 0);
    // Only the last extension goes, so archive.tar.png keeps ".tar", and the dot in the folder
    // holiday.trip plays no part. A backslash separates folders too, although on this system it is
    // an ordinary character in the file's name. Bytes outside ASCII pass through unchanged.
    const struct {
        std::string input, base;
    } cases[] = {
        {"images/holiday.trip/photo.jpeg", "photo"},
        {"images/photo", "photo"},
        {"images/archive.tar.png", "archive.tar"},
        {"images/pics\\photo.png", "photo"},
        {"images/my photo \xc3\xa9t\xc3\xa9.png", "my photo \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        writeTestImage(dir.path(c.input), 30, 20);
        const RunResult r = vesk({"../" + c.input, "10"}, dir.path("run"));
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, completeRun(c.base));
        EXPECT_EQ(dir.entries("run"), (std::vector<std::string>{c.base + ".dat", c.base + "_vemo.png"}));
        // Several cases share the base name photo, so the folder is emptied to keep one case's
        // files from satisfying the next.
        std::filesystem::remove_all(dir.path("run"));
        ASSERT_EQ(mkdir(dir.path("run").c_str(), 0755), 0);
    }
}

TEST(Driver, ReferenceOutputsMatchExactly) {
    const auto cases = vesk_test::goldenCases(data);
    // goldenCases returns an empty list when its file cannot be opened, and the loop would then
    // pass without comparing anything.
    ASSERT_GE(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c[3]);
        ScratchDir dir;
        copyFile(data + "/golden/" + c[0], dir.path(c[0]));
        ASSERT_EQ(mkdir(dir.path("run").c_str(), 0755), 0);
        const RunResult r = vesk({"../" + c[0], c[1], c[2]}, dir.path("run"));
        const std::string expected = data + "/golden/" + c[3] + "/";
        // Cuts at the last dot, so board_64x48.png becomes board_64x48.
        const std::string base = c[0].substr(0, c[0].rfind('.'));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, readFile(expected + "stdout.txt"));
        // EXPECT_TRUE around == keeps a mismatch from printing two binary files into the log.
        EXPECT_TRUE(readFile(dir.path("run/" + base + ".dat")) == readFile(expected + base + ".dat"));
        // Pixels are compared rather than file bytes, so a different PNG compression does not
        // matter. IMREAD_UNCHANGED keeps the stored channels and depth, without which the type
        // check would prove nothing.
        const cv::Mat ours = cv::imread(dir.path("run/" + base + "_vemo.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat theirs = cv::imread(expected + base + "_vemo.png", cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(ours.type(), theirs.type());
        ASSERT_EQ(ours.size(), theirs.size());
        // NORM_INF is the largest difference in any channel of any pixel, so 0 means identical
        // images. It needs equal sizes and types, hence the ASSERTs before it.
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
    }
}

TEST(Driver, ContoursAreRedOverTheInputElsewhere) {
    ScratchDir dir;
    writeTestImage(dir.path("img.png"), 50, 30);
    ASSERT_EQ(vesk({"img.png", "12"}, dir.root()).status, 0);
    const cv::Mat in = cv::imread(dir.path("img.png"), cv::IMREAD_COLOR);
    const cv::Mat out = cv::imread(dir.path("img_vemo.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(out.type(), CV_8UC3);
    int red = 0;
    for (int y = 0; y < in.rows; y++)
        for (int x = 0; x < in.cols; x++) {
            const cv::Vec3b o = out.at<cv::Vec3b>(y, x);
            // OpenCV orders channels blue, green, red. The input cannot hold this colour itself,
            // as writeTestImage gives red at most 200, so each match is a drawn contour pixel.
            if (o == cv::Vec3b(0, 0, 255))
                red++;
            else
                EXPECT_EQ(o, in.at<cv::Vec3b>(y, x)) << x << "," << y;
        }
    // An output that merely copied the input would pass the loop; this rules it out.
    EXPECT_GT(red, 0);
}

// Images of other modes decode to three 8-bit channels and give the same
// labels as their 8-bit colour equivalent.
TEST(Driver, OtherImageModesMatchTheirColourEquivalent) {
    ScratchDir dir;
    cv::Mat colour(17, 23, CV_8UC3);
    // The upper bound of randu is exclusive, so values cover 0 to 255.
    cv::randu(colour, 0, 256);
    cv::Mat grey(17, 23, CV_8UC1), greyAsColour(17, 23, CV_8UC3);
    cv::randu(grey, 0, 256);
    cv::Mat rgba(17, 23, CV_8UC4), deep(17, 23, CV_16UC3), deepAsColour(17, 23, CV_8UC3);
    for (int y = 0; y < 17; y++)
        for (int x = 0; x < 23; x++) {
            const uchar g = grey.at<uchar>(y, x);
            greyAsColour.at<cv::Vec3b>(y, x) = cv::Vec3b(g, g, g);
            const cv::Vec3b c = colour.at<cv::Vec3b>(y, x);
            // Alpha varies from 0 to 242 across the row, so labels equal to those of colour.png
            // show that it has no influence.
            rgba.at<cv::Vec4b>(y, x) = cv::Vec4b(c[0], c[1], c[2], static_cast<uchar>(x * 11));
            // Multiplying by 257 puts the same byte in both halves of the 16-bit value: 200
            // becomes 51400, or 0xC8C8. Its high byte is the original value, which makes
            // deepAsColour the exact 8-bit equivalent.
            deep.at<cv::Vec3w>(y, x) = cv::Vec3w(c[0] * 257, c[1] * 257, c[2] * 257);
            deepAsColour.at<cv::Vec3b>(y, x) = c;
        }
    // 12 x 8 palette image: 4 colours by (x / 3 + y / 4) % 4.
    const cv::Vec3b palette[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 200, 200}};
    cv::Mat paletteAsColour(8, 12, CV_8UC3);
    // Pixel x = 7, y = 5 gives (2 + 1) % 4 = 3, the last palette entry. Entries are in blue,
    // green, red order.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 12; x++) paletteAsColour.at<cv::Vec3b>(y, x) = palette[(x / 3 + y / 4) % 4];
    copyFile(data + "/palette_12x8.png", dir.path("palette.png"));

    ASSERT_TRUE(cv::imwrite(dir.path("colour.png"), colour));
    ASSERT_TRUE(cv::imwrite(dir.path("grey.png"), grey));
    ASSERT_TRUE(cv::imwrite(dir.path("greyc.png"), greyAsColour));
    ASSERT_TRUE(cv::imwrite(dir.path("rgba.png"), rgba));
    ASSERT_TRUE(cv::imwrite(dir.path("deep.png"), deep));
    ASSERT_TRUE(cv::imwrite(dir.path("deepc.png"), deepAsColour));
    ASSERT_TRUE(cv::imwrite(dir.path("palettec.png"), paletteAsColour));
    const std::pair<std::string, std::string> pairs[] = {
        {"grey", "greyc"}, {"rgba", "colour"}, {"deep", "deepc"}, {"palette", "palettec"}};
    for (const auto& p : pairs) {
        for (const std::string& name : {p.first, p.second}) {
            const RunResult r = vesk({name + ".png", "20"}, dir.root());
            ASSERT_EQ(r.status, 0) << name;
            EXPECT_EQ(r.out, completeRun(name));
        }
        EXPECT_TRUE(readFile(dir.path(p.first + ".dat")) == readFile(dir.path(p.second + ".dat"))) << p.first;
        // Two empty files would compare equal as well, so one of them must have content.
        EXPECT_FALSE(readFile(dir.path(p.first + ".dat")).empty());
    }
}

TEST(Driver, TinyImagesLargeCountsAndOddWeights) {
    struct Case {
        int width, height;
        std::vector<std::string> args;
    };
    // The rows cover single pixels and one-pixel strips, counts far above the number of pixels,
    // and weights that are zero, negative, not finite or close to the limits of a double.
    const Case cases[] = {
        {1, 1, {}},
        {1, 1, {"5"}},
        {1, 57, {"4"}},
        {57, 1, {"4"}},
        {2, 2, {"1"}},
        {2, 2, {"100"}},
        {9, 7, {"1000"}},
        {40, 30, {"5000", "10"}},
        {40, 30, {"20", "0"}},
        {40, 30, {"20", "-8"}},
        {40, 30, {"20", "nan"}},
        {40, 30, {"20", "inf"}},
        {40, 30, {"20", "-inf"}},
        {40, 30, {"20", "1e308"}},
        {40, 30, {"20", "1e-300"}},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps an earlier t.dat from standing in for one that was not
        // written.
        ScratchDir dir;
        writeTestImage(dir.path("t.png"), c.width, c.height);
        std::vector<std::string> args = {"t.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = vesk(args, dir.root());
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        for (const auto& a : c.args) what += " " + a;
        // expectCleanOutcome also accepts a refusal, so success has to be demanded separately
        // here.
        EXPECT_EQ(r.status, 0) << what;
        expectCleanOutcome(r, dir, "t", c.width, c.height, what);
        // The labels are a gap-free numbering from 0.
        const std::string bytes = readFile(dir.path("t.dat"));
        std::vector<int> labels(bytes.size() / 4);
        std::memcpy(labels.data(), bytes.data(), bytes.size());
        std::vector<int> seen;
        for (const int l : labels) {
            ASSERT_GE(l, 0) << what;
            // The vector grows to the highest label met. Labels 0 and 2 alone give {1, 0, 1}, and
            // the zero left in the middle is the gap counted below.
            if (l >= static_cast<int>(seen.size())) seen.resize(l + 1, 0);
            seen[l] = 1;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << what;
    }
}

TEST(Driver, TruncatedJpegEndsCleanly) {
    ScratchDir dir;
    const std::string jpeg = readFile(data + "/../../samples/aero3.jpg");
    // Makes sure that both cuts really shorten the file: half of it is at least 2000 bytes, and
    // the stub keeps 200.
    ASSERT_GT(jpeg.size(), 4000u);
    std::ofstream(dir.path("cut.jpg"), std::ios::binary) << jpeg.substr(0, jpeg.size() / 2);
    std::ofstream(dir.path("stub.jpg"), std::ios::binary) << jpeg.substr(0, 200);
    // A run that succeeds on a cut file must still give outputs of the full photo's size.
    const cv::Mat full = cv::imread(data + "/../../samples/aero3.jpg", cv::IMREAD_COLOR);
    for (const std::string name : {"cut", "stub"}) {
        const RunResult r = vesk({name + ".jpg", "50"}, dir.root());
        expectCleanOutcome(r, dir, name, full.cols, full.rows, name);
        // Either outcome is accepted for a cut file, but a refusal must use the usual line for an
        // unreadable input.
        if (r.status != 0) {
            EXPECT_EQ(r.out, "Error while opening " + name + ".jpg\n");
        }
    }
}

TEST(Driver, UnwritableOutputsFailWithTheFileName) {
    ScratchDir dir;
    writeTestImage(dir.path("img.png"), 30, 20);
    // The runs below start in other folders, so the input is passed by its full path.
    const std::string input = dir.path("img.png");

    // Creating a file in /proc fails for root as well.
    RunResult r = vesk({input, "10"}, "/proc");
    // The contour image is saved first, so its failure ends the run before "Saving labels" is
    // printed.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Generating superpixels...\nSaving image img_vemo.png\nError while saving img_vemo.png\n");

    // The label file cannot replace a directory; the contour image is written,
    // the run does not claim success, and no temporary file is left behind.
    ASSERT_EQ(mkdir(dir.path("run").c_str(), 0755), 0);
    // A folder already holding the output's name makes the save fail without depending on
    // permissions, which would not stop root.
    ASSERT_EQ(mkdir(dir.path("run/img.dat").c_str(), 0755), 0);
    r = vesk({input, "10"}, dir.path("run"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Generating superpixels...\nSaving image img_vemo.png\nSaving labels img.dat\n"
              "Error while saving img.dat\n");
    EXPECT_EQ(dir.entries("run"), (std::vector<std::string>{"img.dat", "img_vemo.png"}));

    // An image that cannot be written leaves an earlier label file untouched.
    ASSERT_EQ(mkdir(dir.path("run2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("run2/img_vemo.png").c_str(), 0755), 0);
    std::ofstream(dir.path("run2/img.dat")) << "earlier";
    r = vesk({input, "10"}, dir.path("run2"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(readFile(dir.path("run2/img.dat")), "earlier");
    EXPECT_EQ(dir.entries("run2"), (std::vector<std::string>{"img.dat", "img_vemo.png"}));
}

// An image the memory cannot hold in one piece is streamed, to the lines and
// outputs of a free run; a run whose seeds alone do not fit ends with one
// clear line and leaves nothing.
TEST(Driver, RunningOutOfMemoryStreamsOrEndsWithOneClearLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    ScratchDir dir;
    writeTestImage(dir.path("big.png"), 3000, 2000);
    ASSERT_EQ(mkdir(dir.path("free").c_str(), 0755), 0);
    const vesk_test::RunResult free =
        vesk_test::runTool(binary, {binary, "../big.png", "100"}, dir.path("free"));
    ASSERT_EQ(free.status, 0) << free.out;
    const std::vector<std::string> argv = {binary, "big.png", "100"};
    const vesk_test::RunResult r = vesk_test::runTool(binary, argv, dir.root(), 200u << 20);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, free.out);
    EXPECT_TRUE(readFile(dir.path("big.dat")) == readFile(dir.path("free/big.dat")));
    EXPECT_TRUE(readFile(dir.path("big_vemo.png")) == readFile(dir.path("free/big_vemo.png")));

    ScratchDir other;
    writeTestImage(other.path("big.png"), 3000, 2000);
    const vesk_test::RunResult many =
        vesk_test::runTool(binary, {binary, "big.png", "100000000"}, other.root(), 200u << 20);
    EXPECT_EQ(many.status, 255);
    ASSERT_FALSE(many.out.empty());
    const std::string last = many.out.substr(many.out.rfind('\n', many.out.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Error", 0), 0u) << many.out;
    EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 1) << many.out;
    EXPECT_EQ(other.entries(), (std::vector<std::string>{"big.png"}));
}

}  // namespace
