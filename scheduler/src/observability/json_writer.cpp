/*
 * Writes JSON straight into one output string, without building a tree first. Value and key
 * methods call separate() before they append, and it decides from two pieces of state whether a
 * comma is due: a stack with one flag per open container, and a mark that a key was just written.
 * Begin and end calls must therefore pair up, and a key must be followed by its value. Strings and
 * doubles go through the two append functions, which also work on a plain string.
 */
#include "observability/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace molvex::observability {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  // Does not check the length itself, so the tests of left must stand before it and cut the
  // expression short.
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII; like stray continuation bytes, they fall
  // through to 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, n = s.size();
  while (i < n) {
    // Runs of plain ASCII are copied in one go.
    size_t run = i;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8_sequence(s, i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for one invalid byte
        // Moving on by one byte lets a valid character right after a bad one survive. A cut-off E2
        // 82 at the end gives two replacement characters.
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
    ++i;
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold every shortest form
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out.append(text);
  // Keeps a whole number recognisable as a double: 1.0 is printed as "1" and becomes "1.0", while
  // "1e+30" already has its mark.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// In {"a":1,"b":2} the key "a" sets the object's flag, 1 uses up the key mark and adds no comma,
// and "b" finds the flag set and writes one. At top level the stack is empty and nothing is
// written.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_item_.empty()) {
    if (has_item_.back()) out_.push_back(',');
    has_item_.back() = 1;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  // Pushed after separate(), which has to see the parent's flag and not the new container's.
  has_item_.push_back(0);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  has_item_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  has_item_.push_back(0);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  has_item_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  return *this;
}
JsonWriter& JsonWriter::u64(uint64_t v) {
  separate();
  // The longest value has 20 digits, so the conversion cannot run out of room and its error code
  // is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::i64(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::f64(double v) {
  separate();
  append_json_double(out_, v);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

}  // namespace molvex::observability
