/*
 * Keeps one listener's waiting connections in arrival order and counts its registered ones. The
 * accept loop awaits room() and then calls admit(), whose handle takes the entry off the list
 * again through settle(). make_room() and admit() evict from the front while the list is full.
 * Handle and entry share a flag telling whether the entry is still listed.
 */
#include "comm/server/admission.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asyncutil/cancel.hpp"
#include "core/logs/log.hpp"

namespace molvex::comm {

namespace {

// Floods are logged as a count now and then, not one line per connection.
constexpr auto kLogEvery = std::chrono::seconds(10);

}  // namespace

// A cap of zero becomes one; otherwise the eviction loops would take the front of an empty list.
ListenerAdmission::ListenerAdmission(std::string listener, size_t max_unregistered, size_t max_registered,
                                     Clock::duration grace)
    : listener_(std::move(listener)),
      max_unregistered_(std::max<size_t>(max_unregistered, 1)),
      max_registered_(max_registered),
      grace_(grace) {}

void ListenerAdmission::Waiting::settle() {
  // A default-built or moved-from handle has a null flag, an evicted one a false flag. Either way
  // pos_ must not be erased, so repeated calls do nothing.
  if (!listed_ || !*listed_) return;
  *listed_ = false;
  owner_->waiting_.erase(pos_);
  if (owner_->wake_) owner_->wake_->cancel();
}

void ListenerAdmission::evict_oldest() {
  // Moved out first because flag and connection are needed after the pop. The flag is cleared
  // before close(), so a settle() that follows does not erase a dead iterator.
  Waiting::Entry oldest = std::move(waiting_.front());
  waiting_.pop_front();
  *oldest.listed = false;
  if (auto c = oldest.conn.lock()) c->close();
  ++evicted_unlogged_;
}

ListenerAdmission::Waiting ListenerAdmission::admit(const CommPtr& conn, Clock::time_point now) {
  while (waiting_.size() >= max_unregistered_) evict_oldest();
  if (evicted_unlogged_) warn_evicted();
  Waiting w;
  w.owner_ = shared_from_this();
  w.listed_ = std::make_shared<bool>(true);
  w.pos_ = waiting_.insert(waiting_.end(), Waiting::Entry{conn, w.listed_, now});
  return w;
}

ListenerAdmission::Clock::duration ListenerAdmission::make_room(Clock::time_point now) {
  Clock::duration wait = Clock::duration::zero();
  while (waiting_.size() >= max_unregistered_) {
    const Clock::duration waited = now - waiting_.front().since;
    if (waited < grace_) {
      // With a 200 ms grace and 150 ms waited this gives 50 ms. It is above zero here, which
      // leaves zero free to mean room.
      wait = grace_ - waited;
      break;
    }
    evict_oldest();
  }
  if (evicted_unlogged_) warn_evicted();
  return wait;
}

boost::asio::awaitable<bool> ListenerAdmission::room() {
  for (;;) {
    const Clock::duration wait = make_room(Clock::now());
    if (wait == Clock::duration::zero()) co_return true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    wake_ = &timer;
    // Declared after the timer, so wake_ is cleared before the timer is destroyed, also when the
    // task is cancelled.
    auto unhook = async::on_scope_exit([this] { wake_ = nullptr; });
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A settling connection cancels the timer too; only the task's own cancellation ends the wait.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      co_return false;
  }
}

void ListenerAdmission::warn_evicted() {
  auto now = std::chrono::steady_clock::now();
  // Returning early keeps the count, so the next warning includes these evictions.
  if (last_evict_log_ != std::chrono::steady_clock::time_point{} && now - last_evict_log_ < kLogEvery) return;
  last_evict_log_ = now;
  MOLVEX_WARN("molvex_comm::server",
              "{} unregistered connections on {} already: closed the {} that waited longest "
              "(MOLVEX_MAX_UNREGISTERED_CONNECTIONS)",
              max_unregistered_, listener_, evicted_unlogged_);
  evicted_unlogged_ = 0;
}

bool ListenerAdmission::take_registered(std::string_view peer) {
  // Only a true return owes a release_registered(); a refusal leaves the count as it was.
  if (registered_ < max_registered_) {
    ++registered_;
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  if (last_refuse_log_ == std::chrono::steady_clock::time_point{} || now - last_refuse_log_ >= kLogEvery) {
    last_refuse_log_ = now;
    MOLVEX_WARN("molvex_comm::server", "Refused {} on {}: {} connections registered already (MOLVEX_MAX_CONNECTIONS)",
                peer, listener_, max_registered_);
  }
  return false;
}

void ListenerAdmission::release_registered() {
  if (registered_ > 0) --registered_;
}

}  // namespace molvex::comm
