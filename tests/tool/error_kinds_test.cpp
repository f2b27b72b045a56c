// The kind, errno and file every failure of loadImage and runToolJob comes
// back with, beside the tool's line, which the front ends print unchanged.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_io/probe.h"
#include "support/fifo_unblocker.h"
#include "support/scratch_dir.h"
#include "vesk/batch.h"
#include "vesk/error.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/report.h"
#include "vesk/tool.h"

namespace {

using vesk::ErrorKind;

// Provokes failures in the loader, the tool job, the label and report writers and the batch
// runner, and checks the error details each hands back; a last test checks the file probe on long
// headers. Most tests walk a table of cases, each holding an input and the kind and errno expected
// from it. Scratch folders supply the missing, empty and blocked paths, while the constants here
// name shared test images. Successful calls beside the failures show that the setup itself works.
const std::string kData = VESK_TEST_DATA;
const std::string kBoard = kData + "/golden/board_64x48.png";
const std::string kBomb = kData + "/hostile/bomb_65535x65535.png";

// A directory no one may write into: for root, whom a mode does not stop, a
// file system the kernel keeps read-only for everyone.
std::string readOnlyDirectory(const vesk_test::ScratchDir& scratch) {
    if (geteuid() == 0) return "/sys";
    const std::string dir = scratch.path("read-only");
    // Mode 0555 lets the folder be listed and entered but has no write bit, so creating a file in
    // it fails.
    mkdir(dir.c_str(), 0555);
    return dir;
}

// One refusal of loadImage. UINT64_MAX as memoryLimit leaves the budget out of play, and
// messageStart is only a prefix because the rest of the line depends on the case.
struct LoadCase {
    const char* name;
    std::string path;
    std::uint64_t memoryLimit;
    ErrorKind kind;
    int systemError;
    std::string messageStart;
};

TEST(ErrorKinds, LoadImageGivesEachRefusalItsKindErrnoAndPath) {
    vesk_test::ScratchDir scratch;
    vesk_test::writeFile(scratch.path("notes.png"), "plain text, no image\n");
    vesk_test::writeFile(scratch.path("empty.png"), "");
    // The two unreadable paths carry an errno from the system; the refusals based on a file's
    // content or size carry 0. The board is refused under a limit of 1000 although the same file
    // loads after the loop, so there the limit alone decides.
    const std::vector<LoadCase> cases = {
        {"missing file", scratch.path("missing.png"), UINT64_MAX, ErrorKind::UnreadableFile, ENOENT,
         "Error while opening "},
        {"directory", scratch.root(), UINT64_MAX, ErrorKind::UnreadableFile, EISDIR, "Error while opening "},
        {"not an image", scratch.path("notes.png"), UINT64_MAX, ErrorKind::NotAnImage, 0,
         "Error while opening "},
        {"empty file", scratch.path("empty.png"), UINT64_MAX, ErrorKind::NotAnImage, 0,
         "Error while opening "},
        {"unsupported format", kData + "/hostile/dicom_assertion.dcm", UINT64_MAX,
         ErrorKind::UnsupportedFormat, 0, "Error while opening "},
        {"too large by its header", kBomb, UINT64_MAX, ErrorKind::ImageTooLarge, 0, "Error : image "},
        {"too large for the budget", kBoard, 1000, ErrorKind::ImageTooLarge, 0, "Error : image "},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::PackedImage image;
        vesk::Error error;
        // The unqualified call finds vesk::loadImage through the namespace of its arguments.
        EXPECT_FALSE(loadImage(c.path, image, error, c.memoryLimit));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.systemError, c.systemError);
        EXPECT_EQ(error.path, c.path);
        EXPECT_EQ(error.message.rfind(c.messageStart, 0), 0u) << error.message;
        // A refused load must leave no pixels that a caller could take for an image.
        EXPECT_TRUE(image.pixels.empty());
        // The line alone is what the older overload gives.
        std::string line;
        EXPECT_FALSE(vesk::loadImage(c.path, image, line, c.memoryLimit));
        EXPECT_EQ(line, error.message);
        vesk::Error rgbError;
        // The callback offers no buffer, yet the kind and message must be those of the refusal
        // itself, not of a missing buffer.
        EXPECT_FALSE(loadImageRgb(
            c.path, [](int, int) -> std::uint8_t* { return nullptr; }, rgbError, c.memoryLimit));
        EXPECT_EQ(rgbError.kind, c.kind);
        EXPECT_EQ(rgbError.message, error.message);
    }
    // The counterpart to the table: a load that succeeds leaves the kind at None.
    vesk::PackedImage image;
    vesk::Error error;
    EXPECT_TRUE(loadImage(kBoard, image, error));
    EXPECT_EQ(error.kind, ErrorKind::None);
}

