// Label maps and segment figures in the formats other tools open: a NumPy
// array, a 16-bit grey PNG, a CSV of segment statistics, the mean-colour
// picture and the adjacency text. Every writer replaces its file only once
// the new one is complete and prints nothing; a failure comes back as false
// with the reason in error: the line alone, or as a vesk::Error with its kind,
// the errno of a failed write (SaveFailed; 0 for an image that could not be
// encoded) and the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/segments.h"

namespace vesk {

// The largest label count a 16-bit label image can hold (labels 0..65535).
constexpr int kMaxLabelsInPng16 = 65536;
// The largest label count the adjacency matrix and its text take: n * n must
// fit the 32-bit unsigned cell index.
constexpr unsigned int kMaxAdjacencyLabels = 65535;

// The bytes of a NumPy .npy file (format 1.0) holding the width*height labels
// as int32 of shape (height, width), C order, in the machine's byte order
// ("<i4" on little-endian machines); the header is padded so the data starts
// at a multiple of 64 bytes, as numpy.save writes it.
// Throws std::invalid_argument when labels does not hold width*height entries.
std::string npyLabelBytes(const std::vector<int>& labels, int width, int height);
bool saveLabelsNpy(const std::vector<int>& labels, int width, int height, const std::string& path,
                   vesk::Error& error);
// The same for the labels of a volume, of shape (depth, height, width).
std::string npyVolumeLabelBytes(const std::vector<int>& labels, int depth, int height, int width);
bool saveLabelsNpy(const std::vector<int>& labels, int width, int height, const std::string& path,
                   std::string& error);

// Writes the labels as a 16-bit single-channel PNG, one grey level per label.
// Refuses, writing nothing, a numlabels above kMaxLabelsInPng16 or a map with a
// label outside 0..65535 (BadArgument), and an empty image (which PNG cannot hold).
bool saveLabelsPng16(const std::vector<int>& labels, int width, int height, int numlabels,
                     const std::string& path, vesk::Error& error);
bool saveLabelsPng16(const std::vector<int>& labels, int width, int height, int numlabels,
                     const std::string& path, std::string& error);

// Writes meanColourImage (vesk/segments.h) in the format of path's extension;
// throws std::invalid_argument on the faults meanColourImage throws for.
bool saveMeanColourImage(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels, int width,
                         int height, int numlabels, const std::string& path, vesk::Error& error);
bool saveMeanColourImage(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels, int width,
                         int height, int numlabels, const std::string& path, std::string& error);

// Writes segmentStatsCsv(stats).
bool saveSegmentStatsCsv(const std::vector<SegmentStats>& stats, const std::string& path, vesk::Error& error);
bool saveSegmentStatsCsv(const std::vector<SegmentStats>& stats, const std::string& path, std::string& error);

// The file Vesk::SaveAdjacencyMatrix writes, byte for byte, without its
// console lines, for callers that report in their own way: more than
// kMaxAdjacencyLabels labels, a map smaller than width*height (when both are
// at least 2) or no memory for the n*n-byte matrix write nothing and return
// false with the reason in error (BadArgument for the first two, OutOfMemory,
// or SaveFailed with the errno of the failed write).
bool writeAdjacencyFile(const std::vector<int>& labels, unsigned int n, int width, int height,
                        const std::string& filename, vesk::Error& error);
bool writeAdjacencyFile(const std::vector<int>& labels, unsigned int n, int width, int height,
                        const std::string& filename, std::string& error);

}  // namespace vesk
