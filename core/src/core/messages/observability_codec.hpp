// The one special wire form among the log and span records: the source of a log entry, an
// enumeration with fields. Every other log and span record is described where it is declared
// and takes the generic record codec and debug form.
#pragma once

#include <string>

#include "core/logs/log_types.hpp"
#include "core/tracing/span_types.hpp"
#include "core/wire/wire.hpp"

namespace molvex::wire {

// An enumeration with fields: `Scheduler` is the index 0 alone, `Worker` the index 1 and the address.
template <>
struct Codec<LogSource> {
  static constexpr size_t min_size = 4;
  static void encode(Writer& w, const LogSource& v) {
    w.put_u32(static_cast<uint32_t>(v.kind));
    if (v.is_worker()) w.put_str(v.address);
  }
  static void decode(Reader& r, LogSource& v) {
    uint32_t index = 0;
    if (!r.get_variant_index(index, 2)) return;
    v = LogSource{};
    if (index == 1) {
      v.kind = LogSource::Kind::Worker;
      decode_value(r, v.address);
    }
  }
};

template <>
struct Debug<LogSource> {
  static void print(std::string& out, const LogSource& v) {
    if (!v.is_worker()) {
      out += "Scheduler";
      return;
    }
    out += "Worker { address: ";
    append_debug_quoted(out, v.address);
    out += " }";
  }
};

}  // namespace molvex::wire
