// The instruction sets the library's vector paths (the clustering's
// assignment and sums, the colour conversion's index) can run with. Every
// kernel gives the same bytes; the choice only changes the speed.
//
// The environment variable VESK_SIMD forces one kernel for the whole process:
// "scalar", "sse2" or "avx2". Unset or empty, the best kernel the CPU can run
// is taken. A value the build does not know, or a kernel this CPU cannot run,
// prints one line on standard error (starting "vesk: VESK_SIMD=") and the
// best kernel is taken instead. The variable is read once per process, on
// the first call that needs the choice.
#pragma once

namespace vesk {

enum class SimdKernel {
    // Plain C++, no instruction beyond what the build targets by default.
    scalar,
    // Two doubles at a time, SSE2.
    sse2,
    // Four doubles at a time, AVX2 (no fused multiply-add).
    avx2,
};

// The kernel the library's vector paths run with in this process.
SimdKernel activeSimdKernel();

// "scalar", "sse2" or "avx2".
const char* simdKernelName(SimdKernel kernel);

// Whether this build holds the kernel and this CPU can run it. The scalar
// kernel is always supported.
bool simdKernelSupported(SimdKernel kernel);

// The best kernel this build and this CPU can run together.
SimdKernel bestSimdKernel();

}  // namespace vesk
