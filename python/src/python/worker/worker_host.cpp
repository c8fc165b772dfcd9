#include "python/worker/worker_host.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asyncutil/paced_requests.hpp"
#include "async/asyncutil/thread_name.hpp"
#include "python/execution/execute.hpp"
#include "python/execution/value_callbacks.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/process_metrics.hpp"
#include "python/module/interpreter_gate.hpp"
#include "worker/runtime/worker_runtime.hpp"
#include "worker/setup/log_drain.hpp"
#include "python/values/release_drain.hpp"
#include "python/worker/host_runtime.hpp"

namespace molvex::pyhost {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kRuntimeThreads = 4;

// The Python callbacks as the worker installs them.
worker::TaskOutcome execute_task(ExecutorCensus& census, WorkerCounters& metrics, std::span<const uint8_t> run_spec,
                                 const worker::DependencyValues& deps, uint64_t trace_id, uint64_t parent_span_id,
                                 const TaskKey& key) {
  if (!census.task_started()) {
    // Queued behind the stop at interpreter exit: nobody waits for its result.
    std::string text = "worker stopped at interpreter exit";
    return worker::TaskError{wire::Bytes(text.begin(), text.end()), text};
  }
  struct Ended {
    ExecutorCensus& c;
    ~Ended() { c.task_ended(); }
  } ended{census};
  return execution::execute_python_task(run_spec, deps, trace_id, parent_span_id, key, metrics);
}

SerializedValue serialize_value(const DataValue& value) {
  auto r = execution::serialize_python_value(value);
  if (auto* v = std::get_if<SerializedValue>(&r)) return std::move(*v);
  // The record has no way to carry the failure: an empty value, which no receiver can
  // decode and which it therefore reports as a failed value rather than taking as data.
  MOLVEX_ERROR("molvex::worker", "Failed to serialize value: {}", std::get<std::string>(r));
  return SerializedValue{};
}

std::variant<DataValue, std::string> deserialize_value(SerializedValue value) {
  auto r = execution::deserialize_python_value(std::move(value));
  if (auto* v = std::get_if<DataValue>(&r)) return std::move(*v);
  return std::move(std::get<std::string>(r));
}

// One interpreter thread state per executor thread, made and let go inside the
// interpreter gate; once the gate is closed it is left as it is (the process is ending).
// The census counts the thread meanwhile.
struct ExecutorScope {
  std::shared_ptr<ExecutorCensus> census;
  execution::ExecutorThreadScope* scope = nullptr;
  explicit ExecutorScope(std::shared_ptr<ExecutorCensus> c) : census(std::move(c)) {
    census->thread_started();
    py::InterpreterUse use;
    if (use) scope = new execution::ExecutorThreadScope();
  }
  ~ExecutorScope() {
    if (scope) {
      py::InterpreterUse use;
      if (use) delete scope;
    }
    census->thread_ended();
  }
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;
};

struct ConstructionInputs {
  std::optional<uint64_t> memory_limit;
  std::string address;
  std::optional<std::string> spill_dir;
  comm::CommPtr connection;
  comm::TransportPtr transport;
  std::shared_ptr<StartSlots> slots;
  std::shared_ptr<ReadySignal> ready;
  std::shared_ptr<ExecutorCensus> census;
  uint64_t nthreads = 1;
  bool network = false;
  std::unique_ptr<comm::Listener> peer_listener;
};

// Builds the worker runtime record with the Python callbacks, its log capture and spill
// directory, publishes its address and then its state, and sets the ready event.
asio::awaitable<std::unique_ptr<worker::WorkerRuntime>> configure_and_signal(ConstructionInputs in, HostRuntime& rt) {
  {
    std::lock_guard l(in.slots->m);
    in.slots->address = in.address;
  }
  worker::WorkerConfig config;
  config.scheduler_comm = std::move(in.connection);
  config.transport = std::move(in.transport);
  config.address = in.address;
  config.nthreads = static_cast<size_t>(in.nthreads);
  if (in.memory_limit && *in.memory_limit > 0) config.memory_limit = in.memory_limit;
  if (in.spill_dir) config.spill_dir = std::filesystem::path(*in.spill_dir);
  config.sigterm_dump = in.network;
  config.own_threads = rt.own_threads();
  config.shares_process = !in.network;
  // The execute callback times its phases in the worker's own table.
  auto metrics = new_worker_metrics();
  config.metrics = metrics;
  worker::WorkerRuntimeOptions options;
  options.config = std::move(config);
  options.callbacks.execute = [census = in.census, metrics](
                                  std::span<const uint8_t> run_spec, const worker::DependencyValues& deps,
                                  uint64_t trace_id, uint64_t parent_span_id, const TaskKey& key) {
    return execute_task(*census, *metrics, run_spec, deps, trace_id, parent_span_id, key);
  };
  options.callbacks.serialize = serialize_value;
  options.callbacks.deserialize = deserialize_value;
  options.callbacks.deserialize_many = execution::deserialize_python_values;
  options.callbacks.executor_hooks.thread_scope = [census = in.census, own = rt.own_threads()] {
    NodeThreads::join_for_life(own);
    return std::static_pointer_cast<void>(std::make_shared<ExecutorScope>(census));
  };
  options.peer_listener = std::move(in.peer_listener);
  auto runtime = std::make_unique<worker::WorkerRuntime>(std::move(options));
  worker::Worker* w = &runtime->worker();

  auto [layer, captured] = logs::LogCaptureLayer::create(LogSource::worker(in.address));
  rt.capture_logs(layer);
  w->log_drain = worker::start_log_drain(rt.executor(), std::move(captured), w->state);

  co_await runtime->setup_spill_directory();
  {
    std::lock_guard l(in.slots->m);
    in.slots->state = w->state;
  }
  in.ready->set();
  co_return runtime;
}

// Tells the constructor what failed the start; the first failure is the one reported.
void start_failed(StartSlots& slots, std::string text) {
  std::lock_guard l(slots.m);
  if (slots.error.empty()) slots.error = std::move(text);
}

// Connects within `seconds`; nullopt on time-out. A deadline past what the clock can hold
// is no deadline at all.
asio::awaitable<std::optional<comm::CommResult<comm::CommPtr>>> connect_within(const comm::TransportPtr& transport,
                                                                               std::string address, double seconds) {
  using Clock = asio::steady_timer::clock_type;
  const double max_seconds =
      std::chrono::duration<double>(Clock::time_point::max() - Clock::now()).count() * 0.5;
  auto connecting = transport->connect(std::move(address));
  if (!(seconds < max_seconds)) {
    auto unbounded = co_await std::move(connecting);
    co_return unbounded;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto race = std::move(connecting) || std::move(waiting);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The worker's run, which the shutdown signal ends as a Close from the scheduler would.
asio::awaitable<void> run_until_stopped(worker::WorkerRuntime& w, ShutdownSignal& shutdown) {
  shutdown.attach(&w.worker());
  co_await w.run();
  shutdown.attach(nullptr);
  if (shutdown.fired()) MOLVEX_DEBUG("molvex::worker", "Worker received shutdown signal");
}

asio::awaitable<std::unique_ptr<worker::WorkerRuntime>> network_main(NetworkStart s, HostRuntime& rt) {
  auto listening = s.common.transport->listen(s.listen_address);
  auto listened = co_await std::move(listening);
  if (!listened) {
    MOLVEX_ERROR("molvex::worker", "Failed to bind worker listener: {}", listened.error().debug());
    start_failed(*s.common.slots, "listen on " + s.listen_address + ": " + listened.error().display());
    co_return nullptr;
  }
  // The listener stays bound and goes to the worker runtime: the port published here is
  // never free for someone else to take in between.
  std::unique_ptr<comm::Listener> listener = std::move(*listened);
  std::string address = listener->address();
  auto connecting = connect_within(s.common.transport, s.scheduler_address, s.connect_timeout);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    MOLVEX_ERROR("molvex::worker", "Timed out connecting to scheduler at {} after {}s", s.scheduler_address,
                 format_seconds(s.connect_timeout));
    start_failed(*s.common.slots,
                 "connect to " + s.scheduler_address + " timed out after " + format_seconds(s.connect_timeout) + "s");
    co_return nullptr;
  }
  if (!*connected) {
    MOLVEX_ERROR("molvex::worker", "Failed to connect to scheduler: {}", connected->error().debug());
    start_failed(*s.common.slots, "connect to " + s.scheduler_address + ": " + connected->error().display());
    co_return nullptr;
  }
  ConstructionInputs in{s.common.memory_limit, address,         s.common.spill_dir, std::move(connected->value()),
                        s.common.transport,    s.common.slots,  s.common.ready,     s.common.census,
                        s.common.nthreads,     true,            std::move(listener)};
  auto configuring = configure_and_signal(std::move(in), rt);
  std::unique_ptr<worker::WorkerRuntime> w = co_await std::move(configuring);
  co_await run_until_stopped(*w, *s.common.shutdown);
  co_return w;
}

asio::awaitable<std::unique_ptr<worker::WorkerRuntime>> attached_main(AttachedStart s, HostRuntime& rt) {
  std::string target = *s.scheduler_address;
  auto connecting = s.common.transport->connect(target);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    MOLVEX_ERROR("molvex::worker", "Failed to connect to scheduler: {}", connected.error().debug());
    start_failed(*s.common.slots, "connect to " + target + ": " + connected.error().display());
    co_return nullptr;
  }
  ConstructionInputs in{s.common.memory_limit, s.worker_address, s.common.spill_dir, std::move(connected.value()),
                        s.common.transport,    s.common.slots,   s.common.ready,     s.common.census,
                        s.common.nthreads,     false,            nullptr};
  auto configuring = configure_and_signal(std::move(in), rt);
  std::unique_ptr<worker::WorkerRuntime> w = co_await std::move(configuring);
  co_await run_until_stopped(*w, *s.common.shutdown);
  co_return w;
}

// What the host thread waits for while its worker runs: the run's end, and requests to
// perform the Python releases that the worker's threads queued without the lock. Those
// come about once per task while tasks flow (a freed value, a released dependency); the
// first wakes the thread at once, the ones made within kReleaseDrainRest after a drain are
// taken by the next one without a wake-up each (the executor threads drain too, before
// every task).
constexpr std::chrono::milliseconds kReleaseDrainRest{10};

struct HostWait {
  async::PacedRequests requests{kReleaseDrainRest};  // closed once the run has ended
  std::mutex m;
  std::exception_ptr failure;
  std::unique_ptr<worker::WorkerRuntime> worker;
};

// Executor threads still inside a task when the worker was abandoned at interpreter exit
// are left to finish it on their own: the exit does not wait for results nobody needs.
// They hold no reference to the worker record, only to their queue, callback and result
// channel.
void let_busy_executors_go(worker::Worker& w, ExecutorCensus& census) {
  w.exec_tx.reset();  // idle threads end at their next receive
  census.wait_until_only_busy_threads_remain();
  for (auto& t : w.executor_threads)
    if (t.joinable()) t.detach();
}

// The thread body: the runtime and the main coroutine, during which this thread performs
// release drains when asked; then the worker dropped while the runtime still runs, the
// runtime shut down, and last the end-of-thread notice.
template <class Main>
void host_thread(Main main, std::shared_ptr<ReadySignal> ready, std::shared_ptr<ClosedNotice> closed,
                 std::shared_ptr<ExecutorCensus> census) {
  try {
    HostRuntime rt(kRuntimeThreads);
    HostWait wait;
    {
      py::ReleaseDrainOffer offer([&wait] { wait.requests.request(); });
      asio::co_spawn(rt.context(), main(rt),
                     [&wait](std::exception_ptr e, std::unique_ptr<worker::WorkerRuntime> w) {
                       {
                         std::lock_guard l(wait.m);
                         wait.failure = e;
                         wait.worker = std::move(w);
                       }
                       wait.requests.close();
                     });
      while (wait.requests.next()) py::drain_releases_here();
    }
    std::exception_ptr failure;
    std::unique_ptr<worker::WorkerRuntime> ended_worker;
    {
      std::lock_guard l(wait.m);
      failure = wait.failure;
      ended_worker = std::move(wait.worker);
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        MOLVEX_ERROR("molvex::worker", "Worker host stopped: {}", e.what());
      }
    }
    if (ended_worker && census->abandoned()) let_busy_executors_go(ended_worker->worker(), *census);
    ended_worker.reset();
    rt.shutdown();
    // What dropping the worker released without the lock.
    py::drain_releases_here();
  } catch (const std::exception& e) {
    MOLVEX_ERROR("molvex::worker", "Worker host stopped: {}", e.what());
  }
  // Whatever ended the start, the constructor is told.
  ready->set();
  ready.reset();
  closed->notify();
}

}  // namespace

