// How libpng is set up for the direct PNG decode and how its rows become
// packed words, shared with the band reader so that both decode alike.
#pragma once

#include <cstdint>

#include <png.h>

namespace vesk::detail {

// How the rows reach the packed words. A plain image comes from libpng as
// 8-bit grey or RGB, row by row, and is packed here: one tight loop, cheaper
// than libpng's own byte-wise channel swap and filler. An interlaced image's
// passes land scattered over the whole image, so libpng writes it straight
// into the packed words in their byte order, with a filler byte.
enum class PngOutput { GreyRows, RgbRows, PackedImage };

// Sets the transformations up on a header read with png_read_info: palettes
// expanded, grey spread to 8 bits, 16-bit samples cut to their high byte,
// alpha dropped.
PngOutput setPngOutput(png_structp png, png_infop info);
// Bytes per pixel of a row libpng hands on for the output.
int pngOutputChannels(PngOutput output);
// One decoded grey or RGB row into words; row has one byte to spare at its end.
void packPngRow(const png_byte* row, PngOutput output, png_uint_32 width, std::uint32_t* words);

}  // namespace vesk::detail
