// Reading a caller's image of any pixel type (vesk::ImageView) into the
// engine's planes of doubles: through the conversion to Lab, or as the
// channel values are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/segment.h"

namespace vesk::detail {

// Converts a 16-bit or floating-point view of 1, 3 or 4 channels into the
// Lab planes (grey as all three colours, alpha ignored), each value taken on
// the 8-bit scale as vesk/segment.h says, through the same formulas as the
// 8-bit conversion. Returns false, the planes part written, when a value of
// any channel is not finite. With a mask (width * height bytes, non-zero
// inside) every value is still read, so that one that is not finite is
// refused wherever it lies, but only the inside pixels are converted, the
// outside ones within their row's span (row_spans.h) get 0.0, and the planes
// outside the spans are left unwritten.
bool convertViewToLab(const ImageView& view, double* l, double* a, double* b, int threads,
                      const std::uint8_t* mask = nullptr);

// Writes channel c of pixel i (raster order) as a double to
// out[i * pixelStep + c * channelStep]. Returns false, out part written, when
// a floating-point value is not finite.
bool copyViewValues(const ImageView& view, double* out, std::ptrdiff_t pixelStep, std::ptrdiff_t channelStep,
                    int threads);

}  // namespace vesk::detail
