/*
 * Hands updates from one publisher to many receivers through a bounded queue and a running
 * sequence number. The queue holds the newest items, end_seq_ is the number the next item will
 * get, and each receiver keeps only its own next number. The mutex guards the queue, the sequence
 * and the receiver count.
 */
#include "scheduler/dashboard/update_channel.hpp"

namespace molvex::dashboard {

UpdateChannel::Receiver::~Receiver() {
  // A receiver without a channel was not counted, so there is nothing to take off.
  if (!ch_) return;
  std::lock_guard l(ch_->m_);
  --ch_->receivers_;
}

UpdateChannel::Receiver UpdateChannel::subscribe(const std::shared_ptr<UpdateChannel>& ch) {
  std::lock_guard l(ch->m_);
  ++ch->receivers_;
  // Starting at end_seq_ means the receiver gets only what is published from now on.
  return Receiver(ch, ch->end_seq_);
}

size_t UpdateChannel::receiver_count() const {
  std::lock_guard l(m_);
  return receivers_;
}

bool UpdateChannel::publish(UpdatePtr update) {
  {
    std::lock_guard l(m_);
    // Without receivers the item is neither kept nor numbered.
    if (receivers_ == 0) return false;
    if (held_.size() == capacity_) held_.pop_front();
    held_.push_back(std::move(update));
    ++end_seq_;
  }
  // Waiters are woken after the lock is released, so they do not run straight into a held mutex.
  notify_.notify_all();
  return true;
}

std::optional<UpdateChannel::Item> UpdateChannel::take_locked(uint64_t& next) {
  // With end_seq_ 100 and 64 items held, the oldest is 36. A receiver at 30 is told it lagged by 6
  // and moved to 36; its next call returns the item at index 0.
  uint64_t oldest = end_seq_ - held_.size();
  if (next < oldest) {
    Lagged lag{oldest - next};
    next = oldest;
    return Item(lag);
  }
  if (next < end_seq_) return Item(held_[next++ - oldest]);
  return std::nullopt;
}

std::optional<UpdateChannel::Item> UpdateChannel::Receiver::try_recv() {
  std::lock_guard l(ch_->m_);
  return ch_->take_locked(next_);
}

boost::asio::awaitable<UpdateChannel::Item> UpdateChannel::Receiver::recv() {
  for (;;) {
    // Register before looking, so a publish between the look and the wait still wakes us.
    auto ticket = ch_->notify_.subscribe();
    if (auto item = try_recv()) co_return std::move(*item);
    co_await ticket.wait();
  }
}

}  // namespace molvex::dashboard
