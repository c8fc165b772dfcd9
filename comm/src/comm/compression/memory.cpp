/*
 * Shrinks byte ranges to the whole 4096-byte pages inside them for madvise, whose result is
 * ignored, and hands out uninitialised scratch memory.
 */
#include "comm/compression/memory.hpp"

#include <sys/mman.h>

namespace molvex::compression {

void populate_pages(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  // The start rounds up and the end down: p = 5000, n = 10000 gives [8192, 12288).
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (p != nullptr && end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void release_pages(void* p, size_t n) {
  constexpr uintptr_t kPage = 4096;
  // Inward rounding is essential here, because dropping a partly covered page would also discard a
  // neighbour's bytes.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (p != nullptr && end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::unique_ptr<uint8_t[]> scratch_buffer(size_t n) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(n);
  advise_huge_pages(buf.get(), n);
  return buf;
}

}  // namespace molvex::compression
