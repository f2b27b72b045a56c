// The manual pages in man/ against the tools' --help: each page describes
// every option the help lists, and lists no option the help does not know,
// so that neither drifts from the other. And the vesk tool's --help and
// --version, which give way to a file of that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace {

using vesk_test::readFile;

// The options at the start of the help's option lines: "  -k, --superpixels N" gives -k and --superpixels.
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> options;
    const std::regex line("^ +(-[-A-Za-z]+)(?:, (-[-A-Za-z]+))?");
    std::istringstream in(help);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) continue;
        for (std::size_t i = 1; i < match.size(); i++)
            if (match[i].matched) options.insert(match[i].str());
    }
    return options;
}

// The options in the tags of the page's .TP paragraphs, with roff's "\-" read as '-'.
std::set<std::string> pageOptions(const std::string& page) {
    std::set<std::string> options;
    const std::regex option("(^|[^-A-Za-z])(--?[A-Za-z][-A-Za-z]*)");
    std::istringstream in(std::regex_replace(page, std::regex(R"(\\-)"), "-"));
    std::string text;
    bool tag = false;
    while (std::getline(in, text)) {
        if (tag) {
            for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
                options.insert((*it)[2].str());
        }
        tag = text == ".TP";
    }
    return options;
}

TEST(ManualPages, DescribeEveryOptionOfTheHelpAndNoOther) {
    const struct {
        const char* binary;
        const char* page;
        std::set<std::string> atLeast;  // a few the help must list, so that an empty parse cannot pass
    } tools[] = {
        {VESK_BINARY, "man/vesk.1", {"--help", "--version"}},
        {VESK_BATCH_BINARY, "man/vesk-batch.1", {"-k", "--superpixels", "--dry-run", "-q", "--quiet"}},
    };
    vesk_test::ScratchDir dir;
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.page);
        const vesk_test::RunResult help =
            vesk_test::runTool(tool.binary, {tool.binary, "--help"}, dir.root());
        ASSERT_EQ(help.status, 0);
        const std::set<std::string> inHelp = helpOptions(help.out);
        for (const std::string& option : tool.atLeast) EXPECT_EQ(inHelp.count(option), 1u) << option;
        const std::set<std::string> inPage =
            pageOptions(readFile(std::string(VESK_SOURCE_DIR) + "/" + tool.page));
        for (const std::string& option : inHelp)
            EXPECT_EQ(inPage.count(option), 1u) << option << " is not in the page";
        for (const std::string& option : inPage)
            EXPECT_EQ(inHelp.count(option), 1u) << option << " is not in --help";
    }
}

TEST(ToolInformation, HelpAndVersionUnlessAFileHasTheirName) {
    vesk_test::ScratchDir dir;
    const vesk_test::RunResult help = vesk_test::runTool(VESK_BINARY, {"vesk", "--help"}, dir.root());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vesk IMAGE [SUPERPIXELS [WEIGHT]]\n", 0), 0u) << help.out;
    const vesk_test::RunResult version = vesk_test::runTool(VESK_BINARY, {"vesk", "--version"}, dir.root());
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("vesk [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});

    // A file of that name is the image, as any name is.
    std::filesystem::copy_file(std::string(VESK_TEST_DATA) + "/golden/board_64x48.png", dir.path("--help"));
    const vesk_test::RunResult image = vesk_test::runTool(VESK_BINARY, {"vesk", "--help", "20"}, dir.root());
    EXPECT_EQ(image.status, 0);
    EXPECT_EQ(image.out,
              "Generating superpixels...\nSaving image --help_vemo.png\nSaving labels --help.dat\nDone!\n");
}

}  // namespace
