// A compact JSON writer for the query API's reports.
//
// Keys come out in the order they are written; no spaces or line breaks. Doubles use the
// shortest text that reads back to the same value, a whole number keeps ".0" (5.0), and
// NaN or infinities are written as null. Strings are escaped as the grammar requires; bytes
// that are not valid UTF-8 (task keys and log text come from clients and workers) are
// replaced by U+FFFD, so the output is always valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/json_string.hpp"

namespace molvex::observability {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next value's key (inside an object).
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& u64(uint64_t v);
  JsonWriter& i64(int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();

  // key + value shorthands.
  JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& field_u64(std::string_view k, uint64_t v) { return key(k).u64(v); }
  JsonWriter& field_i64(std::string_view k, int64_t v) { return key(k).i64(v); }
  JsonWriter& field_f64(std::string_view k, double v) { return key(k).f64(v); }
  JsonWriter& field_bool(std::string_view k, bool v) { return key(k).boolean(v); }
  // Absent values as null.
  JsonWriter& field_opt(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    return v ? string(*v) : null();
  }
  JsonWriter& field_opt_u64(std::string_view k, std::optional<uint64_t> v) {
    key(k);
    return v ? u64(*v) : null();
  }

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // Per open container: whether a value was written (so the next needs a comma).
  std::vector<char> has_item_;
  bool after_key_ = false;
};

// Shortest round-trip text of a double as the writer puts it ("5.0", "0.1", "1e+300",
// "null" for NaN and infinities).
void append_json_double(std::string& out, double v);

}  // namespace molvex::observability
