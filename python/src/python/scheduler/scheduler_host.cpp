#include "python/scheduler/scheduler_host.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/looking_run.hpp"
#include "async/asyncutil/thread_name.hpp"
#include "async/asyncutil/time.hpp"
#include "python/client/expand.hpp"
#include "core/config/config.hpp"
#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"
#include "scheduler/service/cpu_pin.hpp"
#include "scheduler/runtime/scheduler_runtime.hpp"
#include "scheduler/service/service.hpp"
#include "core/tracing/tracing.hpp"
#include "python/worker/worker_host.hpp"

namespace molvex::pyhost {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kHealthCheck = std::chrono::milliseconds(100);

// Completes once the shutdown has fired (or at once when it has already).
asio::awaitable<void> wait_for_shutdown(SchedulerShutdown& s) {
  auto ticket = s.notify().subscribe();
  if (s.fired()) co_return;
  co_await ticket.wait();
}

// Completes when the shutdown fires or the scheduler stops itself on a broken invariant,
// which it then records for its owner.
asio::awaitable<void> serve_until_stopped(SchedulerShutdown& s, const service::StatePtr& state,
                                          SchedulerFailure& failure) {
  for (;;) {
    if (s.fired()) co_return;
    if (state->stopped()) {
      MOLVEX_ERROR("molvex::scheduler", "{}", *state->fatal_error());
      failure.set(*state->fatal_error());
      co_return;
    }
    auto either = wait_for_shutdown(s) || async::sleep_for(kHealthCheck);
    co_await std::move(either);
  }
}

struct Observability {
  observability::RequestSender tx;
  observability::RequestReceiver rx;
};

// The start-up error for the constructor: the error alone, without the log line's lead-in.
std::string constructor_text(std::string text) {
  constexpr std::string_view kBindLeadIn = "Failed to bind scheduler: ";
  if (text.starts_with(kBindLeadIn)) text.erase(0, kBindLeadIn.size());
  return text;
}

asio::awaitable<void> scheduler_startup(SchedulerStartupInputs in, scheduler::SchedulerSettings settings,
                                        Observability obs, logs::LogReceiver log_rx, async::BlockingPool& pool) {
  scheduler::SchedulerSettings::warn_rejected();
  scheduler::SchedulerContext context;
  context.settings = std::move(settings);
  auto state = std::make_shared<scheduler::SchedulerState>(std::move(context));
  service::SchedulerRuntimeOptions options;
  options.plan.transport = in.transport;
  options.plan.address = in.listen_address;
  options.plan.expander = client::make_python_expander();
  options.plan.ws_listen = std::move(in.ws_listen);
  if (in.dashboard_enabled) {
    service::DashboardPlan dash;
    dash.candidates.push_back(in.dashboard_primary);
    if (in.dashboard_fallback) dash.candidates.emplace_back(asio::ip::make_address("127.0.0.1"), 0);
    dash.versions = in.versions;
    options.dashboard = std::move(dash);
  }
  options.requests_tx = std::move(obs.tx);
  options.requests_rx = std::move(obs.rx);
  options.logs = std::move(log_rx);
  auto starting = service::SchedulerRuntime::start(state, std::move(options));
  auto outcome = co_await std::move(starting);
  if (auto* text = std::get_if<std::string>(&outcome)) {
    in.dashboard_address->set(std::nullopt);
    in.start_tx->send(constructor_text(std::move(*text)));
    co_return;
  }
  std::unique_ptr<service::SchedulerRuntime> runtime = std::move(std::get<0>(outcome));
  service::Scheduler& sched = runtime->service();

  SchedulerStartInfo info;
  info.address = std::make_shared<const std::string>(sched.address());
  info.ws_listen_address = runtime->ws_address();
  info.last_active = runtime->info().last_active;
  info.n_tasks = runtime->info().n_tasks;
  info.total_tasks_seen = runtime->info().total_tasks_seen;
  info.n_workers = runtime->info().n_workers;
  info.worker_count_signal = runtime->info().worker_count_signal;
  in.start_tx->send(std::move(info));

  // A shutdown during the dashboard's start abandons it. Named, not built inside the
  // co_await: g++ 12 destroys such temporaries twice.
  std::function<asio::awaitable<void>()> abandon = [shutdown = in.shutdown_rx] { return wait_for_shutdown(*shutdown); };
  auto starting_dashboard = runtime->start_dashboard(pool, std::move(abandon));
  std::optional<std::string> url = co_await std::move(starting_dashboard);
  in.dashboard_address->set(url);

  co_await serve_until_stopped(*in.shutdown_rx, state, *in.failure);

  // Teardown in the runtime's one order; the host thread then drops every task still on the
  // loop.
  co_await runtime->close();
}

}  // namespace

