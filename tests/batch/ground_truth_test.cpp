// Reading ground-truth label maps: the strict .npy reader over a table of the
// arrays numpy saves and of the files it must refuse, grey PNGs of both
// depths, and where a batch input's ground truth is looked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.h"
#include "vesk/ground_truth.h"
#include "vesk/label_export.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::ScratchDir;
using vesk_test::writeFile;

// A .npy file as numpy.save writes one: magic, version, little-endian header
// length, the dict padded to 64 bytes, then the data.
std::string npyFile(const std::string& dict, const std::string& data, const int major = 1) {
    // Version 1 stores the header length in two bytes, later versions in four.
    const std::size_t lengthBytes = major == 1 ? 2 : 4;
    std::string header = dict;
    // Magic and version take 8 bytes, and the last 1 is the newline. For the int32 dict of shape
    // (2, 3), 59 characters long, this is 8 + 2 + 59 + 1 = 70.
    const std::size_t unpadded = 8 + lengthBytes + header.size() + 1;
    // The outer remainder adds nothing when the size is already a multiple of 64. For 70 it adds
    // 58 spaces, so the data starts at byte 128. The spaces go before the newline, which must end
    // the header.
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string bytes("\x93NUMPY", 6);
    bytes += static_cast<char>(major);
    bytes += '\0';
    // The length covers dict, padding and newline but not the bytes before them: 59 + 58 + 1 = 118
    // is written as 0x76, 0x00.
    for (std::size_t b = 0; b < lengthBytes; b++)
        bytes += static_cast<char>((header.size() >> (8 * b)) & 0xff);
    return bytes + header + data;
}

std::string dictOf(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
    // The arguments go in as they are, so a case can ask for a shape or type that the reader must
    // refuse.
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

// Little-endian elements of the given size.
std::string elements(const std::vector<std::int64_t>& values, const int size) {
    std::string data;
    // The cast to unsigned makes the shift well defined for negative values and yields their two's
    // complement bytes: with size 2, -1 becomes ff ff and 300 becomes 2c 01. Higher bytes are
    // dropped without notice, and size must not exceed 8.
    for (const std::int64_t v : values)
        for (int b = 0; b < size; b++)
            data += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * b)) & 0xff);
    return data;
}

