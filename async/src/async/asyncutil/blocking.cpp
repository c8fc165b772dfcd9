/*
 * Runs blocking jobs on a bounded set of plain threads and ties one such pool to each Asio
 * execution context. Posting queues a job under the pool's mutex, may start a thread, and wakes a
 * worker, which runs the job unlocked. Shutdown first refuses new jobs, then lets the workers
 * empty the queue before joining them. The context finds its pool through an Asio service, so
 * custom settings must be installed before the first lookup creates a default pool.
 */
#include "async/asyncutil/blocking.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "async/asyncutil/thread_name.hpp"

namespace molvex::async {

namespace asio = boost::asio;

BlockingPool::BlockingPool(size_t threads, std::function<void()> on_thread_start, std::string name, Start start)
    : max_threads_(std::max<size_t>(threads, 1)), on_thread_start_(std::move(on_thread_start)), name_(std::move(name)) {
  threads_.reserve(max_threads_);
  if (start == Start::OnDemand) return;
  std::lock_guard l(m_);
  for (size_t i = 0; i < max_threads_; ++i)
    if (!start_thread()) break;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::start_thread() {
  try {
    threads_.emplace_back([this] {
      name_this_thread(name_);
      run();
    });
    // Counted here rather than in the new thread, so a post made before that thread first runs
    // already sees it as free.
    ++idle_;
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

size_t BlockingPool::started() const {
  std::lock_guard l(m_);
  return threads_.size();
}

void BlockingPool::shutdown() {
  // Joined from a local list with the mutex released, because the workers need it to drain the
  // queue and exit.
  std::vector<std::thread> threads;
  {
    std::lock_guard l(m_);
    stopping_ = true;
    // No thread starts after this, so the list is whole.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool BlockingPool::post(std::packaged_task<void()> job) {
  {
    std::lock_guard l(m_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Queued jobs are compared with idle threads: with one idle thread and one job it has not yet
    // claimed, a second post sees 2 > 1 and starts another thread. A failed start matters only
    // when no thread exists; otherwise a running one gets to the job later.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_ && !start_thread() && threads_.empty()) {
      // No thread to run it, ever: refused rather than queued for nobody.
      jobs_.pop_back();
      return false;
    }
  }
  cv_.notify_one();
  return true;
}

namespace {
thread_local BlockingPool* t_current = nullptr;
}  // namespace

BlockingPool* BlockingPool::current() { return t_current; }
void BlockingPool::bind_current_thread(BlockingPool* pool) { t_current = pool; }

void BlockingPool::run() {
  t_current = this;
  if (on_thread_start_) on_thread_start_();
  std::unique_lock l(m_);
  for (;;) {
    // Counted idle from its start (start_thread) and after each job.
    cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
    // The wait ends with an empty queue only when stopping, so queued jobs run before any worker
    // leaves.
    if (jobs_.empty()) {
      --idle_;
      return;
    }
    --idle_;
    std::packaged_task<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    // Destroys what the job captured while unlocked, so a destructor that posts to this pool
    // cannot deadlock.
    job = {};
    l.lock();
    ++idle_;
  }
}

namespace {

size_t default_threads() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

// The pool as a service of its runtime: made with it at first use, shut down (joined) when
// the runtime is destroyed, before the runtime's own handlers are.
class PoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : service(ctx) {}
  PoolService(asio::execution_context& ctx, std::unique_ptr<BlockingPool> pool)
      : service(ctx), pool_(std::move(pool)) {}

  BlockingPool& pool() {
    std::lock_guard l(m_);
    if (!pool_) pool_ = std::make_unique<BlockingPool>(default_threads(), std::function<void()>{}, "mvx-blocking",
                                                       BlockingPool::Start::OnDemand);
    return *pool_;
  }
  // If no pool was made yet, this creates one without threads and stops it, so later posts are
  // refused.
  void shutdown() override { pool().shutdown(); }

 private:
  std::mutex m_;
  std::unique_ptr<BlockingPool> pool_;
};

asio::execution_context::id PoolService::id;

}  // namespace

BlockingPool& blocking_pool_of(asio::execution_context& ctx) { return asio::use_service<PoolService>(ctx).pool(); }

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  return blocking_pool_of(asio::query(ex, asio::execution::context));
}

bool install_blocking_pool(asio::execution_context& ctx, size_t threads, std::function<void()> on_thread_start,
                           std::string name, BlockingPool::Start start) {
  // Checked first because building the pool may already start threads; the catch below covers
  // another thread adding the service in between.
  if (asio::has_service<PoolService>(ctx)) return false;
  try {
    asio::make_service<PoolService>(
        ctx, std::make_unique<BlockingPool>(threads, std::move(on_thread_start), std::move(name), start));
  } catch (const asio::service_already_exists&) {
    return false;
  }
  return true;
}

void shutdown_blocking_pool(asio::execution_context& ctx) {
  if (asio::has_service<PoolService>(ctx)) asio::use_service<PoolService>(ctx).shutdown();
}

}  // namespace molvex::async
