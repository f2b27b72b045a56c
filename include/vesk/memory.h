// The memory rule of a run: what a run on an image of a given size is
// estimated to map at its peak, what the process may use, and the tool's
// refusal of an image that does not fit. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The memory estimate of one run: what it maps at its peak, beyond what the
// process had mapped before it, is about
//   kPeakBytesPerPixel * pixels + kPeakBytesPerSeed * seeds
//   + kBytesPerWorkerThread * (threads - 1) + kFixedRunBytes
// (estimatedRunBytes). Measured on a 3840 x 2160 photo, the smallest
// address-space limit a run succeeds under lies 2 to 5 % below this.
//
// Per pixel, alive together during the clustering: the packed buffer (4
// bytes), the label map (4), the three Lab planes (24) and the distances (8),
// with 2 to spare; decoding (up to 12 for a progressive file's coefficients,
// read on two decompressors, + 4) and writing (4 + 4 + 3 + the encoded file)
// take less.
constexpr std::uint64_t kPeakBytesPerPixel = 42;
// Per seed: its five coordinates (40 bytes), window (16), centre copy (40),
// sums of the update (48) and band lists (8). At the smallest grid interval of
// 2 there is one seed per 4 pixels, 38 bytes per pixel more.
constexpr std::uint64_t kPeakBytesPerSeed = 152;
// Per worker thread: its stack and guard page, with room for the thread's
// own bookkeeping. Thread caches of the allocator are left out: when the
// address space is short, the allocator goes without them.
constexpr std::uint64_t kBytesPerWorkerThread = (std::uint64_t{512} + 64) << 10;
// The decoder's and encoders' own buffers and the small tables of a run.
constexpr std::uint64_t kFixedRunBytes = std::uint64_t{8} << 20;

// The memory a run may use: physical memory, lowered by the address-space
// limit and by the memory limit of the process's control group when either is set.
std::uint64_t availableMemoryBytes();

// True when a run on an image of this size keeps its pixel count within a
// 32-bit signed index and its per-pixel memory (kPeakBytesPerPixel) within
// limitBytes: the check made before the number of superpixels and threads
// is known.
bool imageFitsInMemory(const ImageSize& size, std::uint64_t limitBytes);

// The seeds the engine lays for superpixels (at least 1) on an image of this
// size, from its grid interval; 0 for an empty image. Throws
// std::invalid_argument when superpixels is below 1 or the pixel count passes
// 2147483647.
std::uint64_t seedCountFor(const ImageSize& size, int superpixels);

// The estimate above for a run with this many superpixels (at least 1) and
// threads (at least 1). Throws std::invalid_argument when superpixels or
// threads is below 1 or the pixel count passes 2147483647.
std::uint64_t estimatedRunBytes(const ImageSize& size, int superpixels, int threads);

// The most threads, up to `threads` (at least 1), whose run fits within
// limitBytes; 0 when not even one thread's does. Throws std::invalid_argument
// as estimatedRunBytes does.
int threadsWithinMemory(const ImageSize& size, int superpixels, int threads, std::uint64_t limitBytes);

// A memory size as people write it: a whole number of bytes, or one with a
// binary unit K, M, G or T (optionally followed by "B" or "iB", any case), as
// in "4G", "512MiB" or "1073741824"; true with bytes set when the text is one
// and is not 0, false otherwise (bytes unchanged). Spaces are not taken.
bool parseMemorySize(const std::string& text, std::uint64_t& bytes);

// The tool's refusal of an image that does not fit (no line end), e.g.
// "Error : image big.png is too large (9000 x 9000 pixels need about 5561 MiB, 4096 MiB available)".
std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 std::uint64_t limitBytes);
// The same with the need given: "... pixels need about NEED MiB, ...".
std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 std::uint64_t neededBytes, std::uint64_t limitBytes);

}  // namespace vesk
