// vesk-batch [OPTIONS] INPUT...: the vesk tool's job over many images in one
// process. Parses the options, runs runBatch (vesk/batch.h) and prints the
// progress, every failed input, one line at the end and, when stopped by a
// signal, how far it got. Exit status: 0 all succeeded, 1 an input failed or
// the inputs held no image, 2 bad options or refused inputs, 129 / 130 / 143
// stopped by SIGHUP / SIGINT / SIGTERM. The page man/vesk-batch.1 describes
// every option of --help; a test keeps the two in step.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/batch.h"
#include "vesk/memory.h"
#include "vesk/report.h"
#include "vesk/utils.h"

namespace {

constexpr int kAllSucceeded = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadOptions = 2;

volatile sig_atomic_t g_stopSignal = 0;

// The first signal lets the running images finish; a second one ends the
// process at once, removing the temporary files of the images still running
// (finished outputs are complete, as every file is renamed into place only
// once written).
extern "C" void onStopSignal(const int signal) {
    if (g_stopSignal != 0) {
        vesk::removeTemporaryFilesInFlight();
        _exit(128 + signal);
    }
    g_stopSignal = signal;
}

// A hang-up (the terminal closed, the session's leader gone) stops the run
// as the other two do. A signal ignored by whoever started vesk-batch
// (nohup, a shell's background job) stays ignored, as vesk leaves it.
void installStopSignals() {
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        // The images still running read and write on; an interrupted call
        // would otherwise fail one of them.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// Under an address-space limit, the memory one image frees must be there for
// the next whatever thread runs it: with an arena per thread, what one arena
// keeps is lost to the others, and each arena maps its own reserve.
void shareFreedMemoryUnderAddressLimit() {
    struct rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
}

// Blocks up to this size come from a heap, and a heap keeps this much free at
// its top rather than giving it back.
constexpr int kKeptHeapBytes = 32 << 20;

// Image after image, a worker needs the same buffers again: what one image
// frees is worth keeping for the next, since every fresh page costs a fault
// and its zeroing, and every page given back a TLB flush on each CPU that runs
// one of the workers. By default glibc maps each block above 128 KiB on its
// own, or trims the heap once twice the last such block is free at its top,
// so a small image's planes were mapped and zeroed anew for every image.
// Fixed thresholds keep an image of up to about half a megapixel within its
// worker's heap; what a larger one frees beyond them goes back as before.
void keepFreedMemoryForTheNextImage() {
    mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
}

// What the command line gives beyond BatchOptions itself. The numbers are
// taken as text and read strictly (finishOptions), so that "1e3" or "12abc"
// is refused rather than read as 1 or 12.
struct Command {
    vesk::BatchOptions options;
    std::string superpixels = "100";
    std::string weight = "10";
    std::string jobs = "0";
    std::string boundaryTolerance = "2";
    // The engine's options, read as the numbers above; unset when not given.
    std::optional<std::string> iterations;
    std::optional<std::string> minSizeFactor;
    std::optional<std::string> startLabel;
    std::string outputs = "contours,labels";
    std::string shard;
    std::optional<std::string> spacing;
    std::string memory;
    bool verbose = false;
    bool quiet = false;
    bool report = false;
};

// "-k, --superpixels N", with the default in the description, rather than
// CLI11's "-k,--superpixels TEXT=100" and its notes on exclusions.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* option, const bool positional) const override {
        std::string names = CLI::Formatter::make_option_name(option, positional);
        for (std::size_t comma = names.find(','); comma != std::string::npos;
             comma = names.find(',', comma + 2))
            names.insert(comma + 1, " ");
        return names;
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0) return std::string();  // a flag
        std::string opts = option->get_type_name().empty() ? "" : " " + option->get_type_name();
        if (option->get_expected_max() > 1) opts += " ...";
        return opts;
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        const std::string value = option->get_default_str();
        return option->get_description() + (value.empty() ? "" : " (default: " + value + ")");
    }
};

