// The worker's only reader of the scheduler connection. Each message is handled, and its
// instructions carried out, before the next one is received.

#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker {

namespace {

void queue_answer(Worker& w, SchedulerMessage msg) { w.outbound_tx.send(outbound::Scheduler{std::move(msg)}); }

boost::asio::awaitable<void> answer_query_logs(Worker& w, worker_msg::QueryLogs q) {
  LogFilter filter;
  if (q.min_level) filter.min_level = static_cast<LogLevel>(std::min<uint8_t>(*q.min_level, 4));
  filter.since_ns = q.since_ns;
  filter.target_contains = std::move(q.target_contains);
  filter.limit = q.limit;
  std::vector<LogEntry> logs;
  uint64_t total = 0;
  {
    auto st = co_await w.state->lock();
    logs = st->logs().query(filter);
    total = st->logs().total_pushed();
    MOLVEX_TRACE("molvex_worker::dispatch", "QueryLogs: returning {} entries from buffer of {}", logs.size(),
                 st->logs().size());
  }
  queue_answer(w, sched_msg::LogsResponse{q.query_id, w.address, std::move(logs), total});
}

// A worker whose host names its threads answers with the spans they recorded: the process's
// collector may hold a scheduler's, clients' and other workers' spans too, which would
// otherwise both pass as this worker's and crowd its own out of the newest `limit`.
void answer_query_spans(Worker& w, worker_msg::QuerySpans q) {
  std::optional<uint64_t> origin;
  if (w.own_threads) origin = w.own_threads->span_origin();
  auto result = query_spans(q.filter, origin);
  std::vector<SpanEventWire> spans;
  spans.reserve(result.spans.size());
  for (auto& s : result.spans) spans.push_back(to_wire(s));
  MOLVEX_TRACE("molvex_worker::dispatch", "QuerySpans: returning {} spans from buffer of {}", spans.size(),
               result.held);
  queue_answer(w, sched_msg::SpansResponse{q.query_id, w.address, std::move(spans), result.held});
}

}  // namespace

boost::asio::awaitable<bool> handle_message(Worker& w, Message message) {
  w.metrics->messages_received.add(1);
  auto* to_worker = std::get_if<envelope::ToWorker>(&message);
  if (!to_worker) {
    MOLVEX_WARN("molvex_worker::dispatch", "Worker received non-worker message");
    co_return true;
  }
  WorkerMessage& msg = to_worker->msg;
  // Events are built into a named variable and fed after the switch: g++ 12 mishandles
  // temporaries that live across a co_await (they are destroyed twice).
  std::optional<WorkerEvent> ev;
  switch (msg.index()) {
    case 0:
      ev.emplace(event::ComputeTask{std::move(std::get<worker_msg::ComputeTask>(msg)).to_record()});
      break;
    case 1: {
      auto& specs = std::get<worker_msg::ComputeTasks>(msg).tasks;
      Instructions all;
      {
        auto st = co_await w.state->lock();
        for (auto& spec : specs) {
          Instructions out = st->handle_event(WorkerEvent(event::ComputeTask{std::move(spec)}));
          if (all.empty()) {
            all = std::move(out);
          } else {
            all.insert(all.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
          }
        }
      }
      co_await execute_instructions(w, std::move(all));
      co_return true;
    }
    case 2:
      ev.emplace(event::CancelCompute{std::move(std::get<worker_msg::CancelCompute>(msg).key)});
      break;
    case 3:
      ev.emplace(event::FreeKeys{std::move(std::get<worker_msg::FreeKeys>(msg).keys)});
      break;
    case 4: {
      auto& g = std::get<worker_msg::GetData>(msg);
      ev.emplace(event::GetData{std::move(g.keys), std::move(g.for_client)});
      break;
    }
    case 5:
      MOLVEX_INFO("lifecycle", "Worker received close request: {}", std::get<worker_msg::Close>(msg).reason);
      co_return false;
    case 6:
      ev.emplace(event::ClearState{});
      break;
    case 7: {
      auto& s = std::get<worker_msg::SendData>(msg);
      ev.emplace(event::SendData{std::move(s.keys), std::move(s.to_worker)});
      break;
    }
    case 8: {
      auto& r = std::get<worker_msg::ReceiveData>(msg);
      // Values delivered on the scheduler connection (scattered by a client) land in
      // memory at once: they are already decoded and sized.
      uint64_t total = 0;
      event::DataReceived received;
      received.from_worker = WorkerAddress(r.from_worker);
      for (const auto& entry : r.keys) total += std::get<1>(entry).total_bytes();
      auto outcomes = deserialize_all(w, r.keys);
      for (size_t i = 0; i < r.keys.size(); ++i) {
        const auto& [key, value, nbytes] = r.keys[i];
        auto& decoded = outcomes[i];
        if (auto* dv = std::get_if<DataValue>(&decoded)) {
          received.values.push_back(event::ReceivedValue{key, std::move(*dv), nbytes});
        } else {
          MOLVEX_ERROR("transfers", "Failed to deserialize received value {}: {}", key,
                       std::get<std::string>(decoded));
          queue_answer(w, sched_msg::TransferFailed{{key}, received.from_worker, w.address,
                                                    "deserialize failed: " + std::get<std::string>(decoded)});
        }
      }
      w.io_stats->counter_bytes_received.fetch_add(total, std::memory_order_relaxed);
      ev.emplace(std::move(received));
      break;
    }
    case 9: {
      auto q = std::move(std::get<worker_msg::QueryLogs>(msg));
      co_await answer_query_logs(w, std::move(q));
      co_return true;
    }
    case 10:
      answer_query_spans(w, std::move(std::get<worker_msg::QuerySpans>(msg)));
      co_return true;
  }
  if (ev) co_await feed_event(w, std::move(*ev));
  co_return true;
}

boost::asio::awaitable<void> scheduler_loop(Worker& w) {
  for (;;) {
    auto r = co_await w.scheduler_comm->recv();
    if (!r) {
      MOLVEX_WARN("lifecycle", "Worker {} lost scheduler connection, shutting down: {}", w.address, r.error());
      co_return;
    }
    w.metrics->wire_recv_from_scheduler.add(1);
    w.metrics->wire_batches_recv_from_scheduler.add(1);
    if (!co_await handle_message(w, std::move(r.value()))) {
      MOLVEX_INFO("lifecycle", "Worker shutting down due to close message");
      co_return;
    }
  }
}

}  // namespace molvex::worker
