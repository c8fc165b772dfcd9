// Decompression bombs: a container decoded under a caller's limit may cost
// memory in proportion to what its bytes can really expand to, capped by that
// limit, and never in proportion to the lengths it declares. Every allocation
// of the decode, on any thread, is counted through the sanitizer's hooks.
//
// Input: 4 bytes giving the limit (at most 64 MiB), then the container.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "comm/compression/compression.hpp"

using namespace molvex::compression;

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  int64_t now = g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed) || p == nullptr) return;
  // Blocks allocated before counting began may be freed during it; the live
  // figure can then dip below zero, which only lowers the peak measured.
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))),
                   std::memory_order_relaxed);
}

// The most any codec's data of n bytes can decode to (Zstandard's RLE blocks:
// 128 KiB from 4 bytes; LZ4 and the raw forms stay far below).
uint64_t expansion_bound(size_t n) { return (uint64_t{n} / 4 + 1) << 17; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CompressPool pool(4);
  if (size < 4) return 0;
  const size_t max_output = (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                             uint32_t{data[3]} << 24) & ((64u << 20) - 1);
  ByteView container(data + 4, size - 4);

  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  DecompressResult r = decompress(container, max_output, pool);
  g_counting.store(false);

  if (r.ok() && r.value().size() > max_output) std::abort();
  // The output, a copy while the output grows or leaves a scratch buffer,
  // and the unshuffled copy of a shuffled payload: a few times the bound,
  // plus the record tables, which the input's length bounds.
  const uint64_t bound = std::min<uint64_t>(max_output, expansion_bound(container.size()));
  const uint64_t allowed = 4 * bound + 64 * uint64_t{container.size()} + (1u << 20);
  const int64_t peak = g_peak.load();
  if (peak > 0 && static_cast<uint64_t>(peak) > allowed) {
    std::fprintf(stderr, "decode of %zu bytes under a limit of %zu allocated %lld bytes at its peak (allowed %llu)\n",
                 container.size(), max_output, static_cast<long long>(peak),
                 static_cast<unsigned long long>(allowed));
    std::abort();
  }
  return 0;
}