void addOptions(CLI::App& app, Command& command) {
    vesk::BatchOptions& o = command.options;
    // As the GNU tools do, an option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("INPUT", o.inputs,
                   "Image files, directories (their images, sorted) and @LIST files of one path a line (@- "
                   "reads standard input)")
        ->required()
        ->type_name("")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("-k,--superpixels", command.superpixels,
                   "Number of superpixels, or a comma list of counts (100,200,400): "
                   "every image at each, its outputs named BASE_k100_vemo.png, ...")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("-w,--weight", command.weight, "Spatial proximity weight, a number")
        ->type_name("W")
        ->capture_default_str();
    app.add_option("--iterations", command.iterations,
                   "Rounds of the clustering, at least 1 (the tool's run: 10)")
        ->type_name("N");
    CLI::Option* minSizeFactor =
        app.add_option("--min-size-factor", command.minSizeFactor,
                       "Absorb every connected piece of at most floor(F * pixels / superpixels) pixels, F a "
                       "real number from 0 (the tool's run: 0.25)")
            ->type_name("F");
    app.add_flag("--no-connectivity", o.noConnectivity,
                 "Keep the clustering's labels as they are: no pass that makes each label one connected "
                 "region, so a label can cover several pieces")
        ->excludes(minSizeFactor);
    app.add_flag("--adaptive", o.adaptive,
                 "Adaptive compactness: each segment divides the squared colour distance by its own "
                 "normaliser, at first W squared, then after every round the largest within the segment");
    app.add_option("--start-label", command.startLabel,
                   "Number the labels from N, not 0 (outside a mask the label stays -1)")
        ->type_name("N");
    app.add_option("--mask-dir", o.maskDir,
                   "Segment only the pixels inside each image's mask DIR/SUB/BASE.png (8- or 16-bit, grey or "
                   "colour, of the image's size; non-zero is inside), the others labelled -1; a missing mask "
                   "fails that image")
        ->type_name("DIR");
    app.add_flag(
        "--volume", o.volume,
        "Every input is a volume: a multi-page TIFF (a slice a page) or a .npy array of (D, H, W) or "
        "(D, H, W, C), segmented into supervoxels; outputs contours (BASE_vemo.tif, a painted slice "
        "a page), labels (BASE.dat) and npy (BASE.npy of (D, H, W)); masks are DIR/SUB/BASE.npy");
    app.add_option(
           "--spacing", command.spacing,
           "The distance between voxels along z, y and x, each above 0 (with --volume; 1,1,1 by default)")
        ->type_name("Z,Y,X");
    app.add_option("-o,--output-dir", o.outputDir,
                   "Where the outputs go (created if missing; the current directory by default); "
                   "images found in a directory keep their sub-path")
        ->type_name("DIR");
    app.add_option("--outputs", command.outputs,
                   "Comma list of contours (BASE_vemo.png), labels (BASE.dat), labels-png (BASE_labels.png, "
                   "16-bit), npy (BASE.npy), mean (BASE_mean.png), segments (BASE_segments.csv), "
                   "adjacency (BASE_adjacency.txt), labels-tiff (BASE_labels.tif, tiled int32 BigTIFF), "
                   "contours-tiff (BASE_contours.tif, tiled pyramidal BigTIFF), or all")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option(
           "--ground-truth", o.groundTruthDir,
           "Score every image against its ground truth DIR/SUB/BASE.png (8- or 16-bit grey labels) or "
           "DIR/SUB/BASE.npy, or every such file in DIR/SUB/BASE/: BASE_metrics.json and metric columns "
           "in the summary")
        ->type_name("DIR");
    app.add_option("--boundary-tolerance", command.boundaryTolerance,
                   "Distance in pixels within which a boundary counts as found, for the boundary recall and "
                   "precision")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--recursive", o.recursive, "Also take the images in sub-directories");
    app.add_option("-j,--jobs", command.jobs, "Images run side by side; 0: every CPU the process may use")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--memory", command.memory,
                   "The memory the whole run may use (4G, 512M, or bytes); an image whose run in memory "
                   "does not fit is read, segmented and written in bands instead (contours, labels "
                   "and their TIFF forms only); every available byte by default")
        ->type_name("SIZE");
    app.add_option("--shard", command.shard,
                   "Only the inputs whose position in the sorted, expanded list is I modulo N")
        ->type_name("I/N");
    app.add_flag(
        "--skip-existing", o.skipExisting,
        "Skip an input whose requested outputs are all done: whole, and made with the same -k and -w");
    app.add_option(
           "--summary", o.summaryFile,
           "Write a CSV of one row per input and count (path, size, superpixels asked, weight, labels "
           "made, ms, status, error, and with --ground-truth the metrics)")
        ->type_name("FILE");
    app.add_flag("--report", command.report,
                 "Also write index.html into the output directory (its files in index_files/; with --shard "
                 "I/N index-I-of-N.html): the images, their segments and the run's plots, for any browser");
    app.add_flag("--dry-run", o.dryRun,
                 "Only list every input and the outputs it would write (on standard output); write nothing");
    app.add_flag("--strict", o.strict,
                 "Fail an image the decoder warns of (a cut-off or corrupt file) instead of running it with "
                 "the status warning");
    CLI::Option* verbose =
        app.add_flag("--verbose", command.verbose, "A line for every image, not only for failed ones");
    app.add_flag("-q,--quiet", command.quiet, "Print only the errors: no progress and no line at the end")
        ->excludes(verbose);
}

