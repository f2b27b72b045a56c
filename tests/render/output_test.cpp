// Contour drawing, the image writer, the label file and the path functions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace {

using vesk_test::readFile;

using vesk_test::grid;
using vesk_test::ScratchDir;

// Exercises what leaves the program: contours painted into packed pixels, image and label files,
// path splitting, and files written in steps. Each test that writes files works in its own scratch
// directory, then reads the bytes back or lists the directory, so a leftover temporary file shows
// as an extra entry. The step-wise tests follow the order open, append, finish, commit, and check
// that a file which fails or is discarded on the way leaves the destination as it was.
const std::uint32_t red = 0xff0000;

// Returns the painted pixels as a 0/1 map.
std::vector<int> paintedPixels(std::vector<int> labels, const int width, const int height) {
    // The filler differs from red, so an untouched pixel can be told from a painted one, and any
    // third value means that something else was written.
    std::vector<std::uint32_t> buffer(labels.size(), 0x123456);
    DrawContoursAroundSegments(buffer, labels, width, height, red);
    std::vector<int> painted;
    for (const std::uint32_t word : buffer) {
        EXPECT_TRUE(word == red || word == 0x123456);
        painted.push_back(word == red ? 1 : 0);
    }
    return painted;
}

TEST(Contours, PaintedPixelsFollowTheSequentialRule) {
    struct Case {
        const char* name;
        std::vector<int> labels;
        int width, height;
        std::vector<int> painted;
    };
    const Case cases[] = {
        {"one label", std::vector<int>(12, 4), 4, 3, std::vector<int>(12, 0)},
        {"vertical boundary: the left side only", grid({{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}), 4, 3,
         grid({{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}})},
        {"horizontal boundary: the upper side only", grid({{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}}), 3, 4,
         grid({{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}})},
        {"lone centre", grid({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}), 3, 3,
         grid({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}})},
        {"four labels", grid({{0, 1}, {2, 3}}), 2, 2, grid({{1, 1}, {0, 0}})},
        {"row 0 0 1 1", {0, 0, 1, 1}, 4, 1, {0, 0, 0, 0}},
        {"row 0 1 0 1 0", {0, 1, 0, 1, 0}, 5, 1, {0, 1, 0, 1, 0}},
        {"-1 is a label", grid({{-1, -1, 2}, {-1, -1, 2}}), 3, 2, grid({{0, 1, 0}, {0, 1, 0}})},
        {"empty", {}, 0, 3, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paintedPixels(c.labels, c.width, c.height), c.painted) << c.name;
        const std::vector<unsigned char> marks = vesk::contourPixels(c.labels, c.width, c.height);
        EXPECT_EQ(std::vector<int>(marks.begin(), marks.end()), c.painted) << c.name;
    }
}

// Large enough that both are drawn in strips on several threads.
TEST(Contours, ContourPixelsAreThePaintedPixelsOfALargeMap) {
    const int width = 640;
    const int height = 360;
    std::vector<int> labels(static_cast<std::size_t>(width) * height);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            state = state * 1103515245u + 12345u;
            // Blocks of 7 x 5 with a stray pixel now and then.
            const int block = (y / 5) * 100 + x / 7;
            labels[static_cast<std::size_t>(y) * width + x] = (state >> 28) == 0 ? -1 : block;
        }
    const std::vector<unsigned char> marks = vesk::contourPixels(labels, width, height);
    EXPECT_EQ(std::vector<int>(marks.begin(), marks.end()), paintedPixels(labels, width, height));
}

TEST(Contours, ContourPixelsRefuseAShortLabelMap) {
    EXPECT_THROW(vesk::contourPixels(std::vector<int>(5, 0), 3, 2), std::invalid_argument);
    EXPECT_THROW(vesk::contourPixels({}, -1, 2), std::invalid_argument);
}

TEST(Contours, WholeWordIsReplaced) {
    std::vector<int> labels = grid({{0, 1}, {2, 3}});
    std::vector<std::uint32_t> buffer = {0xff000000u, 0x01020304u, 7, 8};
    DrawContoursAroundSegments(buffer, labels, 2, 2, red);
    // The painted words lose their old top byte too: 0xff000000 becomes 0x00ff0000. The lower
    // pixels each have one unpainted neighbour left, so 7 and 8 survive.
    EXPECT_EQ(buffer, (std::vector<std::uint32_t>{red, red, 7, 8}));
}

