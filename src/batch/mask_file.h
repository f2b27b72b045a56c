// The masks of a batch run: which pixels of each input are segmented.
#pragma once

#include <memory>
#include <string>

#include "streaming/streamed_segmentation.h"
#include "vesk/error.h"
#include "vesk/tool.h"

namespace vesk::detail {

// The mask of the input whose relative base (its sub-path and name without
// extension) is relativeBase: maskDir/relativeBase.png.
std::string maskFilePath(const std::string& maskDir, const std::string& relativeBase);

// Reads the PNG mask at path into mask: 8 or 16 bits a channel, grey or
// colour, with or without alpha; a pixel is inside when any of its grey or
// colour channels is not 0 (alpha is ignored). False, with error, for a mask
// that is not there ("Error : no mask PATH", UnreadableFile with ENOENT), is
// not a regular file or cannot be read ("Error while opening the mask PATH",
// UnreadableFile with its errno), is no PNG image (NotAnImage), has channels
// of another depth (UnsupportedFormat), fails in the imaging library
// (DecoderFailed) or finds no memory (OutOfMemory). Never waits on a FIFO or
// a device, and prints nothing.
bool readMaskFile(const std::string& path, ToolJob::Mask& mask, Error& error);

// The mask at path read band by band, with readMaskFile's pixels: a PNG
// that is not interlaced is decoded row by row, any other file whole (as
// readMaskFile reads it). Null, with readMaskFile's error, for a file that
// cannot be opened or is no image; a file found damaged past its header
// throws StreamFailure from readRows (NotAnImage: "Error : the mask PATH is
// no PNG image").
std::unique_ptr<MaskRowSource> openMaskRows(const std::string& path, Error& error);

}  // namespace vesk::detail
