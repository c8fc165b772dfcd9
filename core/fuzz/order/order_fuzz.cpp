// Feeds order_indexed arbitrary dependency rows. Every input must end with
// priorities or an error (never a crash or a hang), and priorities must put
// each task after the tasks it depends on.
//
// Layout: byte 0 picks the mode (even: rows that only point to lower ids, so
// mostly acyclic; odd: free-form ends and ids), byte 1 the task count, byte 2
// the external key count; then per task one flags byte (bit 0: not a task,
// bits 1-2: key name from a small set so that texts repeat, bits 3-7: row
// length) and its ids, one byte each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/order/order.hpp"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  bool done() const { return pos >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace molvex::order;
  Reader in{data, size};
  const bool free_form = in.next() & 1;
  const size_t n = in.next() % 64;
  const size_t m = in.next() % 8;

  static const char* names[] = {"a", "b", "ab", "\xc3\xa9"};
  std::vector<std::string> keys, external;
  std::vector<uint32_t> ends, targets;
  std::vector<uint8_t> is_task;
  for (size_t i = 0; i < n; ++i) {
    uint8_t flags = in.next();
    is_task.push_back((flags & 1) ? 0 : 1);
    keys.push_back(std::string(names[(flags >> 1) & 3]) + std::to_string(i % 5));
    size_t len = flags >> 3;
    for (size_t k = 0; k < len && !in.done(); ++k) {
      uint8_t b = in.next();
      if (free_form) {
        targets.push_back(b);
      } else if (i > 0 && (b & 0x80) == 0) {
        targets.push_back(static_cast<uint32_t>(b % i));
      } else if (m > 0) {
        targets.push_back(static_cast<uint32_t>(n + b % m));
      }
    }
    ends.push_back(static_cast<uint32_t>(targets.size()));
  }
  if (free_form && n > 0) {
    // Shuffle some ends to exercise the bounds checks.
    uint8_t twist = in.next();
    if (twist & 1) ends[twist % n] = in.next();
    if (twist & 2) ends.pop_back();
  }
  for (size_t j = 0; j < m; ++j) external.push_back("x" + std::to_string(in.next() % 12));

  std::vector<std::string_view> kv(keys.begin(), keys.end());
  std::vector<std::string_view> ev(external.begin(), external.end());
  OrderResult result = order_indexed(kv, ends, targets, is_task, ev);
  if (!result.ok()) {
    if (result.error().display().empty()) __builtin_trap();
    return 0;
  }
  const std::vector<uint64_t>& p = result.value();
  if (p.size() != n) __builtin_trap();
  // Check each task against the tasks it depends on.
  uint32_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t k = start; k < ends[i]; ++k) {
      uint32_t d = targets[k];
      if (is_task[i] && d < n && d != i && !(p[d] < p[i])) __builtin_trap();
    }
    start = ends[i];
  }
  return 0;
}
