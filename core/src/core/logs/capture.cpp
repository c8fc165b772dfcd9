/*
 * Filters log events by level and target, stamps the accepted ones with time and source, and
 * offers them to a bounded channel. Both event hooks pass capture_wants before send builds the
 * entry, and return what the channel's send reports.
 */
#include "core/logs/capture.hpp"

#include <chrono>

#include "core/config/config.hpp"

namespace molvex::logs {

LogLevel capture_level() noexcept {
  // Fixed at the first call for the life of the process; config::reset_for_tests does not change
  // it afterwards.
  static const LogLevel level = log_level_from_index(config::log_capture_level());
  return level;
}

bool capture_target(std::string_view target) noexcept {
  if (target.starts_with("molvex")) return true;
  // Matched whole and case-sensitively: "memory" passes and "memory.pool" does not, while the
  // prefix test above accepts "molvex_comm".
  static constexpr std::string_view named[] = {"transfers", "execution", "lifecycle", "memory",
                                               "client",    "scheduling", "dev",      "spill"};
  for (auto n : named)
    if (target == n) return true;
  return false;
}

bool capture_wants(LogLevel level, std::string_view target) noexcept {
  return level >= capture_level() && capture_target(target);
}

uint64_t wall_clock_ns() noexcept {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Without the clamp, a negative count would wrap to a huge unsigned time.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> LogCaptureLayer::create(LogSource source) {
  auto [tx, rx] = async::channel<LogEntry>(kCaptureChannelCapacity);
  return {std::make_shared<LogCaptureLayer>(std::move(source), std::move(tx)), std::move(rx)};
}

bool LogCaptureLayer::takes(LogLevel level, std::string_view target) const {
  // Rules out a closed channel only; with a full one the text is still copied and send reports the
  // drop.
  return capture_wants(level, target) && !sender_.is_closed();
}

bool LogCaptureLayer::send(LogLevel level, std::string_view target, std::string message) const {
  return sender_.send(LogEntry{wall_clock_ns(), level, std::string(target), std::move(message), source_});
}

bool LogCaptureLayer::on_event(LogLevel level, std::string_view target, std::string_view message) const {
  return takes(level, target) && send(level, target, std::string(message));
}

// The text is built already, so nothing is saved by asking the channel first whether it is
// closed: the send says so itself, and the channel is locked once instead of twice.
bool LogCaptureLayer::on_owned_event(LogLevel level, std::string_view target, std::string message) const {
  return capture_wants(level, target) && send(level, target, std::move(message));
}

}  // namespace molvex::logs
