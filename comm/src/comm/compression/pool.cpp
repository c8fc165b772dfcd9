#include "comm/compression/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "comm/compression/settings.hpp"

namespace molvex::compression {
namespace {

constexpr size_t kMaxPoolThreads = 1024;

// Names the pool's worker threads "compress-<slot>" while they serve it, so
// they can be told apart in a profiler or in top.
class NamingObserver : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~NamingObserver() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    int slot = tbb::this_task_arena::current_thread_index();
    std::string name = "compress-" + std::to_string(slot < 0 ? 0 : slot);
    pthread_setname_np(pthread_self(), name.c_str());
  }
};

}  // namespace

struct CompressPool::Impl {
  tbb::task_arena arena;
  std::unique_ptr<NamingObserver> observer;
};

CompressPool::CompressPool(size_t threads) : impl_(std::make_unique<Impl>()) {
  // More slots than any machine has threads would only cost memory.
  int n = threads == 0 ? tbb::info::default_concurrency()
                       : static_cast<int>(std::min<size_t>(threads, kMaxPoolThreads));
  // No slot is held back for callers: a caller that finds every slot taken
  // waits for its chunks instead of adding a thread beyond the pool size.
  impl_->arena.initialize(n, 0);
  impl_->observer = std::make_unique<NamingObserver>(impl_->arena);
}

CompressPool::~CompressPool() {
  impl_->observer.reset();
  impl_->arena.terminate();
}

size_t CompressPool::concurrency() const {
  return static_cast<size_t>(impl_->arena.max_concurrency());
}

void CompressPool::run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1) {
    fn(0);
    return;
  }
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
                      },
                      tbb::simple_partitioner());
  });
}

void CompressPool::run_ordered(size_t n, size_t slots, const std::function<void(size_t, size_t)>& work,
                               const std::function<void(size_t, size_t)>& then) {
  if (n == 0) return;
  slots = std::clamp<size_t>(slots, 1, n);
  if (slots == 1) {
    for (size_t i = 0; i < n; ++i) {
      work(i, 0);
      then(i, 0);
    }
    return;
  }
  struct Item {
    size_t index = 0;
    size_t slot = 0;
  };
  // At most `slots` items are in flight and each gives its slot back before
  // its token is released, so the stack is never empty when an item starts.
  std::vector<size_t> free_slots(slots);
  std::iota(free_slots.rbegin(), free_slots.rend(), size_t{0});
  std::mutex free_mutex;
  size_t next = 0;
  impl_->arena.execute([&] {
    tbb::parallel_pipeline(
        slots,
        tbb::make_filter<void, Item>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> Item {
                                       if (next == n) {
                                         fc.stop();
                                         return {};
                                       }
                                       std::lock_guard lock(free_mutex);
                                       Item it{next++, free_slots.back()};
                                       free_slots.pop_back();
                                       return it;
                                     }) &
            tbb::make_filter<Item, Item>(tbb::filter_mode::parallel,
                                         [&](Item it) {
                                           work(it.index, it.slot);
                                           return it;
                                         }) &
            tbb::make_filter<Item, void>(tbb::filter_mode::serial_in_order, [&](Item it) {
              then(it.index, it.slot);
              std::lock_guard lock(free_mutex);
              free_slots.push_back(it.slot);
            }));
  });
}

CompressPool& compress_pool() {
  // Built once and never torn down: chunk work may still be running on
  // detached threads while static destructors run at exit.
  static CompressPool* pool = new CompressPool(compress_threads());
  return *pool;
}

}  // namespace molvex::compression
