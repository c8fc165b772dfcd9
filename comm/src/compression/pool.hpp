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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, built at first use with compress_threads() threads.
CompressPool& compress_pool();

}  // namespace molvex::compression
