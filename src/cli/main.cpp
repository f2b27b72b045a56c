// vesk IMAGE [number_of_superpixels [spatial_proximity_weight]]
// Writes BASE_vemo.png (contours in red) and BASE.dat (int32 labels) into the
// current directory. Every failure is one line on stdout and exit status 255.
// vesk --help and vesk --version print the usage and the version, unless a
// file of that name exists, which is then the image as for any name. The
// page man/vesk.1 describes what --help does; a test keeps the two in step.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "vesk/tool.h"
#include "vesk/utils.h"

namespace {

const int failure = -1;

// Standard output, flushed line by line so that a run that is killed still
// shows how far it got; remembers the first failed write for the exit status.
class Output {
public:
    void line(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        flush();
    }
    // Text without a line end, as the usage message's first part is printed.
    void text(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        flush();
    }
    // At exit: 0 when everything reached standard output, else its errno (or EIO).
    int finish() {
        flush();
        if (std::fclose(stdout) != 0 && m_error == 0) m_error = errno != 0 ? errno : EIO;
        return m_error;
    }

private:
    void flush() {
        if (std::fflush(stdout) != 0 && m_error == 0) m_error = errno != 0 ? errno : EIO;
    }
    int m_error = 0;
};

// An interrupted run removes the temporary files it is writing, so the
// earlier outputs stay as they were, and ends at once with 128 + the signal.
extern "C" void endRun(const int signal) {
    vesk::removeTemporaryFilesInFlight();
    _exit(128 + signal);
}

void handleEndingSignals() {
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        // A signal ignored by whoever started vesk (nohup, a shell's
        // background job) stays ignored.
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = endRun;
        sigfillset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

const char* const kHelp =
    "Usage: vesk IMAGE [SUPERPIXELS [WEIGHT]]\n"
    "Divides a colour image into superpixels. Writes BASE_vemo.png, the image with the\n"
    "boundaries in red, and BASE.dat, one 32-bit label a pixel, into the current\n"
    "directory (BASE: the image's file name without directory and extension).\n"
    "\n"
    "  SUPERPIXELS  number of superpixels, read as atoi reads it (default: 100)\n"
    "  WEIGHT       spatial proximity weight, read as atof reads it (default: 10)\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 255 on a failure (its line on standard output),\n"
    "128 + N when stopped by signal N.\n";

// "--help" or "--version" as the first argument, unless it is the name of
// an existing file, which stays the image as any name is.
bool isInformationRequest(const int argc, char** argv, const char* request) {
    struct stat st;
    return argc >= 2 && std::strcmp(argv[1], request) == 0 && stat(argv[1], &st) != 0;
}

// The result is the caller's, so that its image-sized labels outlive the
// run and are never freed: the process ends right after, and leaving
// through _exit skips the unmapping and every library's static destructors.
int run(const int argc, char** argv, Output& out, vesk::ToolResult& result) {
    if (isInformationRequest(argc, argv, "--help")) {
        out.text(kHelp);
        return 0;
    }
    if (isInformationRequest(argc, argv, "--version")) {
        out.line(std::string("vesk ") + VESK_VERSION);
        return 0;
    }
    if (argc < 2) {
        out.text("Error : no filename given as input");
        out.line(std::string("Usage : ") + argv[0] +
                 " image_name <number_of_superpixels> <spatial_proximity_weight>");
        return failure;
    }
    vesk::ToolJob job;
    job.imagePath = argv[1];
    if (argc > 2) job.superpixels = std::atoi(argv[2]);
    if (argc > 3) job.weight = std::atof(argv[3]);
    job.contourFile = vesk::contourFileName(job.imagePath);
    job.labelFile = vesk::labelFileName(job.imagePath);
    // An image the in-memory run cannot hold is read and segmented in bands.
    job.streamWhenTooLarge = true;

    result = runToolJob(job, [&out](const vesk::ToolStage stage, const std::string& file) {
        switch (stage) {
        case vesk::ToolStage::Segmenting: out.line("Generating superpixels..."); break;
        case vesk::ToolStage::SavingImage: out.line("Saving image " + file); break;
        case vesk::ToolStage::SavingLabels: out.line("Saving labels " + file); break;
        }
    });
    // The decoder's own lines, as it would print them, with the file they concern.
    for (const std::string& warning : result.warnings)
        std::fprintf(stderr, "%s: %s\n", job.imagePath.c_str(), warning.c_str());
    if (!result.ok) {
        out.line(result.error);
        // Standard output keeps its one line; the reason goes beside it.
        if (result.errorKind == vesk::ErrorKind::SaveFailed && !result.cause.empty())
            std::fprintf(stderr, "vesk: %s: %s\n", result.errorFile.c_str(), result.cause.c_str());
        return failure;
    }
    out.line("Done!");
    return 0;
}

// One run, one image: memory a stage frees is worth more kept for the later
// stages than given back, since every fresh page costs a fault. So the heap
// serves every block, the large ones too, in one arena for all threads, and
// is never trimmed (the process ends soon anyway). On the 8 MP photo this
// saves about a sixth of the page faults for about 2 B/px more at the peak.
void keepFreedMemoryForReuse() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, -1);
}

}  // namespace

int main(int argc, char** argv) {
    keepFreedMemoryForReuse();
    handleEndingSignals();
    Output out;
    vesk::ToolResult result;
    int status = failure;
    try {
        status = run(argc, argv, out, result);
    } catch (const std::exception& e) {
        out.line(std::string("Error : ") + e.what());
    }
    // As the GNU tools do: output that could not be written fails the run.
    if (const int error = out.finish()) {
        std::fprintf(stderr, "vesk: write error: %s\n", std::strerror(error));
        status = failure;
    }
    // The outputs are committed and standard output is closed; standard
    // error is unbuffered. Nothing is left that exiting normally would do
    // but freeing what the kernel takes back anyway.
    std::fflush(stderr);
    _exit(status & 0xff);
}
