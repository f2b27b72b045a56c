// Ground-truth label maps from files, and where a batch run finds them: a
// grey PNG (8 or 16 bits, one level per region) or a NumPy .npy array of
// integers, shape (height, width). Nothing here prints; a failure comes back
// as false with its kind and one line in error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/error.h"

namespace vesk {

// A label map as read: width*height labels in raster order.
struct LabelMap {
    int width = 0;
    int height = 0;
    std::vector<std::int32_t> labels;
};

// Reads a label map by its file's extension (".png" or ".npy", in any case).
// Failures: UnreadableFile (with errno) for a file that cannot be read,
// NotAnImage for a PNG that does not decode, UnsupportedFormat for a PNG that
// is not one grey channel, a .npy that parseNpyLabels refuses, or another
// extension; DecoderFailed when the imaging library fails.
bool readLabelMap(const std::string& path, LabelMap& map, Error& error);

// Parses the bytes of a .npy file (format 1.0, 2.0 or 3.0) holding a C-order
// two-dimensional array of integers of 1, 2, 4 or 8 bytes, little-endian
// (or of one byte with no order), signed or not, as numpy.save writes
// them. False, with the reason in why, for anything else: another magic,
// version or element type, Fortran order, another number of dimensions, data
// shorter or longer than the shape says, or a value outside the int32 range.
bool parseNpyLabels(const std::string& bytes, LabelMap& map, std::string& why);

// The ground truth of an input whose outputs' relative base (its sub-path and
// name without extension, as planBatchInputs gives it) is relativeBase:
// directory/relativeBase.png or directory/relativeBase.npy, or else every
// .png and .npy file (sorted by name, names starting with a dot left out) in
// the folder directory/relativeBase/. False, with UnreadableFile, when there
// is none, and with BadArgument when more than one of these three is there.
bool findGroundTruthFiles(const std::string& directory, const std::string& relativeBase,
                          std::vector<std::string>& files, Error& error);

// Reads every file and checks that each map is width x height: false, with
// BadArgument naming both sizes, for one that is not, or readLabelMap's failure.
bool readGroundTruths(const std::vector<std::string>& files, int width, int height,
                      std::vector<LabelMap>& maps, Error& error);

}  // namespace vesk
