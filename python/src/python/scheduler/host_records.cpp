/*
 * Publishes the dashboard URL across threads, to be polled or waited for; url_ means something
 * only once known_ is true, and both change together under m_.
 */
#include "python/scheduler/host_records.hpp"

#include <chrono>

namespace molvex::pyhost {
namespace {
constexpr auto kWakeUp = std::chrono::milliseconds(100);
}  // namespace

void DashboardAddress::set(std::optional<std::string> url) {
  {
    std::lock_guard l(m_);
    known_ = true;
    url_ = std::move(url);
  }
  cv_.notify_all();
}

std::optional<std::optional<std::string>> DashboardAddress::peek() const {
  std::lock_guard l(m_);
  if (!known_) return std::nullopt;
  return url_;
}

bool DashboardAddress::wait(std::optional<std::string>& out, const std::function<bool()>& owner_alive) {
  for (;;) {
    bool known = false;
    {
      py::AllowThreads nogil;
      // Declared after `nogil` so that it unlocks first: retaking the interpreter lock with m_
      // held could deadlock with a thread in peek().
      std::unique_lock l(m_);
      known = cv_.wait_for(l, kWakeUp, [&] { return known_; });
      if (known) out = url_;
    }
    if (known) return true;
    if (PyErr_CheckSignals() < 0) return false;
    if (owner_alive && !owner_alive()) {
      // The owner may have set the value just before it ended.
      if (auto v = peek()) {
        out = *v;
      } else {
        out.reset();
      }
      return true;
    }
  }
}

}  // namespace molvex::pyhost
