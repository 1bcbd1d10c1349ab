/*
 * Rounds a buffer's start up and its end down to 2 MiB boundaries and advises huge pages for that
 * span.
 */
#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace lumora::memory {

void AdviseHugePages(void* buffer, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  // Example: begin 0x100000 and size 5 MiB give start 0x200000 and end 0x600000, which is two
  // whole huge pages.
  const std::uintptr_t start = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (begin + size) & ~(kHuge - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace lumora::memory
