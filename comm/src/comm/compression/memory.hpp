// Large buffers of the codecs. A fresh buffer of tens of MiB costs one page
// fault per 4 KiB page, which on virtual machines outweighs the codec work;
// asking for huge pages on such buffers cuts the fault count by 512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/wire/bytes.hpp"

namespace molvex::compression {

using wire::advise_huge_pages;
using wire::reserved_bytes;

// Faults in, writable, the whole pages inside [p, p + n) without changing
// their contents, so that a later writer does not stop on each of them.
// Purely an optimisation; failures (an older kernel) are ignored.
void populate_pages(void* p, size_t n);

// Gives the whole pages inside [p, p + n) back to the system; they read as
// zeros when touched again. For memory that holds nothing of value.
void release_pages(void* p, size_t n);

// An uninitialised buffer of n bytes with the advice applied.
std::unique_ptr<uint8_t[]> scratch_buffer(size_t n);

}  // namespace molvex::compression
