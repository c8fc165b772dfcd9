#include "scheduler/summary/console_jobs.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asyncutil/task_set.hpp"
#include "async/asyncutil/thread_name.hpp"
#include "core/config/config.hpp"
#include "scheduler/summary/console.hpp"
#include "scheduler/summary/metrics_span.hpp"
#include "scheduler/summary/run_summary.hpp"
#include "scheduler/summary/stall.hpp"
#include "core/tracing/tracing.hpp"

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

// The tables of the schedulers holding the console, oldest hold first: the jobs report the
// oldest one's figures. A lock of its own, as the console thread reads it while the
// registry's lock may be held by a thread joining the console thread.
struct HeldTables {
  std::mutex m;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<const SchedulerMetrics>>> tables;

  std::shared_ptr<const SchedulerMetrics> oldest() {
    std::lock_guard l(m);
    return tables.empty() ? nullptr : tables.front().second;
  }
};

HeldTables& held_tables() {
  // Leaked, as the registry.
  static HeldTables* t = new HeldTables();
  return *t;
}

// The counters of the oldest holding scheduler; zeros while none holds (a job that runs as
// the last hold is let go).
SummaryCounters read_counters(uint64_t* last_progress_ns = nullptr) {
  auto table = held_tables().oldest();
  if (!table) return SummaryCounters{};
  if (last_progress_ns) *last_progress_ns = table->last_progress_ns.load();
  return SummaryCounters::read(*table);
}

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
      if (!jobs.summary) jobs.summary.emplace(read_counters(), monotonic_now_ns());
      // A zero (or tiny) interval would spin: the counters are checked at most ten times a second.
      auto period = std::max<std::chrono::nanoseconds>(*plan.summary_interval, std::chrono::milliseconds(100));
      start(every(period, [s = &*jobs.summary] {
        if (auto lines = s->pass(read_counters(), monotonic_now_ns(), scheduler_address()))
          write_lines(*lines);
      }));
    }
    if (!jobs.spans) jobs.spans.emplace(wall_now_ns());
    start(every(std::chrono::seconds(1), [e = &*jobs.spans] {
      if (auto span = e->step(tracing_enabled(), wall_now_ns(), read_counters()))
        record_span(std::move(*span));
    }));
    if (plan.stall_timeout) {
      auto timeout = plan.stall_timeout->count();
      if (!jobs.stall) jobs.stall.emplace(timeout < 0 ? 0 : static_cast<uint64_t>(timeout));
      start(every(std::chrono::seconds(5), [d = &*jobs.stall] {
        uint64_t last_progress_ns = 0;
        SummaryCounters counters = read_counters(&last_progress_ns);
        if (auto lines = d->check(counters, last_progress_ns, wall_now_ns, last_stall_snapshot, scheduler_address()))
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
  std::optional<ConsolePlan> plan;  // the first hold's, its warnings printed then
  JobState jobs;
  std::unique_ptr<ConsoleThread> thread;
};

Registry& registry() {
  // Leaked: a scheduler dropped while static objects are destroyed may still let go.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

ConsoleHold ConsoleHold::take(std::shared_ptr<const SchedulerMetrics> metrics, const ConsolePlan& plan) {
  ConsoleHold hold;
  {
    HeldTables& t = held_tables();
    std::lock_guard l(t.m);
    hold.id_ = t.next_id++;
    t.tables.emplace_back(hold.id_, std::move(metrics));
  }
  Registry& r = registry();
  std::lock_guard l(r.m);
  if (!r.plan) {
    r.plan = plan;
    for (const auto& w : r.plan->warnings) write_stderr_line(w);
  }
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
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ConsoleHold::release() {
  const uint64_t id = std::exchange(id_, 0);
  if (id == 0) return;
  {
    HeldTables& t = held_tables();
    std::lock_guard l(t.m);
    std::erase_if(t.tables, [id](const auto& e) { return e.first == id; });
  }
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