// One failing job and what its result must hold. An empty systemErrors demands errno 0, and an
// empty error means the line is not compared; errorFile is compared in every case, even when
// empty.
struct ToolCase {
    const char* name;
    vesk::ToolJob job;
    ErrorKind kind;
    std::vector<int> systemErrors;  // any of these; empty for none
    std::string errorFile;
    std::string error;  // the tool's line, exactly
};

// Builds a job whose two outputs go to outputDir under the names the library derives from the
// image. Passing 0 superpixels gives the bad argument case, and fields not set here keep their
// defaults.
vesk::ToolJob jobFor(const std::string& image, const std::string& outputDir, const int superpixels = 20) {
    vesk::ToolJob job;
    job.imagePath = image;
    job.superpixels = superpixels;
    job.contourFile = outputDir + "/" + vesk::contourFileName(image);
    job.labelFile = outputDir + "/" + vesk::labelFileName(image);
    return job;
}

// A listening socket at path, closed when the test ends.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : m_fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path has a fixed size. Copying at most one byte less than that leaves the last zero
        // of the cleared struct in place as terminator.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // ASSERT macros return from the enclosing function and cannot be used in a constructor, so
        // a failure is recorded with ADD_FAILURE and the test goes on.
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, 1) != 0)
            ADD_FAILURE() << "no socket at " << path;
    }
    // Closes the descriptor only; the socket's entry in the file system stays in the scratch
    // folder.
    ~BoundSocket() { close(m_fd); }
    // A copy would hold the same descriptor and close it a second time.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int m_fd;
};

