// How many connections one listener lets in: those still waiting for their first message
// (anyone can open them) and those whose peer has registered.
//
// Waiting connections have a cap of their own, and when it is full the one that has waited
// longest is closed to make room. A worker or client sends its registration right after
// connecting, so a flood of idle sockets pushes out only the flood's own oldest members,
// never a peer that is about to register; refusing the newcomer instead would let whoever
// holds the cap lock every peer out. Registered connections are refused beyond their cap.
//
// Used on the scheduler thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "comm/comm.hpp"

namespace molvex::comm {

class ListenerAdmission : public std::enable_shared_from_this<ListenerAdmission> {
 public:
  ListenerAdmission(std::string listener, size_t max_unregistered, size_t max_registered);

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
    };

   private:
    friend class ListenerAdmission;
    std::shared_ptr<ListenerAdmission> owner_;
    std::list<Entry>::iterator pos_;
    std::shared_ptr<bool> listed_;
  };
  Waiting admit(const CommPtr& conn);

  // Takes a registered slot; false (and a warning) when all are taken.
  bool take_registered(std::string_view peer);
  void release_registered();

  size_t waiting() const { return waiting_.size(); }
  size_t registered() const { return registered_; }

 private:
  void warn_evicted();

  std::string listener_;
  size_t max_unregistered_, max_registered_;
  std::list<Waiting::Entry> waiting_;
  size_t registered_ = 0;
  uint64_t evicted_unlogged_ = 0;
  std::chrono::steady_clock::time_point last_evict_log_{};
  std::chrono::steady_clock::time_point last_refuse_log_{};
};

}  // namespace molvex::comm
