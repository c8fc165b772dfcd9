// Threads of ours that perform, when asked, the releases of Python references queued by
// threads without the interpreter lock. Python's pending calls only run on the main thread
// while it runs Python code; a main thread waiting in a blocking call (a worker's join)
// would keep every released value alive until its next task. A worker's host thread, idle
// while its worker runs, offers itself instead.
#pragma once

#include <functional>

namespace molvex::py {

// While it lives, `ring` is among the drainers asked when a release is queued. `ring` is
// called from any thread, must not block, and should lead to `drain_releases_here` soon.
class ReleaseDrainOffer {
 public:
  explicit ReleaseDrainOffer(std::function<void()> ring);
  ~ReleaseDrainOffer();
  ReleaseDrainOffer(const ReleaseDrainOffer&) = delete;
  ReleaseDrainOffer& operator=(const ReleaseDrainOffer&) = delete;

 private:
  std::function<void()> ring_;
};

// Performs the queued releases on the calling thread (one of ours, not holding the
// interpreter lock), unless the interpreter gate is closed.
void drain_releases_here();

}  // namespace molvex::py