// Each front end reads its input through these; none may wait on a FIFO's
// writer or read a device.
TEST(ErrorKinds, AnInputThatIsNoRegularFileIsRefusedAtOnce) {
    vesk_test::ScratchDir scratch;
    const std::string fifo = scratch.path("fifo.png");
    // Opening a FIFO for reading normally blocks until something opens it for writing, so a
    // careless reader would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const BoundSocket socketFile(scratch.path("socket.png"));
    struct Case {
        std::string path;
        int systemError;
    };
    // A socket cannot even be opened.
    const Case cases[] = {{fifo, ESPIPE}, {scratch.path("socket.png"), ENXIO}, {"/dev/null", ENODEV}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The unblocker gets five seconds while the pass may take less than four, so a reader that
        // waits for it shows up as a failed check instead of a test that hangs.
        const vesk_test::FifoUnblocker unblocker(fifo, std::chrono::seconds(5));
        // steady_clock is not affected by changes to the system time, so the measured span is
        // reliable.
        const auto start = std::chrono::steady_clock::now();
        vesk::PackedImage image;
        vesk::Error error;
        EXPECT_FALSE(vesk::loadImage(c.path, image, error));
        EXPECT_EQ(error.kind, ErrorKind::UnreadableFile);
        // The three calls that report errors must agree on this errno. For the socket, ENXIO is
        // what open itself returns.
        EXPECT_EQ(error.systemError, c.systemError);
        EXPECT_EQ(error.message, "Error while opening " + c.path);
        vesk::Error rgbError;
        EXPECT_FALSE(vesk::loadImageRgb(
            c.path, [](int, int) -> std::uint8_t* { return nullptr; }, rgbError));
        EXPECT_EQ(rgbError.systemError, c.systemError);
        // This call and the next have no error to fill in, so a refusal shows as an empty or false
        // answer.
        EXPECT_FALSE(vesk::readDeclaredImageSize(c.path).has_value());
        EXPECT_FALSE(vesk::hasDicomSignature(c.path));
        const vesk::ToolResult result = vesk::runToolJob(jobFor(c.path, scratch.root()));
        EXPECT_EQ(result.errorKind, ErrorKind::UnreadableFile);
        EXPECT_EQ(result.systemError, c.systemError);
        // The span covers all five calls of the pass together, so none of them may have waited.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
}

TEST(ErrorKinds, RunToolJobGivesEachFailureItsKindErrnoAndFile) {
    vesk_test::ScratchDir scratch;
    const std::string missing = scratch.path("missing.png");
    const std::string noFolder = scratch.path("no-such-folder");
    const std::string readOnly = readOnlyDirectory(scratch);
    // Both failed saves name the contour image because it is written before the labels. The bad
    // count names no file, since no file is at fault, and the row for the large image leaves the
    // text unchecked.
    const std::vector<ToolCase> cases = {
        {"missing file",
         jobFor(missing, scratch.root()),
         ErrorKind::UnreadableFile,
         {ENOENT},
         missing,
         "Error while opening " + missing},
        {"directory",
         jobFor(scratch.root(), scratch.root()),
         ErrorKind::UnreadableFile,
         {EISDIR},
         scratch.root(),
         "Error while opening " + scratch.root()},
        {"too large", jobFor(kBomb, scratch.root()), ErrorKind::ImageTooLarge, {}, kBomb, ""},
        {"bad superpixels",
         jobFor(kBoard, scratch.root(), 0),
         ErrorKind::BadArgument,
         {},
         "",
         "Error : number_of_superpixels must be at least 1"},
        {"save into a missing directory",
         jobFor(kBoard, noFolder),
         ErrorKind::SaveFailed,
         {ENOENT},
         noFolder + "/board_64x48_vemo.png",
         "Error while saving " + noFolder + "/board_64x48_vemo.png"},
        {"save into a read-only place",
         jobFor(kBoard, readOnly),
         ErrorKind::SaveFailed,
         {EACCES, EROFS, EPERM},
         readOnly + "/board_64x48_vemo.png",
         "Error while saving " + readOnly + "/board_64x48_vemo.png"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const vesk::ToolResult result = runToolJob(c.job);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorKind, c.kind);
        if (c.systemErrors.empty()) {
            EXPECT_EQ(result.systemError, 0);
        } else {
            // The read-only place differs between root and other users, and so does the errno; any
            // of the listed values will do.
            EXPECT_NE(std::find(c.systemErrors.begin(), c.systemErrors.end(), result.systemError),
                      c.systemErrors.end())
                << result.systemError;
        }
        EXPECT_EQ(result.errorFile, c.errorFile);
        if (!c.error.empty()) {
            EXPECT_EQ(result.error, c.error);
        }
        // Only a failed save has a reason beside its line.
        EXPECT_EQ(result.cause.empty(), c.kind != ErrorKind::SaveFailed) << result.cause;
    }
    // The same image saved into an existing folder succeeds, so the failures above come from the
    // changed part of each job.
    const vesk::ToolResult done = runToolJob(jobFor(kBoard, scratch.root()));
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.errorKind, ErrorKind::None);
}