ReadySignal::~ReadySignal() {
  set();
  if (!event_) return;
  py::InterpreterUse use;
  if (use) {
    py::GilGuard gil;
    event_ = py::Ref();
  } else {
    // The interpreter is going away: the reference cannot be let go.
    (void)event_.release();
  }
}

void ReadySignal::set() {
  if (done_.exchange(true)) return;
  if (!event_) return;
  py::InterpreterUse use;
  if (!use) return;
  py::GilGuard gil;
  PyObject* r = PyObject_CallMethod(event_.get(), "set", nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

void ClosedNotice::notify() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ClosedNotice::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

bool ClosedNotice::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return closed_; });
}

void ShutdownSignal::fire() {
  std::lock_guard l(m_);
  fired_ = true;
  if (target_) target_->stop();
}

void ShutdownSignal::attach(worker::Worker* w) {
  std::lock_guard l(m_);
  target_ = w;
  if (w && fired_) w->stop();
}

bool ShutdownSignal::fired() const {
  std::lock_guard l(m_);
  return fired_;
}

std::thread start_network_host(NetworkStart start) {
  auto ready = start.common.ready;
  auto closed = start.common.closed;
  auto census = start.common.census;
  return std::thread([s = std::move(start), ready, closed, census]() mutable {
    async::name_this_thread("mvx-worker");
    host_thread([s = std::move(s)](HostRuntime& rt) mutable { return network_main(std::move(s), rt); },
                std::move(ready), std::move(closed), std::move(census));
  });
}

