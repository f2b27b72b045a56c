#include "batch/volume_run.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "batch/input_names.h"
#include "vesk/label_export.h"
#include "vesk/render.h"
#include "vesk/utils.h"
#include "vesk/volume.h"
#include "volume/volume_files.h"

namespace vesk::detail {

namespace {

// The contour colour of the tool's pictures: red.
constexpr std::uint8_t kContourRgb[3] = {255, 0, 0};

bool readVolumeFile(const std::string& path, VolumeData& volume, Error& error) {
    if (lowercaseExtension(path) == "npy") return readNpyVolume(path, volume, error);
    return readTiffVolume(path, volume, error);
}

// The mask's voxels in raster order, 1 inside (a value that is not 0).
bool readVolumeMask(const std::string& path, const VolumeData& volume, std::vector<std::uint8_t>& inside,
                    Error& error) {
    VolumeData mask;
    if (!readNpyVolume(path, mask, error, true)) {
        if (error.kind == ErrorKind::UnreadableFile && error.systemError == ENOENT)
            error.message = "Error : no mask " + path;
        else
            error.message = "Error : the mask " + path + ": " + error.message;
        return false;
    }
    if (mask.channels != 1 || mask.depth != volume.depth || mask.height != volume.height ||
        mask.width != volume.width) {
        error = Error{ErrorKind::BadArgument, 0,
                      "Error : the mask " + path + " is not of the volume's shape (" +
                          std::to_string(volume.depth) + ", " + std::to_string(volume.height) + ", " +
                          std::to_string(volume.width) + ")",
                      path};
        return false;
    }
    const VolumeView view = mask.view();
    std::size_t size = 1;
    switch (mask.type) {
    case PixelType::UInt8: size = 1; break;
    case PixelType::UInt16: size = 2; break;
    case PixelType::Float32: size = 4; break;
    case PixelType::Float64: size = 8; break;
    }
    inside.assign(volume.voxelCount(), 0);
    const auto* base = static_cast<const unsigned char*>(view.data);
    std::size_t at = 0;
    for (int z = 0; z < mask.depth; z++)
        for (int y = 0; y < mask.height; y++)
            for (int x = 0; x < mask.width; x++) {
                const unsigned char* value =
                    base + z * view.sliceStride + y * view.rowStride + x * view.columnStride;
                bool nonZero = false;
                if (mask.type == PixelType::Float32) {
                    float f = 0.0f;
                    std::memcpy(&f, value, sizeof f);
                    nonZero = f != 0.0f;
                } else if (mask.type == PixelType::Float64) {
                    double f = 0.0;
                    std::memcpy(&f, value, sizeof f);
                    nonZero = f != 0.0;
                } else {
                    for (std::size_t b = 0; b < size; b++) nonZero = nonZero || value[b] != 0;
                }
                inside[at++] = nonZero ? 1 : 0;
            }
    return true;
}

// Every slice's picture with its boundaries painted by the 2-D contour rule.
std::vector<std::uint8_t> paintedSlices(const VolumeData& volume, const std::vector<int>& labels) {
    const std::size_t sliceVoxels =
        static_cast<std::size_t>(volume.height) * static_cast<std::size_t>(volume.width);
    std::vector<std::uint8_t> pages;
    pages.reserve(sliceVoxels * 3 * static_cast<std::size_t>(volume.depth));
    for (int z = 0; z < volume.depth; z++) {
        std::vector<std::uint8_t> picture = slicePicture(volume, z);
        const auto first =
            labels.begin() + static_cast<std::ptrdiff_t>(sliceVoxels * static_cast<std::size_t>(z));
        const std::vector<int> slice(first, first + static_cast<std::ptrdiff_t>(sliceVoxels));
        const std::vector<unsigned char> painted = contourPixels(slice, volume.width, volume.height);
        for (std::size_t i = 0; i < sliceVoxels; i++)
            if (painted[i]) std::memcpy(&picture[3 * i], kContourRgb, 3);
        pages.insert(pages.end(), picture.begin(), picture.end());
    }
    return pages;
}

// Every slice's picture packed as the report takes an image's pixels, slice after slice.
std::vector<std::uint32_t> packedSlices(const VolumeData& volume) {
    std::vector<std::uint32_t> packed;
    packed.reserve(static_cast<std::size_t>(volume.height) * static_cast<std::size_t>(volume.width) *
                   static_cast<std::size_t>(volume.depth));
    for (int z = 0; z < volume.depth; z++) {
        const std::vector<std::uint8_t> picture = slicePicture(volume, z);
        for (std::size_t i = 0; i + 2 < picture.size(); i += 3)
            packed.push_back(std::uint32_t{picture[i]} << 16 | std::uint32_t{picture[i + 1]} << 8 |
                             std::uint32_t{picture[i + 2]});
    }
    return packed;
}

bool saveRawLabels(const std::vector<int>& labels, const std::string& path, Error& error) {
    static_assert(sizeof(int) == 4, "labels are written as int32");
    if (replaceFileContents(path, labels.data(), labels.size() * sizeof(int))) return true;
    const int code = errno;
    error = Error{ErrorKind::SaveFailed, code, "Error while saving " + path, path};
    return false;
}

bool saveNpyLabels(const VolumeData& volume, const std::vector<int>& labels, const std::string& path,
                   Error& error) {
    const std::string bytes = npyVolumeLabelBytes(labels, volume.depth, volume.height, volume.width);
    if (replaceFileContents(path, bytes.data(), bytes.size())) return true;
    const int code = errno;
    error = Error{ErrorKind::SaveFailed, code, "Error while saving " + path, path};
    return false;
}

void addFailure(BatchImageResult& result, const Error& error) {
    result.status = BatchStatus::Failed;
    if (result.error.empty()) {
        result.errorKind = error.kind;
        result.systemError = error.systemError;
    } else {
        result.error += "; ";
    }
    std::string line = error.message;
    if (error.systemError != 0) {
        const std::string cause = std::strerror(error.systemError);
        if (line.size() < cause.size() || line.compare(line.size() - cause.size(), cause.size(), cause) != 0)
            line += ": " + cause;
    }
    result.error += line;
}

}  // namespace

bool hasVolumeExtension(const std::string& name) {
    const std::string extension = lowercaseExtension(name);
    return extension == "npy" || extension == "tif" || extension == "tiff";
}

std::string volumeMaskFilePath(const std::string& maskDir, const std::string& relativeBase) {
    return maskDir + (maskDir.empty() || maskDir.back() == '/' ? "" : "/") + relativeBase + ".npy";
}

std::string volumeOutputPath(const std::string& base, const BatchOutput output) {
    return base +
           (output == BatchOutput::Contours ? std::string(kVolumeContoursSuffix) : batchOutputSuffix(output));
}

void runVolumeItem(const BatchOptions& options, const BatchItem& item, const SegmentOptions& engine,
                   BatchImageResult& result) {
    VolumeData volume;
    Error error;
    if (!readVolumeFile(item.path, volume, error)) {
        addFailure(result, error);
        return;
    }
    result.depth = volume.depth;
    result.height = volume.height;
    result.width = volume.width;
    std::vector<std::uint8_t> inside;
    if (!options.maskDir.empty() &&
        !readVolumeMask(volumeMaskFilePath(options.maskDir, item.relativeBase), volume, inside, error)) {
        addFailure(result, error);
        return;
    }
    VolumeOptions volumeOptions;
    static_cast<SegmentOptions&>(volumeOptions) = engine;
    volumeOptions.spacing = options.spacing;
    if (!inside.empty()) volumeOptions.mask = MaskView{inside.data(), inside.size()};
    VolumeResult segmented = segmentVolume(volume.view(), volumeOptions);
    result.numlabels = segmented.count;
    result.labels = std::move(segmented.labels);
    if (options.keepPixels) result.pixels = packedSlices(volume);
    for (const BatchOutput output : options.outputs) {
        const std::string path = volumeOutputPath(item.outputBase, output);
        bool ok = false;
        if (output == BatchOutput::Contours) {
            ok = saveTiffPages(paintedSlices(volume, result.labels), volume.depth, volume.height,
                               volume.width, path, error);
        } else if (output == BatchOutput::Labels) {
            ok = saveRawLabels(result.labels, path, error);
        } else if (output == BatchOutput::Npy) {
            ok = saveNpyLabels(volume, result.labels, path, error);
        }
        if (ok) {
            result.written.push_back(path);
        } else {
            addFailure(result, error);
        }
    }
}

}  // namespace vesk::detail
