// What a rerun with skipExisting takes for done (only complete outputs made
// with the same options), and what the summary and the errors of a run say.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/mat_images.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"

namespace fs = std::filesystem;

namespace {

using vesk::BatchCallbacks;
using vesk::BatchImageResult;
using vesk::BatchOptions;
using vesk::BatchOutput;
using vesk::BatchReport;
using vesk::BatchStatus;
using vesk::runBatch;
using vesk_test::readFile;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

// Runs the batch over a scratch folder, then damages what it wrote or changes the options and
// checks the status a rerun gives the inputs. Calls go through runAndCollect, which gathers the
// per-image callbacks into a map by path; the Resume fixture's rerun reduces that map to file
// names and statuses. treeContents and restoreTree take and put back a snapshot of the output
// folder, so one damage cannot carry over into the next. The fixture's first run has to finish
// before skipExisting is set, as its outputs are the reference. The later tests need no fixture
// and read the summary file and the error texts.
const std::vector<BatchOutput> kEveryOutput = {
    BatchOutput::Contours, BatchOutput::Labels,   BatchOutput::LabelsPng, BatchOutput::Npy,
    BatchOutput::Mean,     BatchOutput::Segments, BatchOutput::Adjacency};

// Every regular file below root by its path relative to root, with its bytes.
std::map<std::string, std::string> treeContents(const std::string& root) {
    std::map<std::string, std::string> files;
    // Iterating a folder that does not exist would throw, so a missing root counts as an empty
    // tree.
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    return files;
}

// Clears root before writing, so files added since the snapshot disappear as well. Only regular
// files are in a snapshot, so empty folders do not come back, and the rewritten files get new
// modification times.
void restoreTree(const std::string& root, const std::map<std::string, std::string>& files) {
    fs::remove_all(root);
    for (const auto& file : files) {
        fs::create_directories(fs::path(root + "/" + file.first).parent_path());
        writeFile(root + "/" + file.first, file.second);
    }
}

// A path holds one result, the last reported, so this suits runs with a single superpixel count.
struct Collected {
    BatchReport report;
    std::map<std::string, BatchImageResult> byPath;
};

// The callback writes to locals by reference, so it is valid only while runBatch is running. The
// lock keeps the map whole should results arrive from more than one worker; the fixture asks for
// two jobs.
Collected runAndCollect(const BatchOptions& options) {
    Collected run;
    std::mutex mutex;
    BatchCallbacks callbacks;
    callbacks.onImage = [&](const BatchImageResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        run.byPath[r.path] = r;
    };
    run.report = runBatch(options, callbacks);
    return run;
}

class Resume : public testing::Test {
protected:
    void SetUp() override {
        // A PNG declares its size in its header; a BMP is measured by decoding it.
        fs::create_directories(dir.path("in"));
        // The two images differ in size, 40 x 30 and 33 x 21, so their label files hold 1200 and
        // 693 labels and cannot pass for each other by length.
        ASSERT_TRUE(cv::imwrite(dir.path("in/a.png"), vesk_test::noiseMat(40, 30, 1)));
        ASSERT_TRUE(cv::imwrite(dir.path("in/b.bmp"), vesk_test::noiseMat(33, 21, 2)));
        options.inputs = {dir.path("in")};
        options.outputDir = dir.path("out");
        options.superpixels = 20;
        options.outputs = kEveryOutput;
        options.jobs = 2;
        // A fatal failure here makes googletest skip the test body, so no test goes on without a
        // full set of outputs for both inputs.
        ASSERT_EQ(runAndCollect(options).report.succeeded, 2u);
        options.skipExisting = true;
    }

    // The status each input got in a rerun, by its file name.
    std::map<std::string, BatchStatus> rerun() {
        std::map<std::string, BatchStatus> statuses;
        // Looping over a member of the returned temporary keeps the whole Collected alive until
        // the loop ends. File names are enough as keys because the two inputs have different ones.
        for (const auto& entry : runAndCollect(options).byPath)
            statuses[fs::path(entry.first).filename().string()] = entry.second.status;
        return statuses;
    }

