// The compression pool: a work-stealing pool that every chunked compression
// and decompression of the process shares. The calling thread waits for its
// chunks; a call made from inside the pool runs its chunks there too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace molvex::compression {

class CompressPool {
 public:
  // threads == 0 sizes the pool to the processors available to the process.
  explicit CompressPool(size_t threads);
  ~CompressPool();
  CompressPool(const CompressPool&) = delete;
  CompressPool& operator=(const CompressPool&) = delete;

  size_t concurrency() const;

  // Runs fn(i) for every i in [0, n) on the pool and returns when all are
  // done. Exceptions thrown by fn propagate to the caller.
  void run(size_t n, const std::function<void(size_t)>& fn);

  // Runs work(i, slot) for every i in [0, n) on the pool, at most `slots`
  // items at a time, and then(i, slot) for each finished item one at a time
  // in order of i. `slot` (below `slots`) is held by item i from its work
  // until its then() returns, so per-slot buffers need no locking. For
  // results that must be joined in order without first being stored whole.
  void run_ordered(size_t n, size_t slots, const std::function<void(size_t, size_t)>& work,
                   const std::function<void(size_t, size_t)>& then);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, built at first use with compress_threads() threads.
CompressPool& compress_pool();

}  // namespace molvex::compression
