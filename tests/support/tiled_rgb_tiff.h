// Opens a BigTIFF for 8-bit RGB pixels in deflated square tiles, the form of
// the huge inputs the streamed run is measured and tested on; the caller
// writes the tiles (raw, already deflated).
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

namespace vesk_test {

using TiffFile = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// A null file when the path cannot be opened for writing.
inline TiffFile openTiledRgbBigTiff(const std::string& path, const int width, const int height,
                                    const int tile) {
    TiffFile tiff(TIFFOpen(path.c_str(), "w8"), TIFFClose);
    if (!tiff) return tiff;
    TIFF* const t = tiff.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    return tiff;
}

}  // namespace vesk_test