    ScratchDir dir;
    // Tests change this between calls of rerun, which reads it afresh each time.
    BatchOptions options;
};

// bytes must not exceed the file's size: the unsigned subtraction would wrap round and substr
// would then keep the whole content, leaving the file undamaged.
void cutEnd(const std::string& path, const std::size_t bytes) {
    const std::string content = readFile(path);
    writeFile(path, content.substr(0, content.size() - bytes));
}

TEST_F(Resume, OnlyCompleteOutputsAreSkipped) {
    // The snapshot takes in the hidden option records too, so the comparison at the end of each
    // case also covers those.
    const auto done = treeContents(dir.path("out"));
    struct Damage {
        const char* name;
        const char* file;  // in out/
        std::function<void(const std::string& path)> apply;
    };
    // Labels take four bytes, so cutting 4 removes exactly one. The 12 bytes cut from the contour
    // image are the closing IEND chunk of a PNG: length, type and checksum of four bytes each,
    // with no data.
    const Damage damages[] = {
        {"label file emptied", "a.dat", [](const std::string& p) { writeFile(p, ""); }},
        {"label file one label short", "a.dat", [](const std::string& p) { cutEnd(p, 4); }},
        {"label file one label long", "a.dat",
         [](const std::string& p) { writeFile(p, readFile(p) + "\1\0\0\0"); }},
        {"BMP input's label file one label short", "b.dat", [](const std::string& p) { cutEnd(p, 4); }},
        {"contour image a text file", "a_vemo.png",
         [](const std::string& p) { writeFile(p, "not a picture\n"); }},
        {"contour image without its end", "a_vemo.png", [](const std::string& p) { cutEnd(p, 12); }},
        {"label image with a byte changed", "a_labels.png",
         [](const std::string& p) {
             std::string content = readFile(p);
             // Flipping one bit is sure to change the byte and leaves the length as it was, so the
             // file's size cannot give the damage away.
             content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x40);
             writeFile(p, content);
         }},
        {"mean image cut in half", "a_mean.png",
         [](const std::string& p) { cutEnd(p, readFile(p).size() / 2); }},
        {"NumPy array one label short", "a.npy", [](const std::string& p) { cutEnd(p, 4); }},
        {"segments cut inside a row", "a_segments.csv", [](const std::string& p) { cutEnd(p, 3); }},
        {"adjacency without its last line end", "a_adjacency.txt",
         [](const std::string& p) { cutEnd(p, 1); }},
        {"record of the options gone", ".a.vesk-batch", [](const std::string& p) { fs::remove(p); }},
    };
    // Untouched outputs must be skipped first; otherwise an Ok further down would prove nothing
    // about the damage.
    EXPECT_EQ(rerun(), (std::map<std::string, BatchStatus>{{"a.png", BatchStatus::Skipped},
                                                           {"b.bmp", BatchStatus::Skipped}}));
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        restoreTree(dir.path("out"), done);
        const std::string path = dir.path(std::string("out/") + damage.file);
        // Catches a wrong name in the table, which writeFile could otherwise turn into a new file.
        ASSERT_TRUE(fs::exists(path));
        damage.apply(path);
        // Only b.dat starts with 'b'. The record .a.vesk-batch starts with a dot and so counts as
        // belonging to a.png, as it should.
        const bool damagedA = damage.file[0] != 'b';
        EXPECT_EQ(rerun(), (std::map<std::string, BatchStatus>{
                               {"a.png", damagedA ? BatchStatus::Ok : BatchStatus::Skipped},
                               {"b.bmp", damagedA ? BatchStatus::Skipped : BatchStatus::Ok}}));
        EXPECT_TRUE(treeContents(dir.path("out")) == done) << "the redone outputs are not the first run's";
    }
}

// The steps build on each other, each finding the outputs and records the ones before it left, so
// their order is part of the test.
TEST_F(Resume, OutputsMadeWithOtherOptionsAreRedone) {
    struct Step {
        int superpixels;
        double weight;
        std::vector<BatchOutput> outputs;
        BatchStatus expected;
    };
    // The fixture ran at 20 superpixels, so the first step is redone and the second finds its
    // work. The fourth rewrites the contours at weight 20, which lets the fifth skip. The sixth is
    // redone although the array on disk came from the first step with the same count and weight:
    // runs at weight 20 lie between.
    const Step steps[] = {
        {40, 10.0, kEveryOutput, BatchStatus::Ok},
        {40, 10.0, kEveryOutput, BatchStatus::Skipped},
        {40, 20.0, {BatchOutput::Labels}, BatchStatus::Ok},
        // The other outputs are still those of weight 10.
        {40, 20.0, {BatchOutput::Labels, BatchOutput::Contours}, BatchStatus::Ok},
        {40, 20.0, {BatchOutput::Contours}, BatchStatus::Skipped},
        {40, 10.0, {BatchOutput::Npy}, BatchStatus::Ok},
        {20, 10.0, {BatchOutput::Labels}, BatchStatus::Ok},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.superpixels) + " " + std::to_string(step.weight) + " " +
                     std::to_string(step.outputs.size()));
        options.superpixels = step.superpixels;
        options.weight = step.weight;
        options.outputs = step.outputs;
        EXPECT_EQ(rerun(),
                  (std::map<std::string, BatchStatus>{{"a.png", step.expected}, {"b.bmp", step.expected}}));
    }
}

