/*
 * Gets raw storage from malloc and gives the kernel hints about its pages. Both hint functions
 * round the start up and the end down, so a hint covers whole pages inside the block and a smaller
 * block gets none.
 */
#include "vesk/large_buffer.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace vesk {

void* allocateLargeBuffer(const std::size_t bytes) {
    // One byte is asked for in place of none, because malloc(0) may return null and would read as
    // a failure.
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void freeLargeBuffer(void* block, std::size_t) noexcept { std::free(block); }

void releasePages(void* const block, const std::size_t bytes) noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    if (block == nullptr || page <= 0) return;
    const std::uintptr_t pageBytes = static_cast<std::uintptr_t>(page);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    // With 4096-byte pages, 10000 bytes at address 5000 give first 8192 and last 12288: one page.
    const std::uintptr_t first = (begin + pageBytes - 1) / pageBytes * pageBytes;
    const std::uintptr_t last = (begin + bytes) / pageBytes * pageBytes;
    // The allocator's own words around the block stay on the pages left out.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void adviseHugePages(void* const block, const std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (block == nullptr) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace vesk
