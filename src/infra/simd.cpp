/*
 * Chooses among the scalar, SSE2 and AVX2 kernels and keeps that choice for the process.
 * activeSimdKernel() first looks at the forced value, which ScopedSimdKernel sets and later puts
 * back; without one it uses a choice made once from VESK_SIMD and checked against what the CPU can
 * run. A setting that cannot be honoured costs one warning on standard error and gives the best
 * supported kernel.
 */
#include "infra/simd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vesk {

namespace {

// The kernels a setting can name: one left out here is reported as unknown even if the switches
// below handle it.
const SimdKernel allKernels[] = {SimdKernel::scalar, SimdKernel::sse2, SimdKernel::avx2};

bool cpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the CPU data that the next call reads, which matters if this runs before the static
    // constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// No kernel is forced while this holds -1; otherwise it holds the forced
// kernel's value. Atomic because the pool's threads read it while the
// thread that forced it runs the work.
std::atomic<int>& forcedKernel() {
    static std::atomic<int> forced{-1};
    return forced;
}

SimdKernel kernelFromEnvironment() {
    std::string warning;
    const SimdKernel kernel = detail::kernelForSetting(std::getenv("VESK_SIMD"), warning);
    if (!warning.empty()) {
        // One write, so the line never interleaves with another thread's output.
        warning += '\n';
        std::fputs(warning.c_str(), stderr);
    }
    return kernel;
}

}  // namespace

const char* simdKernelName(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::scalar: return "scalar";
    case SimdKernel::sse2: return "sse2";
    case SimdKernel::avx2: return "avx2";
    }
    return "unknown";
}

// SSE2 is settled by the target this file is compiled for, AVX2 by asking the CPU at run time.
bool simdKernelSupported(const SimdKernel kernel) {
    switch (kernel) {
    case SimdKernel::scalar: return true;
    case SimdKernel::sse2:
#ifdef __SSE2__
        return true;
#else
        return false;
#endif
    case SimdKernel::avx2: return cpuHasAvx2();
    }
    return false;
}

SimdKernel bestSimdKernel() {
    if (simdKernelSupported(SimdKernel::avx2)) return SimdKernel::avx2;
    if (simdKernelSupported(SimdKernel::sse2)) return SimdKernel::sse2;
    return SimdKernel::scalar;
}

SimdKernel activeSimdKernel() {
    // Looked at before the static below, so a forced kernel wins even once the environment's
    // choice is fixed.
    const int forced = forcedKernel().load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<SimdKernel>(forced);
    // Initialised once, by whichever thread asks first; the others wait for it.
    static const SimdKernel chosen = kernelFromEnvironment();
    return chosen;
}

namespace detail {

SimdKernel kernelForSetting(const char* value, std::string& warning) {
    warning.clear();
    const SimdKernel best = bestSimdKernel();
    if (value == nullptr || *value == '\0') return best;
    const std::string setting = std::string("vesk: VESK_SIMD=") + value;
    for (const SimdKernel kernel : allKernels) {
        // The match is exact, case included: "AVX2" ends in the unknown-kernel warning.
        if (std::strcmp(value, simdKernelName(kernel)) != 0) continue;
        if (simdKernelSupported(kernel)) return kernel;
        warning =
            setting + ": this CPU cannot run " + simdKernelName(kernel) + "; using " + simdKernelName(best);
        return best;
    }
    warning =
        setting + " is not a kernel this build knows (scalar, sse2, avx2); using " + simdKernelName(best);
    return best;
}

ScopedSimdKernel::ScopedSimdKernel(const SimdKernel kernel)
    : m_previous(forcedKernel().load(std::memory_order_relaxed)) {
    // Refused before the store, so a throw leaves the earlier kernel in force although no
    // destructor will run.
    if (!simdKernelSupported(kernel))
        throw std::invalid_argument(std::string("ScopedSimdKernel: this CPU cannot run ") +
                                    simdKernelName(kernel));
    forcedKernel().store(static_cast<int>(kernel), std::memory_order_relaxed);
}

// Puts back the saved value, which may be -1 or an outer scope's kernel, so nested scopes must end
// innermost first.
ScopedSimdKernel::~ScopedSimdKernel() { forcedKernel().store(m_previous, std::memory_order_relaxed); }

}  // namespace detail

}  // namespace vesk
