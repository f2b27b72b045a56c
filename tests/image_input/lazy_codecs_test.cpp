// The imaging library's codecs (its codecs library and the many libraries
// that one pulls in) are loaded only by what needs them: JPEG and PNG inputs
// are decoded by our own decoders, and the rest of a run needs no codec. A
// process loads the codecs once, so each case runs in a child process of its
// own; this program links no codec itself.
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/render.h"
#include "vesk/report.h"
#include "vesk/segments.h"
#include "vesk/tool.h"

namespace {

namespace fs = std::filesystem;
using vesk_test::readFile;
using vesk_test::ScratchDir;

const std::string kPhotoJpeg = std::string(VESK_SOURCE_DIR) + "/samples/aero3.jpg";
const std::string kPalettePng = std::string(VESK_SOURCE_DIR) + "/tests/data/palette_12x8.png";
const std::string kCodecsLibrary = "libopencv_imgcodecs";

// The file of the first loaded object whose name holds part; empty when none.
std::string loadedObject(const std::string& part) {
    struct Search {
        const std::string& part;
        std::string found;
    } search{part, {}};
    // dl_iterate_phdr takes a plain function pointer, so the lambda captures nothing and reaches
    // search through data. Returning 1 ends the walk at the first match. The name is copied, so
    // the result does not depend on the loader's own storage.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            Search& s = *static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s.part.c_str()) == nullptr)
                return 0;
            s.found = info->dlpi_name;
            return 1;
        },
        &search);
    return search.found;
}

bool codecsLoaded() { return !loadedObject(kCodecsLibrary).empty(); }

// Runs body in a child process with the environment entries added. Gives what
// went wrong there: body's complaint, anything the child printed, or how it
// ended; empty when all went well.
std::string inChild(const std::function<std::string()>& body,
                    const std::vector<std::string>& environment = {}) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    // The child inherits this open file and prints into it, and the parent reads it back after the
    // child has ended. A pipe left unread meanwhile could fill up and block the child.
    std::FILE* const printed = std::tmpfile();
    if (printed == nullptr) return "no temporary file";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        dup2(fileno(printed), STDOUT_FILENO);
        dup2(fileno(printed), STDERR_FILENO);
        // putenv keeps the pointer rather than a copy, which holds because environment lives until
        // _exit. It runs before body so that whatever body loads sees the entries.
        for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        std::string complaint;
        // An exception leaving this block would unwind into the child's copy of the test
        // framework, which could then carry on with the remaining tests.
        try {
            complaint = body();
        } catch (const std::exception& e) {
            complaint = std::string("threw: ") + e.what();
        }
        // _exit skips the exit handlers and static destructors inherited from the parent, and with
        // them the flushing of stdio, so that is done by hand first.
        std::fflush(nullptr);
        if (!complaint.empty() && write(report[1], complaint.data(), complaint.size()) < 0) _exit(3);
        _exit(0);
    }
    // While the parent kept its own write end open, the read loop would not see the end of the
    // pipe, even with the child gone.
    close(report[1]);
    std::string complaint;
    char chunk[512];
    ssize_t got;
    // Reading to the end comes before waitpid: with a complaint longer than the pipe holds, the
    // child would block in write while the parent waited for it.
    while ((got = read(report[0], chunk, sizeof chunk)) > 0)
        complaint.append(chunk, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The number reported is the raw status from waitpid: a child that left through _exit(3) shows
    // as 3 * 256 = 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        complaint += " [the child ended with status " + std::to_string(status) + "]";
    std::string output;
    // The file position is shared with the child, whose output has moved it to the end.
    std::rewind(printed);
    while (std::fgets(chunk, sizeof chunk, printed) != nullptr) output += chunk;
    std::fclose(printed);
    if (!output.empty()) complaint += " [printed: " + output + "]";
    return complaint;
}

