// A whole scheduler service with scripted worker and client peers, over the in-process
// transport and over loopback TCP.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.hpp"
#include "service/service.hpp"
#include "service_fixture.hpp"
#include "tcp/tcp.hpp"

namespace molvex::service {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using testing::to_sched;

struct Cluster {
  asio::io_context io;
  comm::TransportPtr transport;
  StatePtr state = std::make_shared<scheduler::SchedulerState>();
  std::unique_ptr<Scheduler> sched;

  explicit Cluster(comm::TransportPtr t, ExpanderPtr expander = nullptr, ServiceOptions opts = {})
      : transport(std::move(t)) {
    const std::string addr = std::dynamic_pointer_cast<comm::ChannelTransport>(transport) ? "inproc://0"
                                                                                         : "127.0.0.1:0";
    auto r = run_on(io, Scheduler::bind_with_expander(state, transport, addr, std::move(expander), opts));
    EXPECT_TRUE(r);
    if (r) sched = std::move(*r);
  }
  ~Cluster() {
    if (sched) sched->shutdown();
    testing::run_until(io, [&] { return !sched || sched->connections()->all_tasks_ended(); });
    sched.reset();
  }
  comm::CommPtr connect(Message hello) {
    auto c = run_on(io, transport->connect(sched->address()));
    EXPECT_TRUE(c);
    send(*c, {std::move(hello)});
    return *c;
  }
  void send(const comm::CommPtr& c, std::vector<Message> batch) {
    auto r = run_on(io, c->send_batch(std::move(batch)));
    EXPECT_TRUE(r);
  }
  // Reads until a message satisfies `want`, returning it; every message read is kept.
  Message expect(const comm::CommPtr& c, const std::function<bool(const Message&)>& want) {
    for (;;) {
      auto r = run_on(io, c->recv());
      if (!r) {
        ADD_FAILURE() << "connection ended: " << r.error().debug();
        return {};
      }
      if (want(*r)) return std::move(*r);
    }
  }
};

template <class T>
const T* worker_msg_of(const Message& m) {
  auto* w = std::get_if<envelope::ToWorker>(&m.variant());
  return w ? std::get_if<T>(&w->msg.variant()) : nullptr;
}
template <class T>
const T* client_msg_of(const Message& m) {
  auto* c = std::get_if<envelope::ToClient>(&m.variant());
  return c ? std::get_if<T>(&c->msg.variant()) : nullptr;
}

Message task_finished(const std::string& worker, const std::string& key) {
  sched_msg::TaskFinished f;
  f.key = TaskKey(key);
  f.worker = WorkerAddress(worker);
  f.nbytes = 8;
  return to_sched(std::move(f));
}

void run_lifecycle(comm::TransportPtr transport) {
  Cluster cl(std::move(transport));
  ASSERT_TRUE(cl.sched);
  auto worker = cl.connect(testing::reg_worker("w1"));
  auto client = cl.connect(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  testing::run_until(cl.io, [&] { return *cl.state->n_workers == 1 && cl.state->clients.contains(ClientId("c1")); });
  cl.send(client, {to_sched(sched_msg::UpdateGraph{{testing::task("a"), testing::task("b")}, {TaskKey("a"), TaskKey("b")},
                                                   ClientId("c1")})});

  // Compute orders only ever travel inside ComputeTasks.
  std::vector<TaskKey> computed;
  while (computed.size() < 2) {
    Message ct = cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::ComputeTasks>(m); });
    for (auto& t : worker_msg_of<worker_msg::ComputeTasks>(ct)->tasks) computed.push_back(t.key);
  }
  std::sort(computed.begin(), computed.end(), [](auto& x, auto& y) { return x.view() < y.view(); });
  EXPECT_EQ(computed, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));

  cl.send(worker, {task_finished("w1", "a"), task_finished("w1", "b")});
  Message kim = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::KeysInMemory>(m); });
  EXPECT_EQ(client_msg_of<client_msg::KeysInMemory>(kim)->keys, (std::vector<TaskKey>{TaskKey("a"), TaskKey("b")}));

  cl.send(client, {to_sched(sched_msg::ClientDesires{{TaskKey("a")}, ClientId("c1")})});
  Message gd = cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::GetData>(m); });
  EXPECT_EQ(worker_msg_of<worker_msg::GetData>(gd)->for_client, ClientId("c1"));

  cl.send(worker, {to_sched(sched_msg::DataForClient{TaskKey("a"), {}, ClientId("c1")})});
  Message tr = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::TaskResults>(m); });
  ASSERT_EQ(client_msg_of<client_msg::TaskResults>(tr)->results.size(), 1u);
  EXPECT_EQ(client_msg_of<client_msg::TaskResults>(tr)->results[0].first, TaskKey("a"));

  cl.send(client, {to_sched(sched_msg::ClientReleasesKeys{{TaskKey("a"), TaskKey("b")}, ClientId("c1")})});
  cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::FreeKeys>(m); });

  cl.send(client, {to_sched(sched_msg::Restart{ClientId("c1"), 42})});
  cl.expect(worker, [](const Message& m) { return worker_msg_of<worker_msg::ClearState>(m); });
  cl.send(worker, {to_sched(sched_msg::StateCleared{WorkerAddress("w1"), 0, 0})});
  Message rc = cl.expect(client, [](const Message& m) { return client_msg_of<client_msg::RestartComplete>(m); });
  EXPECT_EQ(client_msg_of<client_msg::RestartComplete>(rc)->request_id, 42u);
  EXPECT_EQ(cl.state->tasks.size(), 0u);
}

TEST(EndToEnd, LifecycleOverTheInProcessTransport) { run_lifecycle(comm::ChannelTransport::create()); }

TEST(EndToEnd, LifecycleOverLoopbackTcp) { run_lifecycle(std::make_shared<comm::TcpTransport>()); }

TEST(EndToEnd, ABindFailureReturnsTheErrorAndStartsNothing) {
  auto transport = std::make_shared<comm::TcpTransport>();
  const uint64_t t0 = tick_counters().tasks_started.load();
  Cluster first(transport);
  ASSERT_TRUE(first.sched);
  testing::run_until(first.io, [&] { return tick_counters().tasks_started.load() > t0; });
  const uint64_t ticks_before = tick_counters().tasks_started.load();
  auto state = std::make_shared<scheduler::SchedulerState>();
  auto r = run_on(first.io, Scheduler::bind_with_expander(state, transport, first.sched->address(), nullptr));
  EXPECT_FALSE(r);
  first.io.restart();
  first.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tick_counters().tasks_started.load(), ticks_before);
  // Only the caller holds the state: no task kept a handle to it.
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace molvex::service