TEST(ErrorKinds, LabelWritersGiveTheKindAndErrnoOfTheirFailure) {
    vesk_test::ScratchDir scratch;
    const std::vector<int> labels = {0, 1, 1, 0};
    // Serves as a prefix: each writer adds its own extension to "out" in a folder that is never
    // created.
    const std::string missingDir = scratch.path("no-such-folder") + "/out";
    // The writers take different arguments, so each call is wrapped in a function that needs only
    // the error to fill in, and one loop can check them all.
    struct WriterCase {
        const char* name;
        std::function<bool(vesk::Error&)> write;
        ErrorKind kind;
        int systemError;
    };
    const std::vector<WriterCase> cases = {
        {"npy into a missing directory",
         [&](vesk::Error& e) { return saveLabelsNpy(labels, 2, 2, missingDir + ".npy", e); },
         ErrorKind::SaveFailed, ENOENT},
        {"csv into a missing directory",
         [&](vesk::Error& e) { return saveSegmentStatsCsv({}, missingDir + ".csv", e); },
         ErrorKind::SaveFailed, ENOENT},
        {"mean colours into a missing directory",
         [&](vesk::Error& e) {
             // Four pixels, four labels and a 2 by 2 size agree with each other, leaving the
             // missing folder as the one thing that can fail.
             return saveMeanColourImage({0, 0, 0, 0}, labels, 2, 2, 2, missingDir + ".png", e);
         },
         ErrorKind::SaveFailed, ENOENT},
        {"16-bit labels into a missing directory",
         [&](vesk::Error& e) { return saveLabelsPng16(labels, 2, 2, 2, missingDir + ".png", e); },
         ErrorKind::SaveFailed, ENOENT},
        {"too many labels for 16 bits",
         [&](vesk::Error& e) { return saveLabelsPng16(labels, 2, 2, 70000, scratch.path("l.png"), e); },
         ErrorKind::BadArgument, 0},
        {"a label past 16 bits",
         [&](vesk::Error& e) {
             // The stated count of 2 fits, but the value 70000 exceeds 65535, the largest 16-bit
             // number. The refusal therefore has to come from the labels themselves and not from
             // the count.
             return saveLabelsPng16({0, 70000, 1, 0}, 2, 2, 2, scratch.path("l.png"), e);
         },
         ErrorKind::BadArgument, 0},
        {"adjacency text into a missing directory",
         [&](vesk::Error& e) { return writeAdjacencyFile(labels, 2, 2, 2, missingDir + ".txt", e); },
         ErrorKind::SaveFailed, ENOENT},
        {"too many labels for the adjacency text",
         [&](vesk::Error& e) { return writeAdjacencyFile(labels, 70000, 2, 2, scratch.path("a.txt"), e); },
         ErrorKind::BadArgument, 0},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::Error error;
        EXPECT_FALSE(c.write(error));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.systemError, c.systemError);
        EXPECT_FALSE(error.message.empty());
    }
    // Two of the bad argument cases name l.png and one a.txt in the existing scratch folder, so an
    // empty folder shows that they were refused without leaving a file. The check has to come
    // before "taken" is written.
    EXPECT_TRUE(scratch.entries().empty());

    // The report's folder where a file stands: the entry fails, and so does the page.
    vesk_test::writeFile(scratch.path("taken"), "");
    // Constructing the writer on a bad folder reports nothing here; the failure appears in add and
    // again in finish.
    vesk::ReportWriter writer(scratch.path("taken"));
    vesk::ReportEntry entry;
    entry.path = "a.png";
    vesk::Error added, finished;
    EXPECT_FALSE(writer.add(entry, added));
    EXPECT_FALSE(writer.finish(finished));
    // Both calls must report the same failure. ENOTDIR arises because index_files would have to be
    // created below "taken", a regular file.
    for (const vesk::Error* e : {&added, &finished}) {
        EXPECT_EQ(e->kind, ErrorKind::SaveFailed);
        EXPECT_EQ(e->systemError, ENOTDIR);
        EXPECT_EQ(e->message, "Error : could not create " + scratch.path("taken") + "/index_files");
    }
}