// The summary's raw lines, the header left out.
std::vector<std::string> summaryLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    // Drops the header. getline splits at '\n' only, so a carriage return inside a field stays
    // within its line.
    std::getline(in, line);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(BatchSummary, FieldsThatASpreadsheetWouldRunAreNeutralised) {
    ScratchDir dir;
    struct Case {
        std::string path;
        std::string field;  // as it starts its row
    };
    // The apostrophe goes inside the quotes when a comma or carriage return calls for them:
    // =a,b.png becomes "'=a,b.png". An equals sign further in, as in a=b.png, changes nothing.
    const Case cases[] = {
        {"=1+2.png", "'=1+2.png,"},     {"+x.png", "'+x.png,"},      {"-x.png", "'-x.png,"},
        {"@x.png", "'@x.png,"},         {"\tx.png", "'\tx.png,"},    {"\rx.png", "\"'\rx.png\","},
        {"=a,b.png", "\"'=a,b.png\","}, {"plain.png", "plain.png,"}, {"a=b.png", "a=b.png,"},
    };
    // In a list, as "@x.png" on the command line names a list.
    std::string list;
    for (const Case& c : cases) list += c.path + "\n";
    std::istringstream listStream(list);
    BatchOptions options;
    options.outputDir = dir.path("out");
    options.summaryFile = dir.path("summary.csv");
    options.inputs = {"@-"};
    options.standardInput = &listStream;
    const BatchReport report = runBatch(options);
    // The names are of files that are not there, so each input fails, yet each still gets its row.
    ASSERT_EQ(report.failed, std::size(cases));
    std::vector<std::string> lines = summaryLines(options.summaryFile);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // rfind from position 0 tests for a prefix. Counting over all lines leaves the order of
        // the rows open.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(c.field, 0) == 0; }),
                  1);
    }
}

TEST(BatchErrors, NameTheirCause) {
    ScratchDir dir;
    // Its name fits, the name of its segments file is too long for the file system.
    const std::string longName(245, 'n');
    // With .png the name has 249 bytes, within the usual limit of 255; with _segments.csv it has
    // 258.
    ASSERT_TRUE(cv::imwrite(dir.path(longName + ".png"), vesk_test::noiseMat(12, 10, 3)));
    BatchOptions options;
    options.outputDir = dir.path("out");
    options.outputs = {BatchOutput::Labels, BatchOutput::Segments};
    options.summaryFile = dir.path("summary.csv");
    options.inputs = {dir.path("missing.png"), dir.path(longName + ".png")};
    const Collected run = runAndCollect(options);
    const std::pair<std::string, std::string> causes[] = {
        {dir.path("missing.png"), "No such file or directory"},
        {dir.path(longName + ".png"),
         "Error while saving " + dir.path("out/" + longName + "_segments.csv") + ": File name too long"},
    };
    const std::string summary = readFile(options.summaryFile);
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.first);
        ASSERT_EQ(run.byPath.count(cause.first), 1u);
        EXPECT_EQ(run.byPath.at(cause.first).error, cause.second);
        // Matching from the comma to the line end shows that the error is the last column and is
        // written without quotes.
        EXPECT_NE(summary.find("," + cause.second + "\n"), std::string::npos) << summary;
    }

    // An unreadable list refuses the whole run through the report, not by an exception and not as
    // one failed image.
    options.inputs = {"@" + dir.path("no-list.txt")};
    const BatchReport refused = runBatch(options);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.error,
              "cannot read the input list " + dir.path("no-list.txt") + ": No such file or directory");
}

}  // namespace
