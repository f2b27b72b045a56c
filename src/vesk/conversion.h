// The colour conversion on raw planes, for callers that bring their own
// storage (the pipeline's uninitialised planes, the benchmarks).
#pragma once

#include <cstdint>

namespace vesk {

// Converts words[0, count) into l, a and b on up to `threads` threads; each
// thread writes (and so first touches) its own contiguous part of the planes.
void convertToLab(const std::uint32_t* words, int count, double* l, double* a, double* b,
                  int threads);

}  // namespace vesk
