// The library reports failures through its results and prints nothing on
// standard output: only the front ends print. Each case makes one library
// function fail and checks both that it failed and that it said nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/render.h"
#include "vesk/report.h"
#include "vesk/tool.h"
#include "vesk/utils.h"

namespace {

using vesk_test::ScratchDir;

// One row of the table that the first test walks. The callback is handed its directory instead of
// holding one, because the table is built at start-up, before any scratch directory exists. The
// name only labels a failed expectation.
struct SilentFailure {
    const char* name;
    // Makes the call fail in dir and returns true when it reported the failure.
    std::function<bool(const ScratchDir& dir)> fails;
};

// Ends in a slash so that a case can append a bare file name. No case creates these directories,
// so opening a file below them fails on the path alone.
std::string missingDir(const ScratchDir& dir) { return dir.path("no/such/dir/"); }

// A 6 by 4 image, 24 equal pixels. Cases that pass these arrays must pass 6 and 4 with them, so
// that the sizes agree and only the intended defect makes the call fail.
const std::vector<std::uint32_t> kPixels(6 * 4, 0x102030u);
// All pixels carry label 0, which makes one segment, hence the label count of 1 in the cases that
// fail only on their path.
const std::vector<int> kLabels(6 * 4, 0);

// The default limit is the largest 64-bit value, so a case that leaves it out is not refused for
// memory. The expected text is only a prefix, which lets a case ignore the details that follow it.
bool loadFails(const std::string& path, const std::string& expectedError, std::uint64_t limit = UINT64_MAX) {
    vesk::PackedImage image;
    std::string error;
    // The load has to run first, since the two later checks read what it left behind: no pixels,
    // and an error text. Searching with rfind from position 0 can match only at the start, so this
    // is a starts-with test.
    return !vesk::loadImage(path, image, error, limit) && image.pixels.empty() &&
           error.rfind(expectedError, 0) == 0;
}

// A new row is picked up by the loop in the test without further changes. Rows may reuse file
// names, because each one runs in its own directory.
const SilentFailure kFailures[] = {
    {"loadImage on a missing file",
     [](const ScratchDir& dir) { return loadFails(dir.path("missing.png"), "Error while opening "); }},
    {"loadImage on a text file",
     [](const ScratchDir& dir) {
         // The file exists and is not empty, so the refusal has to come from its contents.
         vesk_test::writeFile(dir.path("text.png"), "not an image\n");
         return loadFails(dir.path("text.png"), "Error while opening ");
     }},
    {"loadImage on a DICOM file",
     [](const ScratchDir&) {
         return loadFails(std::string(VESK_TEST_DATA) + "/hostile/dicom_assertion.dcm",
                          "Error while opening ");
     }},
    {"loadImage on a decompression bomb",
     [](const ScratchDir&) {
         // The expected prefix differs from that of the cases above, which tells a refusal over
         // size from a failure to open. Going by the file name the image has 900,000,000 pixels,
         // against a limit of 1,073,741,824.
         return loadFails(std::string(VESK_TEST_DATA) + "/hostile/bomb_30000x30000.jpg", "Error : image ",
                          std::uint64_t{1} << 30);
     }},
    {"loadImage past the memory limit once decoded",
     [](const ScratchDir&) {
         // Going by the file name there are 12 * 8 = 96 pixels. At one byte each they would stay
         // under 100, at four bytes each they need 384.
         return loadFails(std::string(VESK_TEST_DATA) + "/palette_12x8.png", "Error : image ", 100);
     }},
    {"runToolJob with no superpixels",
     [](const ScratchDir& dir) {
         vesk::ToolJob job;
         job.imagePath = dir.path("missing.png");
         job.superpixels = 0;
         return !vesk::runToolJob(job).ok;
     }},
    {"runToolJob on a missing file",
     [](const ScratchDir& dir) {
         vesk::ToolJob job;
         job.imagePath = dir.path("missing.png");
         return !vesk::runToolJob(job).ok;
     }},
    {"runToolJob into a missing directory",
     [](const ScratchDir& dir) {
         vesk::ToolJob job;
         job.imagePath = std::string(VESK_TEST_DATA) + "/palette_12x8.png";
         job.contourFile = missingDir(dir) + "palette_12x8_vemo.png";
         job.labelFile = missingDir(dir) + "palette_12x8.dat";
         // Found without the vesk:: prefix through the namespace of its argument.
         const vesk::ToolResult result = runToolJob(job);
         // Neither output can be written, and the exact text requires the contour file to be the
         // one reported. Changing which failure is reported first breaks this case.
         return !result.ok && result.error == "Error while saving " + job.contourFile;
     }},
    {"SaveImage into a missing directory",
     [](const ScratchDir& dir) {
         // The shared labels are const, so the call gets a copy of its own that it may change.
         std::vector<int> labels = kLabels;
         return !SaveImage(kPixels, 6, 4, missingDir(dir) + "a.png", labels);
     }},
    {"SaveImage with an unknown extension",
     [](const ScratchDir& dir) {
         std::vector<int> labels = kLabels;
         // The directory exists here, which leaves the extension as the reason to fail.
         return !SaveImage(kPixels, 6, 4, dir.path("a.unknownformat"), labels);
     }},
    {"SaveUINTBuffer into a missing directory",
     [](const ScratchDir& dir) {
         std::vector<int> labels = kLabels;
         return !SaveUINTBuffer(kPixels, 6, 4, "", missingDir(dir) + "a.png", "", labels,
                                missingDir(dir) + "a.dat");
     }},
    {"SaveLabels into a missing directory",
     [](const ScratchDir& dir) { return !Vesk().SaveLabels(kLabels, 6, 4, "a.dat", missingDir(dir)); }},
    {"replaceFileContents into a missing directory",
     [](const ScratchDir& dir) { return !vesk::replaceFileContents(missingDir(dir) + "a", "x", 1); }},
    {"writeAdjacencyFile into a missing directory",
     [](const ScratchDir& dir) {
         std::string error;
         return !vesk::writeAdjacencyFile(kLabels, 1, 6, 4, missingDir(dir) + "a.txt", error) &&
                !error.empty();
     }},
    {"writeAdjacencyFile with too many labels",
     [](const ScratchDir& dir) {
         std::string error;
         // The path is usable and the labels are all 0, so the count passed in is what must be
         // refused.
         return !vesk::writeAdjacencyFile(kLabels, 70000, 6, 4, dir.path("a.txt"), error) && !error.empty();
     }},
    {"saveLabelsPng16 with too many labels",
     [](const ScratchDir& dir) {
         std::string error;
         // One past the limit is the smallest count that has to be refused.
         return !vesk::saveLabelsPng16(kLabels, 6, 4, vesk::kMaxLabelsInPng16 + 1, dir.path("a.png"),
                                       error) &&
                !error.empty();
     }},
    {"saveLabelsNpy into a missing directory",
     [](const ScratchDir& dir) {
         std::string error;
         return !vesk::saveLabelsNpy(kLabels, 6, 4, missingDir(dir) + "a.npy", error) && !error.empty();
     }},
    {"saveMeanColourImage into a missing directory",
     [](const ScratchDir& dir) {
         std::string error;
         return !vesk::saveMeanColourImage(kPixels, kLabels, 6, 4, 1, missingDir(dir) + "a.png", error) &&
                !error.empty();
     }},
    {"saveSegmentStatsCsv into a missing directory",
     [](const ScratchDir& dir) {
         std::string error;
         // Even with no segments to list, the call must report that it could not create the file.
         return !vesk::saveSegmentStatsCsv({}, missingDir(dir) + "a.csv", error) && !error.empty();
     }},
    {"writeReport where a file stands in for its directory",
     [](const ScratchDir& dir) {
         // An ordinary file takes the name that the report needs for its directory. The entry
         // below is filled in completely, so that it gives no other reason to fail.
         vesk_test::writeFile(dir.path("taken"), "x");
         vesk::ReportEntry entry;
         entry.path = "a.png";
         entry.width = 6;
         entry.height = 4;
         entry.ok = true;
         entry.labels = kLabels;
         entry.pixels = kPixels;
         std::string error;
         return !vesk::writeReport(dir.path("taken"), {entry}, error) && !error.empty();
     }},
    {"fileExists on a missing file", [](const ScratchDir& dir) { return !fileExists(dir.path("missing")); }},
    {"readDeclaredImageSize on a missing file",
     [](const ScratchDir& dir) { return !vesk::readDeclaredImageSize(dir.path("missing")).has_value(); }},
    {"readDeclaredImageSize on a cut-off header",
     [](const ScratchDir&) {
         // The explicit length keeps the two zero bytes, where a plain C string would stop. The
         // stream holds the 8-byte PNG signature and 2 bytes of the 4-byte chunk length, so it
         // ends before any size.
         std::istringstream in(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
         return !vesk::readDeclaredImageSize(in).has_value();
     }},
};

TEST(Silence, FailingLibraryCallsPrintNothing) {
    for (const SilentFailure& failure : kFailures) {
        ScratchDir dir;
        // Capturing starts once the directory is ready and ends before the expectations, so only
        // output of the call is collected and GoogleTest can still print its own failures.
        testing::internal::CaptureStdout();
        const bool failed = failure.fails(dir);
        // Also ends the capture, which must happen before the next row starts one.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failed) << failure.name;
        EXPECT_EQ(printed, "") << failure.name;
    }
}

// Nor does the imaging library get to complain on standard error about a file
// that is not there, is empty or is a directory.
TEST(Silence, UnreadableFilesAreRefusedWithoutTheDecoder) {
    ScratchDir dir;
    vesk_test::writeFile(dir.path("empty.png"), "");
    for (const std::string& path : {dir.path("missing.png"), dir.path("empty.png"), dir.root()}) {
        testing::internal::CaptureStderr();
        // The expected prefix includes the path, so the error has to name the refused file.
        const bool refused = loadFails(path, "Error while opening " + path);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(refused) << path;
        EXPECT_EQ(printed, "") << path;
    }
}

// The directory query's error line is the one message of its own it prints.
TEST(Silence, DirectoryQueryPrintsOnlyItsErrorLine) {
    ScratchDir dir;
    std::vector<std::string> files;
    testing::internal::CaptureStdout();
    const int error = get_files_in_dir(missingDir(dir), files);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(error, 0);
    // Equality allows nothing before or after the line, and the code in it must be the returned
    // one: a result of 2 has to print "Error(2) opening ", the directory with its trailing slash,
    // and a newline.
    EXPECT_EQ(printed, "Error(" + std::to_string(error) + ") opening " + missingDir(dir) + "\n");
}

}  // namespace
