// The kernel choice's parts for the library's own dispatch and its tests.
#pragma once

#include <string>

#include "vesk/simd.h"

namespace vesk::detail {

// The kernel a VESK_SIMD value asks for, as activeSimdKernel() resolves it:
// null or empty gives the best kernel silently; a known kernel the CPU can
// run gives that kernel; anything else gives the best kernel and sets
// `warning` to the line (without its newline) to print on standard error.
SimdKernel kernelForSetting(const char* value, std::string& warning);

// Forces the active kernel while it lives, and restores the one before it
// when it ends; for tests that run the same work once per kernel. Only one
// thread may create these, and never while the library runs on another.
// Throws std::invalid_argument for a kernel simdKernelSupported() refuses.
class ScopedSimdKernel {
public:
    explicit ScopedSimdKernel(SimdKernel kernel);
    ~ScopedSimdKernel();
    ScopedSimdKernel(const ScopedSimdKernel&) = delete;
    ScopedSimdKernel& operator=(const ScopedSimdKernel&) = delete;

private:
    int m_previous;
};

}  // namespace vesk::detail
