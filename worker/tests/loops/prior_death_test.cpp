// Start-up pickup of a recent death dump.
#include <fstream>

#include "harness.hpp"
#include "worker/loops/loops.hpp"

namespace molvex::worker::testing {
namespace {

constexpr uint64_t kSec = 1'000'000'000ull;
// A fixed clock makes ages exact. It sits 2,000,000 s after zero, so dump() can subtract an age up
// to that size without the unsigned value wrapping.
constexpr uint64_t kNow = 2'000'000 * kSec;

// The prefix and extension matter: a dump under another file name is not considered, as the end of
// DumpsThatDoNotQualifyAreIgnored shows.
std::filesystem::path write_dump(const TempDir& d, const std::string& name, const std::string& body) {
  auto p = d.path / ("molvex-worker-sigterm-" + name + ".json");
  std::ofstream(p) << body;
  return p;
}
std::string dump(const std::string& worker, uint64_t age_s) {
  return R"({"timestamp_ns": )" + std::to_string(kNow - age_s * kSec) + R"(, "worker": ")" + worker + R"("})";
}

TEST(PriorDeath, ThisWorkersNewestRecentDumpIsSentAndOnlyItIsDeleted) {
  TempDir d;
  auto older = write_dump(d, "1-1", dump("tcp://me:1", 100));
  auto newer = write_dump(d, "1-2", dump("tcp://me:1", 10));
  // This is the oldest of the three, so it would win under the fallback rule for foreign dumps. A
  // dump of the worker's own address takes precedence over it.
  auto other = write_dump(d, "1-3", dump("tcp://other:1", 200));
  auto got = pick_prior_death(d.path, "tcp://me:1", kNow);
  EXPECT_EQ(got, dump("tcp://me:1", 10));
  EXPECT_FALSE(std::filesystem::exists(newer));
  EXPECT_TRUE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(PriorDeath, WithoutOwnDumpTheOldestRecentOneOfAnyWorkerIsSent) {
  TempDir d;
  write_dump(d, "2-1", dump("tcp://a:1", 50));
  auto oldest = write_dump(d, "2-2", dump("tcp://b:1", 100));
  EXPECT_EQ(pick_prior_death(d.path, "tcp://me:1", kNow), dump("tcp://b:1", 100));
  EXPECT_FALSE(std::filesystem::exists(oldest));
}

// A rejected dump must also stay on disk, since picking deletes the file it returns. The age limit
// lies below 301 s, while the tests above accept 100 s.
TEST(PriorDeath, DumpsThatDoNotQualifyAreIgnored) {
  struct Case {
    const char* name;
    std::string body;
    const char* file = "3-1";
  };
  const std::vector<Case> cases = {
      {"301 s old", dump("tcp://me:1", 301)},
      {"in the future", R"({"timestamp_ns": )" + std::to_string(kNow + kSec) + R"(, "worker": "tcp://me:1"})"},
      {"not JSON", "{not json"},
      {"timestamp is a string", R"({"timestamp_ns": "123", "worker": "tcp://me:1"})"},
      {"timestamp negative", R"({"timestamp_ns": -5, "worker": "tcp://me:1"})"},
      {"no timestamp", R"({"worker": "tcp://me:1"})"},
      {"JSON but not an object", "[1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the file left by one case from being seen by the next.
    TempDir d;
    auto p = write_dump(d, c.file, c.body);
    EXPECT_EQ(pick_prior_death(d.path, "tcp://me:1", kNow), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(p));
  }
  TempDir d;
  std::ofstream(d.path / "other-name.json") << dump("tcp://me:1", 1);
  EXPECT_EQ(pick_prior_death(d.path, "tcp://me:1", kNow), std::nullopt);
  // A directory that does not exist gives an empty result, not an exception, so a worker can start
  // where no dump was ever written.
  EXPECT_EQ(pick_prior_death(d.path / "missing", "tcp://me:1", kNow), std::nullopt);
}

TEST(PriorDeath, RegistrationCarriesThePickedDump) {
  TempDir d;
  Harness h(0);
  // Must be set before start(), because the pickup happens while run() builds the registration.
  // The harness default points at a nonexistent path, so other tests pick up nothing.
  h.worker->death_dump_dir = d.path;
  // run() is given no clock here, so the dump needs a timestamp near the real time: one second old
  // is recent and not in the future.
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  std::string body = R"({"timestamp_ns": )" + std::to_string(now - kSec) + R"(, "worker": ")" +
                     h.worker->address.str() + R"("})";
  write_dump(d, "4-1", body);
  h.start();
  auto reg = std::get<sched_msg::RegisterWorker>(h.recv_sched());
  EXPECT_EQ(reg.prior_death, std::optional<std::string>(body));
  EXPECT_EQ(reg.nthreads, 0u);
  EXPECT_FALSE(reg.memory_limit.has_value());
  EXPECT_GT(reg.memory_bytes, 0u) << "the machine's memory stands in for an absent limit";
  h.worker->stop();
  // Waits on the future of run(), which also rethrows an exception that escaped it.
  h.join_run();
}

TEST(Loopback, AddressesThatNeverProbeTheCloud) {
  for (const char* a : {"inproc://3", "localhost:8786", "LocalHost:1", "127.0.0.1:0", "tcp://127.4.5.6:9", "[::1]:80",
                        "tls://[::1]:80"})
    EXPECT_TRUE(address_is_loopback(a)) << a;
  for (const char* a : {"10.0.0.1:1", "tcp://example.com:1", "[2001:db8::1]:80", "128.0.0.1:1"})
    EXPECT_FALSE(address_is_loopback(a)) << a;
}

}  // namespace
}  // namespace molvex::worker::testing
