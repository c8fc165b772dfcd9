/*
 * Builds and frees the shared block behind TaskKey, cuts the prefix out of a key, and maps the
 * task states to and from their names. A key's header and text share one allocation, made by the
 * constructor and released through destroy by the last owner.
 */
#include "core/types/task_key.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace molvex {

TaskKey::TaskKey(std::string_view text) {
  // Leaves `rep_` null, the same as a default key.
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("task key longer than 4 GiB");
  // The text starts at `data`, inside the header struct; the extra byte holds the terminator.
  void* mem = std::malloc(offsetof(Rep, data) + text.size() + 1);
  if (!mem) throw std::bad_alloc();
  rep_ = new (mem) Rep{{1}, static_cast<uint32_t>(text.size()), hash_bytes(text), {0}};
  std::memcpy(rep_->data, text.data(), text.size());
  rep_->data[text.size()] = '\0';
}

// Must equal the hash of an empty view, so that probing a map with "" finds the empty key.
size_t TaskKey::empty_hash() noexcept {
  static const size_t h = hash_bytes(std::string_view());
  return h;
}

// The block came from malloc and placement new, so it is destroyed by hand and freed, not deleted.
void TaskKey::destroy(Rep* rep) noexcept {
  rep->~Rep();
  std::free(rep);
}

// Keeps the first word and each purely alphabetic word after it: "('read-csv-12ab', 0)" loses its
// opening marks, accepts "csv", stops at "1" and gives "read-csv".
std::string_view key_split(std::string_view key) noexcept {
  size_t start = 0;
  while (start < key.size() && (key[start] == '(' || key[start] == '"' || key[start] == '\'')) ++start;
  std::string_view s = key.substr(start);
  if (s.empty()) return s;
  size_t first_end = s.find('-');
  if (first_end == 0) return s;
  if (first_end == std::string_view::npos) return s;
  size_t end = first_end;  // the prefix is s[0, end)
  while (end < s.size()) {
    // s[end] is '-'; look at the next word.
    size_t word_start = end + 1;
    size_t word_end = word_start;
    while (word_end < s.size() && s[word_end] != '-') {
      char c = s[word_end];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alpha) return s.substr(0, end);
      ++word_end;
    }
    // An empty word ends the prefix too: "a--b" gives "a".
    if (word_end == word_start) return s.substr(0, end);
    end = word_end;
  }
  return s.substr(0, end);
}

namespace {
// Each name sits at its enumerator's value; to_string indexes by it and parse_named casts the
// index back, so keep both orders equal.
constexpr std::array<std::string_view, kSchedulerTaskStateCount> kSchedulerNames = {
    "Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"};
constexpr std::array<std::string_view, kWorkerTaskStateCount> kWorkerNames = {
    "Released", "Waiting", "WaitingOnDisk", "Ready", "Executing", "Memory", "Disk", "Error"};

template <class E, size_t N>
bool parse_named(std::string_view text, const std::array<std::string_view, N>& names, E& out) noexcept {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}
}  // namespace

std::string_view to_string(SchedulerTaskState s) noexcept { return kSchedulerNames[static_cast<size_t>(s)]; }
std::string_view to_string(WorkerTaskState s) noexcept { return kWorkerNames[static_cast<size_t>(s)]; }
bool parse_state(std::string_view text, SchedulerTaskState& out) noexcept {
  return parse_named(text, kSchedulerNames, out);
}
bool parse_state(std::string_view text, WorkerTaskState& out) noexcept { return parse_named(text, kWorkerNames, out); }

}  // namespace molvex
