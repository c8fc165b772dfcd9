// The table of MOLVEX_* variables: one slot per variable, its default and its rule.
#include "core/config/config.hpp"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace molvex::config {

// ---------------------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------------------

namespace {

// Takes a decoded code point, not a byte; both callers decode multi-byte sequences before asking.
bool is_unicode_space(uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80.
bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the white-space character that starts at s[i], or 0.
// A malformed sequence is not white space: only well-formed encodings of the space code points
// are trimmed, so "\xC2 " keeps its invalid byte for the validity check that follows.
size_t space_at_front(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (u(0) < 0x80) return is_unicode_space(u(0)) ? 1 : 0;
  // After the lead byte 0xC2 the second byte equals the code point itself: C2 A0 is U+00A0. That
  // is why u(1) goes to is_unicode_space undecoded, and why it must first be known to be a
  // continuation byte; a plain 0x20 there would otherwise count as a space.
  if (s.size() >= 2 && u(0) == 0xC2)
    return is_continuation(u(1)) && is_unicode_space(u(1)) ? 2 : 0;  // U+0085, U+00A0
  if (s.size() >= 3 && (u(0) & 0xF0) == 0xE0 && is_continuation(u(1)) && is_continuation(u(2))) {
    // Takes 4, 6 and 6 payload bits from the three bytes. For E2 80 83 this gives 0x2000 | 0 |
    // 0x03 = U+2003, which lies in the 0x2000 to 0x200A range.
    uint32_t cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// Mirror of space_at_front that looks backwards from the last byte. Since the lead byte comes
// first, the candidate positions are n-2 for a two-byte space and n-3 for a three-byte one, each
// tried only when the text is long enough.
size_t space_at_back(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n = s.size();
  if (u(n - 1) < 0x80) return is_unicode_space(u(n - 1)) ? 1 : 0;
  if (n >= 2 && u(n - 2) == 0xC2 && is_continuation(u(n - 1)) && is_unicode_space(u(n - 1)))
    return 2;
  if (n >= 3 && (u(n - 3) & 0xF0) == 0xE0 && is_continuation(u(n - 2)) && is_continuation(u(n - 1))) {
    uint32_t cp = ((u(n - 3) & 0x0F) << 12) | ((u(n - 2) & 0x3F) << 6) | (u(n - 1) & 0x3F);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test comes first because substr with a wrapped-around position would throw out of a
  // noexcept function.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Folds A to Z by hand, so the answer does not depend on the process locale. Bytes outside that
// range must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Despite its name, `secs` is a count of whatever unit `scale_to_ns` describes; parse_duration
// also passes milliseconds with 1'000'000.
Duration saturating_seconds(uint64_t secs, uint64_t scale_to_ns) noexcept {
  constexpr auto max = std::numeric_limits<Duration::rep>::max();
  // Dividing the limit avoids the overflow that multiplying first could cause. With a signed
  // 64-bit rep and a scale of 1'000'000'000, 9223372036 still fits and 9223372037 yields the
  // maximum.
  if (secs > static_cast<uint64_t>(max) / scale_to_ns) return Duration(max);
  return Duration(static_cast<Duration::rep>(secs * scale_to_ns));
}

}  // namespace

// Strips one character per step until the helpers return 0, which they also do for empty text, so
// a string of spaces ends as an empty view. The result points into the caller's buffer and is
// valid only as long as that buffer is.
std::string_view trim(std::string_view s) noexcept {
  while (size_t k = space_at_front(s)) s.remove_prefix(k);
  while (size_t k = space_at_back(s)) s.remove_suffix(k);
  return s;
}

// Accepts one optional plus and then digits to the end. Empty text, a lone "+", inner spaces and
// values above the 64-bit maximum all give nullopt; leading zeros are fine.
std::optional<uint64_t> parse_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checks v * 10 + d before computing it. The maximum ends in ...1615: with v =
    // 1844674407370955161, d = 5 passes because (max - 5) / 10 equals v, while d = 6 lowers the
    // bound to ...160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) noexcept {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // parse_unsigned would accept a plus of its own, so without this test "-+5" and "++5" would
  // pass. A second minus needs no test here, because parse_unsigned refuses it as a non-digit.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto mag = parse_unsigned(s);
  if (!mag) return std::nullopt;
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (*mag > limit + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64_t form, so it cannot be cast and
    // then negated like the others; the minimum is returned directly.
    if (*mag == limit + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*mag);
  }
  if (*mag > limit) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

// Parses at 64 bits and then checks the range, so 2147483648 is refused instead of wrapping to a
// negative number.
std::optional<int32_t> parse_i32(std::string_view s) noexcept {
  auto v = parse_i64(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*v);
}

// Infinity and NaN words can come back as values, and so can an infinity for an overflowing
// magnitude. Callers that need a finite number must check for it themselves, as double_rule and
// parse_latency_ms do.
std::optional<double> parse_double(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars does not take a leading plus, so it is removed above, but it does take a minus.
    // This test keeps "+-1" from being read as -1.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars takes "nan(...)" too; only the plain words count as numbers here.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text has to be consumed: "1.5x" stops at the x and is refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude reads as infinity, too small as zero.
    bool neg = s.front() == '-';
    bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                s.find('-', s.find_first_of("eE")) != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Whole numbers only, in seconds unless the suffix is "ms": "10" and "10 s" both give ten seconds,
// "250ms" gives 250'000'000 ns, and "1.5s" is refused. Zero is accepted; callers that cannot use
// it must reject it.
std::optional<Duration> parse_duration(std::string_view s) noexcept {
  s = trim(s);
  uint64_t scale;
  // "ms" has to be tried before "s", since "250ms" also ends in "s" and would leave "250m", which
  // does not parse.
  if (s.size() >= 2 && ends_with(s, "ms")) {
    s = trim(s.substr(0, s.size() - 2));
    scale = 1'000'000;
  } else if (ends_with(s, "s")) {
    s = trim(s.substr(0, s.size() - 1));
    scale = 1'000'000'000;
  } else {
    scale = 1'000'000'000;
  }
  auto n = parse_unsigned(s);
  if (!n) return std::nullopt;
  return saturating_seconds(*n, scale);
}

// Differs from parse_duration in two ways: a number without a suffix means milliseconds, and
// fractions are allowed. "5" becomes 5 * 0.001 = 0.005 s, or 5'000'000 ns.
std::optional<Duration> parse_latency_ms(std::string_view s) noexcept {
  s = trim(s);
  double unit;
  if (s.size() >= 2 && ends_with(s, "ms")) {
    s = trim(s.substr(0, s.size() - 2));
    unit = 0.001;
  } else if (ends_with(s, "s")) {
    s = trim(s.substr(0, s.size() - 1));
    unit = 1.0;
  } else {
    unit = 0.001;
  }
  auto x = parse_double(s);
  if (!x) return std::nullopt;
  double secs = *x * unit;
  // Written as !(secs > 0) so that NaN fails too. The upper bound is 2^64 seconds; values below it
  // that still exceed Duration are clamped further down. A positive value under half a nanosecond
  // passes here and rounds to zero.
  if (!(secs > 0) || !std::isfinite(secs) || secs >= 18446744073709551616.0) return std::nullopt;
  double ns = std::nearbyint(secs * 1e9);  // default rounding mode: nearest, ties to even
  constexpr auto max = std::numeric_limits<Duration::rep>::max();
  // The comparison happens in double because casting an out-of-range double to an integer is
  // undefined. For a 64-bit rep, max converts to 2^63, one above the real limit, so >= is needed
  // to catch that value.
  if (ns >= static_cast<double>(max)) return Duration(max);
  return Duration(static_cast<Duration::rep>(ns));
}

// ---------------------------------------------------------------------------------------
// Cached slots
// ---------------------------------------------------------------------------------------

namespace {

// Starts at 1 while each slot starts at 0, so the first read of any slot misses and consults the
// environment. Raising it makes every cached value stale at once.
std::atomic<uint64_t> g_generation{1};

struct Env {
  bool present = false;
  bool utf8 = false;
  std::string text;
  // Set and valid UTF-8: the only state in which a value is parsed.
  bool usable() const { return present && utf8; }
};

Env read_env(const char* name) {
  Env e;
  if (const char* v = std::getenv(name)) {
    e.present = true;
    // Copies the text, because the storage getenv points to may change with later changes to the
    // environment.
    e.text = v;
    e.utf8 = valid_utf8(e.text);
  }
  return e;
}

// The part of a slot that does not depend on its value type, which lets the registry point at
// every slot and raw() read the recorded text without knowing T. `gen` tells which generation
// `value` and `raw` belong to; `m` is held while they are refreshed.
struct SlotBase {
  explicit SlotBase(const char* n) : name(n) {}
  const char* name;
  std::atomic<uint64_t> gen{0};
  std::mutex m;
  RawValue raw;
};

template <class T>
struct Slot : SlotBase {
  using SlotBase::SlotBase;
  // Value-initialised just so the slot can exist before its first read; cached() does not return
  // it until a rule has filled it.
  T value{};
};

// Reads the variable at most once per generation; `rule(env, rejected)` gives the value and
// raises `rejected` for a usable text that it did not accept.
template <class T, class Rule>
T cached(Slot<T>& s, Rule rule) {
  uint64_t g = g_generation.load(std::memory_order_acquire);
  // Lock-free path for settings already read. This acquire load pairs with the release store of
  // `gen` below, so a thread that sees the current generation also sees the finished value.
  if (s.gen.load(std::memory_order_acquire) == g) return s.value;
  std::lock_guard lk(s.m);
  // Checked again under the lock: when several threads miss together, the first one fills the slot
  // and the others find the work done.
  if (s.gen.load(std::memory_order_relaxed) != g) {
    Env e = read_env(s.name);
    bool rejected = false;
    // The rule runs while this slot's mutex is held. It may read another setting, which locks a
    // different slot, but reading its own setting or forming a cycle between settings would
    // deadlock.
    s.value = rule(e, rejected);
    // Masking with usable() keeps an unset or badly encoded variable from being reported as
    // rejected, whatever the rule did with the flag.
    s.raw = RawValue{e.present, e.utf8, e.text, rejected && e.usable()};
    // Must stay the last write: once `gen` matches, other threads read `value` without the lock.
    s.gen.store(g, std::memory_order_release);
  }
  return s.value;
}

// `touch` calls the setting's accessor and drops the result, which fills the slot without the
// registry having to know its type.
struct Registered {
  std::string_view name;
  SlotBase* slot;
  void (*touch)();
};

// A function-local static is built on first use, so it exists when the first Registrar runs during
// static initialisation. Entries keep the order in which the settings are defined below.
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

struct Registrar {
  // Reads slot->name, so the slot has to be defined before its registrar; within one source file,
  // definition order is also initialisation order.
  Registrar(SlotBase* slot, void (*touch)()) { registry().push_back({slot->name, slot, touch}); }
};

// ---- Rules --------------------------------------------------------------------------

// Exactly "1".
auto switch_exact_1() {
  // Other texts, such as "true" or " 1", leave the switch off and are not flagged as rejected.
  return [](const Env& e, bool&) { return e.usable() && e.text == "1"; };
}
// On unless exactly "0".
auto on_unless_0() {
  return [](const Env& e, bool&) { return !(e.usable() && e.text == "0"); };
}
// Unsigned decimal, optional "+", no trimming; `accept` decides the range.
template <class Accept>
auto unsigned_rule(uint64_t def, Accept accept) {
  // Captures by value because the returned lambda outlives this call. An unusable variable gives
  // the default silently; a usable text that fails to parse or falls outside the range gives the
  // default and raises `rejected`.
  return [def, accept](const Env& e, bool& rejected) -> uint64_t {
    if (!e.usable()) return def;
    auto v = parse_unsigned(e.text);
    if (!v || !accept(*v)) {
      rejected = true;
      return def;
    }
    return *v;
  };
}
auto any_u64(uint64_t def) {
  return unsigned_rule(def, [](uint64_t) { return true; });
}
auto positive_u64(uint64_t def) {
  return unsigned_rule(def, [](uint64_t v) { return v > 0; });
}
// 0 is read as 1.
auto u64_zero_is_one(uint64_t def) {
  return [def](const Env& e, bool& rejected) -> uint64_t {
    // An explicit 0 is adjusted, not rejected, so `rejected` stays false for it. A default of 0
    // would be turned into 1 in the same way.
    uint64_t v = any_u64(def)(e, rejected);
    return v == 0 ? 1 : v;
  };
}
// A decimal floating-point number, finite, accepted by `accept`; no trimming.
template <class Accept>
auto double_rule(double def, Accept accept) {
  return [def, accept](const Env& e, bool& rejected) -> double {
    if (!e.usable()) return def;
    auto v = parse_double(e.text);
    // parse_double can return infinity or NaN, so finiteness is tested before `accept`, whose
    // comparisons can then assume an ordinary number.
    if (!v || !std::isfinite(*v) || !accept(*v)) {
      rejected = true;
      return def;
    }
    return *v;
  };
}
auto positive_double(double def) {
  return double_rule(def, [](double v) { return v > 0; });
}
auto open_fraction(double def) {
  return double_rule(def, [](double v) { return v > 0 && v < 1; });
}
auto duration_rule(Duration def) {
  return [def](const Env& e, bool& rejected) -> Duration {
    if (!e.usable()) return def;
    auto d = parse_duration(e.text);
    if (!d) {
      rejected = true;
      return def;
    }
    return *d;
  };
}
// Zero is refused: a zero deadline would end every connection before it could speak.
auto positive_duration(Duration def) {
  return [def](const Env& e, bool& rejected) -> Duration {
    Duration d = duration_rule(def)(e, rejected);
    // "0s" parses well and gets past duration_rule, then is flagged and replaced here. The default
    // itself must be above zero.
    if (d > Duration::zero()) return d;
    rejected = true;
    return def;
  };
}
auto latency_rule() {
  return [](const Env& e, bool& rejected) -> std::optional<Duration> {
    if (!e.usable()) return std::nullopt;
    auto d = parse_latency_ms(e.text);
    // Unset and refused texts both yield nullopt; the `rejected` flag kept in the slot is what
    // tells them apart.
    if (!d) rejected = true;
    return d;
  };
}
// Gigabytes per second above 0, in bytes per second.
auto bandwidth_rule() {
  return [](const Env& e, bool& rejected) -> std::optional<double> {
    if (!e.usable()) return std::nullopt;
    auto v = parse_double(e.text);
    // Finite after scaling too: 1e300 GB/s would become an infinite rate.
    if (!v || !std::isfinite(*v * 1e9) || !(*v > 0)) {
      rejected = true;
      return std::nullopt;
    }
    // "10" comes back as 1e10, so callers of the *_gbps settings receive bytes per second and must
    // not scale again.
    return *v * 1e9;
  };
}
// Raw text, whatever its encoding.
auto raw_text() {
  return [](const Env& e, bool&) -> std::optional<std::string> {
    // Tests `present` instead of usable(), so bytes that are not UTF-8 pass through unchanged, and
    // a variable set to nothing gives an empty string, not nullopt.
    if (!e.present) return std::nullopt;
    return e.text;
  };
}

// Prefers the affinity mask, which counts the processors this thread may run on instead of those
// the machine has. If that call fails, it falls back to hardware_concurrency(), which may itself
// return 0; the result is therefore at least 1.
uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::atomic<bool> g_tracing_override_set{false};
std::atomic<uint64_t> g_tracing_override{0};

}  // namespace

// One slot, its accessor and its registration per variable.
#define MOLVEX_SETTING(TYPE, FN, NAME, RULE)                         \
  namespace {                                                        \
  Slot<TYPE> slot_##FN{NAME};                                        \
  }                                                                  \
  TYPE FN() { return cached(slot_##FN, RULE); }                      \
  namespace {                                                        \
  Registrar registrar_##FN{&slot_##FN, +[] { (void)FN(); }};         \
  }

// ---- Core ------------------------------------------------------------------------------
MOLVEX_SETTING(std::optional<std::string>, log, "MOLVEX_LOG",
               ([](const Env& e, bool&) -> std::optional<std::string> {
                 if (!e.usable()) return std::nullopt;
                 return e.text;
               }))
MOLVEX_SETTING(bool, no_color, "NO_COLOR",
               ([](const Env& e, bool&) { return e.usable() && !e.text.empty(); }))
MOLVEX_SETTING(uint8_t, log_capture_level, "MOLVEX_LOG_CAPTURE_LEVEL",
               ([](const Env& e, bool& rejected) -> uint8_t {
                 // Levels are indexes into `words`, so the default 2 is "info".
                 if (!e.usable()) return 2;
                 // Only ASCII letters can lower-case into these words, so ASCII folding
                 // gives the same answer as full Unicode lower-casing.
                 static constexpr std::string_view words[] = {"trace", "debug", "info", "warn",
                                                              "error"};
                 for (uint8_t i = 0; i < 5; ++i)
                   if (iequals_ascii(e.text, words[i])) return i;
                 // An alias for "warn", mapped to the same index 3.
                 if (iequals_ascii(e.text, "warning")) return 3;
                 rejected = true;
                 return 2;
               }))
MOLVEX_SETTING(uint64_t, log_buffer_capacity, "MOLVEX_LOG_BUFFER_CAPACITY",
               unsigned_rule(50000, [](uint64_t v) { return v > 0 && v <= kMaxLogBufferCapacity; }))
MOLVEX_SETTING(bool, detailed_metrics, "MOLVEX_DETAILED_METRICS", switch_exact_1())
namespace {
// Written out by hand instead of through MOLVEX_SETTING because the accessor has to look at the
// override as well as the slot.
Slot<uint64_t> slot_tracing_capacity{"MOLVEX_TRACING_CAPACITY"};
Registrar registrar_tracing_capacity{&slot_tracing_capacity, +[] { (void)tracing_capacity(); }};
}  // namespace
uint64_t tracing_capacity() {
  // Read even when an override is in force, so that touching this setting still fills the slot and
  // raw() can report the variable's text.
  uint64_t from_env = cached(slot_tracing_capacity, any_u64(1'000'000));
  if (g_tracing_override_set.load(std::memory_order_acquire))
    return g_tracing_override.load(std::memory_order_relaxed);
  return from_env;
}
void override_tracing_capacity(uint64_t capacity) {
  // The capacity is stored before the flag is released; a reader that acquires the flag as true is
  // then sure to see the capacity too.
  g_tracing_override.store(capacity, std::memory_order_relaxed);
  g_tracing_override_set.store(true, std::memory_order_release);
}

// ---- Scheduler state machine ----------------------------------------------------------
MOLVEX_SETTING(uint64_t, event_log_capacity, "MOLVEX_EVENT_LOG_CAPACITY",
               ([](const Env& e, bool& rejected) -> uint64_t {
                 constexpr uint64_t def = 200000;
                 if (!e.usable()) return def;
                 std::string digits;
                 // Allows digit grouping: " 200_000 " becomes "200000". A text of underscores
                 // alone leaves nothing to parse and is rejected.
                 for (char c : trim(e.text))
                   if (c != '_') digits.push_back(c);
                 auto v = parse_unsigned(digits);
                 if (!v || *v == 0) {
                   rejected = true;
                   return def;
                 }
                 return *v;
               }))
MOLVEX_SETTING(uint64_t, speculate_depth, "MOLVEX_SPECULATE_DEPTH", any_u64(8))
MOLVEX_SETTING(uint64_t, speculate_dependent_limit, "MOLVEX_SPECULATE_DEPENDENT_LIMIT", any_u64(5))
MOLVEX_SETTING(uint64_t, transfer_credit_count, "MOLVEX_TRANSFER_CREDIT_COUNT", any_u64(0))
MOLVEX_SETTING(double, rootish_multiplier, "MOLVEX_ROOTISH_MULTIPLIER", positive_double(8.0))
MOLVEX_SETTING(double, rootish_min_multiplier, "MOLVEX_ROOTISH_MIN_MULTIPLIER", positive_double(2.0))
MOLVEX_SETTING(double, rootish_unknown_multiplier, "MOLVEX_ROOTISH_UNKNOWN_MULTIPLIER",
               positive_double(2.0))
MOLVEX_SETTING(double, rootish_target_backlog_secs, "MOLVEX_ROOTISH_TARGET_BACKLOG_SECS",
               ([](const Env& e, bool& rejected) {
                 // The default follows another setting: with rootish_multiplier() at 8.0 it is
                 // 0.8. The call takes that slot's lock while this one is held, so
                 // rootish_multiplier must not come to depend on this setting.
                 return positive_double(rootish_multiplier() * 0.1)(e, rejected);
               }))
MOLVEX_SETTING(double, rootish_gate_fraction, "MOLVEX_ROOTISH_GATE_FRACTION", open_fraction(0.4))
MOLVEX_SETTING(uint64_t, senddata_max_keys, "MOLVEX_SENDDATA_MAX_KEYS", positive_u64(4096))
MOLVEX_SETTING(uint64_t, senddata_max_bytes, "MOLVEX_SENDDATA_MAX_BYTES",
               ([](const Env& e, bool& rejected) -> uint64_t {
                 constexpr uint64_t def = 1048576;
                 if (!e.usable()) return def;
                 // Parsed as signed, which caps the value at the int64_t maximum; positive_u64
                 // would let through numbers up to twice as large.
                 auto v = parse_i64(e.text);
                 if (!v || *v < 1) {
                   rejected = true;
                   return def;
                 }
                 return static_cast<uint64_t>(*v);
               }))

// ---- Worker state machine --------------------------------------------------------------
MOLVEX_SETTING(double, spill_fraction, "MOLVEX_SPILL_FRACTION", open_fraction(0.5))
MOLVEX_SETTING(double, spill_target_fraction, "MOLVEX_SPILL_TARGET_FRACTION", open_fraction(0.4))

// ---- Connections and compression -------------------------------------------------------
MOLVEX_SETTING(bool, no_compress, "MOLVEX_NO_COMPRESS", switch_exact_1())
MOLVEX_SETTING(bool, tcp_no_compress, "MOLVEX_TCP_NO_COMPRESS", switch_exact_1())
MOLVEX_SETTING(bool, zstd, "MOLVEX_ZSTD", on_unless_0())
MOLVEX_SETTING(int32_t, zstd_level, "MOLVEX_ZSTD_LEVEL",
               ([](const Env& e, bool& rejected) -> int32_t {
                 if (!e.usable()) return 3;
                 // Any 32-bit number is taken, negative ones included; no range of levels is
                 // checked here.
                 auto v = parse_i32(e.text);
                 if (!v) {
                   rejected = true;
                   return 3;
                 }
                 return *v;
               }))
// Container chunk lengths are 32-bit, so a chunk must stay below 4 GiB; 0 cannot cut anything.
MOLVEX_SETTING(uint64_t, compress_chunk_kb, "MOLVEX_COMPRESS_CHUNK_KB",
               unsigned_rule(128, [](uint64_t v) {
                 // The largest value accepted is 4294967295 / 1024 = 4194303, or 4294966272 bytes,
                 // just under 4 GiB. It also means the multiplication in compress_chunk_bytes()
                 // cannot overflow.
                 return v > 0 && v <= std::numeric_limits<uint32_t>::max() / 1024;
               }))
uint64_t compress_chunk_bytes() { return compress_chunk_kb() * 1024; }
// Both ends are allowed here, 0 and 1 included, unlike open_fraction.
MOLVEX_SETTING(double, compress_test_budget, "MOLVEX_COMPRESS_TEST_BUDGET",
               double_rule(0.02, [](double v) { return v >= 0 && v <= 1; }))
MOLVEX_SETTING(uint64_t, compress_threads, "MOLVEX_COMPRESS_THREADS",
               ([](const Env& e, bool& rejected) -> uint64_t {
                 uint64_t v = any_u64(4)(e, rejected);
                 // 0 asks for one thread per available processor and is not a rejection. The count
                 // is cached with the setting, so a later change of affinity goes unnoticed until
                 // the next generation.
                 return v == 0 ? available_processors() : v;
               }))
MOLVEX_SETTING(std::optional<double>, compress_bps, "MOLVEX_COMPRESS_BPS",
               ([](const Env& e, bool& rejected) -> std::optional<double> {
                 if (!e.usable()) return std::nullopt;
                 auto v = parse_double(e.text);
                 if (!v || !std::isfinite(*v) || !(*v > 0)) {
                   rejected = true;
                   return std::nullopt;
                 }
                 // Returned unscaled, unlike the values from bandwidth_rule.
                 return *v;
               }))
MOLVEX_SETTING(bool, byteshuffle, "MOLVEX_BYTESHUFFLE", on_unless_0())
MOLVEX_SETTING(double, cold_ratio, "MOLVEX_COLD_RATIO", positive_double(0.5))
MOLVEX_SETTING(std::optional<Duration>, comm_latency_ms, "MOLVEX_COMM_LATENCY_MS", latency_rule())
MOLVEX_SETTING(std::optional<Duration>, peer_latency_ms, "MOLVEX_PEER_LATENCY_MS", latency_rule())

// ---- Scheduler service -----------------------------------------------------------------
MOLVEX_SETTING(std::optional<std::string>, scheduler_core, "MOLVEX_SCHEDULER_CORE",
               ([](const Env& e, bool&) -> std::optional<std::string> {
                 if (!e.usable()) return std::nullopt;
                 std::string_view t = trim(e.text);
                 // These words are compared exactly, so "OFF" is passed on as a value.
                 if (t.empty() || t == "-1" || t == "off" || t == "none") return std::nullopt;
                 // `t` is a view into the Env owned by cached(), so the text is copied before it
                 // is returned.
                 return std::string(t);
               }))
MOLVEX_SETTING(Duration, worker_send_timeout, "MOLVEX_WORKER_SEND_TIMEOUT",
               duration_rule(std::chrono::seconds(10)))
MOLVEX_SETTING(Duration, transfer_timeout, "MOLVEX_TRANSFER_TIMEOUT",
               duration_rule(std::chrono::seconds(120)))
MOLVEX_SETTING(Duration, registration_timeout, "MOLVEX_REGISTRATION_TIMEOUT",
               positive_duration(std::chrono::seconds(10)))
MOLVEX_SETTING(uint64_t, max_unregistered_connections, "MOLVEX_MAX_UNREGISTERED_CONNECTIONS", positive_u64(256))
MOLVEX_SETTING(uint64_t, max_connections, "MOLVEX_MAX_CONNECTIONS", positive_u64(4096))

// ---- Worker runtime and health ---------------------------------------------------------
MOLVEX_SETTING(std::optional<std::string>, death_dump_dir, "MOLVEX_DEATH_DUMP_DIR", raw_text())
MOLVEX_SETTING(std::optional<std::string>, tmpdir, "TMPDIR", raw_text())
MOLVEX_SETTING(std::optional<int32_t>, malloc_trim_threshold_bytes,
               "MOLVEX_MALLOC_TRIM_THRESHOLD_BYTES",
               ([](const Env& e, bool& rejected) -> std::optional<int32_t> {
                 constexpr int32_t def = 65536;
                 enum class Kind { Disabled, Value, Invalid };
                 // Sorts a text into one of three kinds for both variables consulted below; `out`
                 // is written only for Kind::Value.
                 auto classify = [](const std::string& t, int32_t& out) {
                   if (iequals_ascii(t, "off") || iequals_ascii(t, "disable")) return Kind::Disabled;
                   auto v = parse_i32(t);
                   if (!v || *v < 0) return Kind::Invalid;
                   out = *v;
                   return Kind::Value;
                 };
                 int32_t v = 0;
                 if (e.usable()) {
                   switch (classify(e.text, v)) {
                     case Kind::Disabled: return std::nullopt;
                     case Kind::Value: return v;
                     // A bad text in the setting's own variable ends here with the default; it
                     // does not fall through to the glibc variable.
                     case Kind::Invalid: rejected = true; return def;
                   }
                 }
                 // Reached when the setting's own variable is unset or not valid UTF-8. This
                 // second variable has no slot, so raw() of this setting does not show it.
                 Env glibc = read_env("MALLOC_TRIM_THRESHOLD_");
                 if (!glibc.usable()) return def;
                 if (classify(glibc.text, v) == Kind::Value) return v;
                 // From the glibc variable, an off word, a negative number such as -1 and
                 // unparsable text all mean disabled. Unlike above, a bad text here neither raises
                 // `rejected` nor selects 65536.
                 return std::nullopt;
               }))
MOLVEX_SETTING(bool, malloc_trim_auto, "MOLVEX_MALLOC_TRIM_AUTO",
               ([](const Env& e, bool&) {
                 if (!e.usable()) return true;
                 // Unrecognised texts, including an empty one, leave the feature on.
                 return !(e.text == "0" || iequals_ascii(e.text, "off") ||
                          iequals_ascii(e.text, "false") || iequals_ascii(e.text, "disable"));
               }))
MOLVEX_SETTING(bool, malloc_trim_on_spill, "MOLVEX_MALLOC_TRIM_ON_SPILL", switch_exact_1())
MOLVEX_SETTING(uint64_t, malloc_trim_interval_secs, "MOLVEX_MALLOC_TRIM_INTERVAL_SECS",
               u64_zero_is_one(10))
MOLVEX_SETTING(uint64_t, malloc_trim_idle_secs, "MOLVEX_MALLOC_TRIM_IDLE_SECS", u64_zero_is_one(10))
MOLVEX_SETTING(uint64_t, malloc_trim_min_rss_excess_bytes, "MOLVEX_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES",
               any_u64(256ull << 20))
MOLVEX_SETTING(uint64_t, malloc_trim_min_free_bytes, "MOLVEX_MALLOC_TRIM_MIN_FREE_BYTES",
               any_u64(512ull << 20))
MOLVEX_SETTING(bool, python_gc_on_pressure, "MOLVEX_PYTHON_GC_ON_PRESSURE", switch_exact_1())
MOLVEX_SETTING(std::optional<double>, net_bandwidth_gbps, "MOLVEX_NET_BANDWIDTH_GBPS",
               bandwidth_rule())
MOLVEX_SETTING(std::optional<double>, disk_bandwidth_gbps, "MOLVEX_DISK_BANDWIDTH_GBPS",
               bandwidth_rule())

// ---- Worker data movement --------------------------------------------------------------
MOLVEX_SETTING(bool, spill_fsync, "MOLVEX_SPILL_FSYNC", switch_exact_1())
MOLVEX_SETTING(bool, spill_drop_cache, "MOLVEX_SPILL_DROP_CACHE", switch_exact_1())
MOLVEX_SETTING(bool, spill_no_compress, "MOLVEX_SPILL_NO_COMPRESS", switch_exact_1())
MOLVEX_SETTING(uint64_t, peer_merge_bytes, "MOLVEX_PEER_MERGE_BYTES", any_u64(16ull << 20))
MOLVEX_SETTING(Duration, peer_send_timeout, "MOLVEX_PEER_SEND_TIMEOUT",
               duration_rule(std::chrono::seconds(30)))
// The write limiter cannot hold more than 2^61 - 1 permits.
MOLVEX_SETTING(uint64_t, peer_write_concurrency, "MOLVEX_PEER_WRITE_CONCURRENCY",
               ([](const Env& e, bool& rejected) -> uint64_t {
                 constexpr uint64_t max_permits = (1ull << 61) - 1;
                 uint64_t v = u64_zero_is_one(1)(e, rejected);
                 // Values above the limit are lowered to it instead of being rejected, so
                 // `rejected` stays false for them.
                 return v > max_permits ? max_permits : v;
               }))

// ---- Web transports and Python layer ---------------------------------------------------
MOLVEX_SETTING(uint64_t, ws_write_chunk_bytes, "MOLVEX_WS_WRITE_CHUNK_BYTES", positive_u64(8ull << 20))
MOLVEX_SETTING(uint64_t, map_batch_size, "MOLVEX_MAP_BATCH_SIZE", positive_u64(1000))
MOLVEX_SETTING(uint64_t, func_cache_bytes, "MOLVEX_FUNC_CACHE_BYTES", any_u64(64ull << 20))

// ---- Observability ---------------------------------------------------------------------
MOLVEX_SETTING(uint64_t, dashboard_max_connections, "MOLVEX_DASHBOARD_MAX_CONNECTIONS", positive_u64(128))
MOLVEX_SETTING(Duration, http_header_timeout, "MOLVEX_HTTP_HEADER_TIMEOUT",
               positive_duration(std::chrono::seconds(10)))
MOLVEX_SETTING(std::optional<Duration>, summary, "MOLVEX_SUMMARY",
               ([](const Env& e, bool& rejected) -> std::optional<Duration> {
                 constexpr Duration def = std::chrono::seconds(5);
                 if (!e.usable()) return def;
                 // Tested before parsing because "0" would otherwise become a zero duration. "0s"
                 // is not in this list and does yield an engaged optional holding zero.
                 if (e.text == "0" || e.text == "false" || e.text == "off") return std::nullopt;
                 auto d = parse_duration(e.text);
                 if (!d) {
                   rejected = true;
                   return def;
                 }
                 return d;
               }))
MOLVEX_SETTING(std::optional<Duration>, stall_timeout, "MOLVEX_STALL_TIMEOUT",
               ([](const Env& e, bool& rejected) -> std::optional<Duration> {
                 if (!e.usable()) return std::nullopt;
                 auto d = parse_duration(e.text);
                 // There is no default to fall back on, so words like "off" are flagged as
                 // rejected and also end up as nullopt. "0" parses and gives an engaged zero.
                 if (!d) rejected = true;
                 return d;
               }))

#undef MOLVEX_SETTING

// ---- Inspection ------------------------------------------------------------------------

RawValue raw(std::string_view name) {
  for (const auto& r : registry()) {
    if (r.name != name) continue;
    // Brings the slot up to date first. It has to precede the lock below: the accessor may lock
    // the same mutex, which is not recursive.
    r.touch();
    std::lock_guard lk(r.slot->m);
    // The copy is made before the guard releases the mutex, so the caller gets a consistent
    // record.
    return r.slot->raw;
  }
  // An unknown name gives a default-constructed RawValue.
  return {};
}

const std::vector<std::string_view>& variable_names() {
  // Built once, on the first call, so it should first be called after static initialisation, when
  // every registrar has run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& r : registry()) v.push_back(r.name);
    return v;
  }();
  return names;
}

// Makes the next read of each setting consult the environment again. Use it while no other thread
// is reading settings, since the fast path in cached() reads values without the lock.
void reset_for_tests() {
  // Clearing the flag is enough; the stored capacity is ignored while the flag is false.
  g_tracing_override_set.store(false, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace molvex::config
