// Writes a report of the given images as the batch tool would, from the
// library's one-file job: report_fixture OUTDIR K WEIGHT IMAGE...
// Each image's contour image and label file go into OUTDIR too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesk/report.h"
#include "vesk/segments.h"
#include "vesk/tool.h"

// Runs one job per image, timing it and turning its result into a ReportEntry, and hands the
// entries to writeReport together at the end. An image that fails still gets an entry carrying its
// error and does not change the exit status: 2 means too few arguments, 1 that the report could
// not be written.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: report_fixture OUTDIR K WEIGHT IMAGE...\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<ReportEntry> entries;
    for (int i = 4; i < argc; ++i) {
        ToolJob job;
        job.imagePath = argv[i];
        job.superpixels = std::atoi(argv[2]);
        job.weight = std::atof(argv[3]);
        job.contourFile = dir + "/" + contourFileName(job.imagePath);
        job.labelFile = dir + "/" + labelFileName(job.imagePath);
        job.keepPixels = true;
        const auto start = std::chrono::steady_clock::now();
        ToolResult r = runToolJob(job);
        ReportEntry e;
        e.milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        e.path = job.imagePath;
        // Cuts the last four characters, the length of an ending such as .dat, so a label file
        // a.dat gives the base a.
        e.outputBase = labelFileName(job.imagePath).substr(0, labelFileName(job.imagePath).size() - 4);
        e.asked = job.superpixels;
        e.weight = job.weight;
        e.ok = r.ok;
        e.error = r.error;
        e.width = r.width;
        e.height = r.height;
        e.made = r.numlabels;
        // The statistics must come first: the moves below take the labels and pixels out of r.
        if (r.ok) {
            e.segments = computeSegmentStats(r.pixels, r.labels, r.width, r.height, r.numlabels);
            e.labels = std::move(r.labels);
            e.pixels = std::move(r.pixels);
        }
        entries.push_back(std::move(e));
    }
    std::string error;
    if (!writeReport(dir, entries, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
