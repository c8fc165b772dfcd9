// Bringing a scheduler up: the neighbouring tasks start after the service in their order,
// the query API and the log drain run on the scheduler's loop, a further listener reaches
// the same service, and each failure comes back as the constructor's error text.
#include <string>
#include <vector>

#include "comm/channel/channel.hpp"
#include "scheduler/service/startup.hpp"
#include "service_fixture.hpp"
#include "comm/tcp/tcp.hpp"

namespace molvex::service {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using testing::run_until;

struct Started {
  asio::io_context io;
  std::unique_ptr<StartedScheduler> s;
  ~Started() {
    if (!s) return;
    s->log_drain.cancel();
    s->service->shutdown();
    run_until(io, [&] { return s->service->connections()->all_tasks_ended() && s->log_drain.finished(); });
  }
};

TEST(Startup, NeighboursStartInOrderAndReachTheRunningService) {
  Started st;
  auto transport = comm::ChannelTransport::create();
  auto state = std::make_shared<scheduler::SchedulerState>();
  std::vector<std::string> order;
  auto [requests_tx, requests_rx] = observability::request_channel();
  auto [log_tx, log_rx] = async::channel<LogEntry>(logs::kCaptureChannelCapacity);
  StartupPlan plan;
  plan.transport = transport;
  plan.address = "inproc://0";
  plan.cloud_probe = [&](const asio::any_io_executor&, const StatePtr& s) {
    EXPECT_EQ(s, state);
    order.push_back("cloud");
  };
  plan.dashboard_updates = [&](const asio::any_io_executor&, const StatePtr&) { order.push_back("dashboard"); };
  plan.requests = std::move(requests_rx);
  plan.logs = std::move(log_rx);
  plan.ws_listen = StartupPlan::ExtraListener{transport, "inproc://7"};
  auto r = run_on(st.io, start_scheduler(state, std::move(plan)));
  ASSERT_TRUE(std::holds_alternative<StartedScheduler>(r));
  st.s = std::make_unique<StartedScheduler>(std::move(std::get<StartedScheduler>(r)));
  EXPECT_EQ(order, (std::vector<std::string>{"cloud", "dashboard"}));
  ASSERT_EQ(st.s->ws_address, std::optional<std::string>("inproc://7"));

  // A worker arriving through the further listener registers with the same service, and the
  // handle obtained before sees it.
  auto n_workers = st.s->info.n_workers;
  EXPECT_EQ(n_workers->load(), 0u);
  auto conn = run_on(st.io, transport->connect("inproc://7"));
  ASSERT_TRUE(conn);
  std::vector<Message> hello;
  hello.push_back(testing::reg_worker("w1"));
  ASSERT_TRUE(run_on(st.io, (*conn)->send_batch(std::move(hello))));
  run_until(st.io, [&] { return n_workers->load() == 1; });

  // The query API answers from the scheduler's loop.
  auto [reply_tx, reply_rx] = async::oneshot<observability::Reply>();
  observability::ObservabilityRequest req{observability::RequestKind::AdaptiveTarget, {}, 0, {}, std::move(reply_tx)};
  ASSERT_TRUE(requests_tx.send(std::move(req)));
  auto reply = run_on(st.io, reply_rx.recv());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<uint64_t>(*reply));

  // Captured log records reach the state's buffer.
  ASSERT_TRUE(log_tx.send(LogEntry{1, LogLevel::Warn, "molvex", "hello", LogSource::scheduler()}));
  run_until(st.io, [&] { return state->model().log_buffer.total_pushed() >= 1; });
  (*conn)->close();
}

TEST(Startup, FailuresComeBackAsTheConstructorsText) {
  asio::io_context io;
  auto tcp = std::make_shared<comm::TcpTransport>();
  auto state = std::make_shared<scheduler::SchedulerState>();
  StartupPlan bad_bind;
  bad_bind.transport = tcp;
  bad_bind.address = "256.0.0.1:0";
  bool probed = false;
  bad_bind.cloud_probe = [&](const asio::any_io_executor&, const StatePtr&) { probed = true; };
  auto r = run_on(io, start_scheduler(state, std::move(bad_bind)));
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_TRUE(std::get<std::string>(r).starts_with("Failed to bind scheduler: ")) << std::get<std::string>(r);
  EXPECT_FALSE(probed);

  auto transport = comm::ChannelTransport::create();
  StartupPlan bad_ws;
  bad_ws.transport = transport;
  bad_ws.address = "inproc://0";
  bad_ws.ws_listen = StartupPlan::ExtraListener{tcp, "256.0.0.1:0"};
  auto w = run_on(io, start_scheduler(state, std::move(bad_ws)));
  ASSERT_TRUE(std::holds_alternative<std::string>(w));
  EXPECT_TRUE(std::get<std::string>(w).starts_with("ws_listen_address \"256.0.0.1:0\": ")) << std::get<std::string>(w);
  // The service was shut down: no task of it holds the state any more.
  for (int i = 0; i < 400 && state.use_count() > 1; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace molvex::service
