// Static task ordering: one priority for every task of a graph whose
// dependencies arrive already resolved to integer ids. Lower runs first.
//
// The whole computation lives in flat arrays indexed by 32-bit node ids and
// never recurses, so graphs of millions of tasks and chains of any length are
// fine. It is a pure function: no I/O, no logging, no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace molvex::order {

class OrderError {
 public:
  enum class Kind : uint8_t { Cycle, Invalid, DuplicateTaskKey };

  static OrderError cycle(std::vector<std::string> keys) {
    return OrderError(Kind::Cycle, std::move(keys), {});
  }
  static OrderError invalid(std::string message) { return OrderError(Kind::Invalid, {}, std::move(message)); }
  static OrderError duplicate_task_key(std::string key) {
    return OrderError(Kind::DuplicateTaskKey, {}, std::move(key));
  }

  Kind kind() const { return kind_; }
  // The cycle's key texts (Cycle only): each key depends on the one after it,
  // and the list starts and ends with the same key.
  const std::vector<std::string>& cycle_keys() const { return cycle_; }
  // The message (Invalid) or the repeated key (DuplicateTaskKey).
  const std::string& detail() const { return detail_; }

  // The one text form callers show.
  std::string display() const;

 private:
  OrderError(Kind kind, std::vector<std::string> cycle, std::string detail)
      : kind_(kind), cycle_(std::move(cycle)), detail_(std::move(detail)) {}
  Kind kind_;
  std::vector<std::string> cycle_;
  std::string detail_;
};

// Either the n priorities, in the order of the keys, or the error.
class OrderResult {
 public:
  OrderResult(std::vector<uint64_t> priorities) : v_(std::move(priorities)) {}
  OrderResult(OrderError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const std::vector<uint64_t>& value() const& { return std::get<0>(v_); }
  std::vector<uint64_t>&& value() && { return std::get<0>(std::move(v_)); }
  const OrderError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::vector<uint64_t>, OrderError> v_;
};

// Orders n tasks. keys[i] is task i; its dependency ids are
// dep_targets[dep_ends[i-1] .. dep_ends[i]] (0 starts task 0). An id below n is
// a task, id n + j stands for external_keys[j]: data that already exists and
// gets no entry in the result. is_task[i] (non-zero for a task) says whether
// key i may be set aside as a non-task leaf or a shared data root. The inputs
// are only read.
OrderResult order_indexed(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const std::string_view> external_keys);

}  // namespace molvex::order