TEST(ImageWriter, UnpacksBlueGreenRedAndDropsTheTopByte) {
    ScratchDir dir;
    // The first two words differ only in the top byte and must therefore come out as the same
    // pixel.
    const std::vector<std::uint32_t> buffer = {0xff8040, 0xabff8040, 0x000000, 0x0000ff, 0x00ff00, 0xff0000};
    // The PNG encoder's own path and the imaging library's encoders (a lossless BMP).
    for (const std::string name : {"out.png", "out.bmp"}) {
        SCOPED_TRACE(name);
        // Three labels do not match the six pixels on purpose: saving must succeed without them
        // fitting and must hand them back unchanged.
        std::vector<int> labels = {9, 8, 7};
        ASSERT_TRUE(SaveImage(buffer, 3, 2, dir.path(name), labels));
        EXPECT_EQ(labels, (std::vector<int>{9, 8, 7}));
        const cv::Mat image = cv::imread(dir.path(name), cv::IMREAD_UNCHANGED);
        // IMREAD_UNCHANGED would keep an alpha channel, so three channels here show that none was
        // written.
        ASSERT_EQ(image.type(), CV_8UC3);
        ASSERT_EQ(image.cols, 3);
        ASSERT_EQ(image.rows, 2);
        // Vec3b holds blue, green, red, so 0xff8040 reads back as 64, 128, 255. The arguments of
        // at are row, then column.
        EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(64, 128, 255));
        EXPECT_EQ(image.at<cv::Vec3b>(0, 1), cv::Vec3b(64, 128, 255));
        EXPECT_EQ(image.at<cv::Vec3b>(1, 0), cv::Vec3b(255, 0, 0));
        EXPECT_EQ(image.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 0, 255));
    }
}

TEST(ImageWriter, FailureLeavesTheEarlierFileIntact) {
    ScratchDir dir;
    std::vector<int> labels;
    const std::vector<std::uint32_t> buffer(4, 0);
    // The temporary stream closes at the end of the statement, so the contents are written out
    // before the saves below run.
    std::ofstream(dir.path("keep.png")) << "earlier";
    // Three different causes of failure follow: a format no encoder knows, a directory that does
    // not exist, and a directory already standing under the target name.
    EXPECT_FALSE(SaveImage(buffer, 2, 2, dir.path("keep.nosuchformat"), labels));
    EXPECT_FALSE(SaveImage(buffer, 2, 2, dir.path("missing/x.png"), labels));
    ASSERT_EQ(mkdir(dir.path("adir.png").c_str(), 0755), 0);
    EXPECT_FALSE(SaveImage(buffer, 2, 2, dir.path("adir.png"), labels));
    EXPECT_EQ(readFile(dir.path("keep.png")), "earlier");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"adir.png", "keep.png"})) << "no temporary file left";
}

TEST(LabelFile, RawNativeInt32InPixelOrder) {
    ScratchDir dir;
    Vesk vesk;
    ASSERT_TRUE(vesk.SaveLabels({-1, 1}, 2, 1, "a.dat", dir.path("")));
    // The length is given explicitly because a string built from the literal alone would end at
    // its first zero byte. The expected bytes are those of a little-endian machine.
    EXPECT_EQ(readFile(dir.path("a.dat")), std::string("\xff\xff\xff\xff\x01\x00\x00\x00", 8));

    // An existing longer file is replaced; a map longer than width*height is cut.
    std::ofstream(dir.path("b.dat")) << std::string(100, 'x');
    // Six labels for 3x1 pixels must give 3 * 4 = 12 bytes, with nothing left of the 100 that were
    // there.
    ASSERT_TRUE(vesk.SaveLabels({1, 2, 3, 4, 5, 6}, 3, 1, "b.dat", dir.path("")));
    EXPECT_EQ(readFile(dir.path("b.dat")), std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12));

    // A width of 0 is no error: the save succeeds and writes no labels.
    ASSERT_TRUE(vesk.SaveLabels({}, 0, 5, "c.dat", dir.path("")));
    EXPECT_EQ(readFile(dir.path("c.dat")), "");
}

