// A damaged input as the vesk tool meets it: the decoder's warning comes
// back in the result, the tool prints it with the file's name, and a job
// that asks for it fails instead of segmenting a damaged image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/damaged_files.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/tool.h"

namespace {

using vesk_test::kCutOffJpegWarning;
using vesk_test::ScratchDir;

// Gives a JPEG cut short to the built binary and to runToolJob, and compares what each reports
// with the decoder's known warning. The first test checks exit status, output and error stream
// against an undamaged photo; the second flips failOnWarning and expects the result and both
// output files to flip with it. Each test works in its own ScratchDir, so files found there come
// from that test.
TEST(DecoderWarnings, TheToolPrintsTheWarningWithTheFilesNameAndRunsOn) {
    ScratchDir dir;
    vesk_test::writeCutOffJpeg(dir.path("cut.jpg"));
    std::filesystem::copy_file(vesk_test::samplePhotoJpeg(), dir.path("whole.jpg"));
    struct Case {
        const char* input;
        std::string err;
    };
    // The same file appears with and without "./" because the prefix must be the argument as
    // typed, not a tidied path.
    const Case cases[] = {
        {"cut.jpg", std::string("cut.jpg: ") + kCutOffJpegWarning + "\n"},
        {"./cut.jpg", std::string("./cut.jpg: ") + kCutOffJpegWarning + "\n"},
        {"whole.jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const vesk_test::CapturedRun run = vesk_test::runToolCapturingErrors(
            VESK_BINARY, {"vesk", c.input, "50"}, dir.root(), dir.path("err.txt"));
        // stem() drops the folder and the last extension, so both spellings of cut.jpg expect
        // cut_vemo.png and cut.dat.
        const std::string base = std::filesystem::path(c.input).stem().string();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Generating superpixels...\nSaving image " + base + "_vemo.png\nSaving labels " +
                               base + ".dat\nDone!\n");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(DecoderWarnings, AJobThatFailsOnWarningsWritesNothing) {
    ScratchDir dir;
    const std::string cut = dir.path("cut.jpg");
    vesk_test::writeCutOffJpeg(cut);
    for (const bool failOnWarning : {false, true}) {
        SCOPED_TRACE(failOnWarning);
        vesk::ToolJob job;
        job.imagePath = cut;
        job.superpixels = 50;
        // The lenient pass runs first and leaves its files behind, so the strict pass needs other
        // names for its exists() checks to mean anything.
        job.contourFile = dir.path(failOnWarning ? "strict_vemo.png" : "cut_vemo.png");
        job.labelFile = dir.path(failOnWarning ? "strict.dat" : "cut.dat");
        job.failOnWarning = failOnWarning;
        const vesk::ToolResult result = vesk::runToolJob(job);
        EXPECT_EQ(result.warnings, std::vector<std::string>{kCutOffJpegWarning});
        EXPECT_EQ(result.ok, !failOnWarning);
        EXPECT_EQ(std::filesystem::exists(job.contourFile), !failOnWarning);
        EXPECT_EQ(std::filesystem::exists(job.labelFile), !failOnWarning);
        if (failOnWarning) {
            EXPECT_EQ(result.errorKind, vesk::ErrorKind::DecoderFailed);
            EXPECT_EQ(result.error, kCutOffJpegWarning);
            EXPECT_EQ(result.errorFile, cut);
            EXPECT_EQ(result.numlabels, 0);
        } else {
            EXPECT_GT(result.numlabels, 0);
        }
    }
}

}  // namespace
