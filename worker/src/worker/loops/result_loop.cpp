// Executor results into the state machine. The state machine itself tells a live run from
// a stale one by its dispatch id and stores the value; the loop classifies the result
// only to log and count it, and every result goes in, so that a stale run still gives its
// executor slot back.

#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker {

namespace {

enum class ResultKind { Stale, Released, Live };

ResultKind classify(const WorkerStateData& st, const TaskKey& key, uint64_t dispatch_id) {
  std::optional<WorkerTaskState> state = st.run_state(key, dispatch_id);
  if (!state) return ResultKind::Stale;
  return *state == WorkerTaskState::Released ? ResultKind::Released : ResultKind::Live;
}

WorkerEvent to_event(ExecuteResult r, ResultKind kind, WorkerCounters& metrics) {
  if (auto* ok = std::get_if<TaskOutput>(&r.outcome)) {
    if (kind == ResultKind::Stale)
      MOLVEX_DEBUG("molvex_worker::loops", "Discarding stale result for {} (freed or dispatch superseded)", r.key);
    if (kind == ResultKind::Live) metrics.tasks_executed.add(1);
    return event::TaskFinished{std::move(r.key), ok->nbytes, ok->thread_id, std::move(ok->startstops),
                               r.dispatch_id, std::move(ok->value)};
  }
  auto& err = std::get<TaskError>(r.outcome);
  if (kind == ResultKind::Stale)
    MOLVEX_DEBUG("molvex_worker::loops", "Discarding stale error for {} (freed or dispatch superseded)", r.key);
  if (kind == ResultKind::Live) {
    MOLVEX_ERROR("execution", "Task {} failed:\n{}", r.key, err.traceback);
    metrics.tasks_failed.add(1);
  }
  return event::TaskErred{std::move(r.key), std::move(err.exception), std::move(err.traceback), r.dispatch_id};
}

}  // namespace

boost::asio::awaitable<void> result_loop(Worker& w, async::Receiver<ExecuteResult> results) {
  std::vector<ExecuteResult> batch;
  batch.reserve(kMaxResultBatch);
  for (;;) {
    std::optional<ExecuteResult> first = co_await results.recv();
    if (!first) co_return;
    // Results that are already waiting go in under the same lock hold, in arrival order;
    // their instructions are then carried out in that order. Bounded, so that the hold
    // stays short.
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxResultBatch) {
      std::optional<ExecuteResult> more;
      if (results.try_recv(more) != async::TryRecv::Item) break;
      batch.push_back(std::move(*more));
    }
    Instructions out;
    {
      auto st = co_await w.state->lock();
      for (auto& r : batch) {
        TraceContext ctx = r.trace_ctx;
        TaskKey key = r.key;
        ResultKind kind = classify(*st, key, r.dispatch_id);
        auto span = kind == ResultKind::Stale ? std::nullopt
                                              : span_with_key(ctx.trace_id, ctx.span_id, "worker.handle_event", key);
        Instructions more = st->handle_event(to_event(std::move(r), kind, *w.metrics));
        if (out.empty()) {
          out = std::move(more);
        } else {
          out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
      }
    }
    batch.clear();
    co_await execute_instructions(w, std::move(out));
  }
}

}  // namespace molvex::worker
