// The thread that hosts one Python Worker: its own four-thread runtime, the connection to
// the scheduler, the construction of the worker runtime with the Python callbacks, and the
// run until the worker ends. The Python constructor waits on a threading.Event that this
// thread always sets, whatever ends the start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "comm/comm.hpp"
#include "lib/worker.hpp"
#include "module/py.hpp"

namespace molvex::pyhost {

// What the host thread publishes before it sets the ready event: the worker's address
// (empty: the start failed) and its task state.
struct StartSlots {
  std::mutex m;
  std::string address;
  std::shared_ptr<worker::StateCell> state;
};

// The Python threading.Event the constructor waits on. `set` calls its set() once, under
// the interpreter lock, and discards an exception it raises; the destructor sets it too
// (a host thread that ends in any way never leaves the constructor waiting) and lets the
// reference go under the lock.
class ReadySignal {
 public:
  explicit ReadySignal(py::Ref event) : event_(std::move(event)) {}
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;
  void set();

 private:
  py::Ref event_;
  std::atomic<bool> done_{false};
};

// The end-of-thread notice: raised once the host's runtime is completely down.
class ClosedNotice {
 public:
  void notify();
  bool closed() const;
  // True once closed; waits at most `timeout` for it.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The one-shot stop of a network worker. Firing it, or dropping the Python side's handle
// (ShutdownSender), stops the worker gracefully: its run ends the way a Close ends it, so
// spill writes finish and the spill directory and lock file are removed.
class ShutdownSignal {
 public:
  void fire();
  // The worker the signal stops from now on (null: none); stops it at once when the signal
  // has already fired.
  void attach(worker::Worker* w);
  bool fired() const;

 private:
  mutable std::mutex m_;
  bool fired_ = false;
  worker::Worker* target_ = nullptr;
};

// The Python side's end of the signal: fires it when dropped.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownSignal> s) : signal_(std::move(s)) {}
  ~ShutdownSender() { fire(); }
  ShutdownSender(ShutdownSender&& o) noexcept : signal_(std::move(o.signal_)) {}
  ShutdownSender& operator=(ShutdownSender&&) = delete;
  void fire() {
    if (signal_) std::exchange(signal_, nullptr)->fire();
  }

 private:
  std::shared_ptr<ShutdownSignal> signal_;
};

struct HostCommon {
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> spill_dir;
  comm::TransportPtr transport;
  std::shared_ptr<ReadySignal> ready;
  std::shared_ptr<StartSlots> slots;
  std::shared_ptr<ClosedNotice> closed;
  uint64_t nthreads = 1;
};

struct NetworkStart {
  HostCommon common;
  std::string listen_address;
  std::string scheduler_address;
  double connect_timeout = 5.0;  // seconds; finite and not negative (the constructor checks)
  std::shared_ptr<ShutdownSignal> shutdown;
};

struct AttachedStart {
  HostCommon common;
  std::string worker_address;  // a fresh address of the scheduler's transport
  std::shared_ptr<const std::string> scheduler_address;
};

// Start the host thread (unnamed). Throws std::system_error when the system refuses it.
std::thread start_network_host(NetworkStart start);
std::thread start_attached_host(AttachedStart start);

// "5" for 5.0, "0.25" for 0.25: the shortest text that reads back as the same double,
// without an exponent.
std::string format_seconds(double seconds);

}  // namespace molvex::pyhost
