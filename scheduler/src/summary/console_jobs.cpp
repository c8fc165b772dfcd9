#include "summary/console_jobs.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asyncutil/task_set.hpp"
#include "asyncutil/thread_name.hpp"
#include "config/config.hpp"
#include "summary/console.hpp"
#include "summary/metrics_span.hpp"
#include "summary/run_summary.hpp"
#include "summary/stall.hpp"
#include "tracing/tracing.hpp"

namespace molvex::summary {

namespace asio = boost::asio;

ConsolePlan console_plan_from_env() {
  ConsolePlan plan;
  plan.summary_interval = config::summary();
  if (auto r = config::raw("MOLVEX_SUMMARY"); r.rejected)
    plan.warnings.push_back("Warning: Invalid MOLVEX_SUMMARY value '" + r.text + "', using default 5s\n");
  plan.stall_timeout = config::stall_timeout();
  if (auto r = config::raw("MOLVEX_STALL_TIMEOUT"); r.rejected)
    plan.warnings.push_back("Warning: Invalid MOLVEX_STALL_TIMEOUT value '" + r.text + "', expected e.g. '30s'\n");
  return plan;
}

namespace {

// What the jobs carry from one console thread to the next, so that a summary after a gap
// with no scheduler still covers the time since its previous block. Touched only by the
// console thread while one runs.
struct JobState {
  std::optional<RunSummary> summary;
  std::optional<StallDetector> stall;
  std::optional<MetricsSpanEmitter> spans;
};

void write_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (!l.empty()) write_stderr_line(l);
}

template <class Step>
asio::awaitable<void> every(std::chrono::nanoseconds period, Step step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    step();
  }
}

// The console thread: its own loop running the jobs on timers. Dropping it cancels the jobs,
// waits for them to end, then stops the loop and joins the thread.
class ConsoleThread {
 public:
  ConsoleThread(const ConsolePlan& plan, JobState& jobs) {
    if (plan.summary_interval) {
      if (!jobs.summary) jobs.summary.emplace(SummaryCounters::read(SCHEDULER_METRICS), monotonic_now_ns());
      // A zero (or tiny) interval would spin: the counters are checked at most ten times a second.
      auto period = std::max<std::chrono::nanoseconds>(*plan.summary_interval, std::chrono::milliseconds(100));
      start(every(period, [s = &*jobs.summary] {
        if (auto lines = s->pass(SummaryCounters::read(SCHEDULER_METRICS), monotonic_now_ns(), scheduler_address()))
          write_lines(*lines);
      }));
    }
    if (!jobs.spans) jobs.spans.emplace(wall_now_ns());
    start(every(std::chrono::seconds(1), [e = &*jobs.spans] {
      if (auto span = e->step(tracing_enabled(), wall_now_ns(), SummaryCounters::read(SCHEDULER_METRICS)))
        record_span(std::move(*span));
    }));
    if (plan.stall_timeout) {
      auto timeout = plan.stall_timeout->count();
      if (!jobs.stall) jobs.stall.emplace(timeout < 0 ? 0 : static_cast<uint64_t>(timeout));
      start(every(std::chrono::seconds(5), [d = &*jobs.stall] {
        if (auto lines = d->check(SummaryCounters::read(SCHEDULER_METRICS), SCHEDULER_METRICS.last_progress_ns.load(),
                                  wall_now_ns, last_stall_snapshot, scheduler_address()))
          write_lines(*lines);
      }));
    }
    // Throws std::system_error when the system refuses the thread; the loop and the jobs,
    // which never ran, are then dropped with it.
    thread_ = std::thread([this] {
      async::name_this_thread("mvx-console");
      io_.run();
    });
  }
  ~ConsoleThread() {
    jobs_.close_and_cancel();
    jobs_.wait_idle();
    io_.stop();
    thread_.join();
  }
  ConsoleThread(const ConsoleThread&) = delete;
  ConsoleThread& operator=(const ConsoleThread&) = delete;

 private:
  void start(asio::awaitable<void> job) { jobs_.spawn(io_.get_executor(), std::move(job)); }

  asio::io_context io_{1};
  async::TaskSet jobs_;
  std::thread thread_;
};

struct Registry {
  // Held while a console thread is started or joined, so that at most one runs at a time
  // (the console thread itself never takes it).
  std::mutex m;
  size_t holds = 0;
  std::optional<ConsolePlan> plan;  // read, and its warnings printed, at the first hold
  JobState jobs;
  std::unique_ptr<ConsoleThread> thread;
};

Registry& registry() {
  // Leaked: a scheduler dropped while static objects are destroyed may still let go.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

ConsoleHold ConsoleHold::take() {
  Registry& r = registry();
  std::lock_guard l(r.m);
  if (!r.plan) {
    r.plan = console_plan_from_env();
    for (const auto& w : r.plan->warnings) write_stderr_line(w);
  }
  ConsoleHold hold;
  hold.held_ = true;
  if (r.holds++ == 0) {
    try {
      r.thread = std::make_unique<ConsoleThread>(*r.plan, r.jobs);
    } catch (const std::system_error& e) {
      write_stderr_line(std::string("Warning: could not start the console thread: ") + e.what() + "\n");
    }
  }
  return hold;
}

ConsoleHold& ConsoleHold::operator=(ConsoleHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void ConsoleHold::release() {
  if (!std::exchange(held_, false)) return;
  Registry& r = registry();
  std::lock_guard l(r.m);
  if (--r.holds == 0) r.thread.reset();
}

bool console_thread_running() {
  Registry& r = registry();
  std::lock_guard l(r.m);
  return r.thread != nullptr;
}

}  // namespace molvex::summary
