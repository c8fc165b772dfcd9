/*
 * Instantiates the owned byte vector's members once for the program.
 */
#include "core/wire/buffer_cache.hpp"

template class std::vector<uint8_t, molvex::wire::ByteAllocator<uint8_t>>;
