// The schedulers, workers and clients this process runs, as the module's exit hook sees
// them.
//
// Each Scheduler, Worker and Client object registers the node it starts (its host thread
// and what stops it). Closing the object joins the node and lets it go; an object dropped
// without close leaves its node here, stopped or running as its class decides, until its
// threads have ended. At interpreter exit (an `atexit` callback, which runs before
// finalisation begins) the hook stops every node still here, clients first, then workers,
// then schedulers, joins their threads, and closes the interpreter gate: from then on no
// thread of ours touches the interpreter.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

namespace molvex::py {

class LiveNode {
 public:
  // The order in which the exit hook stops and joins nodes.
  enum class Kind { Client = 0, Worker = 1, Scheduler = 2 };

  virtual ~LiveNode() = default;
  virtual Kind kind() const = 0;
  // Stops the node for the interpreter's exit without waiting: what it has not finished
  // (a task still running) is abandoned. Any thread, idempotent.
  virtual void stop_for_exit() = 0;
  // Waits until the node's threads have ended; called without the interpreter lock, from
  // any number of threads at once.
  virtual void join() = 0;
  // True once its threads have ended, so that `join` returns at once.
  virtual bool ended() const = 0;
};

// A node whose work is one host thread, joined by whoever asks first (close, the exit
// hook). The registry keeps a node until its owner has joined it, or joins it itself (at
// exit, or once it has ended unowned), so the join in the destructor finds the thread
// ended. A host thread never holds its own node, so the node is never dropped on it.
class ThreadNode : public LiveNode {
 public:
  explicit ThreadNode(std::thread thread) : thread_(std::move(thread)) {}
  ~ThreadNode() override { join(); }
  void join() final {
    std::lock_guard l(join_m_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex join_m_;
  std::thread thread_;
};

// Registers a started node and lets go of nodes that ended unowned. False (nothing
// registered) once the exit hook has run: the caller stops the node itself.
bool register_node(std::shared_ptr<LiveNode> node);

// Lets a node go once its owner has closed and joined it.
void forget_node(const LiveNode* node);

// True once the exit hook has begun: new nodes are refused from then on.
bool exit_begun();

}  // namespace molvex::py
