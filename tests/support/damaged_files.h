// Damaged inputs made from the repository's sample photo, so that no broken
// file needs to be kept in the repository.
#pragma once

#include <string>

#include "support/scratch_dir.h"

namespace vesk_test {

inline std::string samplePhotoJpeg() { return std::string(VESK_SOURCE_DIR) + "/samples/aero3.jpg"; }

// The photo cut off after its first 5000 bytes (`head -c 5000`): libjpeg
// decodes it, the missing rows grey, and warns "Premature end of JPEG file".
inline void writeCutOffJpeg(const std::string& path) {
    writeFile(path, readFile(samplePhotoJpeg()).substr(0, 5000));
}

constexpr const char* kCutOffJpegWarning = "Premature end of JPEG file";

}  // namespace vesk_test
