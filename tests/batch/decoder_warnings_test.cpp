// A damaged input among good ones in a batch: its status is "warning", with
// the decoder's words, in the results, the summary, the report and the
// lines vesk-batch prints; --strict makes it a failure with no outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/damaged_files.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::kCutOffJpegWarning;
using vesk_test::ScratchDir;

// The scratch folder must already exist, since create_directory makes one level only. The tests
// look up results, outputs and printed lines by the names cut.jpg and whole.jpg.
void writeInputs(const ScratchDir& dir) {
    fs::create_directory(dir.path("in"));
    vesk_test::writeCutOffJpeg(dir.path("in/cut.jpg"));
    fs::copy_file(vesk_test::samplePhotoJpeg(), dir.path("in/whole.jpg"));
}

// The summary's status and error of each path, found by the header's names.
std::map<std::string, std::pair<std::string, std::string>> statusAndErrorByPath(const std::string& csv) {
    std::istringstream in(vesk_test::readFile(csv));
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::vector<std::string> header;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        // Without the added comma, getline would drop an empty last cell: "p,ok," would give two
        // fields, while "p,ok,," gives "p", "ok" and "". Cells are split at every comma, quoted or
        // not, so this suits only summaries whose fields hold none.
        std::istringstream cells(line + ",");
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        if (header.empty()) {
            header = fields;
            continue;
        }
        std::map<std::string, std::string> named;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); i++) named[header[i]] = fields[i];
        // A column the header lacks reads as an empty string, and a repeated path keeps its last
        // row.
        rows[named["path"]] = {named["status"], named["error"]};
    }
    return rows;
}

// What one run should give for cut.jpg and the output folder. The outputs are compared as a
// sequence, so they must be listed in the order dir.entries returns them.
struct StrictCase {
    bool strict;
    vesk::BatchStatus cutStatus;
    std::string cutError;
    std::vector<std::string> outputs;  // in out/
};

const StrictCase kStrictCases[] = {
    {false, vesk::BatchStatus::Warning, "", {"cut.dat", "cut_vemo.png", "whole.dat", "whole_vemo.png"}},
    {true, vesk::BatchStatus::Failed, kCutOffJpegWarning, {"whole.dat", "whole_vemo.png"}},
};

TEST(DecoderWarnings, TheBatchGivesADamagedInputTheStatusWarningOrFailsItWhenStrict) {
    for (const StrictCase& c : kStrictCases) {
        SCOPED_TRACE(c.strict ? "strict" : "not strict");
        // A new folder for each case, so the strict run cannot find cut.jpg's outputs left by the
        // run before it.
        ScratchDir dir;
        writeInputs(dir);
        vesk::BatchOptions options;
        options.inputs = {dir.path("in")};
        options.superpixels = 50;
        options.outputDir = dir.path("out");
        options.summaryFile = dir.path("summary.csv");
        options.strict = c.strict;
        std::map<std::string, vesk::BatchImageResult> results;
        vesk::BatchCallbacks callbacks;
        // Results are keyed by file name, so the checks don't depend on the order in which images
        // finish. The lambda holds a reference to the map, which must outlive runBatch.
        callbacks.onImage = [&results](const vesk::BatchImageResult& r) {
            results[fs::path(r.path).filename().string()] = r;
        };
        const vesk::BatchReport report = vesk::runBatch(options, callbacks);
        // A warned image is not counted as succeeded: the two inputs split into 1 + 1 + 0, or 1 +
        // 0 + 1 when strict.
        EXPECT_EQ(report.succeeded, 1u);
        EXPECT_EQ(report.warned, c.strict ? 0u : 1u);
        EXPECT_EQ(report.failed, c.strict ? 1u : 0u);
        const vesk::BatchImageResult& cut = results.at("cut.jpg");
        EXPECT_EQ(cut.status, c.cutStatus);
        // The warning is kept in both cases; strict also puts the same words in error.
        EXPECT_EQ(cut.warnings, std::vector<std::string>{kCutOffJpegWarning});
        EXPECT_EQ(cut.error, c.cutError);
        EXPECT_EQ(results.at("whole.jpg").status, vesk::BatchStatus::Ok);
        EXPECT_TRUE(results.at("whole.jpg").warnings.empty());
        std::vector<std::string> written;
        for (const std::string& name : dir.entries("out"))
            if (name[0] != '.') written.push_back(name);
        EXPECT_EQ(written, c.outputs);
        const auto rows = statusAndErrorByPath(options.summaryFile);
        // The summary's error column carries the decoder's words even when not strict, although
        // the result's own error is empty then.
        EXPECT_EQ(rows.at(dir.path("in/cut.jpg")),
                  std::make_pair(vesk::batchStatusName(c.cutStatus), std::string(kCutOffJpegWarning)));
        EXPECT_EQ(rows.at(dir.path("in/whole.jpg")), std::make_pair(std::string("ok"), std::string()));
    }
}

TEST(DecoderWarnings, VeskBatchPrintsTheWarningWithTheFilesNameAndTheReportShowsIt) {
    const std::string warned = std::string("in/cut.jpg: warning: ") + kCutOffJpegWarning + "\n";
    // A strict run prints the same words without "warning: ", as it does for a failure.
    const std::string failed = std::string("in/cut.jpg: ") + kCutOffJpegWarning + "\n";
    struct Case {
        std::vector<std::string> extra;
        // The exit status: a warning alone leaves it 0, a failed image makes it 1. It also selects
        // the status expected in the report below.
        int status;
        std::string err;     // every line that starts with cut.jpg's name, in order
        // The text stops after "in ", so whatever the tool prints next is not compared.
        std::string counts;  // the line at the end, with --verbose
    };
    const Case cases[] = {
        {{}, 0, warned, "2 images: 1 ok, 1 warning, 0 failed in "},
        {{"--strict"}, 1, failed, "2 images: 1 ok, 0 warning, 1 failed in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScratchDir dir;
        writeInputs(dir);
        std::vector<std::string> args = {"vesk-batch", "-k",       "50",        "-o",
                                         "out",        "--report", "--verbose", "in"};
        // The extra option lands after the input "in", so the tool has to accept options behind
        // its inputs.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const vesk_test::CapturedRun run =
            vesk_test::runToolCapturingErrors(VESK_BATCH_BINARY, args, dir.root(), dir.path("err.txt"));
        EXPECT_EQ(run.status, c.status);
        std::istringstream lines(run.err);
        std::string aboutCut;
        // Only lines that begin with the name are gathered, so a warning line printed as well as a
        // failure line would break the match.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("in/cut.jpg", 0) == 0) aboutCut += line + "\n";
        EXPECT_EQ(aboutCut, c.err) << run.err;
        // The leading newline means the counts must start a line and cannot be the first thing
        // printed.
        EXPECT_NE(run.err.find("\n" + c.counts), std::string::npos) << run.err;
        const std::string page = vesk_test::readFile(dir.path("out/index_files/run.js"));
        // Matched as raw text, so key order and spacing count. The warnings list stays filled when
        // strict turns the status to "failed".
        const std::string shown = std::string("\"status\":\"") + (c.status == 0 ? "warning" : "failed") +
                                  "\",\"warnings\":[\"" + kCutOffJpegWarning + "\"]";
        EXPECT_NE(page.find(shown), std::string::npos) << page;
    }
}

}  // namespace
