// How many connections one listener lets in: those still waiting for their first message
// (anyone can open them) and those whose peer has registered.
//
// Waiting connections have a cap of their own. When it is full, the one that has waited
// longest is closed to make room for a newcomer once it has waited a short grace; until then
// the newcomer waits and the listener takes no other connection (they wait in the kernel's
// backlog). A worker or client sends its registration right after connecting, so a flood
// of idle sockets pushes out only the flood's own oldest members, and a burst of real peers
// larger than the cap (a big cluster starting at once) is let in as its registrations are
// read instead of being cut off while they sit unread. Refusing newcomers outright would let whoever holds the cap lock every
// peer out. Registered connections are refused beyond their cap.
//
// Used on the scheduler thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "comm/comm/comm.hpp"

namespace molvex::comm {

class ListenerAdmission : public std::enable_shared_from_this<ListenerAdmission> {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a peer's registration, already sent, to be read on a busy scheduler;
  // short beside the registration deadline an idle socket would otherwise hold its place for.
  static constexpr Clock::duration kDefaultGrace = std::chrono::milliseconds(200);

  ListenerAdmission(std::string listener, size_t max_unregistered, size_t max_registered,
                    Clock::duration grace = kDefaultGrace);

  // A connection on the waiting list until it is settled (or destroyed), or closed when it
  // waited longest and the list is full.
  class Waiting {
   public:
    Waiting() = default;
    Waiting(Waiting&&) noexcept = default;
    Waiting& operator=(Waiting&&) noexcept = default;
    ~Waiting() { settle(); }
    // Off the waiting list: the first message arrived, or the connection ended.
    void settle();

    struct Entry {
      std::weak_ptr<Comm> conn;
      std::shared_ptr<bool> listed;  // cleared when the entry leaves the list
      Clock::time_point since;
    };

   private:
    friend class ListenerAdmission;
    std::shared_ptr<ListenerAdmission> owner_;
    std::list<Entry>::iterator pos_;
    std::shared_ptr<bool> listed_;
  };
  // Puts a new connection on the waiting list; if the list is still full, the one that
  // waited longest is closed whatever its wait.
  Waiting admit(const CommPtr& conn, Clock::time_point now = Clock::now());

  // Room on the waiting list at `now`: closes members that waited past the grace while the
  // list is full. Zero when a connection may be taken; otherwise how long until the oldest
  // member's grace ends.
  Clock::duration make_room(Clock::time_point now);
  // Returns once a connection may be taken: at once, when a waiting connection settles, or
  // when the oldest one's grace ends. False when the calling task was cancelled.
  boost::asio::awaitable<bool> room();

  // Takes a registered slot; false (and a warning) when all are taken.
  bool take_registered(std::string_view peer);
  void release_registered();

  size_t waiting() const { return waiting_.size(); }
  size_t registered() const { return registered_; }

 private:
  void warn_evicted();

  void evict_oldest();

  std::string listener_;
  size_t max_unregistered_, max_registered_;
  Clock::duration grace_;
  std::list<Waiting::Entry> waiting_;
  // The timer `room()` waits on, so that a settling connection wakes it early.
  boost::asio::steady_timer* wake_ = nullptr;
  size_t registered_ = 0;
  uint64_t evicted_unlogged_ = 0;
  std::chrono::steady_clock::time_point last_evict_log_{};
  std::chrono::steady_clock::time_point last_refuse_log_{};
};

}  // namespace molvex::comm