TEST(LabelFile, DirectoryIsAPlainPrefix) {
    ScratchDir dir;
    Vesk vesk;
    ASSERT_EQ(mkdir(dir.path("out").c_str(), 0755), 0);
    ASSERT_TRUE(vesk.SaveLabels({7}, 1, 1, "a.dat", dir.path("out/")));
    // No separator is inserted: "out" and "a.dat" join to "outa.dat" beside the directory, while
    // "out/" above puts the file inside it.
    ASSERT_TRUE(vesk.SaveLabels({7}, 1, 1, "a.dat", dir.path("out")));
    EXPECT_EQ(readFile(dir.path("out/a.dat")).size(), 4u);
    EXPECT_EQ(readFile(dir.path("outa.dat")).size(), 4u);
    // A missing directory is not created; the save reports failure.
    EXPECT_FALSE(vesk.SaveLabels({7}, 1, 1, "a.dat", dir.path("nowhere/")));
}

TEST(LabelFile, ReplacedFileKeepsItsPermissions) {
    ScratchDir dir;
    Vesk vesk;
    std::ofstream(dir.path("p.dat")) << "x";
    // chmod sets the mode exactly, whereas the mode of a newly created file also depends on the
    // process's umask.
    ASSERT_EQ(chmod(dir.path("p.dat").c_str(), 0640), 0);
    ASSERT_TRUE(vesk.SaveLabels({1}, 1, 1, "p.dat", dir.path("")));
    struct stat st;
    ASSERT_EQ(stat(dir.path("p.dat").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(PathNames, Table) {
    struct Case {
        const char *path, *directory, *name, *extension, *base;
    };
    // The directory runs through the last slash or backslash, or is "./" without one. The
    // extension is cut from the whole path, not from the name: "dir.d/file" gives "d/file", and a
    // path without a dot is returned whole. The base drops only the last dot and what follows, so
    // "c.d.e" gives "c.d" and ".hidden" gives an empty base.
    const Case cases[] = {
        {"a/b/c.png", "a/b/", "c.png", "png", "c"},
        {"c.png", "./", "c.png", "png", "c"},
        {"/c.png", "/", "c.png", "png", "c"},
        {"D:\\x\\y.png", "D:\\x\\", "y.png", "png", "y"},
        {"a/b\\c.d.e", "a/b\\", "c.d.e", "e", "c.d"},
        {"a.tar.gz", "./", "a.tar.gz", "gz", "a.tar"},
        {"dir.d/file", "dir.d/", "file", "d/file", "file"},
        {"photo", "./", "photo", "photo", "photo"},
        {"img.", "./", "img.", "", "img"},
        {".hidden", "./", ".hidden", "hidden", ""},
        {"x/.png", "x/", ".png", "png", ""},
        {"dir/", "dir/", "", "dir/", ""},
        {"", "./", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getDirectoryFromPath(c.path), c.directory) << c.path;
        EXPECT_EQ(getNameFromPath(c.path), c.name) << c.path;
        EXPECT_EQ(getExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(getNameFromPathWithoutExtension(c.path), c.base) << c.path;
    }
}

// ---- Files written in steps ---------------------------------------------------

// Bytes that differ from page to page, so a step written at the wrong
// place shows.
std::string patternBytes(const std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

// Caps the size of files this process may write, as a full disk would stop
// a write partway; the signal the kernel sends for it is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(const rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // The signal is ignored before the limit drops, because its default action ends the
        // process. Ignored, it lets the write fail with EFBIG instead.
        m_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        // Undone in reverse: the limit goes back up before the old handler returns, so no write
        // meets the low limit with the default action in place.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_handler);
    }
    // Tests must check this first, since without the limit the writes they expect to fail would
    // succeed.
    bool set() const { return m_set; }

private:
    rlimit m_previous{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_set = false;
};

TEST(PendingFile, StepsGiveTheBytesOfOneWrite) {
    ScratchDir dir;
    // With 0 bytes both steps are empty, with 5 the second one is, and 300000 splits into 7 and
    // 299993.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300000}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string bytes = patternBytes(size);
        vesk::PendingFile whole;
        ASSERT_TRUE(whole.write(dir.path("whole"), bytes.data(), bytes.size()));
        vesk::PendingFile steps;
        ASSERT_TRUE(steps.open(dir.path("steps")));
        const std::size_t first = std::min<std::size_t>(size, 7);
        ASSERT_TRUE(steps.append(bytes.data(), first));
        ASSERT_TRUE(steps.append(bytes.data() + first, size - first));
        // A null pointer is accepted when the size is 0; the next test shows it refused with a
        // size of 3.
        ASSERT_TRUE(steps.append(nullptr, 0));
        ASSERT_TRUE(steps.finish());
        // One commit takes both files, the one written whole and the one built in steps. The
        // former needs no separate finish.
        ASSERT_TRUE(vesk::commitPendingFiles({&whole, &steps}));
        EXPECT_TRUE(readFile(dir.path("whole")) == bytes);
        EXPECT_TRUE(readFile(dir.path("steps")) == bytes);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"steps", "whole"}));
    }
}

