// The records between the Python Scheduler class, its host thread and its start-up task:
// the start report, the cell through which the dashboard URL reaches Python, and the
// version map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "python/module/py.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::pyhost {

// The success report of a scheduler start-up. The handles are the scheduler's own, which
// it keeps updating on its thread.
struct SchedulerStartInfo {
  std::shared_ptr<const std::string> address;
  std::optional<std::string> ws_listen_address;
  std::shared_ptr<scheduler::LastActive> last_active;
  std::shared_ptr<std::atomic<uint64_t>> n_tasks;
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen;
  std::shared_ptr<std::atomic<uint64_t>> n_workers;
  std::shared_ptr<scheduler::WorkerCountSignal> worker_count_signal;
};

// The dashboard URL once known: absent (no dashboard) or the URL. Set from any thread.
class DashboardAddress {
 public:
  void set(std::optional<std::string> url);
  // The value if known already.
  std::optional<std::optional<std::string>> peek() const;
  // Called with the interpreter lock held; waits with it released, waking every 100 ms to
  // run the signal handlers and to ask `owner_alive` whether the value can still come (a
  // scheduler thread that has ended will never set it: the answer is then absent). False
  // with the handler's exception set when a signal handler raised.
  bool wait(std::optional<std::string>& out, const std::function<bool()>& owner_alive);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool known_ = false;
  std::optional<std::string> url_;
};

// Module names to versions, ordered by name; always holds "python".
using VersionMap = std::map<std::string, std::string>;

}  // namespace molvex::pyhost
