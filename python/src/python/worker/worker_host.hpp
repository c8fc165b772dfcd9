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

#include "comm/comm/comm.hpp"
#include "worker/lib/worker.hpp"
#include "python/module/py.hpp"

namespace molvex::pyhost {

// What the host thread publishes before it sets the ready event: the worker's address
// (empty: the start failed) and its task state.
struct StartSlots {
  std::mutex m;
  std::string address;
  std::shared_ptr<worker::StateCell> state;
  std::string error;  // what failed a start, and where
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

// The one-shot stop of a worker, in-process or networked. Firing it stops the worker
// gracefully: its run ends the way a Close ends it, so spill writes finish, the spill
// directory and lock file are removed and the scheduler sees the worker leave.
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

// The executor threads of one worker and the tasks they run. A worker stopped at
// interpreter exit is abandoned: no task starts any more, and the threads still inside a
// task are left to it (detached) instead of being waited for.
class ExecutorCensus {
 public:
  void thread_started();
  void thread_ended();
  // False once abandoned: the task must not start.
  bool task_started();
  void task_ended();
  void abandon();
  bool abandoned() const;
  // Waits until every executor thread has either ended or is inside a task.
  void wait_until_only_busy_threads_remain();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  size_t threads_ = 0;
  size_t busy_ = 0;
  bool abandoned_ = false;
};

struct HostCommon {
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> spill_dir;
  comm::TransportPtr transport;
  std::shared_ptr<ReadySignal> ready;
  std::shared_ptr<StartSlots> slots;
  std::shared_ptr<ClosedNotice> closed;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<ExecutorCensus> census;
  uint64_t nthreads = 1;
};

struct NetworkStart {
  HostCommon common;
  std::string listen_address;
  std::string scheduler_address;
  double connect_timeout = 5.0;  // seconds; finite and not negative (the constructor checks)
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