TEST(PendingFile, StepsOutOfOrderFailAndKeepTheFirstCause) {
    ScratchDir dir;
    vesk::PendingFile file;
    EXPECT_FALSE(file.append("x", 1));
    EXPECT_EQ(file.error(), EBADF);
    EXPECT_FALSE(file.finish());
    EXPECT_FALSE(vesk::commitPendingFiles({&file}));

    // Opening works on an object whose earlier steps failed, and the EINVAL below shows that the
    // old EBADF is not carried over.
    ASSERT_TRUE(file.open(dir.path("a")));
    EXPECT_FALSE(file.append(nullptr, 3));
    EXPECT_EQ(file.error(), EINVAL);
    // This append would be valid by itself; it is refused because the failure before it sticks to
    // the file.
    EXPECT_FALSE(file.append("x", 1));
    EXPECT_EQ(file.error(), EINVAL) << "a later step keeps the first failure's cause";
    EXPECT_FALSE(file.finish());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    // Discarding clears the recorded error, after which the same object can be opened again.
    file.discard();
    EXPECT_EQ(file.error(), 0);

    ASSERT_TRUE(file.open(dir.path("a")));
    ASSERT_TRUE(file.append("xy", 2));
    ASSERT_TRUE(file.finish());
    EXPECT_FALSE(file.append("z", 1)) << "a finished file takes no more bytes";
    // The refused append after finish does not spoil the file, unlike a failure before it: the
    // commit still succeeds with the two bytes.
    ASSERT_TRUE(vesk::commitPendingFiles({&file}));
    EXPECT_EQ(readFile(dir.path("a")), "xy");
}

// A write stopped partway, whole or in steps, leaves the earlier file as it
// was and nothing beside it; so does a file dropped before it is finished.
TEST(PendingFile, FailingPartwayLeavesTheEarlierFileAlone) {
    ScratchDir dir;
    // 2 MiB of data against the 1 MiB limit set below, so the write must break off partway.
    const std::string bytes = patternBytes(std::size_t{2} << 20);
    std::ofstream(dir.path("out")) << "earlier";
    const FileSizeLimit limit(std::size_t{1} << 20);
    ASSERT_TRUE(limit.set());
    vesk::PendingFile whole;
    EXPECT_FALSE(whole.write(dir.path("out"), bytes.data(), bytes.size()));
    EXPECT_EQ(whole.error(), EFBIG);
    EXPECT_FALSE(vesk::commitPendingFiles({&whole}));

    vesk::PendingFile steps;
    ASSERT_TRUE(steps.open(dir.path("out")));
    // Each step is 786432 bytes: the first fits under the limit of 1048576, and the second would
    // bring the total to 1572864.
    ASSERT_TRUE(steps.append(bytes.data(), std::size_t{3} << 18));
    EXPECT_FALSE(steps.append(bytes.data(), std::size_t{3} << 18));
    EXPECT_EQ(steps.error(), EFBIG);
    EXPECT_FALSE(steps.finish());
    EXPECT_FALSE(vesk::commitPendingFiles({&steps}));
    EXPECT_EQ(readFile(dir.path("out")), "earlier");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});

    vesk::PendingFile dropped;
    ASSERT_TRUE(dropped.open(dir.path("out")));
    ASSERT_TRUE(dropped.append("new", 3));
    // Dropping an unfinished file is no failure, so the error is 0, yet the commit still refuses
    // it because there is nothing finished to put in place.
    dropped.discard();
    EXPECT_EQ(dropped.error(), 0);
    EXPECT_FALSE(vesk::commitPendingFiles({&dropped}));
    EXPECT_EQ(readFile(dir.path("out")), "earlier");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
}

}  // namespace
