// Volumes read from files (a NumPy .npy array or a multi-page TIFF) and the
// multi-page TIFF of painted slices written for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/volume.h"

namespace vesk::detail {

// A volume held in memory in the machine's byte order, with the strides its
// file's layout gives it (C or Fortran order).
struct VolumeData {
    PixelType type = PixelType::UInt8;
    int depth = 0;
    int height = 0;
    int width = 0;
    int channels = 1;
    bool fortranOrder = false;
    std::vector<unsigned char> bytes;

    VolumeView view() const;
    std::size_t voxelCount() const;
};

// The most channels a volume file may hold, as the engine takes.
constexpr int kMaxVolumeChannels = 16;

// Parses the bytes of a .npy file (format 1.0, 2.0 or 3.0) of shape (D, H, W)
// or (D, H, W, C) with C of 1 to 16, of uint8, uint16, float32 or float64 in
// either byte order and in C or Fortran order. False, with the reason in
// error (NotAnImage for a wrong magic, a header that does not parse or data
// of another length than its shape's, UnsupportedFormat for another type,
// rank or channel count), for anything else. allowBool also takes NumPy's
// bool ("|b1", read as uint8 0 and 1), as masks are often saved.
bool parseNpyVolume(const std::string& bytes, VolumeData& volume, Error& error, bool allowBool = false);
// Reads and parses the file at path; UnreadableFile with its errno when it
// cannot be read or is no regular file (never waiting on a FIFO).
bool readNpyVolume(const std::string& path, VolumeData& volume, Error& error, bool allowBool = false);

// Reads every page of a multi-page TIFF as one slice: all of one size, 1 to
// 16 samples a pixel of 8 or 16 bits (unsigned) or 32 or 64 bits (floating
// point), stored in strips with the samples of a pixel together. False, with
// the reason in error, for anything else. libtiff's own messages go into the
// reason, never to a stream.
bool readTiffVolume(const std::string& path, VolumeData& volume, Error& error);

// The 8-bit RGB picture of one slice (height*width*3 bytes): one channel as
// grey, two as grey from the first, three or more as red, green and blue from
// the first three; a 16-bit value v as v / 257.0 and a floating-point value f
// as f * 255.0 after clamping it to [0, 1], rounded to the nearest.
std::vector<std::uint8_t> slicePicture(const VolumeData& volume, int slice);

// Writes depth pages of width*height 8-bit RGB pixels (rgb holds them page
// after page) as one uncompressed multi-page TIFF, replacing path only once
// it is complete. False, with the reason (SaveFailed, with the errno), when
// it cannot be written.
bool saveTiffPages(const std::vector<std::uint8_t>& rgb, int depth, int height, int width,
                   const std::string& path, Error& error);

}  // namespace vesk::detail
