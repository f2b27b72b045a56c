#include "vesk/large_buffer.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace vesk {

void* allocateLargeBuffer(const std::size_t bytes) {
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void freeLargeBuffer(void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Gives advice on the whole pages of `page` bytes inside [block, block + bytes):
// the allocator's own words around the block stay on the pages left out.
void adviseWholePages(void* const block, const std::size_t bytes, const std::uintptr_t page,
                      const int advice) {
    if (block == nullptr || page == 0) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void releasePages(void* const block, const std::size_t bytes) noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) adviseWholePages(block, bytes, static_cast<std::uintptr_t>(page), MADV_DONTNEED);
}

void adviseHugePages(void* const block, const std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    adviseWholePages(block, bytes, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace vesk
