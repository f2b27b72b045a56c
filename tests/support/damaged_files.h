// Damaged inputs made from the repository's sample photo, so that no broken
// file needs to be kept in the repository.
#pragma once

#include <cstdint>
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

// The PNG at `from` marked interlaced in its header (its IHDR's CRC made
// again), written to `to`: a file a streamed run cannot read in bands, so it
// must fit whole.
inline void writeMarkedInterlaced(const std::string& from, const std::string& to) {
    std::string bytes = readFile(from);
    constexpr std::size_t kInterlace = 8 + 8 + 12;  // signature, IHDR's length and type, 12 header bytes
    bytes[kInterlace] = 1;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 8 + 8 + 13; i++) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; i++) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    writeFile(to, bytes);
}

}  // namespace vesk_test