std::thread start_attached_host(AttachedStart start) {
  auto ready = start.common.ready;
  auto closed = start.common.closed;
  auto census = start.common.census;
  return std::thread([s = std::move(start), ready, closed, census]() mutable {
    async::name_this_thread("mvx-worker");
    host_thread([s = std::move(s)](HostRuntime& rt) mutable { return attached_main(std::move(s), rt); },
                std::move(ready), std::move(closed), std::move(census));
  });
}

void ExecutorCensus::thread_started() {
  std::lock_guard l(m_);
  ++threads_;
}

void ExecutorCensus::thread_ended() {
  {
    std::lock_guard l(m_);
    --threads_;
  }
  cv_.notify_all();
}

bool ExecutorCensus::task_started() {
  std::lock_guard l(m_);
  if (abandoned_) return false;
  ++busy_;
  return true;
}

void ExecutorCensus::task_ended() {
  {
    std::lock_guard l(m_);
    --busy_;
  }
  cv_.notify_all();
}

void ExecutorCensus::abandon() {
  std::lock_guard l(m_);
  abandoned_ = true;
}

bool ExecutorCensus::abandoned() const {
  std::lock_guard l(m_);
  return abandoned_;
}

void ExecutorCensus::wait_until_only_busy_threads_remain() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return threads_ <= busy_; });
}

std::string format_seconds(double seconds) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(seconds);
}

}  // namespace molvex::pyhost
