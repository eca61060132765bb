#pragma once
// Memory taken from the operating system in whole pages and given back to it when released. A
// large buffer that lives only for one computation (a password hash's 19 MiB) would otherwise
// stay in the heap of the thread that freed it for the rest of the process's life.

#include <cstddef>

namespace velk_platform {

// `size` bytes of zeroed, private, read-write memory, or nullptr when the system refuses.
void* allocate_pages(std::size_t size) noexcept;
// Gives back memory from `allocate_pages` of the same `size`.
void release_pages(void* pages, std::size_t size) noexcept;

// Hands the heap's free memory back to the system. The C library keeps what a burst of work
// freed (in glibc, in the arena of each thread that allocated it) for reuse, and the process
// would go on holding it; this costs a walk over the heaps, so callers use it after such bursts.
void return_free_heap() noexcept;

}  // namespace velk_platform
