// Start-up pickup of a recent death dump, so that a restarted worker can tell the
// scheduler why its predecessor died.
// g++ 12 misreports the sized operator delete of coroutine frames (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <boost/json/parse.hpp>

#include "loops/loops.hpp"

namespace molvex::worker {

namespace {

// Dumps up to and including 300 seconds old are considered.
constexpr uint64_t kRecentNs = 300ull * 1'000'000'000ull;
constexpr std::string_view kPrefix = "molvex-worker-sigterm-";
constexpr std::string_view kSuffix = ".json";

// One dump that parsed. The text is kept as read, because pick_prior_death returns it after
// removing the file.
struct Candidate {
  std::filesystem::path path;
  std::string text;
  uint64_t timestamp_ns = 0;
  std::string worker;
};

// Anything that is not a usable dump (wrong name, not a regular file, unreadable, not a JSON
// object, no valid timestamp) gives nullopt, so one bad entry does not stop the scan in
// pick_prior_death.
std::optional<Candidate> read_candidate(const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return std::nullopt;
  std::ifstream in(entry.path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  boost::system::error_code jec;
  auto doc = boost::json::parse(text, jec);
  if (jec || !doc.is_object()) return std::nullopt;
  const auto& obj = doc.as_object();
  const auto* ts = obj.if_contains("timestamp_ns");
  if (!ts) return std::nullopt;
  uint64_t timestamp = 0;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so ordinary
  // timestamps take the second branch. Negative, fractional and string values are rejected.
  if (ts->is_uint64()) {
    timestamp = ts->as_uint64();
  } else if (ts->is_int64() && ts->as_int64() >= 0) {
    timestamp = static_cast<uint64_t>(ts->as_int64());
  } else {
    return std::nullopt;
  }
  // A missing or non-string worker leaves this empty; the dump still counts.
  std::string worker;
  if (const auto* w = obj.if_contains("worker"); w && w->is_string()) worker = std::string(w->as_string());
  return Candidate{entry.path(), std::move(text), timestamp, std::move(worker)};
}

}  // namespace

std::filesystem::path default_death_dump_dir() {
  if (const char* d = std::getenv("MOLVEX_DEATH_DUMP_DIR")) return d;
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp ? tmp : "/tmp") / "molvex-death-dumps";
}

// Prefers the newest dump written under this address and otherwise takes the oldest one of another
// worker. Removing the chosen file keeps the next caller from reporting it again; dumps not chosen
// stay for later calls.
std::optional<std::string> pick_prior_death(const std::filesystem::path& dir, std::string_view address,
                                            uint64_t now_wall_ns) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<Candidate> own, oldest;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto c = read_candidate(*it);
    // The future test comes first, since the unsigned subtraction would wrap for a timestamp later
    // than now.
    if (!c || c->timestamp_ns > now_wall_ns || now_wall_ns - c->timestamp_ns > kRecentNs) continue;
    if (c->worker == address) {
      if (!own || c->timestamp_ns >= own->timestamp_ns) own = *c;
    } else if (!oldest || c->timestamp_ns < oldest->timestamp_ns) {
      oldest = std::move(*c);
    }
  }
  std::optional<Candidate>& chosen = own ? own : oldest;
  if (!chosen) return std::nullopt;
  std::filesystem::remove(chosen->path, ec);  // a dump that cannot be deleted is still reported
  return std::move(chosen->text);
}

}  // namespace molvex::worker
