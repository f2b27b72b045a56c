// One volume of a batch run (BatchOptions::volume): read, segmented by
// segmentVolume and written as its outputs.
#pragma once

#include <string>

#include "vesk/batch.h"
#include "vesk/segment.h"

namespace vesk::detail {

// True for the names a directory gives as volumes: .npy, .tif and .tiff.
bool hasVolumeExtension(const std::string& name);

// maskDir/relativeBase.npy.
std::string volumeMaskFilePath(const std::string& maskDir, const std::string& relativeBase);

// The path of an output of the volume whose outputs start with base.
std::string volumeOutputPath(const std::string& base, BatchOutput output);

// Reads the volume at item.path (and its mask when maskDir is set), segments
// it with engine's options, options' count, weight and spacing, and writes
// the outputs asked for. Its failures go into result, which gets the
// volume's sides, labels and the outputs written.
void runVolumeItem(const BatchOptions& options, const BatchItem& item, const SegmentOptions& engine,
                   BatchImageResult& result);

}  // namespace vesk::detail