TEST(ErrorKinds, BatchResultsAndRefusalsCarryTheKind) {
    vesk_test::ScratchDir scratch;
    vesk::BatchOptions options;
    options.outputDir = scratch.path("out");
    options.outputs = {vesk::BatchOutput::Labels, vesk::BatchOutput::Npy};
    // One input fails and one succeeds, to show that a failed image does not stop the batch.
    options.inputs = {scratch.path("missing.png"), kBoard};
    std::vector<vesk::BatchImageResult> results;
    vesk::BatchCallbacks callbacks;
    // Keeps just the fields checked below. The vector is captured by reference and filled without
    // a lock, so it must outlive the run and the calls must not overlap.
    callbacks.onImage = [&results](const vesk::BatchImageResult& r) {
        vesk::BatchImageResult kept;
        kept.path = r.path;
        kept.status = r.status;
        kept.errorKind = r.errorKind;
        kept.systemError = r.systemError;
        results.push_back(kept);
    };
    const vesk::BatchReport report = runBatch(options, callbacks);
    ASSERT_EQ(results.size(), 2u);
    for (const vesk::BatchImageResult& r : results) {
        SCOPED_TRACE(r.path);
        // The expected values are chosen by path, so the order in which results arrive does not
        // matter.
        const bool missing = r.path == scratch.path("missing.png");
        EXPECT_EQ(r.status, missing ? vesk::BatchStatus::Failed : vesk::BatchStatus::Ok);
        EXPECT_EQ(r.errorKind, missing ? ErrorKind::UnreadableFile : ErrorKind::None);
        EXPECT_EQ(r.systemError, missing ? ENOENT : 0);
    }
    // A single failed image is reported in its own result and leaves the kind of the whole report
    // at None.
    EXPECT_EQ(report.errorKind, ErrorKind::None);

    // A batch turned down as a whole, with the kind and errno its report must carry.
    struct RefusalCase {
        const char* name;
        std::vector<std::string> inputs;
        std::string outputDir;
        ErrorKind kind;
        int systemError;
    };
    vesk_test::writeFile(scratch.path("a-file"), "");
    // The two boards lie in different folders but share a file name, so their outputs would
    // collide. The second was never created, yet the answer is BadArgument and not UnreadableFile,
    // so the clash takes precedence over the missing file. In the last case the output folder
    // would lie below a regular file, hence ENOTDIR.
    const std::vector<RefusalCase> refusals = {
        {"unreadable list",
         {"@" + scratch.path("no-list.txt")},
         scratch.path("out"),
         ErrorKind::UnreadableFile,
         ENOENT},
        {"two inputs, one output",
         {kBoard, scratch.path("board_64x48.png")},
         scratch.path("out"),
         ErrorKind::BadArgument,
         0},
        {"output directory that cannot be made",
         {kBoard},
         scratch.path("a-file") + "/out",
         ErrorKind::SaveFailed,
         ENOTDIR},
    };
    for (const RefusalCase& c : refusals) {
        SCOPED_TRACE(c.name);
        vesk::BatchOptions refused;
        refused.inputs = c.inputs;
        refused.outputDir = c.outputDir;
        const vesk::BatchReport r = vesk::runBatch(refused);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.errorKind, c.kind);
        EXPECT_EQ(r.systemError, c.systemError);
    }

    // A summary that cannot be written has its own pair of fields in the report, apart from
    // errorKind and systemError.
    vesk::BatchOptions summaryFails;
    summaryFails.inputs = {kBoard};
    summaryFails.outputDir = scratch.path("out");
    summaryFails.summaryFile = scratch.path("no-such-folder") + "/summary.csv";
    const vesk::BatchReport summary = vesk::runBatch(summaryFails);
    EXPECT_EQ(summary.summaryErrorKind, ErrorKind::SaveFailed);
    EXPECT_EQ(summary.summarySystemError, ENOENT);
}

