/*
 * Bounds one listener's connections by two separate counts. admit() appends a connection to
 * waiting_ and returns a handle that takes it off again, so the front is the longest waiter and
 * the one evicted when the list is full. Entry and handle share a flag that tells whether the
 * entry is still listed. Registered slots are a plain count: each successful take_registered() is
 * to be paired with one release_registered().
 */
#include "server/admission.hpp"

#include "logs/log.hpp"

namespace molvex::comm {

namespace {

// Floods are logged as a count now and then, not one line per connection.
constexpr auto kLogEvery = std::chrono::seconds(10);

}  // namespace

// A cap of 0 becomes 1, since admit() would otherwise take the front of an empty list.
ListenerAdmission::ListenerAdmission(std::string listener, size_t max_unregistered, size_t max_registered)
    : listener_(std::move(listener)),
      max_unregistered_(std::max<size_t>(max_unregistered, 1)),
      max_registered_(max_registered) {}

void ListenerAdmission::Waiting::settle() {
  // After an eviction pos_ refers to an erased element, so the flag is tested before the iterator
  // is used. A moved-from handle has no flag and does nothing.
  if (!listed_ || !*listed_) return;
  *listed_ = false;
  owner_->waiting_.erase(pos_);
}

ListenerAdmission::Waiting ListenerAdmission::admit(const CommPtr& conn) {
  while (waiting_.size() >= max_unregistered_) {
    Waiting::Entry oldest = std::move(waiting_.front());
    waiting_.pop_front();
    *oldest.listed = false;
    if (auto c = oldest.conn.lock()) c->close();
    ++evicted_unlogged_;
  }
  if (evicted_unlogged_) warn_evicted();
  Waiting w;
  w.owner_ = shared_from_this();
  w.listed_ = std::make_shared<bool>(true);
  w.pos_ = waiting_.insert(waiting_.end(), Waiting::Entry{conn, w.listed_});
  return w;
}

void ListenerAdmission::warn_evicted() {
  auto now = std::chrono::steady_clock::now();
  // A default time_point means nothing was logged yet, so the first eviction is reported at once.
  if (last_evict_log_ != std::chrono::steady_clock::time_point{} && now - last_evict_log_ < kLogEvery) return;
  last_evict_log_ = now;
  MOLVEX_WARN("molvex_comm::server",
              "{} unregistered connections on {} already: closed the {} that waited longest "
              "(MOLVEX_MAX_UNREGISTERED_CONNECTIONS)",
              max_unregistered_, listener_, evicted_unlogged_);
  evicted_unlogged_ = 0;
}

bool ListenerAdmission::take_registered(std::string_view peer) {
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
