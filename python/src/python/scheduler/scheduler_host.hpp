// The thread that hosts one Python Scheduler: pinning, a single-threaded runtime, the
// thread's own log capture, and the start-up task that binds the scheduler's listeners,
// reports once to the waiting constructor, starts the dashboard when asked, serves until
// the shutdown signal and tears down in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "async/asyncutil/notify.hpp"
#include "comm/comm/comm.hpp"
#include "python/scheduler/host_records.hpp"
#include "scheduler/service/startup.hpp"

namespace molvex::pyhost {

// The one report of a start-up to the constructor, and whether the thread has ended.
class StartReport {
 public:
  using Report = std::variant<SchedulerStartInfo, std::string>;
  void send(Report r);
  void thread_ended();
  // Waits at most `timeout`: the report, or (with `ended` true) none ever coming.
  std::optional<Report> wait_for(std::chrono::milliseconds timeout, bool& ended);
  bool has_ended() const;
  // True once the thread has ended; waits at most `timeout` for it.
  bool wait_ended(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<Report> report_;
  bool sent_ = false;
  bool ended_ = false;
};

// The one-shot shutdown of a scheduler; firing twice is harmless. Any thread.
class SchedulerShutdown {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  async::Notify& notify() { return notify_; }

 private:
  std::atomic<bool> fired_{false};
  async::Notify notify_;
};

// Why a scheduler stopped by itself (a broken invariant), for its Python owner.
class SchedulerFailure {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

struct SchedulerStartupInputs {
  std::shared_ptr<StartReport> start_tx;
  std::string listen_address;
  comm::TransportPtr transport;
  std::optional<service::StartupPlan::ExtraListener> ws_listen;
  bool dashboard_enabled = false;
  boost::asio::ip::tcp::endpoint dashboard_primary;
  bool dashboard_fallback = false;
  std::shared_ptr<DashboardAddress> dashboard_address;
  std::shared_ptr<const VersionMap> versions;
  std::shared_ptr<SchedulerShutdown> shutdown_rx;
  std::shared_ptr<SchedulerFailure> failure;
};

// Starts the host thread (unnamed). Throws std::system_error when the system refuses it.
std::thread start_scheduler_host(SchedulerStartupInputs inputs);

// "5" for 5.0, "0.5" for 0.5.
std::string shortest_seconds(double seconds);

}  // namespace molvex::pyhost
