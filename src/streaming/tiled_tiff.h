// The tiled BigTIFF outputs, written band by band: the labels (one 32-bit
// signed sample a pixel) and the contour image (8-bit RGB) with its
// reduced-resolution pages, each half the size of the one before (2x2 box
// average), down to the first that fits in one tile. Both are deflated, so
// their pixels are exact. The file is built in scratch space beside the
// outputs and copied into a PendingFile once complete, which the caller
// commits with its other outputs; the whole image is never held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/utils.h"

namespace vesk::detail {

constexpr int kTiffTileSide = 256;

class TiledTiff;

class TiledTiffWriter {
public:
    enum class Content { Labels, Contours };

    // Throws StreamFailure (SaveFailed, "Error while saving PATH") when the
    // scratch space cannot be made, std::invalid_argument for a size that is not positive.
    TiledTiffWriter(Content content, std::string path, int width, int height,
                    const std::string& scratchDirectory);
    ~TiledTiffWriter();
    TiledTiffWriter(const TiledTiffWriter&) = delete;
    TiledTiffWriter& operator=(const TiledTiffWriter&) = delete;

    // Rows in order from the top: int32 labels for Labels, packed words
    // (red in bits 16-23, blue in 0-7) for Contours. Throws StreamFailure as
    // the constructor does, and std::logic_error for rows beyond the image.
    void addLabelRows(const std::int32_t* labels, int rows);
    void addPixelRows(const std::uint32_t* words, int rows);

    // Completes the file into its pending file, ready for commitPendingFiles.
    // Throws as addRows does, and std::logic_error when rows are missing.
    PendingFile& finish();

    const std::string& path() const { return m_path; }
    // The errno value of the pending file's last failure (its commit's too).
    int pendingError() const { return m_pending.error(); }

    // The bytes a writer holds at most for an image this wide.
    static std::uint64_t heldBytes(Content content, int width);

    // The sides of every page: the image, then each reduced one.
    static std::vector<std::pair<int, int>> pageSizes(Content content, int width, int height);

private:
    struct Level;
    void addRows(const unsigned char* bytes, int rows);
    void reduceInto(std::size_t level, const unsigned char* row);
    [[noreturn]] void fail(int error);

    Content m_content;
    std::string m_path;
    int m_width;
    int m_height;
    int m_rowsTaken = 0;
    std::unique_ptr<TiledTiff> m_tiff;
    std::vector<std::unique_ptr<Level>> m_levels;
    PendingFile m_pending;
};

}  // namespace vesk::detail