void StartReport::send(Report r) {
  {
    std::lock_guard l(m_);
    if (sent_) return;
    sent_ = true;
    report_ = std::move(r);
  }
  cv_.notify_all();
}

void StartReport::thread_ended() {
  {
    std::lock_guard l(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool StartReport::has_ended() const {
  std::lock_guard l(m_);
  return ended_;
}

bool StartReport::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return ended_; });
}

std::optional<StartReport::Report> StartReport::wait_for(std::chrono::milliseconds timeout, bool& ended) {
  std::unique_lock l(m_);
  cv_.wait_for(l, timeout, [&] { return report_.has_value() || ended_; });
  ended = ended_;
  if (report_) return std::exchange(report_, std::nullopt);
  return std::nullopt;
}

void SchedulerShutdown::fire() {
  fired_.store(true);
  notify_.notify_all();
}

void SchedulerFailure::set(std::string text) {
  std::lock_guard l(m_);
  text_ = std::move(text);
}

std::optional<std::string> SchedulerFailure::get() const {
  std::lock_guard l(m_);
  return text_;
}

std::thread start_scheduler_host(SchedulerStartupInputs inputs) {
  return std::thread([in = std::move(inputs)]() mutable {
    async::name_this_thread("mvx-scheduler");
    auto report = in.start_tx;
    try {
      // Read once for this scheduler: its loop's core first, everything else where it is built.
      scheduler::SchedulerSettings settings = scheduler::SchedulerSettings::from_config();
      service::pin_event_loop_thread(settings.core, service::AffinityCalls::kernel());
      asio::io_context io(1);
      // The scheduler's blocking work (expression expansion, span merges, the dashboard
      // start and the dashboard thread it starts) runs on the process's whole CPU set, not on
      // the pinned core: each pool thread takes it back as it starts.
      async::install_blocking_pool(io, std::max<size_t>(4, std::thread::hardware_concurrency()),
                                   [] { service::apply_full_affinity(); }, "mvx-sched-block");
      async::BlockingPool::bind_current_thread(&async::blocking_pool_of(io));
      auto [obs_tx, obs_rx] = observability::request_channel();
      auto [layer, log_rx] = logs::LogCaptureLayer::create(LogSource::scheduler());
      {
        logs::install_console_from_env();
        logs::ThreadCaptureScope capture(layer);
        std::exception_ptr failed;
        asio::co_spawn(io, scheduler_startup(std::move(in), std::move(settings),
                                             Observability{std::move(obs_tx), std::move(obs_rx)},
                                             std::move(log_rx), async::blocking_pool_of(io)),
                       [&](std::exception_ptr e) {
                         failed = e;
                         io.stop();
                       });
        async::run_looking_first(io);
        // Its jobs still post their wake-ups to the loop: joined while the loop exists.
        async::shutdown_blocking_pool(io);
        if (failed) std::rethrow_exception(failed);
      }
      // Leaving scope destroys the loop and every task still on it, closing the listeners
      // and connections they hold.
    } catch (const std::exception& e) {
      MOLVEX_ERROR("molvex::scheduler", "Scheduler thread stopped: {}", e.what());
    }
    report->thread_ended();
  });
}

std::string shortest_seconds(double seconds) { return format_seconds(seconds); }

}  // namespace molvex::pyhost
