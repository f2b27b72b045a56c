// Loading an input file that is already open (image_io/probe.h), so that the
// tool's run probes and decodes it through one open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_io/probe.h"
#include "vesk/error.h"
#include "vesk/image_io.h"

namespace vesk::detail {

// loadImage (vesk/image_io.h) on the probed file; file's head is released
// once it is no longer needed. With warnings, the decoder's warnings go
// there as loadImage's overload with them puts them; without, they are printed.
bool loadImage(ProbedFile& file, PackedImage& image, vesk::Error& error, std::vector<std::string>* warnings,
               std::uint64_t memoryLimitBytes, int threads);

}  // namespace vesk::detail
