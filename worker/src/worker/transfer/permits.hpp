// A counting semaphore for async tasks: the receive permits of one peer connection.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/notify.hpp"

namespace molvex::worker::transfer {

// An acquirer lowers the free count under the mutex or, when it is zero, waits for a notification
// and checks again; destroying a Permit raises the count and wakes the waiters. Each Permit shares
// ownership of the semaphore, which must itself be held by a shared_ptr for acquire to work.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  explicit Permits(size_t count) : free_(count) {}

  // Held until destroyed; gives its permit back then.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    std::shared_ptr<Permits> owner_;
  };

  boost::asio::awaitable<Permit> acquire() {
    for (;;) {
      // Taken before the count is checked: a subscription made after the check could miss a
      // release that came in between.
      auto ticket = notify_.subscribe();
      {
        std::lock_guard lock(m_);
        if (free_ > 0) {
          --free_;
          co_return Permit(shared_from_this());
        }
      }
      co_await ticket.wait();
    }
  }

  size_t available() const {
    std::lock_guard lock(m_);
    return free_;
  }

 private:
  void release() {
    {
      std::lock_guard lock(m_);
      ++free_;
    }
    notify_.notify_all();
  }
  mutable std::mutex m_;
  size_t free_;
  async::Notify notify_;
};

}  // namespace molvex::worker::transfer
