// Task keys, priorities and the two task-state enumerations shared by every side.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace molvex {

// An immutable UTF-8 string shared by every copy, with its hash computed once.
// Copies cost one atomic increment; equality and order are by bytes.
class TaskKey {
 public:
  TaskKey() = default;
  // The longest text a key holds: its length is kept in 32 bits.
  static constexpr size_t kMaxSize = 0xFFFF'FFFFu;

  // Explicit: every conversion from text allocates, so none may happen unseen.
  explicit TaskKey(std::string_view text);
  explicit TaskKey(const char* text) : TaskKey(std::string_view(text)) {}
  explicit TaskKey(const std::string& text) : TaskKey(std::string_view(text)) {}

  TaskKey(const TaskKey& other) noexcept : rep_(other.rep_) { retain(); }
  TaskKey(TaskKey&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  TaskKey& operator=(const TaskKey& other) noexcept {
    if (rep_ != other.rep_) {
      other.retain();
      release();
      rep_ = other.rep_;
    }
    return *this;
  }
  TaskKey& operator=(TaskKey&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~TaskKey() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->data, rep_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return rep_ ? rep_->data : ""; }
  size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  size_t hash() const noexcept { return rep_ ? rep_->hash : empty_hash(); }
  // Number of owners of the shared text (0 for the empty default key).
  uint32_t use_count() const noexcept { return rep_ ? rep_->refs.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const TaskKey& a, const TaskKey& b) noexcept {
    if (a.rep_ == b.rep_) return true;
    return a.hash() == b.hash() && a.view() == b.view();
  }
  friend bool operator==(const TaskKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const TaskKey& a, const TaskKey& b) noexcept {
    return a.view() <=> b.view();
  }

  static size_t hash_bytes(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    size_t hash;
    char data[1];
  };
  static size_t empty_hash() noexcept;
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // The decrement is inline: keys are copied and dropped on every hot path, and
  // only the last owner pays for the call that frees the text.
  void release() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(rep_);
    rep_ = nullptr;
  }
  static void destroy(Rep* rep) noexcept;

  Rep* rep_ = nullptr;
};

// Transparent hashing so maps keyed by TaskKey can be probed with a string_view.
struct TaskKeyHash {
  using is_transparent = void;
  size_t operator()(const TaskKey& k) const noexcept { return k.hash(); }
  size_t operator()(std::string_view s) const noexcept { return TaskKey::hash_bytes(s); }
};
struct TaskKeyEq {
  using is_transparent = void;
  bool operator()(const TaskKey& a, const TaskKey& b) const noexcept { return a == b; }
  bool operator()(const TaskKey& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const TaskKey& b) const noexcept { return a == b.view(); }
};

// The smaller pair runs first.
struct Priority {
  int64_t first = 0;
  int32_t second = 0;
  friend constexpr auto operator<=>(const Priority&, const Priority&) = default;
};

// The task prefix: a view into `key`, never allocated.
std::string_view key_split(std::string_view key) noexcept;

enum class SchedulerTaskState : uint8_t {
  Released = 0,
  Waiting = 1,
  Queued = 2,
  NoWorker = 3,
  Processing = 4,
  Memory = 5,
  Erred = 6,
  Forgotten = 7,
};
inline constexpr size_t kSchedulerTaskStateCount = 8;

enum class WorkerTaskState : uint8_t {
  Released = 0,
  Waiting = 1,
  WaitingOnDisk = 2,
  Ready = 3,
  Executing = 4,
  Memory = 5,
  Disk = 6,
  Error = 7,
};
inline constexpr size_t kWorkerTaskStateCount = 8;

std::string_view to_string(SchedulerTaskState s) noexcept;
std::string_view to_string(WorkerTaskState s) noexcept;
// Parses the text form; false when the text names no state.
bool parse_state(std::string_view text, SchedulerTaskState& out) noexcept;
bool parse_state(std::string_view text, WorkerTaskState& out) noexcept;

}  // namespace molvex

template <>
struct std::hash<molvex::TaskKey> {
  size_t operator()(const molvex::TaskKey& k) const noexcept { return k.hash(); }
};

template <>
struct fmt::formatter<molvex::TaskKey> : fmt::formatter<std::string_view> {
  auto format(const molvex::TaskKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.view(), ctx);
  }
};
template <>
struct fmt::formatter<molvex::SchedulerTaskState> : fmt::formatter<std::string_view> {
  auto format(molvex::SchedulerTaskState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(molvex::to_string(s), ctx);
  }
};
template <>
struct fmt::formatter<molvex::WorkerTaskState> : fmt::formatter<std::string_view> {
  auto format(molvex::WorkerTaskState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(molvex::to_string(s), ctx);
  }
};
