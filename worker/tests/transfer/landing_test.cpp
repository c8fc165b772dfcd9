#include <atomic>
#include <deque>

#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "loops/harness.hpp"
#include "worker/transfer/landing.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/peer_server.hpp"
#include "core/wire/wire.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;

TEST(Landing, NetworkBandwidthEstimate) {
  struct Case {
    double old;
    uint64_t bytes, ns;
    double want;
  };
  const double first = 4194304000.0;
  const Case cases[] = {
      {0.0, 4194303, 1'000'000, 0.0},                                 // below 4 MiB: unchanged
      {0.0, 4194304, 1'000'000, first},                               // first measurement taken whole
      {first, 4'000'000'000, 2'000'000'000, 0.75 * first + 0.25 * 2e9},  // then a moving average
      {first, 8u << 20, 0, first},                                    // no wire time: unchanged
      {first, 100'000'000, 1'000'000, 0.75 * first + 0.25 * 1e11},    // 1e11 bytes/s is still taken
      {first, 100'000'001, 1'000'000, first},                         // faster than that: unchanged
      {0.0, 8u << 20, 1, 0.0},                                        // even as a first measurement
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(next_net_bandwidth(c.old, c.bytes, c.ns), c.want) << c.bytes;
}

TEST(Landing, PrefixSharesAddUpToOneTransfer) {
  WorkerIoStats stats;
  // All sizes zero: even shares.
  record_recv_prefixes(stats, {{TaskKey("p-1"), 0}, {TaskKey("p-2"), 0}, {TaskKey("p-3"), 0}}, 0, 300, 0, 0, 0);
  EXPECT_DOUBLE_EQ(stats.transfer_prefixes["p"].recv_msgs, 1.0);
  EXPECT_EQ(stats.transfer_prefixes["p"].recv_keys, 3u);
  EXPECT_EQ(stats.transfer_prefixes["p"].recv_wire_ns, 300u);
  // By size over two prefixes.
  record_recv_prefixes(stats, {{TaskKey("a-1"), 300}, {TaskKey("b-1"), 100}}, 400, 1000, 0, 0, 0);
  EXPECT_DOUBLE_EQ(stats.transfer_prefixes["a"].recv_msgs, 0.75);
  EXPECT_DOUBLE_EQ(stats.transfer_prefixes["b"].recv_msgs, 0.25);
  EXPECT_EQ(stats.transfer_prefixes["a"].recv_wire_ns, 750u);
  EXPECT_EQ(stats.transfer_prefixes["b"].recv_logical_bytes, 100u);
}

// Accept errors that the listener recovers from: the loop keeps accepting.
struct FlakyListener : comm::Listener {
  std::deque<comm::CommResult<comm::CommPtr>> script;
  std::atomic<int> calls{0};
  std::string addr = "inproc://flaky";
  comm::Task<comm::CommPtr> accept() override {
    ++calls;
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  const std::string& address() const override { return addr; }
};

TEST(PeerAcceptLoop, TransientErrorsAreRetriedWithBackoff) {
  EXPECT_EQ(accept_backoff(1).count(), 10);
  EXPECT_EQ(accept_backoff(2).count(), 20);
  EXPECT_EQ(accept_backoff(30).count(), 1000);

  Harness h(1, "inproc://accept-owner");
  auto listener = std::make_unique<FlakyListener>();
  auto* raw = listener.get();
  auto [a, b] = comm::ChannelComm::pair(std::nullopt);
  raw->script.push_back(comm::CommError::io("too many open files"));
  raw->script.push_back(comm::CommError::io("connection aborted"));
  raw->script.push_back(comm::CommPtr(a));
  raw->script.push_back(comm::CommError::channel_closed());
  h.on_pool(peer_accept_loop(*h.worker, std::move(listener)));
  // Ended only at the closed listener, and closed the connection it had started.
  EXPECT_FALSE(h.on_pool(b->recv()).ok());
}

}  // namespace
}  // namespace molvex::worker::transfer
