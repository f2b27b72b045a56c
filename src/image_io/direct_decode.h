// Decoders for the two formats most inputs come in, JPEG (libjpeg-turbo) and
// PNG (libpng), that give exactly the pixels the imaging library's 8-bit
// colour decode followed by packing gives, without loading the imaging
// library's codecs. Each decodes only what it is sure to decode the same way
// and otherwise says NotHandled, and the file goes to the imaging library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/image_io.h"

namespace vesk::detail {

// The signatures the two decoders are chosen by: FF D8 FF and PNG's eight bytes.
inline bool hasJpegSignature(const std::uint8_t* data, const std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}
inline bool hasPngSignature(const std::uint8_t* data, const std::size_t size) {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof png) return false;
    for (std::size_t i = 0; i < sizeof png; i++)
        if (data[i] != png[i]) return false;
    return true;
}

enum class DirectDecode {
    Decoded,     // image holds the packed pixels
    NotHandled,  // image is empty: hand the file to the imaging library
};

// The most threads a direct decode keeps busy at once: a JPEG's bands and
// the thread that takes its output buffer's page faults.
constexpr int kMostDirectDecodeThreads = 5;

// data and size are the whole file. threads as Vesk::SetThreadCount (0: every
// CPU); the pixels are the same at every count.
DirectDecode decodeJpegDirectly(const std::uint8_t* data, std::size_t size, PackedImage& image, int threads);
// decodeJpegDirectly with the rows cut into exactly `bands` bands (at most
// one a row), each decoded by a decompressor of its own, whatever the file's
// size and kind, run on up to that many threads; 0 chooses as
// decodeJpegDirectly does. The pixels are the same for every count.
DirectDecode decodeJpegInBands(const std::uint8_t* data, std::size_t size, PackedImage& image, int threads,
                               int bands);
// decodeJpegDirectly's decode of a progressive colour file by components
// (its scans shared out between two decompressors), on up to `threads`
// threads, whatever the file's size; NotHandled for any other file and for
// one that decode leaves to the plain one. The pixels are the same.
DirectDecode decodeJpegByComponents(const std::uint8_t* data, std::size_t size, PackedImage& image,
                                    int threads);
// The threads decodeJpegDirectly keeps busy on a file at `threads`: its bands
// and, on a large image, one that takes the output buffer's page faults, and
// for a progressive colour file those that decode its scans by component.
struct JpegDecodeThreads {
    int bands = 0;
    int buffer = 0;
    // Decompressors beside the first that a progressive colour file's scans
    // are shared out to (at most one).
    int components = 0;
};
// Those of the file whose JPEG header data starts with (the whole file, or
// its first bytes up to the scan); no bands when decodeJpegDirectly hands
// that header back. Its decode may still meet damaged data further on.
JpegDecodeThreads jpegDecodeThreads(const std::uint8_t* data, std::size_t size, int threads);
DirectDecode decodePngDirectly(const std::uint8_t* data, std::size_t size, PackedImage& image, int threads);

}  // namespace vesk::detail