TEST(GroundTruthNpy, ReadsTheIntegerArraysNumpySaves) {
    // The -1 shows whether the sign survives, and 300 needs more than one byte. The one-byte and
    // unsigned cases therefore bring their own values.
    const std::vector<std::int64_t> values = {0, 1, 2, -1, 7, 300};
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::int32_t> expected;
    };
    const std::vector<int> asInt(values.begin(), values.end());
    // A shape is written as rows, columns, so "(2, 3)" is 3 wide and 2 high, whereas npyLabelBytes
    // takes the width first. The unsigned cases hold values that a signed read would turn
    // negative: 40000 as int16 would be -25536, and 255 as int8 would be -1.
    const Case cases[] = {
        {"the library's own int32 writer", vesk::npyLabelBytes(asInt, 3, 2), {0, 1, 2, -1, 7, 300}},
        {"int64", npyFile(dictOf("<i8", "(2, 3)"), elements(values, 8)), {0, 1, 2, -1, 7, 300}},
        {"int16", npyFile(dictOf("<i2", "(2, 3)"), elements(values, 2)), {0, 1, 2, -1, 7, 300}},
        {"uint16 above 32767",
         npyFile(dictOf("<u2", "(2, 3)"), elements({0, 1, 2, 65535, 40000, 3}, 2)),
         {0, 1, 2, 65535, 40000, 3}},
        {"uint8 without order",
         npyFile(dictOf("|u1", "(2, 3)"), elements({0, 1, 2, 255, 7, 3}, 1)),
         {0, 1, 2, 255, 7, 3}},
        {"int8, -1 kept",
         npyFile(dictOf("|i1", "(2, 3)"), elements({0, -1, 2, 127, -128, 3}, 1)),
         {0, -1, 2, 127, -128, 3}},
        {"uint32 at the top of int32",
         npyFile(dictOf("<u4", "(2, 3)"), elements({2147483647, 0, 0, 0, 0, 1}, 4)),
         {2147483647, 0, 0, 0, 0, 1}},
        {"format 2.0", npyFile(dictOf("<i4", "(2, 3)"), elements(values, 4), 2), {0, 1, 2, -1, 7, 300}},
        {"keys in another order, double quotes",
         npyFile("{\"shape\": (2, 3), \"fortran_order\": False, \"descr\": \"<i4\"}", elements(values, 4)),
         {0, 1, 2, -1, 7, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::LabelMap map;
        std::string why;
        // A failed parse ends the whole test here, because the checks after it need a filled map.
        ASSERT_TRUE(vesk::parseNpyLabels(c.bytes, map, why)) << why;
        EXPECT_EQ(map.width, 3);
        EXPECT_EQ(map.height, 2);
        EXPECT_EQ(map.labels, c.expected);
    }
}

TEST(GroundTruthNpy, RefusesWhatItCannotReadExactly) {
    // Six int32 values are 24 bytes, just what a 2 by 3 array needs, so a case that reuses them is
    // wrong only in what it names. The shape (1, 2, 3) also has six elements, so its size alone
    // would not betray it.
    const std::string six = elements({0, 1, 2, 3, 4, 5}, 4);
    struct Case {
        const char* name;
        std::string bytes;
        // A fragment the message must contain, which shows that the file was refused for the
        // intended reason and not for another one.
        const char* reason;
    };
    // Several cases sit right at a limit. The data is 20 or 25 bytes instead of 24. The sides
    // 4294967296 multiply to 2^64, which wraps to 0 in 64 bits. The int64 values 2147483648 and
    // -2147483649 are one past either end of int32. Eight bytes of ones would pass for -1 if read
    // as signed. The last header claims 255 bytes but has one, and its string needs the explicit
    // length 11 because it contains zero bytes.
    const Case cases[] = {
        {"no magic", "P6\n3 2\n255\n" + six, "magic"},
        {"empty", "", "magic"},
        {"version 4", npyFile(dictOf("<i4", "(2, 3)"), six, 4), "version"},
        {"big-endian", npyFile(dictOf(">i4", "(2, 3)"), six), "element type"},
        {"floats", npyFile(dictOf("<f4", "(2, 3)"), six), "element type"},
        {"booleans", npyFile(dictOf("|b1", "(2, 3)"), elements({0, 1, 0, 1, 0, 1}, 1)), "element type"},
        {"two-byte type without order", npyFile(dictOf("|i2", "(2, 3)"), elements({0, 1, 2, 3, 4, 5}, 2)),
         "element type"},
        {"Fortran order", npyFile(dictOf("<i4", "(2, 3)", "True"), six), "Fortran"},
        {"three dimensions", npyFile(dictOf("<i4", "(1, 2, 3)"), six), "two dimensions"},
        {"one dimension", npyFile(dictOf("<i4", "(6,)"), six), "two dimensions"},
        {"an empty side", npyFile(dictOf("<i4", "(0, 3)"), ""), "two dimensions"},
        {"data short by one element", npyFile(dictOf("<i4", "(2, 3)"), six.substr(4)), "size of the shape"},
        {"data long by one byte", npyFile(dictOf("<i4", "(2, 3)"), six + "x"), "size of the shape"},
        {"a shape whose product overflows", npyFile(dictOf("<i4", "(4294967296, 4294967296)"), six),
         "two dimensions"},
        {"int64 past int32", npyFile(dictOf("<i8", "(1, 2)"), elements({0, std::int64_t{1} << 31}, 8)),
         "int32"},
        {"int64 below int32",
         npyFile(dictOf("<i8", "(1, 2)"), elements({0, -(std::int64_t{1} << 31) - 1}, 8)), "int32"},
        {"uint32 past int32", npyFile(dictOf("<u4", "(1, 2)"), elements({0, std::int64_t{1} << 31}, 4)),
         "int32"},
        {"uint64 of all ones", npyFile(dictOf("<u8", "(1, 1)"), elements({-1}, 8)), "int32"},
        {"an unknown key", npyFile("{'descr': '<i4', 'fortran_order': False, 'shape': (2, 3), 'x': 1}", six),
         "unknown"},
        {"a repeated key",
         npyFile("{'descr': '<i4', 'descr': '<i4', 'fortran_order': False, 'shape': (2, 3)}", six),
         "repeated"},
        {"a missing key", npyFile("{'descr': '<i4', 'shape': (2, 3)}", six), "lacks"},
        {"no dict", npyFile("descr <i4", six), "dict"},
        {"a header longer than the file", std::string("\x93NUMPY\x01\x00\xff\x00{", 11),
         "ends in its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::LabelMap map;
        // A mark that no case's shape could produce, so a parser that stores the width before it
        // has checked everything is caught.
        map.width = 9;
        std::string why;
        EXPECT_FALSE(vesk::parseNpyLabels(c.bytes, map, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(map.width, 9) << "a refused file leaves the map as it was";
    }
}

TEST(GroundTruthFiles, GreyPngsOfBothDepthsAndNpyReadBackTheirLabels) {
    ScratchDir dir;
    // OpenCV takes rows before columns, so these are 3 wide and 2 high. The grey pixels are not
    // set until the loop below fills all six.
    cv::Mat grey8(2, 3, CV_8UC1), grey16(2, 3, CV_16UC1), colour(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    for (int i = 0; i < 6; i++) {
        // The steps keep the last value in range, 200 for 8 bits and 65000 for 16. The 16-bit
        // values from 13000 up would not survive a read that cuts the depth to 8 bits.
        grey8.at<std::uint8_t>(i / 3, i % 3) = static_cast<std::uint8_t>(40 * i);
        grey16.at<std::uint16_t>(i / 3, i % 3) = static_cast<std::uint16_t>(13000 * i);
    }
    ASSERT_TRUE(cv::imwrite(dir.path("grey8.png"), grey8));
    ASSERT_TRUE(cv::imwrite(dir.path("grey16.png"), grey16));
    // The bytes stay the same and only the extension changes case, so the reader must accept .PNG
    // as it does .png.
    fs::rename(dir.path("grey16.png"), dir.path("grey16.PNG"));
    ASSERT_TRUE(cv::imwrite(dir.path("colour.png"), colour));
    writeFile(dir.path("labels.npy"), vesk::npyLabelBytes({5, 4, 3, 2, 1, 0}, 3, 2));
    writeFile(dir.path("text.png"), "not a picture");
    writeFile(dir.path("bad.npy"), "not an array");
    writeFile(dir.path("labels.txt"), "0 1 2");

    // Labels are expected row by row, the order in which the loop numbered the pixels.
    const std::pair<const char*, std::vector<std::int32_t>> good[] = {
        {"grey8.png", {0, 40, 80, 120, 160, 200}},
        {"grey16.PNG", {0, 13000, 26000, 39000, 52000, 65000}},
        {"labels.npy", {5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.first);
        vesk::LabelMap map;
        vesk::Error error;
        ASSERT_TRUE(vesk::readLabelMap(dir.path(c.first), map, error)) << error.message;
        EXPECT_EQ(map.width, 3);
        EXPECT_EQ(map.height, 2);
        EXPECT_EQ(map.labels, c.second);
    }
    // The kinds separate three situations: a real picture or file that cannot serve as labels, a
    // .png that does not decode at all, and a path with nothing there. A broken .npy counts as an
    // unsupported format, not as NotAnImage.
    const std::pair<const char*, vesk::ErrorKind> bad[] = {
        {"colour.png", vesk::ErrorKind::UnsupportedFormat},
        {"text.png", vesk::ErrorKind::NotAnImage},
        {"bad.npy", vesk::ErrorKind::UnsupportedFormat},
        {"labels.txt", vesk::ErrorKind::UnsupportedFormat},
        {"missing.png", vesk::ErrorKind::UnreadableFile},
        {"missing.npy", vesk::ErrorKind::UnreadableFile},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.first);
        vesk::LabelMap map;
        vesk::Error error;
        EXPECT_FALSE(vesk::readLabelMap(dir.path(c.first), map, error));
        EXPECT_EQ(error.kind, c.second) << error.message;
        // The caller gets the path both as a field and inside the message.
        EXPECT_EQ(error.path, dir.path(c.first));
        EXPECT_NE(error.message.find(dir.path(c.first)), std::string::npos) << error.message;
    }

    std::vector<vesk::LabelMap> maps;
    vesk::Error error;
    // Width comes before height here, and both files are 3 by 2, so both are accepted.
    EXPECT_TRUE(vesk::readGroundTruths({dir.path("grey8.png"), dir.path("labels.npy")}, 3, 2, maps, error));
    EXPECT_EQ(maps.size(), 2u);
    // With the sides swapped the pixel count is still 6, so the reader must compare each side and
    // not just the total. The message gives the map's size first, then the image's.
    EXPECT_FALSE(vesk::readGroundTruths({dir.path("grey8.png")}, 2, 3, maps, error));
    EXPECT_EQ(error.kind, vesk::ErrorKind::BadArgument);
    EXPECT_NE(error.message.find("is 3 x 2, the image 2 x 3"), std::string::npos) << error.message;
}

// Each case builds a small tree under gt/ and asks for the input "sub/a", which has no extension.
// The answer may be sub/a.png, sub/a.npy or the label files in the folder sub/a/, but only one of
// these may exist.
TEST(GroundTruthFiles, AnInputsGroundTruthIsOneFileOrTheFilesOfItsFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> present;  // under gt/; a name ending in '/' is a folder
        std::vector<std::string> found;    // under gt/, or empty for a failure
        // None marks a case that must succeed; any other kind is the error expected.
        vesk::ErrorKind failure;
    };
    // In the folder case 3.npy is created first but must come last, and the hidden .4.png, the
    // text file and the subfolder 5/ are left out. A folder without label files counts as nothing
    // found, and a file of the same name in another folder, a.png, does not match.
    const Case cases[] = {
        {"a PNG", {"sub/a.png", "sub/b.png"}, {"sub/a.png"}, vesk::ErrorKind::None},
        {"an array", {"sub/a.npy"}, {"sub/a.npy"}, vesk::ErrorKind::None},
        {"a folder, sorted, its other files left out",
         {"sub/a/", "sub/a/3.npy", "sub/a/1.png", "sub/a/2.PNG", "sub/a/.4.png", "sub/a/notes.txt",
          "sub/a/5/"},
         {"sub/a/1.png", "sub/a/2.PNG", "sub/a/3.npy"},
         vesk::ErrorKind::None},
        {"nothing", {"sub/b.png", "a.png"}, {}, vesk::ErrorKind::UnreadableFile},
        {"an empty folder", {"sub/a/", "sub/a/readme.txt"}, {}, vesk::ErrorKind::UnreadableFile},
        {"a PNG and an array", {"sub/a.png", "sub/a.npy"}, {}, vesk::ErrorKind::BadArgument},
        {"a file and a folder", {"sub/a.npy", "sub/a/", "sub/a/1.png"}, {}, vesk::ErrorKind::BadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const std::string& p : c.present) {
            if (p.back() == '/')
                fs::create_directories(dir.path("gt/" + p));
            else {
                // Parents are made on demand, so a case need not list the folders of its files. A
                // folder that already exists is no error.
                fs::create_directories(fs::path(dir.path("gt/" + p)).parent_path());
                // The content is neither a PNG nor an array, so the search has to go by names and
                // must not open the files.
                writeFile(dir.path("gt/" + p), "x");
            }
        }
        std::vector<std::string> files;
        vesk::Error error;
        const bool found = vesk::findGroundTruthFiles(dir.path("gt"), "sub/a", files, error);
        EXPECT_EQ(found, c.failure == vesk::ErrorKind::None) << error.message;
        if (found) {
            // Found files come back as full paths and are compared in order, so the sorting is
            // checked too.
            std::vector<std::string> expected;
            for (const std::string& f : c.found) expected.push_back(dir.path("gt/" + f));
            EXPECT_EQ(files, expected);
        } else {
            EXPECT_EQ(error.kind, c.failure);
            // The message must contain the path looked for, without an extension; a longer path
            // that starts with it, such as gt/sub/a.png, also satisfies this.
            EXPECT_NE(error.message.find(dir.path("gt/sub/a")), std::string::npos) << error.message;
        }
    }
}

}  // namespace