int parseShard(const std::string& text, vesk::BatchOptions& options) {
    const std::size_t slash = text.find('/');
    try {
        if (slash == std::string::npos) throw std::invalid_argument(text);
        std::size_t used = 0;
        const int index = std::stoi(text.substr(0, slash), &used);
        if (used != slash) throw std::invalid_argument(text);
        const std::string countText = text.substr(slash + 1);
        const int count = std::stoi(countText, &used);
        if (used != countText.size() || count < 1 || index < 0 || index >= count)
            throw std::invalid_argument(text);
        options.shardIndex = index;
        options.shardCount = count;
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string withoutSurroundingSpaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole number in decimal digits alone (an optional '-' first), within an int.
bool readWholeNumber(const std::string& text, int& value) {
    const std::string digits = text.size() > 1 && text[0] == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long long read = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || read < INT_MIN || read > INT_MAX) return false;
    value = static_cast<int>(read);
    return true;
}

// A finite number in the C locale's decimal form, every character of it used.
bool readNumber(const std::string& text, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(read)) return false;
    value = read;
    return true;
}

std::string notAWholeNumber(const std::string& option, const std::string& text) {
    return option + ": \"" + text + "\" is not a whole number";
}

// The counts of -k: one, or a comma list; spaces after the commas do not count.
std::string parseCounts(const std::string& text, vesk::BatchOptions& options) {
    std::vector<int> counts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string entry = withoutSurroundingSpaces(text.substr(begin, end - begin));
        if (entry.empty()) return "-k: empty entry in the list \"" + text + "\"";
        int count = 0;
        if (!readWholeNumber(entry, count)) return notAWholeNumber("-k", entry);
        if (count < 1) return "Error : number_of_superpixels must be at least 1";
        if (std::find(counts.begin(), counts.end(), count) != counts.end())
            return "-k: the count " + std::to_string(count) + " is given twice";
        counts.push_back(count);
        begin = end + 1;
    }
    options.superpixels = counts.front();
    if (counts.size() > 1) options.superpixelCounts = counts;
    return std::string();
}

// The engine's numbers, each read only when given.
std::string finishEngineOptions(Command& command) {
    vesk::BatchOptions& o = command.options;
    int whole = 0;
    if (const auto& text = command.iterations) {
        if (!readWholeNumber(*text, whole)) return notAWholeNumber("--iterations", *text);
        if (whole < 1) return "--iterations: " + *text + " is below 1";
        o.iterations = whole;
    }
    if (const auto& text = command.minSizeFactor) {
        double factor = 0.0;
        if (!readNumber(*text, factor)) return "--min-size-factor: \"" + *text + "\" is not a number";
        if (factor < 0.0) return "--min-size-factor: " + *text + " is negative";
        o.minSizeFactor = factor;
    }
    if (const auto& text = command.startLabel) {
        if (!readWholeNumber(*text, whole)) return notAWholeNumber("--start-label", *text);
        if (whole < 0) return "--start-label: " + *text + " is negative";
        o.startLabel = whole;
    }
    return std::string();
}

