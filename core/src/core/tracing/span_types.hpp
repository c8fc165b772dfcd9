// Timing span records: the stored form, the wire form and the query filter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/types/task_key.hpp"

namespace molvex {

// A finished span as the collector stores it.
struct SpanEvent {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  // Dotted by component ("scheduler.decide_worker"). Normally a string literal; spans that
  // arrive from elsewhere own their name through `name_owner`.
  std::string_view name;
  std::shared_ptr<const std::string> name_owner;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<TaskKey> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
  // The node of the process whose thread recorded the span (set_span_origin_of_this_thread);
  // 0 for none. Stays in the process: the wire form does not carry it.
  uint64_t origin = 0;

  void set_owned_name(std::string n) {
    name_owner = std::make_shared<const std::string>(std::move(n));
    name = *name_owner;
  }
  uint64_t duration_ns() const noexcept { return end_ns > start_ns ? end_ns - start_ns : 0; }
};

// The form that crosses the wire and reaches Python; fields in wire order.
struct SpanEventWire {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
  friend bool operator==(const SpanEventWire&, const SpanEventWire&) = default;
};
BOOST_DESCRIBE_STRUCT(SpanEventWire, (), (trace_id, span_id, parent_span_id, name, start_ns, end_ns, count, keys, metadata))

SpanEventWire to_wire(const SpanEvent& e);
SpanEvent from_wire(SpanEventWire w);

// Carried by QuerySpans; seven optional fields in wire order.
struct SpanFilter {
  std::optional<std::string> name_prefix;
  std::optional<uint64_t> min_duration_ns;
  std::optional<std::string> task_key;
  std::optional<uint64_t> start_ns;  // keep spans that end after it
  std::optional<uint64_t> end_ns;    // keep spans that start before it
  std::optional<uint64_t> limit;
  std::optional<uint64_t> min_span_id;
  friend bool operator==(const SpanFilter&, const SpanFilter&) = default;

  // Every field but `limit`.
  bool matches(const SpanEvent& span) const;
};
BOOST_DESCRIBE_STRUCT(SpanFilter, (), (name_prefix, min_duration_ns, task_key, start_ns, end_ns, limit, min_span_id))

}  // namespace molvex
