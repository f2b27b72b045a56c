#include "vesk/large_buffer.h"

#include <cstdlib>

namespace vesk {

void* allocateLargeBuffer(const std::size_t bytes) {
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void freeLargeBuffer(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace vesk