int badOption(const std::string& message) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
    return kBadOptions;
}

// Reads the numbers and lists of the command line and checks what CLI11
// cannot; a non-empty result is the refusal.
std::string finishOptions(Command& command) {
    vesk::BatchOptions& o = command.options;
    const std::string counts = parseCounts(command.superpixels, o);
    if (!counts.empty()) return counts;
    if (!readNumber(command.weight, o.weight)) return "-w: \"" + command.weight + "\" is not a number";
    if (!readWholeNumber(command.jobs, o.jobs)) return notAWholeNumber("--jobs", command.jobs);
    if (o.jobs < 0 || o.jobs > 4096) return "--jobs: " + command.jobs + " is not between 0 and 4096";
    if (!readWholeNumber(command.boundaryTolerance, o.boundaryTolerance))
        return notAWholeNumber("--boundary-tolerance", command.boundaryTolerance);
    if (o.boundaryTolerance < 0) return "--boundary-tolerance: " + command.boundaryTolerance + " is negative";
    try {
        o.outputs = vesk::parseBatchOutputs(command.outputs);
    } catch (const std::invalid_argument& e) {
        return std::string("--outputs: ") + e.what();
    }
    const std::string engine = finishEngineOptions(command);
    if (!engine.empty()) return engine;
    if (command.spacing) {
        if (!o.volume) return "--spacing: only volumes have a spacing (--volume)";
        try {
            o.spacing = vesk::parseSpacing(*command.spacing);
        } catch (const std::invalid_argument& e) {
            return std::string("--spacing: ") + e.what();
        }
    }
    if (!command.shard.empty() && parseShard(command.shard, o) != 0)
        return "--shard: \"" + command.shard + "\" is not I/N with 0 <= I < N";
    if (!command.memory.empty() && !vesk::parseMemorySize(command.memory, o.memoryBudgetBytes))
        return "--memory: \"" + command.memory + "\" is not a size such as 4G, 512M or a number of bytes";
    return std::string();
}

// "1 image", "2 images".
std::string images(const std::size_t count) {
    return std::to_string(count) + (count == 1 ? " image" : " images");
}

// The page --report writes, as batchReportWriter names it.
std::string reportPage(const vesk::BatchOptions& options) {
    std::string name = "index";
    if (options.shardCount > 1)
        name += "-" + std::to_string(options.shardIndex) + "-of-" + std::to_string(options.shardCount);
    const std::string& dir = options.outputDir;
    return dir.empty() ? name + ".html" : dir + (dir.back() == '/' ? "" : "/") + name + ".html";
}

// The files a planned image would write, in the order of --outputs.
std::string plannedOutputs(const vesk::BatchOptions& options, const std::string& outputBase) {
    std::string list;
    for (const vesk::BatchOutput output : options.outputs)
        list += (list.empty() ? "" : ", ") + outputBase + vesk::batchOutputSuffix(output);
    if (!options.groundTruthDir.empty()) list += ", " + outputBase + vesk::kMetricsFileSuffix;
    return list;
}

// The bar on a terminal, every failure in every case, the rest with
// --verbose; with --quiet the failures alone. A dry run lists every input
// with its outputs on standard output instead.
class ProgressPrinter {
public:
    explicit ProgressPrinter(const Command& command)
        : m_options(command.options), m_verbose(command.verbose), m_quiet(command.quiet),
          m_bar(!command.quiet && !command.options.dryRun && isatty(STDERR_FILENO) == 1) {}

    void planned(const std::vector<vesk::BatchItem>& items, const std::size_t skipped) {
        m_total = items.size();
        m_toRun = items.size() - skipped;
        m_start = std::chrono::steady_clock::now();
    }

