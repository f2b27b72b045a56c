// How a run of the built tool ends: interrupted, short of threads, writing
// into links, to a full standard output or to a directory in the way. Each
// way leaves either both new outputs or both earlier ones, no temporary file,
// and says on standard error why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/damaged_files.h"
#include "support/mat_images.h"
#include "support/scratch_dir.h"
#include "support/test_build.h"
#include "vesk/image_io.h"

namespace fs = std::filesystem;

namespace {

using vesk_test::readFile;
using vesk_test::writeFile;

using vesk_test::kAddressSanitizer;

struct Launch {
    fs::path cwd;
    rlim_t addressSpace = 0;     // RLIMIT_AS when not 0
    rlim_t processLimit = 0;     // RLIMIT_NPROC when not 0 (as another user when root)
    std::string standardOutput;  // a file to write to instead of the pipe
};

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// A user id no process of this machine runs as, so that its process count
// is this child's own.
constexpr uid_t kSpareUser = 54321;

Child start(const std::vector<std::string>& args, const Launch& launch) {
    int out[2], err[2];
    Child child;
    if (pipe(out) != 0 || pipe(err) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        if (launch.standardOutput.empty()) {
            dup2(out[1], STDOUT_FILENO);
        } else {
            const int fd = open(launch.standardOutput.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        if (chdir(launch.cwd.c_str()) != 0) _exit(127);
        umask(022);
        if (launch.addressSpace != 0) {
            const rlimit limit = {launch.addressSpace, launch.addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        if (launch.processLimit != 0) {
            const rlimit limit = {launch.processLimit, launch.processLimit};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(127);
            // The leak checker needs a thread of its own at exit.
            if (kAddressSanitizer) {
                const char* options = std::getenv("ASAN_OPTIONS");
                const std::string merged = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
                setenv("ASAN_OPTIONS", merged.c_str(), 1);
            }
            // Root is not held to the limit.
            if (geteuid() == 0 && (setgid(kSpareUser) != 0 || setuid(kSpareUser) != 0)) _exit(127);
        }
        alarm(300);
        std::vector<char*> argv = {const_cast<char*>(VESK_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VESK_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

std::string readAll(const int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

struct Ended {
    int status = -1;  // exit status, or -1 when ended by a signal
    std::string out;
    std::string err;
};

Ended finish(Child& child) {
    Ended ended;
    ended.out = readAll(child.out);
    ended.err = readAll(child.err);
    int wstatus = 0;
    waitpid(child.pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) ended.status = WEXITSTATUS(wstatus);
    return ended;
}

// True while the child has not ended; it is not reaped.
bool stillRunning(const pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Ended runVesk(const std::vector<std::string>& args, const Launch& launch) {
    Child child = start(args, launch);
    return finish(child);
}

using vesk_test::noiseMat;

// Smooth colours with some noise: segments with real boundaries.
cv::Mat photoLikeImage(const int width, const int height) {
    cv::Mat image(height, width, CV_8UC3);
    unsigned seed = 9;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            const int n = static_cast<int>(seed >> 28);
            image.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 255 / width + n) & 0xff, (y * 255 / height + n) & 0xff,
                                                  ((x + y) / 7 + n) & 0xff);
        }
    return image;
}

const std::string kOldImage = "earlier contour image";
const std::string kOldLabels = "earlier label file";

class RunEnd : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = fs::path(dir_.root()) / "out";
        fs::create_directory(out_);
        // Open to the spare user of the thread-limit test.
        fs::permissions(dir_.root(), fs::perms::all);
        fs::permissions(out_, fs::perms::all);
        launch_.cwd = out_;
    }
    std::string input(const cv::Mat& image) {
        const std::string path = dir_.path("in.png");
        EXPECT_TRUE(cv::imwrite(path, image));
        fs::permissions(path, fs::perms::all);
        return path;
    }
    void writeOldOutputs() {
        writeFile(out_ / "in_vemo.png", kOldImage);
        writeFile(out_ / "in.dat", kOldLabels);
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(out_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".vesk-tmp-", 0) == 0) found.push_back(name);
        }
        return found;
    }

    vesk_test::ScratchDir dir_;
    fs::path out_;
    Launch launch_;
};

// Thread creation that fails partway (a process limit reached) leaves the
// run on the threads that did start, with the same outputs as a free run.
TEST_F(RunEnd, ThreadsThatCannotStartLeaveTheRunOnTheOthers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one CPU starts no workers";
    const std::string in = input(photoLikeImage(700, 500));
    const Ended free = runVesk({in, "300", "10"}, launch_);
    ASSERT_EQ(free.status, 0) << free.out << free.err;
    const std::string image = readFile(out_ / "in_vemo.png");
    const std::string labels = readFile(out_ / "in.dat");
    ASSERT_EQ(labels.size(), 700u * 500u * 4u);
    for (const rlim_t limit : {1, 2, 3}) {
        SCOPED_TRACE("process limit " + std::to_string(limit));
        fs::remove(out_ / "in_vemo.png");
        fs::remove(out_ / "in.dat");
        launch_.processLimit = limit;
        const Ended limited = runVesk({in, "300", "10"}, launch_);
        EXPECT_EQ(limited.status, 0) << limited.out << limited.err;
        EXPECT_EQ(limited.out, free.out);
        EXPECT_TRUE(readFile(out_ / "in_vemo.png") == image);
        EXPECT_TRUE(readFile(out_ / "in.dat") == labels);
    }
}

// An interrupted run removes its temporary files, ends with 128 + the signal
// and leaves the earlier outputs as they were. The signal is sent as soon as
// the label file's temporary file appears, while the image is being made.
TEST_F(RunEnd, EndingSignalRemovesTemporaryFilesAndKeepsEarlierOutputs) {
    const std::string in = input(noiseMat(1600, 1200, 3));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Ended ended;
        // A run can finish before the signal lands; try again then.
        for (int attempt = 0; attempt < 5; attempt++) {
            writeOldOutputs();
            Child child = start({in, "200", "10"}, launch_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (temporaries().empty() && std::chrono::steady_clock::now() < deadline &&
                   stillRunning(child.pid))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            kill(child.pid, signal);
            ended = finish(child);
            if (ended.status != 0) break;
        }
        EXPECT_EQ(ended.status, 128 + signal) << ended.out << ended.err;
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_EQ(readFile(out_ / "in_vemo.png"), kOldImage);
        EXPECT_EQ(readFile(out_ / "in.dat"), kOldLabels);
    }
}

// Each progress line reaches a pipe as it is printed, while the run goes on.
TEST_F(RunEnd, ProgressLinesArriveWhileTheRunGoesOn) {
    const std::string in = input(noiseMat(1600, 1200, 5));
    Child child = start({in, "200", "10"}, launch_);
    std::string first;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') first += c;
    // Before the segmentation, so long before any output is written.
    const bool outputsWritten = fs::exists(out_ / "in.dat") || fs::exists(out_ / "in_vemo.png");
    kill(child.pid, SIGKILL);
    finish(child);
    EXPECT_EQ(first, "Generating superpixels...");
    EXPECT_FALSE(outputsWritten) << "the first line came only after the outputs were written";
}

TEST_F(RunEnd, FailedWriteToStandardOutputFailsTheRun) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string in = input(photoLikeImage(60, 40));
    launch_.standardOutput = "/dev/full";
    const Ended ended = runVesk({in, "20", "10"}, launch_);
    EXPECT_EQ(ended.status, 255);
    EXPECT_EQ(ended.err, std::string("vesk: write error: ") + std::strerror(ENOSPC) + "\n");
}

// A failed save keeps its one line on standard output and says why on
// standard error; a label file that cannot take the place of a directory
// keeps the earlier contour image too.
TEST_F(RunEnd, FailedSaveSaysWhyAndKeepsBothEarlierOutputs) {
    const std::string in = input(photoLikeImage(60, 40));
    writeFile(out_ / "in_vemo.png", kOldImage);
    fs::create_directories(out_ / "in.dat" / "inside");
    const Ended ended = runVesk({in, "20", "10"}, launch_);
    EXPECT_EQ(ended.status, 255);
    EXPECT_EQ(ended.out,
              "Generating superpixels...\nSaving image in_vemo.png\nSaving labels in.dat\n"
              "Error while saving in.dat\n");
    EXPECT_EQ(ended.err, std::string("vesk: in.dat: ") + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(readFile(out_ / "in_vemo.png"), kOldImage);
    EXPECT_TRUE(fs::is_directory(out_ / "in.dat" / "inside"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A replaced file passes on its permission bits only, never set-id bits; an
// output name that is a symbolic link becomes a regular file of the usual
// mode, and the link's target is left alone.
TEST_F(RunEnd, ReplacedFilesPassOnPermissionBitsOnlyAndLinksAreReplaced) {
    const std::string in = input(photoLikeImage(60, 40));
    const fs::path target = fs::path(dir_.root()) / "setuid-program";
    writeFile(target, "a program");
    ASSERT_EQ(chmod(target.c_str(), 04755), 0);
    fs::create_symlink(target, out_ / "in.dat");
    writeFile(out_ / "in_vemo.png", kOldImage);
    ASSERT_EQ(chmod((out_ / "in_vemo.png").c_str(), 06750), 0);

    const Ended ended = runVesk({in, "20", "10"}, launch_);
    ASSERT_EQ(ended.status, 0) << ended.out << ended.err;
    struct stat st;
    ASSERT_EQ(lstat((out_ / "in.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // umask 022
    EXPECT_EQ(st.st_size, 60 * 40 * 4);
    ASSERT_EQ(lstat((out_ / "in_vemo.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(readFile(target), "a program");
}

// ---- The memory rule against real runs ---------------------------------------

constexpr std::uint64_t kMiB = 1 << 20;

// What a vesk process has mapped when it checks an image: the limit less the
// "M MiB available" of a refusal, probed on a header that declares 6000 x 6000
// and is marked interlaced, so that it is not streamed either.
std::uint64_t mappedAtCheck(const fs::path& cwd) {
    const std::uint64_t limit = std::uint64_t{1} << 30;
    Launch launch;
    launch.cwd = cwd;
    launch.addressSpace = limit;
    const fs::path header = cwd / "declared.png";
    vesk_test::writeMarkedInterlaced(
        (fs::path(VESK_TEST_DATA) / "hostile" / "declared_6000x6000.png").string(), header.string());
    const Ended probe = runVesk({header.string()}, launch);
    fs::remove(header);
    const std::size_t end = probe.out.find(" MiB available)");
    const std::size_t begin = probe.out.rfind(' ', end - 1);
    if (end == std::string::npos || begin == std::string::npos) return 0;
    return limit - std::stoull(probe.out.substr(begin + 1, end - begin - 1)) * kMiB;
}

TEST(MemoryEstimate, UsesFewerThreadsWhereNotAllFit) {
    const vesk::ImageSize size{2000, 1500};
    const std::uint64_t one = vesk::estimatedRunBytes(size, 300, 1);
    EXPECT_EQ(vesk::threadsWithinMemory(size, 300, 8, one - 1), 0);
    EXPECT_EQ(vesk::threadsWithinMemory(size, 300, 8, one), 1);
    EXPECT_EQ(vesk::threadsWithinMemory(size, 300, 8, one + 2 * vesk::kBytesPerWorkerThread + 100), 3);
    EXPECT_EQ(vesk::threadsWithinMemory(size, 300, 8, estimatedRunBytes(size, 300, 8)), 8);
    EXPECT_EQ(vesk::threadsWithinMemory(size, 300, 8, UINT64_MAX), 8);
    // The smallest grid interval lays one seed per 4 pixels.
    EXPECT_EQ(vesk::seedCountFor(size, 100000000), 1000u * 750u);
    EXPECT_EQ(estimatedRunBytes(size, 100000000, 1) - estimatedRunBytes(size, 1, 1),
              (1000u * 750u - vesk::seedCountFor(size, 1)) * vesk::kPeakBytesPerSeed);
}

// A limit a little above the estimate runs to the same outputs as a free run
// (the estimate counts what a run maps), and a run whose seeds need more than
// its pixels allow for is streamed within the limit, not left to fail.
TEST_F(RunEnd, MemoryLimitNearTheEstimateRunsAndSeedsAreCounted) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
    const std::uint64_t mapped = mappedAtCheck(out_);
    ASSERT_GT(mapped, 0u);
    const vesk::ImageSize size{2000, 1500};
    const std::string in = input(photoLikeImage(2000, 1500));
    const Ended free = runVesk({in, "300", "10"}, launch_);
    ASSERT_EQ(free.status, 0) << free.out;
    const std::string labels = readFile(out_ / "in.dat");
    fs::remove(out_ / "in.dat");

    launch_.addressSpace = mapped + vesk::estimatedRunBytes(size, 300, 1) + 4 * kMiB;
    const Ended tight = runVesk({in, "300", "10"}, launch_);
    EXPECT_EQ(tight.status, 0) << tight.out;
    EXPECT_TRUE(readFile(out_ / "in.dat") == labels);

    // At the smallest grid interval the seeds take about as much as the
    // pixels: the run in memory does not fit, the streamed one does.
    const int many = 100000000;
    const vesk::ImageSize smaller{1500, 1125};
    const std::string smallerIn = input(photoLikeImage(1500, 1125));
    launch_.addressSpace = 0;
    const Ended manyFree = runVesk({smallerIn, std::to_string(many), "10"}, launch_);
    ASSERT_EQ(manyFree.status, 0) << manyFree.out;
    const std::string manyLabels = readFile(out_ / "in.dat");
    const std::string manyImage = readFile(out_ / "in_vemo.png");
    fs::remove(out_ / "in.dat");
    fs::remove(out_ / "in_vemo.png");
    launch_.addressSpace = mapped + estimatedRunBytes(smaller, many, 1) - kMiB;
    const Ended streamed = runVesk({smallerIn, std::to_string(many), "10"}, launch_);
    EXPECT_EQ(streamed.status, 0) << streamed.out;
    EXPECT_EQ(streamed.out, manyFree.out);
    EXPECT_TRUE(readFile(out_ / "in.dat") == manyLabels);
    EXPECT_TRUE(readFile(out_ / "in_vemo.png") == manyImage);
}

// A streamed run (an address space the run in memory does not fit in)
// interrupted while its passes go on: its temporary files go, and the
// earlier outputs stay.
TEST_F(RunEnd, EndingSignalDuringAStreamedRunKeepsEarlierOutputs) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
    const std::uint64_t mapped = mappedAtCheck(out_);
    ASSERT_GT(mapped, 0u);
    const std::string in = input(noiseMat(1600, 1200, 3));
    launch_.addressSpace = mapped + 32 * kMiB;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        Ended ended;
        for (int attempt = 0; attempt < 5; attempt++) {
            writeOldOutputs();
            Child child = start({in, "200", "10"}, launch_);
            // The first line comes once the input is read, with the passes
            // and both outputs' temporary files under way.
            char c;
            while (read(child.out, &c, 1) == 1 && c != '\n') {
            }
            const std::size_t pending = temporaries().size();
            kill(child.pid, signal);
            ended = finish(child);
            EXPECT_EQ(pending, 2u);
            if (ended.status != 0) break;
        }
        EXPECT_EQ(ended.status, 128 + signal) << ended.out << ended.err;
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_EQ(readFile(out_ / "in_vemo.png"), kOldImage);
        EXPECT_EQ(readFile(out_ / "in.dat"), kOldLabels);
    }
}

}  // namespace