// A 5 x 3 image whose every channel of every pixel differs.
constexpr int kWidth = 5;
constexpr int kHeight = 3;
// The largest channel values are 10 + 160 + 2 = 172, 20 + 140 + 4 = 164 and 30 + 15 * 14 = 240, so
// each stays in its own byte and none carries into the next. A larger kWidth or kHeight could
// break that.
std::vector<std::uint32_t> testPixels() {
    std::vector<std::uint32_t> pixels;
    for (std::uint32_t y = 0; y < kHeight; y++)
        for (std::uint32_t x = 0; x < kWidth; x++)
            pixels.push_back((10 + 40 * x + y) | (20 + 70 * y + x) << 8 | (30 + 15 * (x + kWidth * y)) << 16);
    return pixels;
}

// A 24-bit BMP of the pixels, bottom row first, rows padded to four bytes:
// written here, so the pixels expected from it owe nothing to the imaging library.
std::string bmpOf(const std::vector<std::uint32_t>& pixels, const int width, const int height) {
    // For a width of 5, 15 bytes round up to 16, one of them padding. Three rows make 48 bytes,
    // and with the 14-byte file header and the 40-byte info header (54 together) the file has 102.
    const int rowBytes = (3 * width + 3) / 4 * 4;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(rowBytes * height);
    std::string file;
    const auto put = [&file](const std::uint32_t value, const int bytes) {
        for (int i = 0; i < bytes; i++) file += static_cast<char>(value >> (8 * i) & 0xff);
    };
    file += "BM";
    put(54 + dataBytes, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(static_cast<std::uint32_t>(width), 4);
    put(static_cast<std::uint32_t>(height), 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(dataBytes, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);  // colours in the palette
    put(0, 4);  // important colours
    for (int y = height - 1; y >= 0; y--) {
        // The low three bytes go out lowest first. BMP stores blue, green, red, so the low byte of
        // a pixel word is blue.
        for (int x = 0; x < width; x++) put(pixels[static_cast<std::size_t>(y) * width + x], 3);
        file.append(static_cast<std::size_t>(rowBytes - 3 * width), '\0');
    }
    return file;
}

std::string writeTestBmp(const ScratchDir& dir) {
    const std::string path = dir.path("pixels.bmp");
    vesk_test::writeFile(path, bmpOf(testPixels(), kWidth, kHeight));
    return path;
}

// Gives an empty string when the pixels match and a complaint otherwise, so a body run by inChild
// can return it as it is.
std::string decodesToTestPixels(const std::string& path) {
    vesk::PackedImage image;
    std::string error;
    if (!vesk::loadImage(path, image, error)) return "loadImage(" + path + "): " + error;
    if (image.width != kWidth || image.height != kHeight || image.pixels != testPixels())
        return path + " did not decode to its pixels";
    return {};
}

vesk::ReportEntry testEntry() {
    vesk::ReportEntry e;
    e.path = "pixels.bmp";
    e.outputBase = "pixels";
    e.width = kWidth;
    e.height = kHeight;
    e.asked = 2;
    e.made = 2;
    e.ok = true;
    e.pixels = testPixels();
    // Columns 0 and 1 form segment 0 and the other three segment 1: 6 and 9 pixels. The statistics
    // are computed from pixels and labels, so both are filled first.
    for (int i = 0; i < kWidth * kHeight; i++) e.labels.push_back(i % kWidth < 2 ? 0 : 1);
    e.segments = vesk::computeSegmentStats(e.pixels, e.labels, kWidth, kHeight, 2);
    return e;
}

std::vector<int> testLabels() {
    std::vector<int> labels;
    // Labels run from 0 to 14 * 4000 = 56000: too large for 8 bits, within 16, and below the 57000
    // that the callers pass along.
    for (int i = 0; i < kWidth * kHeight; i++) labels.push_back(i * 4000);
    return labels;
}

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    return files;
}

TEST(LazyCodecs, ARunOnAJpegLeavesThemUnloadedUntilAnotherFormatIsDecoded) {
    ScratchDir dir;
    // The order of the checks matters, as all of them look at one process. The BMP comes last and
    // shows that codecsLoaded can detect the codecs at all; without it, the check after the run
    // could pass for the wrong reason.
    const std::string complaint = inChild([&]() -> std::string {
        if (codecsLoaded()) return "loaded before anything was run";
        vesk::ToolJob job;
        job.imagePath = kPhotoJpeg;
        job.superpixels = 50;
        job.contourFile = dir.path(vesk::contourFileName(kPhotoJpeg));
        job.labelFile = dir.path(vesk::labelFileName(kPhotoJpeg));
        const vesk::ToolResult run = runToolJob(job);
        if (!run.ok) return "the run failed: " + run.error;
        if (codecsLoaded()) return "loaded by the run";
        const std::string bmp = writeTestBmp(dir);
        if (std::string wrong = decodesToTestPixels(bmp); !wrong.empty()) return wrong;
        return codecsLoaded() ? "" : "a BMP was decoded without them";
    });
    EXPECT_EQ(complaint, "");
}

TEST(LazyCodecs, EachUserOfACodecLoadsThemOnFirstUse) {
    struct Case {
        const char* user;
        std::function<std::string(const ScratchDir&)> use;
    };
    const std::vector<Case> cases = {
        {"decoding a BMP", [](const ScratchDir& dir) { return decodesToTestPixels(writeTestBmp(dir)); }},
        {"SaveImage to .bmp",
         [](const ScratchDir& dir) -> std::string {
             const std::string path = dir.path("out.bmp");
             std::vector<int> unused;
             if (!SaveImage(testPixels(), kWidth, kHeight, path, unused)) return "not saved";
             if (!startsWith(readFile(path), "BM")) return "not a BMP";
             return decodesToTestPixels(path);
         }},
        {"saveLabelsPng16",
         [](const ScratchDir& dir) -> std::string {
             const std::string path = dir.path("labels.png");
             std::string error;
             if (!vesk::saveLabelsPng16(testLabels(), kWidth, kHeight, 57000, path, error)) return error;
             // The signature takes eight bytes, then the first chunk's length, type, width and
             // height take four each, so the bit depth is byte 24 and the colour type byte 25,
             // where 0 means grey.
             const std::string png = readFile(path);
             // The header's bit depth and colour type: 16-bit grey.
             if (!startsWith(png, "\x89PNG") || png.size() < 26 || png[24] != 16 || png[25] != 0)
                 return "not a 16-bit grey PNG";
             return {};
         }},
        {"writeReport",
         [](const ScratchDir& dir) -> std::string {
             std::string error;
             if (!vesk::writeReport(dir.path("report"), {testEntry()}, error)) return error;
             for (const std::string& file : filesBelow(dir.path("report")))
                 if (file.size() > 4 && file.compare(file.size() - 4, 4, ".jpg") == 0 &&
                     startsWith(readFile(file), "\xff\xd8\xff"))
                     return {};
             return "no JPEG in the report";
         }},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // Each user gets a fresh child, since codecs loaded by one would hide whether the next
        // loads them itself.
        const std::string complaint = inChild([&]() -> std::string {
            if (codecsLoaded()) return "loaded before the first use";
            if (std::string wrong = c.use(dir); !wrong.empty()) return wrong;
            return codecsLoaded() ? "" : "not loaded by its use";
        });
        EXPECT_EQ(complaint, "") << c.user;
    }
}

// The codecs module named by the environment, instead of the one the library would find.
std::string moduleVariable(const std::string& path) { return "VESK_CODECS_MODULE=" + path; }

TEST(LazyCodecs, AModuleThatCannotBeLoadedFailsTheDecodeWithItsReason) {
    ScratchDir dir;
    // This file exists but is no ELF object, while missing.so is not written at all: two different
    // reasons for the load to fail.
    vesk_test::writeFile(dir.path("garbage.so"), std::string(4096, 'x'));
    // A shared object that is there and loads, but is no codecs module.
    const std::string foreign = loadedObject("libz.so");
    // The path comes from this process's own loaded objects, so zlib must be mapped here for the
    // third module to be tried.
    ASSERT_FALSE(foreign.empty());
    const std::string bmp = writeTestBmp(dir);
    for (const std::string& module : {dir.path("missing.so"), dir.path("garbage.so"), foreign}) {
        const std::string complaint = inChild(
            [&]() -> std::string {
                vesk::PackedImage image;
                std::string error;
                if (vesk::loadImage(bmp, image, error)) return "decoded";
                // The message must be this prefix and then a reason that is not empty, all on one
                // line. The wording of the reason is left open.
                const std::string line = "Error : imaging library: " + module + ": ";
                if (!startsWith(error, line) || error.size() == line.size() ||
                    error.find('\n') != std::string::npos)
                    return "said: " + error;
                return image.pixels.empty() ? "" : "left pixels";
            },
            {moduleVariable(module)});
        EXPECT_EQ(complaint, "") << module;
    }
}

TEST(LazyCodecs, AModuleThatCannotBeLoadedFailsEachWriterWithoutAFile) {
    ScratchDir dir;
    const std::string missing = dir.path("missing.so");
    // The three writers share one child on purpose of the check: a failed load has to be reported
    // to each of them, not just to the first.
    const std::string complaint = inChild(
        [&]() -> std::string {
            std::vector<int> unused;
            if (SaveImage(testPixels(), kWidth, kHeight, dir.path("out.bmp"), unused)) return "BMP saved";
            std::string error;
            const std::string labels = dir.path("labels.png");
            if (vesk::saveLabelsPng16(testLabels(), kWidth, kHeight, 57000, labels, error))
                return "label image saved";
            if (!startsWith(error, "Error : imaging library: " + missing + ": ") ||
                error.find(", " + labels + " not written") == std::string::npos)
                return "label image: " + error;
            // Cleared so that the text of the label image's failure cannot pass for the report's.
            error.clear();
            if (vesk::writeReport(dir.path("report"), {testEntry()}, error)) return "report written";
            if (!startsWith(error, "Error : imaging library: " + missing + ": ")) return "report: " + error;
            for (const std::string& file : filesBelow(dir.root()))
                if (file.find(".jpg") != std::string::npos || file.find(".bmp") != std::string::npos ||
                    file == labels)
                    return "wrote " + file;
            return {};
        },
        {moduleVariable(missing)});
    EXPECT_EQ(complaint, "");
}

// Whether the dynamic loader's log of a run (LD_DEBUG=files) shows the codecs library.
bool loggedCodecs(const ScratchDir& dir) {
    // The loader adds the process id to the name in LD_DEBUG_OUTPUT, so a run can leave several
    // logs, and they are searched in turn.
    for (const std::string& name : dir.entries("log"))
        if (readFile(dir.path("log/" + name)).find(kCodecsLibrary) != std::string::npos) return true;
    return false;
}

TEST(LazyCodecs, TheToolMapsThemOnlyForAnotherFormat) {
    struct Case {
        std::string input;  // empty: the BMP
        bool brokenModule;
        bool mapsCodecs;
        bool succeeds;
    };
    // A missing module must make no difference to a JPEG, which shows that the tool does not need
    // it there, while the same setting must make a BMP fail.
    const std::vector<Case> cases = {
        {kPhotoJpeg, false, false, true}, {kPalettePng, false, false, true}, {"", false, true, true},
        {kPhotoJpeg, true, false, true},  {"", true, false, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // The loader does not create the directory for its logs. The tool runs in a separate one,
        // so that the entries counted there are its output alone.
        fs::create_directory(dir.path("log"));
        fs::create_directory(dir.path("run"));
        const std::string input = c.input.empty() ? writeTestBmp(dir) : c.input;
        std::vector<std::string> environment = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir.path("log/ld")};
        const std::string missing = dir.path("missing.so");
        if (c.brokenModule) environment.push_back(moduleVariable(missing));
        const vesk_test::RunResult run =
            vesk_test::runTool(VESK_BINARY, {"vesk", input, "20", "10"}, dir.path("run"), 0, environment);
        const std::string what = input + (c.brokenModule ? " with no module" : "");
        EXPECT_EQ(loggedCodecs(dir), c.mapsCodecs) << what;
        if (c.succeeds) {
            EXPECT_EQ(run.status, 0) << what << ": " << run.out;
            EXPECT_EQ(dir.entries("run").size(), 2u) << what;
        } else {
            EXPECT_EQ(run.status, 255) << what;
            const std::string line = "Error : imaging library: " + missing + ": ";
            // The first line break has to be the last character, so the output is this one line
            // and nothing else.
            EXPECT_TRUE(startsWith(run.out, line) && run.out.find('\n') == run.out.size() - 1) << run.out;
            EXPECT_TRUE(dir.entries("run").empty()) << what;
        }
    }
}

}  // namespace