    void image(const vesk::BatchImageResult& r) {
        m_done++;
        if (r.status != vesk::BatchStatus::Skipped) m_ran++;
        const bool failed = r.status == vesk::BatchStatus::Failed;
        if (!r.warnings.empty()) clearBar();
        // The decoder's lines with the file they concern; a failure's own line
        // follows, and may be made of them (--strict).
        for (const std::string& warning : r.warnings) {
            if (failed && r.error.find(warning) != std::string::npos) continue;
            std::fprintf(stderr, "%s: %s%s\n", r.path.c_str(), failed ? "" : "warning: ", warning.c_str());
        }
        if (failed) {
            clearBar();
            std::fprintf(stderr, "%s: %s\n", r.path.c_str(), r.error.c_str());
        } else if (m_options.dryRun) {
            if (r.status == vesk::BatchStatus::Skipped) {
                std::printf("%s: skipped, its outputs are done\n", r.path.c_str());
            } else {
                std::printf("%s -> %s\n", r.path.c_str(), plannedOutputs(m_options, r.outputBase).c_str());
            }
        } else if (m_verbose) {
            clearBar();
            if (r.status == vesk::BatchStatus::Skipped) {
                std::fprintf(stderr, "skipped %s\n", r.path.c_str());
            } else {
                std::fprintf(stderr, "%s %s -> %s (%d x %d, %d labels, %.0f ms)\n",
                             vesk::batchStatusName(r.status).c_str(), r.path.c_str(), r.outputBase.c_str(),
                             r.width, r.height, r.numlabels, r.milliseconds);
            }
        }
        drawBar(m_done == m_total);
    }

    void finish() {
        if (m_barShown) std::fputc('\n', stderr);
        m_barShown = false;
    }

    // "56 images: 55 ok, 1 failed in 17.4 s; report: out/index.html", on a
    // terminal or with --verbose.
    void endOfRun(const vesk::BatchReport& report, const bool withReport) const {
        if (m_quiet || !(m_bar || m_verbose)) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::string line = images(report.total) + ": " + std::to_string(report.succeeded) + " ok, " +
                           std::to_string(report.warned) + " warning, " + std::to_string(report.failed) +
                           " failed";
        if (report.skipped > 0) line += ", " + std::to_string(report.skipped) + " skipped";
        char time[32];
        std::snprintf(time, sizeof time, " in %.1f s", seconds);
        line += time;
        if (withReport) line += "; report: " + reportPage(m_options);
        std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    void clearBar() {
        if (m_barShown) std::fputs("\r\033[K", stderr);
        m_barShown = false;
    }

    void drawBar(const bool last) {
        if (!m_bar) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && m_barShown && now - m_lastDraw < std::chrono::milliseconds(100)) return;
        m_lastDraw = now;
        const double seconds = std::chrono::duration<double>(now - m_start).count();
        const double rate = seconds > 0 ? static_cast<double>(m_ran) / seconds : 0.0;
        constexpr int kWidth = 30;
        const int filled = m_total == 0 ? kWidth : static_cast<int>(kWidth * m_done / m_total);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '.');
        std::string left = "--:--";
        const std::size_t remaining = m_total - m_done;
        if (rate > 0) {
            const long secondsLeft = static_cast<long>(static_cast<double>(remaining) / rate + 0.5);
            char text[32];
            std::snprintf(text, sizeof text, "%ld:%02ld", secondsLeft / 60, secondsLeft % 60);
            left = text;
        }
        std::fprintf(stderr, "\r\033[K[%s] %zu/%s  %.1f/s  %s left", bar.c_str(), m_done,
                     images(m_total).c_str(), rate, left.c_str());
        std::fflush(stderr);
        m_barShown = true;
    }

    const vesk::BatchOptions& m_options;
    const bool m_verbose;
    const bool m_quiet;
    const bool m_bar;
    bool m_barShown = false;
    std::size_t m_total = 0;
    std::size_t m_toRun = 0;
    std::size_t m_done = 0;
    std::size_t m_ran = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_lastDraw;
};

