/*
 * Runs values through the spill and unspill pipelines against real files, and checks the
 * compression step on its own. A harness owns the event loop, the gauges and the two result
 * channels. Tests submit work, take a known number of outcomes and then check files and gauges.
 * The loop advances only while a test drives it, so the state before each step is under the test's
 * control. Two rules run through the pipeline tests: each submitted item gets exactly one outcome,
 * refused ones included, and all gauges return to zero once the results are dropped.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "comm/compression/compression.hpp"
#include "fixtures.hpp"
#include "worker/spill/read_whole.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace {

namespace asio = boost::asio;
namespace sp = molvex::worker::spill;
using molvex::SerializedValue;
using molvex::TaskKey;
using molvex::testing::count_files;
using molvex::testing::SpillTempDir;
using Bytes = molvex::wire::Bytes;

// A fixed seed gives the same bytes on every run, and their spread leaves a codec nothing to gain.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
// Runs of 100 equal bytes cycling through the values 0 to 4, so the pattern repeats every 500
// bytes.
Bytes compressible(size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 100) % 5);
  return b;
}
// Neighbouring floats differ mostly in their low bytes, so grouping bytes by their place in the
// 4-byte item exposes long runs. The argument counts floats: 1 << 18 of them make 1 MiB.
Bytes float_ramp(size_t count) {
  Bytes b(count * 4, 0);
  for (size_t i = 0; i < count; ++i) {
    float f = static_cast<float>(i);
    std::memcpy(b.data() + 4 * i, &f, 4);
  }
  return b;
}

// The value as one byte string: what the test deserializer gives back.
Bytes flat(const Bytes& header, const std::vector<Bytes>& buffers) {
  // There are no separators, so this form shows that every byte came back in order but not where
  // one buffer ended and the next began.
  Bytes out = header;
  for (const auto& b : buffers) out.insert(out.end(), b.begin(), b.end());
  return out;
}

sp::Deserializer flat_deserializer() {
  return [](const SerializedValue& v) -> std::variant<molvex::DataValue, std::string> {
    return molvex::DataValue(flat(v.header, v.buffers));
  };
}

// A blocking pool whose one thread can be held up, to keep work inside a stage.
class HeldPool {
 public:
  // One thread is the point: a single blocked job stops everything posted after it.
  HeldPool() : pool(1) {}
  // Returns only once the job occupies the thread, so work posted afterwards is sure to wait. Good
  // for one use per object, since the released flag is never reset.
  void hold() {
    std::packaged_task<void()> job([this] {
      std::unique_lock l(m_);
      held_ = true;
      cv_.notify_all();
      // Waiting on the condition gives up the mutex, which lets hold() see the flag and release()
      // set its own. The predicate guards against spurious wake-ups.
      cv_.wait(l, [this] { return released_; });
    });
    pool.post(std::move(job));
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return held_; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  molvex::async::BlockingPool pool;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// The event loop is declared first and so destroyed last, after the channels and gauges. Nothing
// runs it in the background: coroutines move on only inside run(), take() or an explicit poll.
struct Harness {
  asio::io_context io;
  sp::SpillGauges gauges = sp::SpillGauges::standalone();
  molvex::async::Sender<sp::SpillOutcome> spill_tx;
  molvex::async::Receiver<sp::SpillOutcome> spill_rx;
  molvex::async::Sender<sp::UnspillResult> unspill_tx;
  molvex::async::Receiver<sp::UnspillResult> unspill_rx;

  Harness() {
    std::tie(spill_tx, spill_rx) = molvex::async::channel<sp::SpillOutcome>();
    std::tie(unspill_tx, unspill_rx) = molvex::async::channel<sp::UnspillResult>();
  }

  // The result says whether the pipeline accepted the item. A refused item still puts a failure
  // into the result channel, so false does not mean silence.
  bool submit(sp::SpillPipeline& p, sp::PreparedSpill item) { return run(p.submit(std::move(item))); }
  bool submit(sp::UnspillPipeline& p, sp::PreparedUnspill item) { return run(p.submit(std::move(item))); }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Drives the loop in slices of 5 ms until the coroutine is done, which leaves room for work
    // returning from other threads. There is no time limit, so a coroutine that never ends hangs
    // the test.
    auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A context that ran out of work is stopped and would return from run_for at once, so each
      // slice restarts it.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    // Also rethrows an exception that left the coroutine.
    return fut.get();
  }

  // Waits for exactly n items and leaves any surplus in the channel, where a later size check can
  // find it. Too few items means it waits for ever.
  template <class T>
  std::vector<T> take(molvex::async::Receiver<T>& rx, size_t n) {
    std::vector<T> out;
    while (out.size() < n) {
      std::optional<T> item;
      if (rx.try_recv(item) == molvex::async::TryRecv::Item) {
        out.push_back(std::move(*item));
        // Items already queued are collected without running the loop in between.
        continue;
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  // Covers both directions, so zero means that no stage of either pipeline still holds a
  // reservation.
  uint64_t gauge_sum() const {
    return gauges.spill_serialized->load() + gauges.spill_compressed->load() +
           gauges.unspill_current_compressed->load() + gauges.unspill_decompressed->load();
  }
};

sp::PreparedSpill prepared(const std::string& key, const std::filesystem::path& path, Bytes header,
                           std::vector<Bytes> buffers, std::vector<uint8_t> itemsizes = {}) {
  sp::PreparedSpill p;
  p.key = TaskKey(key);
  p.path = path;
  // Sizes are added up before the moves below, after which the header and buffers can no longer be
  // relied on.
  p.total_bytes = header.size();
  for (auto& b : buffers) p.total_bytes += b.size();
  p.value.header = std::move(header);
  p.value.buffers = std::move(buffers);
  p.value.buffer_itemsizes = std::move(itemsizes);
  // A marker value: the outcome must carry the same 7 back.
  p.serialize_ns = 7;
  return p;
}

struct Value {
  const char* name;
  Bytes header;
  std::vector<Bytes> buffers;
  std::vector<uint8_t> itemsizes;
};

// The four entries cover noise that stays raw, data that shrinks well, items that gain from byte
// grouping, and a value with a header but no buffers at all.
std::vector<Value> values() {
  return {
      {"raw", Bytes{1, 2}, {random_bytes(200000, 5)}, {}},
      {"compressible", Bytes(30, 3), {compressible(1 << 20), compressible(100)}, {}},
      {"shuffle-friendly", Bytes{}, {float_ramp(1 << 18)}, {4}},
      {"no buffers", Bytes{9, 9, 9}, {}, {}},
  };
}

// Spills all values, checks the outcomes, then restores them from the files just written. The
// restore half needs the spill half to have finished, which taking all outcomes guarantees.
void spill_then_unspill(bool force_raw) {
  SpillTempDir dir;
  Harness h;
  sp::SpillSettings s;
  s.force_raw = force_raw;
  auto spill = sp::SpillPipeline::create(h.io.get_executor(), h.gauges, h.spill_tx, s);
  auto unspill = sp::UnspillPipeline::create(h.io.get_executor(), h.gauges, flat_deserializer(), h.unspill_tx);
  auto vs = values();
  for (size_t i = 0; i < vs.size(); ++i)
    ASSERT_TRUE(h.submit(*spill, prepared(vs[i].name, dir / (std::to_string(i) + ".spill"), vs[i].header,
                                          vs[i].buffers, vs[i].itemsizes)));
  // Everything below pairs outcome i with value i, which holds only because outcomes arrive in
  // submission order.
  auto outcomes = h.take(h.spill_rx, vs.size());
  for (size_t i = 0; i < vs.size(); ++i) {
    SCOPED_TRACE(vs[i].name);
    EXPECT_EQ(outcomes[i].key.str(), vs[i].name);  // submission order
    ASSERT_TRUE(outcomes[i].ok()) << std::get<std::string>(outcomes[i].outcome);
    const auto& ok = std::get<sp::SpillSuccess>(outcomes[i].outcome);
    // Header and buffers both count: for "raw" that is 2 + 200000 = 200002 bytes.
    EXPECT_EQ(ok.logical_bytes, flat(vs[i].header, vs[i].buffers).size());
    EXPECT_EQ(ok.serialize_ns, 7u);
    // The per-codec tallies must add up to the totals: one container per buffer, and wire bytes
    // equal to the size of all containers.
    uint64_t counted = 0, wire = 0;
    for (size_t c = 0; c < molvex::kCodecCount; ++c) {
      counted += ok.codecs.count[c];
      wire += ok.codecs.wire[c];
    }
    EXPECT_EQ(counted, vs[i].buffers.size());
    EXPECT_EQ(wire, ok.container_bytes);
    if (force_raw) {
      // Slot 0 of the tallies belongs to the raw codec, so with compression off it must hold every
      // buffer.
      EXPECT_EQ(ok.codecs.count[0], vs[i].buffers.size());
    } else if (std::string(vs[i].name) == "compressible") {
      // The two buffers and the header make 1048706 bytes, so the containers must stay below about
      // 256 KiB.
      EXPECT_LT(ok.container_bytes, ok.logical_bytes / 4);
    }
  }
  for (size_t i = 0; i < vs.size(); ++i)
    ASSERT_TRUE(h.submit(*unspill, {dir / (std::to_string(i) + ".spill"), TaskKey(vs[i].name)}));
  auto results = h.take(h.unspill_rx, vs.size());
  for (size_t i = 0; i < vs.size(); ++i) {
    SCOPED_TRACE(vs[i].name);
    EXPECT_EQ(results[i].key.str(), vs[i].name);
    ASSERT_TRUE(results[i].ok()) << std::get<std::string>(results[i].result);
    Bytes want = flat(vs[i].header, vs[i].buffers);
    EXPECT_EQ(std::get<Bytes>(std::get<molvex::DataValue>(results[i].result)), want);
    EXPECT_EQ(results[i].logical_bytes, want.size());
    // The whole file is counted, so this is checked against the size on disk and not against the
    // container bytes.
    EXPECT_EQ(results[i].file_bytes, std::filesystem::file_size(dir / (std::to_string(i) + ".spill")));
    ASSERT_TRUE(results[i].decompressed_bytes.has_value() || want.empty());
  }
  // The restored values stay counted until their results are dropped.
  uint64_t held = 0;
  for (auto& r : results) held += r.logical_bytes;
  EXPECT_EQ(h.gauges.unspill_decompressed->load(), held);
  // The results own the last reservations, so the gauges can only reach zero after this.
  results.clear();
  EXPECT_EQ(h.gauge_sum(), 0u);
}

TEST(SpillPipelines, RoundTripValuesThroughBothPipelines) { spill_then_unspill(false); }
TEST(SpillPipelines, RoundTripWithCompressionOff) { spill_then_unspill(true); }

TEST(SpillPipelines, ZeroCopyBuffersAreWrittenAndTheirReferencesDropped) {
  SpillTempDir dir;
  Harness h;
  auto spill = sp::SpillPipeline::create(h.io.get_executor(), h.gauges, h.spill_tx, {});
  // The pipeline is given only a pointer into this memory, so it must stay alive and unchanged
  // until the outcome has been taken.
  Bytes memory = compressible(5000);
  sp::PreparedSpill p;
  p.key = TaskKey("zc");
  p.path = dir / "zc.spill";
  p.value.header = Bytes{1};
  p.value.zero_copy_buffers.push_back({molvex::PyObjectRef(), memory.data(), memory.size()});
  p.total_bytes = 1;  // zero-copy bytes are not the worker's to count
  ASSERT_TRUE(h.submit(*spill, std::move(p)));
  auto out = h.take(h.spill_rx, 1);
  ASSERT_TRUE(out[0].ok());
  auto back = h.run(sp::read_spill_file(dir / "zc.spill"));
  ASSERT_TRUE(back.ok());
  // Read back, zero-copy memory is an ordinary buffer: the file does not tell the two kinds apart.
  EXPECT_EQ(back.value().buffers, std::vector<Bytes>{memory});

  // Both kinds at once: refused whole rather than written half.
  sp::PreparedSpill both = prepared("both", dir / "both.spill", Bytes{1}, {Bytes{2}});
  both.value.zero_copy_buffers.push_back({molvex::PyObjectRef(), memory.data(), memory.size()});
  // Accepting and succeeding are separate things. The submit returns true, and the refusal arrives
  // later as a failed outcome.
  ASSERT_TRUE(h.submit(*spill, std::move(both)));
  out = h.take(h.spill_rx, 1);
  EXPECT_FALSE(out[0].ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "both.spill"));
  EXPECT_EQ(h.gauge_sum(), 0u);
}

TEST(SpillPipelines, InjectedWriteFailuresGiveOneFailureAndNoFile) {
  SpillTempDir dir;
  Harness h;
  sp::SpillSettings fsync_on;
  fsync_on.write.fsync = true;
  auto spill = sp::SpillPipeline::create(h.io.get_executor(), h.gauges, h.spill_tx, fsync_on);
  // Noise of 1 MiB cannot be compressed below the 100 KiB file-size limit set further down, so the
  // write is sure to hit it.
  auto big = random_bytes(1 << 20, 9);

  // A removed directory.
  ASSERT_TRUE(h.submit(*spill, prepared("gone", dir / "removed" / "a.spill", {}, {big})));
  // A file-size limit: the kernel cuts the write short.
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write fails with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  lim.rlim_cur = 100 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ASSERT_TRUE(h.submit(*spill, prepared("short", dir / "b.spill", {}, {big})));
  // Both outcomes must be in before the limit is lifted. It applies to the whole process, and a
  // write still under way could otherwise succeed.
  auto out = h.take(h.spill_rx, 2);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // And the next value is written normally.
  ASSERT_TRUE(h.submit(*spill, prepared("fine", dir / "c.spill", {}, {big})));
  auto last = h.take(h.spill_rx, 1);

  EXPECT_EQ(out[0].key.str(), "gone");
  EXPECT_EQ(std::get<std::string>(out[0].outcome), std::strerror(ENOENT));
  EXPECT_EQ(out[1].key.str(), "short");
  EXPECT_EQ(std::get<std::string>(out[1].outcome), std::strerror(EFBIG));
  EXPECT_TRUE(last[0].ok());
  // The count takes in every name in the directory, so a partial or temporary file left by the
  // short write would fail this too.
  EXPECT_EQ(count_files(dir.path()), 1u);  // only c.spill
  EXPECT_EQ(h.gauge_sum(), 0u);
  EXPECT_TRUE(h.spill_rx.size() == 0);  // exactly one outcome each
}

TEST(SpillPipelines, EverySubmittedValueGetsExactlyOneOutcomeWhenClosedUnderLoad) {
  SpillTempDir dir;
  HeldPool held;
  Harness h;
  auto spill = sp::SpillPipeline::create(h.io.get_executor(), h.gauges, h.spill_tx, {}, &held.pool);
  held.hold();  // the compress stage will wait for the pool
  // 1 in the compress task, 8 queued for it: the last two submits wait for room.
  int accepted = 0, refused = 0;
  // The submits are spawned, not awaited, because the last two cannot finish while the pool is
  // held. Polling after each one lets it get as far as it can before the next starts. Each value
  // is 1 + 1000 = 1001 bytes.
  for (int i = 0; i < 11; ++i) {
    asio::co_spawn(h.io,
                   spill->submit(prepared("k" + std::to_string(i), dir / (std::to_string(i) + ".spill"), Bytes{1},
                                          {Bytes(1000, 2)})),
                   [&](std::exception_ptr, bool ok) { ++(ok ? accepted : refused); });
    h.io.restart();
    h.io.poll();
  }
  EXPECT_EQ(accepted, 9);
  // Waiting submits hold their reservation too: all eleven values are in memory.
  EXPECT_EQ(h.gauges.spill_serialized->load(), 11 * 1001u);
  // Closing comes before the release on purpose: the two waiting submits must be turned away by
  // the close, not let in by the room that the release makes.
  spill->close();
  held.release();
  // Eleven and not nine, because the refused submits report an outcome as well.
  auto out = h.take(h.spill_rx, 11);
  std::map<std::string, int> seen;
  int ok = 0;
  for (auto& o : out) {
    ++seen[o.key.str()];
    ok += o.ok();
  }
  // Checked again after the release, since neither waiting submit may have slipped in late.
  EXPECT_EQ(accepted, 9);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(seen.size(), 11u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  // One file for each accepted value and none for the two refused.
  EXPECT_EQ(count_files(dir.path()), 9u);
  EXPECT_EQ(h.gauge_sum(), 0u);
  // Nothing more arrives later.
  h.io.restart();
  // Gives a stray second outcome time to show up before the channel is declared empty.
  h.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.spill_rx.size(), 0u);
}

TEST(SpillPipelines, SubmitAfterCloseReportsTheKey) {
  SpillTempDir dir;
  Harness h;
  auto spill = sp::SpillPipeline::create(h.io.get_executor(), h.gauges, h.spill_tx, {});
  auto unspill = sp::UnspillPipeline::create(h.io.get_executor(), h.gauges, flat_deserializer(), h.unspill_tx);
  spill->close();
  unspill->close();
  EXPECT_FALSE(h.submit(*spill, prepared("a", dir / "a.spill", {}, {Bytes(10, 1)})));
  // No such file exists either, but the error text checked below shows that the closed pipeline
  // answered and no read was tried.
  EXPECT_FALSE(h.submit(*unspill, {dir / "a.spill", TaskKey("b")}));
  auto s = h.take(h.spill_rx, 1);
  auto u = h.take(h.unspill_rx, 1);
  EXPECT_EQ(std::get<std::string>(s[0].outcome), "Pipeline submit failed");
  EXPECT_EQ(std::get<std::string>(u[0].result), "Pipeline submit failed");
  EXPECT_EQ(h.gauge_sum(), 0u);
}

TEST(SpillPipelines, UnspillFailuresAreReportedAndTheNextRequestServed) {
  SpillTempDir dir;
  Harness h;
  bool throw_next = false;
  sp::Deserializer des = [&](const SerializedValue& v) -> std::variant<molvex::DataValue, std::string> {
    // The exchange clears the flag as it reads it, so exactly one call throws and the next one
    // works again.
    if (std::exchange(throw_next, false)) throw std::runtime_error("boom");
    return molvex::DataValue(flat(v.header, v.buffers));
  };
  auto unspill = sp::UnspillPipeline::create(h.io.get_executor(), h.gauges, des, h.unspill_tx);
  // A file whose second container is no container at all (its checksum is sound).
  Bytes a = molvex::compression::raw(Bytes{1, 2, 3}), b(50, 4);
  ASSERT_TRUE(sp::write_compressed_spill(dir / "corrupt.spill", Bytes{}, {a, b}, {}).ok());
  ASSERT_TRUE(sp::write_compressed_spill(dir / "empty.spill", Bytes{}, {}, {}).ok());
  ASSERT_TRUE(sp::write_compressed_spill(dir / "good.spill", Bytes{5}, {a}, {}).ok());

  // All three go in before any result is taken, so the fixed positions below also check that
  // results keep the order of the requests.
  for (auto [file, key] : {std::pair{"missing.spill", "m"}, {"corrupt.spill", "c"}, {"empty.spill", "e"}})
    ASSERT_TRUE(h.submit(*unspill, {dir / file, TaskKey(key)}));
  auto r = h.take(h.unspill_rx, 3);
  EXPECT_EQ(r[0].key.str(), "m");
  EXPECT_EQ(std::get<std::string>(r[0].result), std::strerror(ENOENT));
  EXPECT_EQ(r[1].key.str(), "c");
  // A match at position 0 means that the text starts with this prefix. What follows it is left
  // open.
  EXPECT_EQ(std::get<std::string>(r[1].result).rfind("decompress error: ", 0), 0u);
  // A failed request reports no sizes and no times. The fields are added only to check them in one
  // line.
  EXPECT_EQ(r[1].logical_bytes + r[1].file_bytes + r[1].read_ns, 0u);
  EXPECT_EQ(r[2].key.str(), "e");
  ASSERT_TRUE(r[2].ok());
  EXPECT_EQ(r[2].logical_bytes, 0u);
  // Neither header nor buffers is still a valid value: it is restored as zero bytes and not
  // reported as an error.
  EXPECT_TRUE(std::get<Bytes>(std::get<molvex::DataValue>(r[2].result)).empty());

  // A deserializer that throws fails that one request.
  throw_next = true;
  // Both requests read the same file. The first uses up the armed throw, so the second succeeds
  // only if the failure left the pipeline working.
  ASSERT_TRUE(h.submit(*unspill, {dir / "good.spill", TaskKey("t")}));
  ASSERT_TRUE(h.submit(*unspill, {dir / "good.spill", TaskKey("g")}));
  r = h.take(h.unspill_rx, 2);
  EXPECT_NE(std::get<std::string>(r[0].result).find("boom"), std::string::npos);
  ASSERT_TRUE(r[1].ok());
  // The header byte 5 comes first, then the three bytes unpacked from the raw container.
  EXPECT_EQ(std::get<Bytes>(std::get<molvex::DataValue>(r[1].result)), (Bytes{5, 1, 2, 3}));
  // The successful result still holds its reservation, so it has to go before the gauges are
  // checked.
  r.clear();
  EXPECT_EQ(h.gauge_sum(), 0u);
}

TEST(SpillPipelines, EveryUnspillRequestGetsExactlyOneResultWhenClosedUnderLoad) {
  SpillTempDir dir;
  // A header-only file is enough, because this test is about counting results and not about their
  // contents.
  ASSERT_TRUE(sp::write_compressed_spill(dir / "x.spill", Bytes{1}, {}, {}).ok());
  HeldPool held;
  Harness h;
  auto unspill =
      sp::UnspillPipeline::create(h.io.get_executor(), h.gauges, flat_deserializer(), h.unspill_tx, {}, &held.pool);
  // The held thread keeps requests from finishing, so the queue fills up and the later submits are
  // left waiting.
  held.hold();
  int accepted = 0;
  for (int i = 0; i < 12; ++i) {
    asio::co_spawn(h.io, unspill->submit({dir / "x.spill", TaskKey("k" + std::to_string(i))}),
                   [&](std::exception_ptr, bool ok) { accepted += ok; });
    h.io.restart();
    h.io.poll();
  }
  // As in the spill test, the close must come while the submits are still waiting.
  unspill->close();
  held.release();
  auto out = h.take(h.unspill_rx, 12);
  std::map<std::string, int> seen;
  int ok = 0;
  for (auto& r : out) {
    ++seen[r.key.str()];
    ok += r.ok();
  }
  // Nine requests fit in before the close. The other three are refused, yet they still appear
  // among the 12 results.
  EXPECT_EQ(accepted, 9);
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(seen.size(), 12u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  out.clear();
  EXPECT_EQ(h.gauge_sum(), 0u);
}

}  // namespace

namespace {

TEST(SpillCompress, BuffersThatDoNotCompressAreWrittenRaw) {
  std::mt19937 rng(3);
  Bytes noise(1 << 20, 0);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  Bytes runs(1 << 20);
  // Runs of 64 equal bytes, which a codec shrinks easily, in contrast to the noise above.
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 64) % 5);
  struct Case {
    const char* name;
    Bytes payload;
    double bandwidth;  // 0: no disk measurement yet
    bool want_raw;
  };
  const std::vector<Case> cases = {
      {"1 MiB of noise, disk not measured", noise, 0.0, true},
      {"1 MiB of noise, a measured disk", noise, 2e9, true},
      {"16 bytes", Bytes(noise.begin(), noise.begin() + 16), 0.0, true},
      {"1 MiB of runs, disk not measured", runs, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is never opened, as this step only compresses. The final false leaves the choice of
    // codec open, so the outcome depends on the payload and the measured bandwidth.
    auto r = sp::compress_spill(prepared("k", "unused.spill", Bytes{1}, {c.payload}), c.bandwidth, false);
    ASSERT_TRUE(std::holds_alternative<sp::CompressedSpill>(r));
    const auto& out = std::get<sp::CompressedSpill>(r);
    ASSERT_EQ(out.containers.size(), 1u);
    ASSERT_EQ(out.payloads.size(), 1u);
    const bool raw = molvex::compression::container_codec(out.containers[0]) == molvex::compression::CodecChoice::Raw;
    EXPECT_EQ(raw, c.want_raw);
    const size_t raw_i = static_cast<size_t>(molvex::compression::CodecChoice::Raw);
    EXPECT_EQ(out.codecs.count[raw_i], c.want_raw ? 1u : 0u);
    // Rebuilt as one piece for the round trip: a compressed container is complete already, while a
    // raw one is only a head until its payload is appended.
    Bytes container = out.containers[0];
    if (c.want_raw) {
      // Only the head was made: the payload is written from the value's own buffer.
      EXPECT_EQ(out.containers[0].size(), molvex::compression::kRawHeadSize);
      ASSERT_EQ(out.owned.size(), 1u);
      // Equal addresses prove that the payload is a view of the kept buffer and not a copy of it.
      EXPECT_EQ(out.payloads[0].data(), out.owned[0].data());
      container.insert(container.end(), out.payloads[0].begin(), out.payloads[0].end());
      // The tally includes the head, so a raw buffer costs slightly more than its own size.
      EXPECT_EQ(out.codecs.wire[raw_i], container.size());
    } else {
      EXPECT_TRUE(out.payloads[0].empty());
      EXPECT_TRUE(out.owned.empty());
      // A codec is kept only if it gets below this size. Otherwise the buffer would have been
      // written raw.
      EXPECT_LT(out.containers[0].size(), sp::raw_worthwhile_size(c.payload.size()));
    }
    EXPECT_EQ(out.container_bytes, container.size());
    auto back = molvex::compression::decompress(container, c.payload.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.payload);
  }
}

}  // namespace

namespace {

// A raw payload is written from the value's own buffers, which the compressed form keeps
// alive until then: once the value is handed over, nothing else need hold them, and the
// written file carries every byte.
TEST(SpillCompress, RawPayloadsOutliveTheValueTheyCameFrom) {
  molvex::testing::SpillTempDir dir;
  std::mt19937 rng(9);
  // 6 MiB and 5 bytes, so the length is not a round number and a lost tail would show.
  Bytes big((6u << 20) + 5);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  // The empty buffer between two filled ones must come back as an empty buffer in its place, not
  // vanish.
  const std::vector<Bytes> buffers = {big, Bytes{}, Bytes{1, 2, 3}};
  std::optional<sp::CompressedSpill> c;
  {
    // True forces raw, so even the small buffers go through the path under test. The value is
    // built from copies, which leaves the test's own buffers intact for the comparison at the end.
    auto r = sp::compress_spill(prepared("k", dir / "k.spill", Bytes{4, 5}, buffers), 0.0, true);
    ASSERT_TRUE(std::holds_alternative<sp::CompressedSpill>(r));
    // Moved out of the inner scope, after which neither the prepared value nor the result it came
    // in exists any more.
    c.emplace(std::move(std::get<sp::CompressedSpill>(r)));
  }
  // Memory the value's buffers would have gone back to is handed out and scribbled over.
  std::vector<Bytes> scribble;
  // Blocks of the same size as the large buffer are the likeliest to reuse its memory. A dangling
  // view would then read the fill bytes and fail the comparison below.
  for (int i = 0; i < 4; ++i) scribble.emplace_back(big.size(), static_cast<uint8_t>(0xA5 + i));
  ASSERT_TRUE(sp::write_compressed(*c, {}).ok());
  // Once written, the kept buffers are let go, so a spilled value does not go on using memory.
  EXPECT_TRUE(c->owned.empty());
  auto back = sp::read_spill_file_blocking(dir / "k.spill");
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value().header, (Bytes{4, 5}));
  EXPECT_EQ(back.value().buffers, buffers);
}

}  // namespace