// Headers that lie past the probed head are read on from the open file, as
// a stream of the file reads them.
TEST(ProbedInput, HeadersPastTheHeadAreReadOnFromTheFile) {
    vesk_test::ScratchDir scratch;
    // A TIFF whose first directory follows 1.5 MiB of strip data.
    const std::uint32_t ifd = 3u << 19;
    // "II" marks little-endian order and '*' is 42, the TIFF number; the explicit length keeps the
    // zero byte after it. The offset of the first directory follows, 3 << 19 = 1572864, copied in
    // the machine's own byte order, which therefore has to be little-endian as well.
    std::string tiff = std::string("II*\0", 4) + std::string(reinterpret_cast<const char*>(&ifd), 4);
    // Filling up to exactly ifd bytes makes the directory appended next start at the offset stored
    // in the header.
    tiff.resize(ifd, '\x55');
    // Each entry is a tag, a type, a count and a value, low byte first: 0x00, 1 is tag 0x0100, and
    // 0x34, 0x12 is 0x1234. The four zero bytes at the end say that no further directory follows.
    const unsigned char directory[] = {2,    0,                                      // two entries
                                       0x00, 1, 3, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0,  // width 0x1234, short
                                       0x01, 1, 4, 0, 1, 0, 0, 0, 0x78, 0x56, 0, 0,  // height 0x5678, long
                                       0,    0, 0, 0};
    tiff.append(reinterpret_cast<const char*>(directory), sizeof directory);
    // A JPEG whose frame header follows 20 application segments of 64 KiB.
    std::string jpeg = "\xFF\xD8";
    // A segment's length includes its own two bytes, so 0xFFFF is followed by 0xFFFD bytes of
    // content. With the marker that is 65537 bytes each, which puts the frame header at 2 + 20 *
    // 65537 = 1310742. The filler stays below 20 and cannot look like a marker.
    for (int i = 0; i < 20; i++) jpeg += "\xFF\xE1\xFF\xFF" + std::string(0xFFFD, static_cast<char>(i));
    // The frame header stores height before width: 0x029A is 666 and 0x07D0 is 2000. The explicit
    // length of 10 is needed because the literal contains a zero byte.
    jpeg += std::string("\xFF\xC0\x00\x11\x08\x02\x9A\x07\xD0\x03", 10) + std::string(15, '\x01');
    // A DICOM file as long as the others, its signature in the head.
    std::string dicom(128, '\0');
    // The signature follows a preamble of 128 bytes, well inside the probed head.
    dicom += "DICM";
    dicom.resize(tiff.size(), '\x07');

    struct ProbeCase {
        const char* name;
        std::string bytes;
        std::optional<vesk::ImageSize> size;
        bool dicom;
    };
    const std::vector<ProbeCase> cases = {
        {"tiff", tiff, vesk::ImageSize{0x1234, 0x5678}, false},
        {"jpeg", jpeg, vesk::ImageSize{2000, 666}, false},
        {"dicom", dicom, std::nullopt, true},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The test depends on this: a file no longer than the head would never make the probe read
        // on.
        ASSERT_GT(c.bytes.size(), vesk::detail::kProbedHeadBytes);
        const std::string path = scratch.path(c.name);
        vesk_test::writeFile(path, c.bytes);
        vesk::detail::ProbedFile file(path);
        EXPECT_EQ(file.systemError(), 0);
        EXPECT_EQ(file.head().size(), vesk::detail::kProbedHeadBytes);
        const std::optional<vesk::ImageSize> declared = file.declaredSize();
        // Stops the test on a mismatch, because the comparison below dereferences c.size.
        ASSERT_EQ(declared.has_value(), c.size.has_value());
        if (declared) {
            EXPECT_EQ(declared->width, c.size->width);
            EXPECT_EQ(declared->height, c.size->height);
        }
        // The function taking a path must agree with the file already open, for the size here and
        // the signature below.
        const std::optional<vesk::ImageSize> fromPath = vesk::readDeclaredImageSize(path);
        EXPECT_EQ(fromPath.has_value(), declared.has_value());
        EXPECT_EQ(file.hasDicomSignature(), c.dicom);
        EXPECT_EQ(vesk::hasDicomSignature(path), c.dicom);
        // Asked for last, after the size and signature were read, and must still return the file
        // from its first byte.
        const std::vector<std::uint8_t> whole = file.wholeFile();
        EXPECT_TRUE(std::string(whole.begin(), whole.end()) == c.bytes);
    }
}

}  // namespace
