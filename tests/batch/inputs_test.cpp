// How the batch run turns its arguments into inputs and output names: one
// file written several ways is one input, file names are POSIX names, an
// input list may hold comments, and two inputs writing the same names are
// refused whatever the output directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "vesk/batch.h"

namespace fs = std::filesystem;

namespace {

using vesk::BatchItem;
using vesk::BatchOptions;
using vesk::planBatchInputs;
using vesk_test::ScratchDir;
using vesk_test::writeFile;

// Runs the test inside a scratch directory, so inputs can be given the
// relative ways a shell gives them.
class InsideScratchDir : public testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        fs::current_path(dir.root());
    }
    void TearDown() override { fs::current_path(m_previous); }

    ScratchDir dir;

private:
    fs::path m_previous;
};

struct PlanCase {
    const char* name;
    std::vector<std::string> inputs;
    std::string outputDir;
    std::string list;                      // what "@-" reads
    std::vector<std::string> outputBases;  // empty: refused
};

std::vector<BatchItem> plan(const PlanCase& c) {
    BatchOptions options;
    options.inputs = c.inputs;
    options.outputDir = c.outputDir;
    std::istringstream list(c.list);
    options.standardInput = &list;
    return planBatchInputs(options);
}

TEST_F(InsideScratchDir, InputsPlanToTheirOutputNames) {
    for (const char* file : {"a.png", "sub/a.png", "eb/a/.png", "eb/b/.png", "back\\slash.png",
                             "slashes/back\\slash.png", "#hash.png"}) {
        fs::create_directories(fs::path(file).parent_path().empty() ? "." : fs::path(file).parent_path());
        writeFile(file, "");
    }
    const std::string absolute = dir.path("a.png");
    const PlanCase cases[] = {
        {"one file written three ways", {"a.png", "./a.png", ".//a.png"}, "out", "", {"out/a"}},
        {"a file in a folder written three ways",
         {"sub/a.png", "sub//a.png", "./sub/./a.png"},
         "",
         "",
         {"a"}},
        {"a relative and an absolute path to one file", {absolute, "a.png"}, "out", "", {"out/a"}},
        {"two files of one name", {"a.png", "sub/a.png"}, "out", "", {}},
        {"two empty names into a directory", {"eb/a/.png", "eb/b/.png"}, "out", "", {}},
        {"two empty names into the working directory", {"eb/a/.png", "eb/b/.png"}, "", "", {}},
        {"one empty name", {"eb/a/.png"}, "", "", {""}},
        {"a backslash is part of a name", {"back\\slash.png"}, "out", "", {"out/back\\slash"}},
        {"and of a name found in a folder", {"slashes"}, "out", "", {"out/back\\slash"}},
        {"comment lines of a list",
         {"@-"},
         "out",
         "# made by hand\n#a.png\na.png\n./#hash.png\n",
         {"out/#hash", "out/a"}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.outputBases.empty()) {
            EXPECT_THROW(plan(c), std::invalid_argument);
            continue;
        }
        std::vector<std::string> bases;
        for (const BatchItem& item : plan(c)) bases.push_back(item.outputBase);
        std::sort(bases.begin(), bases.end());
        EXPECT_EQ(bases, c.outputBases);
    }
}

// A list with a NUL byte in a line (find -print0, say) would run every path
// cut at its first NUL; it is refused, naming the line.
TEST_F(InsideScratchDir, AListLineWithANulByteIsRefused) {
    writeFile("a.png", "");
    const PlanCase c{"", {"@-"}, "out", std::string("a.png\nvictim.png\0evil.png\n", 26), {}};
    try {
        plan(c);
        FAIL() << "the list was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("line 2 of standard input"), std::string::npos) << e.what();
    }
}

}  // namespace
