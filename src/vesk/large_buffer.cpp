#include "vesk/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vesk {

namespace {

const std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void adviseHugePages(void* block, const std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    // Advice is only a hint: where it is refused the pages are simply small.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void* allocateLargeBuffer(const std::size_t bytes) {
    if (bytes < kHugePage) {
        void* block = std::malloc(bytes > 0 ? bytes : 1);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    if (bytes > static_cast<std::size_t>(-1) - kHugePage) throw std::bad_alloc();
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (block == nullptr) throw std::bad_alloc();
    adviseHugePages(block, rounded);
    return block;
}

void freeLargeBuffer(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace vesk
