// The input of a streamed run: an image file read a band of rows at a time,
// giving exactly the packed words that loadImage gives for the same file.
// PNG (not interlaced), sequential JPEG and TIFF or BigTIFF (strips or tiles,
// any compression libtiff decodes) are read in bands; any other file, and
// one of these that the in-memory decode would read otherwise (an
// interlaced PNG, a progressive or turned JPEG, a turned TIFF, a PNG that
// libpng warns of), is decoded whole when loadImage's memory rule lets it,
// and refused otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streaming/streamed_segmentation.h"

namespace vesk::detail {

class BandReader : public RowSource {
public:
    // Bytes the reader holds beside the caller's band (the whole decoded
    // image, or a TIFF's strip or row of tiles): the run's own budget is
    // what is left beside them.
    virtual std::uint64_t heldBytes() const { return 0; }
    // False for a file decoded whole.
    virtual bool readsInBands() const { return true; }
    // Moves past the next `rows` rows without decoding them, so that bands
    // of one file can be decoded apart, each by a reader of its own; false,
    // with nothing moved, for a file that is decoded in sequence (PNG, JPEG,
    // a file decoded whole). A TIFF's strips and tiles decode alone.
    virtual bool skipRows(int /*rows*/) { return false; }
    // What the decoder warned of while the file was decoded whole, one line
    // each, as loadImage gives them; empty for a file read in bands, whose
    // decoders refuse the file on any warning instead.
    const std::vector<std::string>& warnings() const { return m_warnings; }

protected:
    std::vector<std::string> m_warnings;
};

// Opens path for a run within memoryBytes. Throws StreamFailure with
// loadImage's kind and line for a file it cannot open or that is no image,
// with NotAnImage ("Error while opening PATH", as the in-memory run gives for
// a file cut short) when a band cannot be decoded, and with ImageTooLarge
// when the file is not read in bands and its whole decode does not fit
// (inBandsRefusal of loadImage's line).
std::unique_ptr<BandReader> openBandReader(const std::string& path, std::uint64_t memoryBytes, int threads);

// The memory rule's refusal of a file that is not read in bands:
// "Error : image PATH cannot be read in bands and is too large (...)".
std::string inBandsRefusal(std::string imageTooLargeLine);

}  // namespace vesk::detail
