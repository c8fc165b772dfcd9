// Growing a hash table ahead of a known number of insertions.
#pragma once

#include <cstddef>

namespace molvex {

// Room for `extra` more entries, made in one step when they would not fit. reserve() alone
// would also shrink a table that has more room than that, rehashing it on every call.
template <class Table>
void make_room(Table& table, size_t extra) {
  if (table.size() + extra > table.max_load()) table.reserve(table.size() + extra);
}

}  // namespace molvex