// A dry run's last lines: the run's own files, which it would write too.
void listRunFiles(const Command& command) {
    if (!command.options.summaryFile.empty())
        std::printf("summary: %s\n", command.options.summaryFile.c_str());
    if (command.report) std::printf("report: %s\n", reportPage(command.options).c_str());
}

int run(Command& command) {
    ProgressPrinter printer(command);
    vesk::BatchCallbacks callbacks;
    callbacks.onPlanned = [&](const std::vector<vesk::BatchItem>& items, const std::size_t skipped) {
        printer.planned(items, skipped);
    };
    std::unique_ptr<vesk::ReportWriter> page;
    bool reportFailed = false;
    if (command.report && !command.options.dryRun) {
        command.options.keepPixels = true;
        page = vesk::batchReportWriter(command.options);
    }
    callbacks.onImage = [&](const vesk::BatchImageResult& result) {
        printer.image(result);
        std::string error;
        if (page && result.status != vesk::BatchStatus::NotRun &&
            !page->addBatchResult(result, command.options.weight, command.options.outputDir, error)) {
            std::fprintf(stderr, "vesk-batch: report: %s\n", error.c_str());
            reportFailed = true;
        }
    };
    callbacks.stopRequested = [] { return g_stopSignal != 0; };

    installStopSignals();
    const vesk::BatchReport report = runBatch(command.options, callbacks);
    printer.finish();
    if (report.refused) {
        std::fprintf(stderr, "vesk-batch: %s\n", report.error.c_str());
        return kBadOptions;
    }
    if (report.noImages) {
        std::fprintf(stderr, "vesk-batch: %s\n", report.error.c_str());
        return kSomeFailed;
    }
    if (command.options.dryRun) {
        listRunFiles(command);
        return report.failed > 0 ? kSomeFailed : kAllSucceeded;
    }
    if (!report.summaryError.empty()) std::fprintf(stderr, "vesk-batch: %s\n", report.summaryError.c_str());
    std::string reportError;
    if (page && !page->finish(reportError)) {
        std::fprintf(stderr, "vesk-batch: report: %s\n", reportError.c_str());
        reportFailed = true;
    }
    if (g_stopSignal != 0) {
        std::fprintf(stderr,
                     "vesk-batch: stopped by signal %d: %zu of %s done (%zu failed, %zu skipped), "
                     "%zu not started; rerun with --skip-existing to finish\n",
                     static_cast<int>(g_stopSignal),
                     report.succeeded + report.warned + report.failed + report.skipped,
                     images(report.total).c_str(), report.failed, report.skipped, report.notRun);
        return 128 + g_stopSignal;
    }
    printer.endOfRun(report, page != nullptr && !reportFailed);
    return report.failed > 0 || !report.summaryError.empty() || reportFailed ? kSomeFailed : kAllSucceeded;
}

// Every output is committed by now. Leaving through _exit skips the
// teardown a normal exit would do for nothing: the static destructors of
// every library loaded and the freeing of what the kernel takes back anyway.
[[noreturn]] void endProcess(int status) {
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vesk-batch: write error: %s\n", std::strerror(errno != 0 ? errno : EIO));
        if (status == kAllSucceeded) status = kSomeFailed;
    }
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    shareFreedMemoryUnderAddressLimit();
    keepFreedMemoryForTheNextImage();
    CLI::App app(
        "Divides many colour images into superpixels in one process: the vesk tool's job on every "
        "input, side by side on the machine's CPUs.",
        "vesk-batch");
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(
        "Exit status: 0 when every input succeeded, 1 when any failed or the inputs held no image, 2 "
        "for bad options or refused inputs, 129/130/143 when stopped by SIGHUP/SIGINT/SIGTERM.");
    app.set_version_flag("--version", std::string("vesk-batch ") + VESK_VERSION);
    Command command;
    addOptions(app, command);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kBadOptions;
    }
    const std::string refusal = finishOptions(command);
    if (!refusal.empty()) return badOption(refusal);
    int status = kSomeFailed;
    try {
        status = run(command);
    } catch (const std::invalid_argument& e) {
        status = badOption(e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk-batch: %s\n", e.what());
    }
    endProcess(status);
}
