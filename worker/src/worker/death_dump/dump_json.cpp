/*
 * Turns a JSON value into text by walking it recursively and appending to a single string. Scalars
 * are written directly, arrays keep their order, and objects are sorted at each level before their
 * members are written. The input is only read, never reordered.
 */
#include "worker/death_dump/dump_json.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>


namespace molvex::worker {

namespace {

void append_double(std::string& out, double d) {
  std::string t = fmt::format("{}", d);  // shortest text that reads back to the same double
  // Keeps a whole-valued double recognisable as a double: 2.0 formats as "2" and becomes "2.0",
  // while "0.5" and "1e+20" stay as they are.
  if (t.find_first_of(".eEna") == std::string::npos) t += ".0";
  out += t;
}

void append_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: append_double(out, v.get_double()); break;
    case boost::json::kind::string: append_json_string(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      // Pointers are sorted instead of copies, which is cheap and leaves the const object alone;
      // they stay valid because nothing modifies it meanwhile.
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, kv->key());
        out += ':';
        append_value(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_sorted_compact_json(const boost::json::value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace molvex::worker
