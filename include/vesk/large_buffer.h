// Storage for the engine's image-sized working arrays. Their elements start
// uninitialised, so the threads of the stage that first writes them are the
// ones that touch their pages: the kernel's zeroing of fresh pages then runs
// on every thread instead of on one, and no fill precedes the real writes.
// Transparent huge pages are not asked for in general: each 2 MiB page is
// zeroed whole at its first fault, and on a virtual machine that gives free
// 2 MiB blocks back to its host, faulted in again by the host; that cost more
// kernel time than the small pages' faults it saves (measured on whole runs
// at 1, 2 and 15 cores). adviseHugePages is for memory touched off the
// critical path.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace vesk {

// Returns at least `bytes` of uninitialised memory. Throws std::bad_alloc.
void* allocateLargeBuffer(std::size_t bytes);
void freeLargeBuffer(void* block, std::size_t bytes) noexcept;
// Hands the whole pages of [block, block + bytes) back to the system at once;
// they read as zeros afterwards. A process whose allocator keeps freed
// memory for reuse would otherwise give them back only when it ends.
void releasePages(void* block, std::size_t bytes) noexcept;
// Asks the system to back the whole 2 MiB pages of [block, block + bytes)
// with huge pages, where it allows that on request. Only for memory first
// touched off the run's critical path (a thread beside the decode): on this
// kind of virtual machine a fresh huge page can cost more to fault in than
// its small pages would, but it is one fault instead of 512, and the later
// stages' scattered reads miss the TLB less.
void adviseHugePages(void* block, std::size_t bytes) noexcept;

template <typename T>
class UninitialisedAllocator {
public:
    using value_type = T;
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    T* allocate(const std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateLargeBuffer(n * sizeof(T)));
    }
    void deallocate(T* p, const std::size_t n) noexcept { freeLargeBuffer(p, n * sizeof(T)); }

    // A resize without a value leaves the new elements as they are.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const UninitialisedAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const UninitialisedAllocator<U>&) const noexcept {
        return false;
    }
};

// An image-sized array whose resize() leaves new elements unwritten.
template <typename T>
using LargeBuffer = std::vector<T, UninitialisedAllocator<T>>;

}  // namespace vesk
