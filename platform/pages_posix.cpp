#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/pages.hpp"

namespace velk_platform {

void* allocate_pages(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void release_pages(void* pages, std::size_t size) noexcept {
  if (pages != nullptr) ::munmap(pages, size);
}

void return_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace velk_platform
