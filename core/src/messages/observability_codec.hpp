// Wire and debug forms of the captured log records (`LogsResponse`) and of the span records
// (`SpansResponse`, `ClientTelemetry`, `QuerySpans`).
#pragma once

#include <string>

#include "logs/log_types.hpp"
#include "tracing/span_types.hpp"
#include "wire/wire.hpp"

namespace molvex::wire {

// A 4-byte variant index, like every enumeration on the wire.
template <>
struct Codec<LogLevel> : IndexEnumCodec<LogLevel, kLogLevelCount> {};

// Prints the bare level name without quotes, unlike the string fields of a log entry.
template <>
struct Debug<LogLevel> {
  static void print(std::string& out, LogLevel v) { out += to_string(v); }
};

// An enumeration with fields: `Scheduler` is the index 0 alone, `Worker` the index 1 and the address.
template <>
struct Codec<LogSource> {
  // The smallest form is a Scheduler source, which is the index alone; a worker's address comes on
  // top.
  static constexpr size_t min_size = 4;
  static void encode(Writer& w, const LogSource& v) {
    // The numeric value of `kind` is the wire index, so Scheduler has to stay 0 and Worker 1;
    // decode tests for 1 by number.
    w.put_u32(static_cast<uint32_t>(v.kind));
    if (v.is_worker()) w.put_str(v.address);
  }
  static void decode(Reader& r, LogSource& v) {
    uint32_t index = 0;
    // An index that cannot be read, or is not below 2, leaves `v` as it was.
    if (!r.get_variant_index(index, 2)) return;
    // Clears an address left from an earlier use of `v`, since a Scheduler source carries none to
    // overwrite it.
    v = LogSource{};
    if (index == 1) {
      v.kind = LogSource::Kind::Worker;
      decode_value(r, v.address);
    }
  }
};

// A scheduler prints as the bare word, a worker as Worker { address: "w1" }.
template <>
struct Debug<LogSource> {
  static void print(std::string& out, const LogSource& v) {
    if (!v.is_worker()) {
      out += "Scheduler";
      return;
    }
    out += "Worker { address: ";
    debug_quoted(out, v.address);
    out += " }";
  }
};

template <>
struct Codec<LogEntry> {
  // 32 bytes: the timestamp, the level index, the lengths of two empty strings and a Scheduler
  // source.
  static constexpr size_t min_size = 8 + 4 + 8 + 8 + 4;
  static void encode(Writer& w, const LogEntry& v) {
    w.put_u64(v.timestamp_ns);
    encode_value(w, v.level);
    w.put_str(v.target);
    w.put_str(v.message);
    encode_value(w, v.source);
  }
  // The wire holds no field names or tags, so this order must match encode line by line.
  static void decode(Reader& r, LogEntry& v) {
    decode_value(r, v.timestamp_ns);
    decode_value(r, v.level);
    decode_value(r, v.target);
    decode_value(r, v.message);
    decode_value(r, v.source);
  }
};

template <>
struct Debug<LogEntry> {
  static void print(std::string& out, const LogEntry& v) {
    out += "LogEntry { timestamp_ns: ";
    debug_append(out, v.timestamp_ns);
    out += ", level: ";
    debug_append(out, v.level);
    out += ", target: ";
    debug_append(out, v.target);
    out += ", message: ";
    debug_append(out, v.message);
    out += ", source: ";
    debug_append(out, v.source);
    out += " }";
  }
};

// Span records: their fields in declaration order, like any record.
namespace detail {
// This one list drives encode, decode and the debug text, so adding or moving a field changes the
// wire format in both directions at once. `T` deduces as const for writing and printing and as
// mutable for decoding. The names reach only the debug text.
template <class T, class Fn>
void span_wire_fields(T& v, Fn&& fn) {
  fn("trace_id", v.trace_id);
  fn("span_id", v.span_id);
  fn("parent_span_id", v.parent_span_id);
  fn("name", v.name);
  fn("start_ns", v.start_ns);
  fn("end_ns", v.end_ns);
  fn("count", v.count);
  fn("keys", v.keys);
  fn("metadata", v.metadata);
}
// The same scheme for the filter: the order here is the wire order.
template <class T, class Fn>
void span_filter_fields(T& v, Fn&& fn) {
  fn("name_prefix", v.name_prefix);
  fn("min_duration_ns", v.min_duration_ns);
  fn("task_key", v.task_key);
  fn("start_ns", v.start_ns);
  fn("end_ns", v.end_ns);
  fn("limit", v.limit);
  fn("min_span_id", v.min_span_id);
}
}  // namespace detail

template <>
struct Codec<SpanEventWire> {
  // In field order: three ids, the length of the name, two times, one byte for `count`, and the
  // lengths of `keys` and `metadata`, 65 bytes in all.
  static constexpr size_t min_size = 8 * 3 + 8 + 8 * 2 + 1 + 8 + 8;
  static void encode(Writer& w, const SpanEventWire& v) {
    detail::span_wire_fields(v, [&](const char*, const auto& f) { encode_value(w, f); });
  }
  static void decode(Reader& r, SpanEventWire& v) {
    detail::span_wire_fields(v, [&](const char*, auto& f) {
      // The field list cannot stop early, so each step checks the reader itself. After a failure
      // the remaining fields keep the values they had.
      if (r.ok()) decode_value(r, f);
    });
  }
};

template <>
struct Codec<SpanFilter> {
  // Seven fields of at least one byte each; a field added to span_filter_fields has to be counted
  // here too.
  static constexpr size_t min_size = 7;
  static void encode(Writer& w, const SpanFilter& v) {
    detail::span_filter_fields(v, [&](const char*, const auto& f) { encode_value(w, f); });
  }
  static void decode(Reader& r, SpanFilter& v) {
    detail::span_filter_fields(v, [&](const char*, auto& f) {
      if (r.ok()) decode_value(r, f);
    });
  }
};

template <>
struct Debug<SpanEventWire> {
  static void print(std::string& out, const SpanEventWire& v) {
    out += "SpanEventWire { ";
    // Puts the separator before every field but the first, so the list needs no special last
    // field.
    bool first = true;
    detail::span_wire_fields(v, [&](const char* name, const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      debug_append(out, f);
    });
    out += " }";
  }
};

template <>
struct Debug<SpanFilter> {
  static void print(std::string& out, const SpanFilter& v) {
    out += "SpanFilter { ";
    bool first = true;
    detail::span_filter_fields(v, [&](const char* name, const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      debug_append(out, f);
    });
    out += " }";
  }
};

}  // namespace molvex::wire
