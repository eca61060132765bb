#include <malloc.h>
#include <windows.h>

#include "platform/pages.hpp"

namespace velk_platform {

void* allocate_pages(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void release_pages(void* pages, std::size_t /*size*/) noexcept {
  // MEM_RELEASE frees the whole reservation and requires a size of 0.
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

void return_free_heap() noexcept { (void)::_heapmin(); }

}  // namespace velk_platform
