// Executor threads: plain threads that take tasks from one shared queue, run them through
// the execute callback and post the outcome to the result loop. They never touch the
// worker state.

#include <chrono>

#include "async/asyncutil/thread_name.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex::worker {

void executor_thread_main(async::BlockingReceiver<ExecuteTask> tasks, ExecuteCallback execute,
                          async::Sender<ExecuteResult> results, ExecutorHooks hooks,
                          std::shared_ptr<WorkerCounters> metrics) {
  async::name_this_thread("mvx-executor");
  std::shared_ptr<void> scope = hooks.thread_scope ? hooks.thread_scope() : nullptr;
  while (auto task = tasks.recv()) {
    auto t0 = std::chrono::steady_clock::now();
    TaskOutcome outcome = execute(task->run_spec.span(), task->dependencies, task->trace_ctx.trace_id,
                                  task->trace_ctx.span_id, task->key);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    metrics->task_execute.add(elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
    // Undeliverable once the worker has stopped: dropped without a word.
    results.send(ExecuteResult{std::move(task->key), std::move(outcome), task->trace_ctx, task->dispatch_id});
    // Dependency values that hold host objects are released without waiting for the
    // interpreter lock (the release is queued for a lock holder), so a thread finishing
    // its task while the interpreter shuts down never blocks on or takes the lock.
    task.reset();
  }
  // Dropped here, on this thread, before it ends.
  results.reset();
  execute = nullptr;
  scope.reset();
}

}  // namespace molvex::worker
