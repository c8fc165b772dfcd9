/*
 * Worker threads take jobs from one mutex-guarded queue in posting order and run them outside the
 * lock, so a long job holds up neither post() nor the other workers.
 */
#include "asyncutil/blocking.hpp"

#include <algorithm>

#include "asyncutil/thread_name.hpp"

namespace molvex::async {

BlockingPool::BlockingPool(size_t threads, std::function<void()> on_thread_start, std::string name) {
  // A request for 0 threads gives 1, because without a worker a posted job would never run.
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, on_thread_start, name] {
      name_this_thread(name);
      run(on_thread_start);
    });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BlockingPool::post(std::packaged_task<void()> job) {
  {
    std::lock_guard l(m_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::run(std::function<void()> hook) {
  if (hook) hook();
  for (;;) {
    std::packaged_task<void()> job;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
      // Testing the queue rather than stopping_ makes the workers finish what is queued before
      // they exit.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

BlockingPool& BlockingPool::shared() {
  // Deliberately leaked: detached tasks may still post to it while statics are destroyed.
  static BlockingPool* pool =
      new BlockingPool(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace molvex::async
