/*
 * Turns two console settings into a plan and, once per process, starts up to three detached
 * threads from it. The plan step only reads values and collects warning texts; the start step
 * prints them and launches the threads in a fixed order.
 */
#include "summary/start.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "asyncutil/thread_name.hpp"
#include "config/config.hpp"
#include "summary/console.hpp"
#include "summary/metrics_span.hpp"
#include "summary/run_summary.hpp"
#include "summary/stall.hpp"

namespace molvex::summary {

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

template <class F>
void start_detached(const char* what, const char* thread_name, F&& body) {
  try {
    // The name is captured as a bare pointer, so it must outlive the detached thread; the callers
    // pass string literals. An exception from `body` is thrown on the new thread, out of reach of
    // the catch below, and ends the process.
    std::thread([thread_name, body = std::forward<F>(body)]() mutable {
      async::name_this_thread(thread_name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    write_stderr_line(std::string("Warning: could not start the ") + what + " thread: " + e.what() + "\n");
  }
}

}  // namespace

void init_from_env_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ConsolePlan plan = console_plan_from_env();
    // The summary warning comes before the threads start, the stall warning after the
    // emitter, as each variable is taken in turn.
    size_t w = 0;
    // With only a stall warning in the plan, `w` stays 0 here and the loop further down prints it.
    if (w < plan.warnings.size() && plan.warnings[w].find("MOLVEX_SUMMARY") != std::string::npos)
      write_stderr_line(plan.warnings[w++]);
    // Tests presence, not value: an interval of zero still starts the thread.
    if (plan.summary_interval) {
      auto interval = *plan.summary_interval;
      start_detached("summary", "mvx-summary", [interval] { run_summary_thread(interval); });
    }
    start_detached("metrics span", "mvx-metric-span", [] { start_metrics_span_emitter(); });
    for (; w < plan.warnings.size(); ++w) write_stderr_line(plan.warnings[w]);
    if (plan.stall_timeout) {
      auto timeout = *plan.stall_timeout;
      start_detached("stall detector", "mvx-stall", [timeout] { start_stall_detector(timeout); });
    }
  });
}

}  // namespace molvex::summary
