// The scheduler-bound sender: the only writer of the scheduler connection while the worker
// runs. It never waits to fill a batch; a lone item goes out at once.

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "worker/loops/loops.hpp"
#include "core/metrics/metrics.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker {

// Only neighbouring items of one kind share a message, so the scheduler sees everything in queue
// order. Starting either run flushes the other, which keeps at most one of the two vectors
// non-empty. Finished, finished, value, finished becomes three messages, holding two specs, one
// value and one spec.
std::vector<Message> merge_outbound(std::vector<OutboundMessage> batch, const WorkerAddress& address) {
  std::vector<Message> out;
  out.reserve(batch.size());
  std::vector<TaskFinishedSpec> finished;
  std::vector<DataForClientSpec> values;
  auto flush_finished = [&] {
    if (finished.empty()) return;
    out.emplace_back(envelope::ToScheduler{sched_msg::TasksFinished{address, std::move(finished)}});
    // A moved-from vector has unspecified contents, so it is emptied before the next run collects
    // into it.
    finished.clear();
  };
  auto flush_values = [&] {
    if (values.empty()) return;
    out.emplace_back(envelope::ToScheduler{sched_msg::DataForClients{std::move(values)}});
    values.clear();
  };
  for (auto& item : batch) {
    if (auto* tf = std::get_if<outbound::TaskFinished>(&item)) {
      flush_values();
      finished.push_back(std::move(tf->spec));
    } else if (auto* dv = std::get_if<outbound::DataForClient>(&item)) {
      flush_finished();
      values.push_back(std::move(dv->spec));
    } else {
      flush_finished();
      flush_values();
      out.emplace_back(envelope::ToScheduler{std::move(std::get<outbound::Scheduler>(item).msg)});
    }
  }
  flush_finished();
  flush_values();
  return out;
}

boost::asio::awaitable<bool> send_batch(const comm::CommPtr& comm, const WorkerAddress& address,
                                        std::vector<OutboundMessage> batch, WorkerCounters& metrics) {
  std::vector<Message> msgs = merge_outbound(std::move(batch), address);
  bool has_values = false;
  for (const auto& m : msgs) {
    // The plain get cannot throw here, because merge_outbound wraps everything it emits as
    // ToScheduler.
    const auto& sm = std::get<envelope::ToScheduler>(m).msg;
    if (std::holds_alternative<sched_msg::DataForClients>(sm)) {
      has_values = true;
      break;
    }
  }
  std::optional<SpanGuard> span;
  // Declared outside the branch so that the span, when started, stays open across the awaited
  // send.
  if (has_values && tracing_enabled()) span = SpanGuard::start(0, 0, "worker.send_data_to_scheduler");
  // Counts one per batch, however many messages it holds, and before the outcome is known, so
  // failed sends count too.
  metrics.wire_sends_to_scheduler.add(1);
  auto r = co_await comm->send_batch(std::move(msgs));
  if (r) co_return true;
  MOLVEX_WARN("lifecycle", "worker {} failed to send scheduler messages; closing scheduler connection: {}", address,
              r.error().debug());
  comm->close();
  co_return false;
}

boost::asio::awaitable<void> sender_loop(async::Receiver<OutboundMessage> rx, comm::CommPtr comm,
                                         WorkerAddress address, std::shared_ptr<WorkerCounters> metrics) {
  for (;;) {
    auto first = co_await rx.recv();
    // An empty result from the queue ends the loop normally, without closing the connection here.
    if (!first) co_return;
    std::vector<OutboundMessage> batch;
    batch.reserve(kMaxOutboundBatch);
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxOutboundBatch) {
      std::optional<OutboundMessage> more;
      // Takes only what is already queued, and any result other than an item ends the batch.
      if (rx.try_recv(more) != async::TryRecv::Item) break;
      batch.push_back(std::move(*more));
    }
    if (!co_await send_batch(comm, address, std::move(batch), *metrics)) co_return;
  }
}

}  // namespace molvex::worker
