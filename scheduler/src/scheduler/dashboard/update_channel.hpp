// The broadcast channel from the scheduler thread's update loop to the dashboard's
// WebSocket sessions. It keeps the 64 newest updates; each receiver reads them in order
// from the moment it subscribed (never one published before), and a receiver that fell
// more than 64 behind is told how many it missed and goes on from the oldest one kept.
// Publishing never waits for a receiver.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/notify.hpp"
#include "scheduler/dashboard/update.hpp"

namespace molvex::dashboard {

inline constexpr size_t kUpdateChannelCapacity = 64;

using UpdatePtr = std::shared_ptr<const PublishedUpdate>;

class UpdateChannel {
 public:
  struct Lagged {
    uint64_t skipped = 0;
  };
  using Item = std::variant<UpdatePtr, Lagged>;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), next_(o.next_) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    // The next update, or how many were skipped; waits until one is published. Cancellable
    // (throws operation_aborted).
    boost::asio::awaitable<Item> recv();
    // The same without waiting; none when nothing new is held.
    std::optional<Item> try_recv();

   private:
    friend class UpdateChannel;
    Receiver(std::shared_ptr<UpdateChannel> ch, uint64_t next) : ch_(std::move(ch)), next_(next) {}
    std::shared_ptr<UpdateChannel> ch_;
    uint64_t next_;  // sequence number of the next update to hand out
  };

  explicit UpdateChannel(size_t capacity = kUpdateChannelCapacity) : capacity_(capacity ? capacity : 1) {}
  static std::shared_ptr<UpdateChannel> create(size_t capacity = kUpdateChannelCapacity) {
    return std::make_shared<UpdateChannel>(capacity);
  }

  // A receiver positioned at the current end.
  static Receiver subscribe(const std::shared_ptr<UpdateChannel>& ch);
  size_t receiver_count() const;
  // False (and the update dropped) when nobody is subscribed.
  bool publish(UpdatePtr update);

 private:
  std::optional<Item> take_locked(uint64_t& next);
  mutable std::mutex m_;
  std::deque<UpdatePtr> held_;
  uint64_t end_seq_ = 0;  // sequence number the next publish gets
  size_t receivers_ = 0;
  size_t capacity_;
  async::Notify notify_;
};

}  // namespace molvex::dashboard
