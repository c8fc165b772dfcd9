// Stopping a worker while its own tasks are in the middle of a transfer: `run` returns only
// once they have ended, so the record they use is still there when they do.
#include <future>
#include <memory>

#include "comm/tcp/tcp.hpp"
#include "transfer/peer_harness.hpp"

namespace molvex::worker::transfer {
namespace {

using namespace molvex::worker::testing;
using namespace molvex::worker::transfer::testing;

// A callback held in the middle until the test lets it go.
struct Hold {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  void pass() {
    if (calls++ == 0) entered.set_value();
    released.wait();
  }
};

struct StoppableTcpWorker {
  Harness h;
  explicit StoppableTcpWorker(const std::shared_ptr<comm::TcpTransport>& tcp, std::function<void(Worker&)> configure = {})
      : h(1, "127.0.0.1:0", tcp) {
    h.worker->execute_callback = sum_task;
    if (configure) configure(*h.worker);
    h.worker->peers = &h.add_service<PeerServer>();
    h.start();
    auto reg = next_sched_of(h);
    EXPECT_TRUE(reg && std::holds_alternative<sched_msg::RegisterWorker>(*reg));
  }
  // Stops the worker and checks that `run` is still waiting while `hold` keeps one of its
  // tasks inside a callback; lets the callback go, then waits for `run` and drops the record.
  void stop_while_held(Hold& hold) {
    h.worker->stop();
    EXPECT_EQ(h.running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "run returned while one of the worker's tasks was still inside a callback";
    hold.release.set_value();
    h.join_run();
    EXPECT_EQ(h.worker->tasks.running(), 0u) << "a task of the worker outlived run";
    h.worker.reset();
  }
  ~StoppableTcpWorker() {
    if (h.worker) {
      h.worker->stop();
      h.join_run();
    }
  }
};

TEST(StopDuringTransfer, StopWaitsForALandingHeldInDeserialisation) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  auto hold = std::make_shared<Hold>();
  StoppableTcpWorker source(tcp);
  StoppableTcpWorker target(tcp, [hold](Worker& w) {
    w.deserialize_callback = [hold](const SerializedValue& v) -> std::variant<DataValue, std::string> {
      hold->pass();
      return DataValue(v.header);
    };
  });
  source.h.send(worker_msg::ComputeTasks{{order("x", 7)}});
  ASSERT_TRUE(wait_finished(source.h, "x"));
  source.h.send(worker_msg::SendData{{TaskKey("x")}, target.h.worker->address});
  hold->entered.get_future().wait();
  target.stop_while_held(*hold);
  EXPECT_EQ(hold->calls.load(), 1);
}

TEST(StopDuringTransfer, StopWaitsForASendHeldInSerialisation) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  auto hold = std::make_shared<Hold>();
  StoppableTcpWorker target(tcp);
  StoppableTcpWorker source(tcp, [hold](Worker& w) {
    w.serialize_callback = [hold](const DataValue& v) {
      hold->pass();
      return default_serializer(v);
    };
  });
  source.h.send(worker_msg::ComputeTasks{{order("x", 7)}});
  ASSERT_TRUE(wait_finished(source.h, "x"));
  source.h.send(worker_msg::SendData{{TaskKey("x")}, target.h.worker->address});
  hold->entered.get_future().wait();
  source.stop_while_held(*hold);
}

}  // namespace
}  // namespace molvex::worker::transfer
