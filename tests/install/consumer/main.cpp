// Uses the installed library as another program would: segments a small
// synthetic image, cleans up and dumps its labels, lists the output
// directory, and reads the image back and segments it as the tool does; then
// writes and reads a BMP, a format only the imaging library's codecs handle,
// which the installed library loads when needed. Prints "consumer ok" and
// exits 0 only when all of it worked.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vesk/Vesk.h>
#include <vesk/image_io.h>
#include <vesk/render.h>
#include <vesk/tool.h>
#include <vesk/utils.h>

namespace {

bool fail(const char* what) {
    std::printf("consumer failed: %s\n", what);
    return false;
}

bool run(const std::string& dir) {
    const int width = 32;
    const int height = 24;
    // Left half red, right half blue.
    std::vector<std::uint32_t> image(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) image[y * width + x] = x < width / 2 ? 0xff0000u : 0x0000ffu;

    Vesk engine;
    std::vector<int> labels;
    int numlabels = 0;
    engine.DoSuperpixelSegmentation(image, width, height, labels, numlabels, 8, 10.0);
    if (labels.size() != image.size() || numlabels < 2) return fail("segmentation");
    // No segment crosses the colour edge.
    for (int y = 0; y < height; y++)
        if (labels[y * width + width / 2 - 1] == labels[y * width + width / 2]) return fail("edge");

    int cleaned = 0;
    engine.EnforceConnectivityForLargeImages(width, height, labels, cleaned);
    if (cleaned != numlabels || labels[0] != 0) return fail("clean-up");

    const std::string png = dir + "/consumer.png";
    if (!SaveUINTBuffer(image, width, height, "", png, "", labels, dir + "/consumer.dat"))
        return fail("dump");
    if (!fileExists(png) || !fileExists(dir + "/consumer.dat")) return fail("files");
    std::vector<std::string> names;
    if (get_files_in_dir(dir, names) != 0 || names.size() < 4) return fail("listing");
    if (getNameFromPathWithoutExtension(png) != "consumer") return fail("path");

    // The tool's own road on the file just written.
    vesk::PackedImage loaded;
    std::string error;
    if (!vesk::loadImage(png, loaded, error) || loaded.pixels != image) return fail("load");
    vesk::ToolJob job;
    job.imagePath = png;
    job.superpixels = 8;
    job.labelFile = dir + "/" + vesk::labelFileName(png);
    const vesk::ToolResult result = vesk::runToolJob(job);
    if (!result.ok || result.labels != labels || !fileExists(job.labelFile)) return fail("job");

    const std::string bmp = dir + "/consumer.bmp";
    std::vector<int> unused;
    if (!SaveImage(image, width, height, bmp, unused)) return fail("BMP save");
    vesk::PackedImage fromBmp;
    if (!vesk::loadImage(bmp, fromBmp, error)) return fail(error.c_str());
    if (fromBmp.pixels != image) return fail("BMP load");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: app OUTPUT_DIR") ? 0 : 2;
    if (!run(argv[1])) return 1;
    std::printf("consumer ok\n");
    return 0;
}
