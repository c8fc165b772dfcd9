/*
 * Folds a chunk in one pass: each message either joins the run being collected or ends it, and a
 * finished run is written to the output before whatever ended it. At most one of the three
 * collections holds anything between messages, because each branch flushes the other two before
 * adding to its own. That is what keeps runs of different kinds in their arrival order.
 */
#include "scheduler/service/regroup.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "core/tracing/tracing.hpp"

namespace molvex::service {

namespace {

struct Regrouper {
  std::vector<Message> out;
  // Worker -> its reports, workers in first-seen order.
  std::vector<std::pair<WorkerAddress, std::vector<TaskFinishedSpec>>> finished;
  std::vector<DataForClientSpec> results;
  std::optional<sched_msg::DataReceived> received;

  // Messages of the chunk not yet taken, this one included: room a new group makes up front.
  size_t left = 0;
  static constexpr size_t kGroupRoom = 256;

  // A linear search over the workers of the current run. The pointer holds only until `finished`
  // gains another entry or is cleared.
  std::vector<TaskFinishedSpec>* find_group(const WorkerAddress& w) {
    for (auto& [addr, specs] : finished)
      if (addr == w) return &specs;
    return nullptr;
  }
  std::vector<TaskFinishedSpec>& group(const WorkerAddress& w) {
    if (auto* specs = find_group(w)) return *specs;
    auto& specs = finished.emplace_back(w, std::vector<TaskFinishedSpec>{}).second;
    // The third message of a chunk of 10 finds `left` at 8 and reserves 8; the first of a chunk of
    // 1000 reserves 256.
    specs.reserve(std::min(left, kGroupRoom));
    return specs;
  }
  void flush_finished() {
    // Reports from A, B, A leave as A's two, then B's one: order is kept within a worker, not
    // between workers.
    for (auto& [w, specs] : finished)
      out.push_back(envelope::ToScheduler{SchedulerMessage(sched_msg::TasksFinished{std::move(w), std::move(specs)})});
    finished.clear();
  }
  void flush_results() {
    // Without this check every flush with no results waiting would send an empty DataForClients.
    if (results.empty()) return;
    out.push_back(envelope::ToScheduler{SchedulerMessage(sched_msg::DataForClients{std::move(results)})});
    results.clear();
  }
  void flush_received() {
    if (!received) return;
    out.push_back(envelope::ToScheduler{SchedulerMessage(std::move(*received))});
    // Moving out of the optional's value leaves it engaged, so without the reset the next flush
    // would send the report again.
    received.reset();
  }

  void take(Message m) {
    auto* ts = std::get_if<envelope::ToScheduler>(&m.variant());
    if (!ts) return other(std::move(m));
    auto& v = ts->msg.variant();
    if (auto* f = std::get_if<sched_msg::TaskFinished>(&v)) {
      flush_results();
      flush_received();
      group(f->worker).push_back(TaskFinishedSpec{std::move(f->key), f->nbytes, f->trace_ctx, f->thread_id,
                                                  std::move(f->startstops), std::move(f->released_keys)});
    } else if (auto* fs = std::get_if<sched_msg::TasksFinished>(&v)) {
      flush_results();
      flush_received();
      if (auto* g = find_group(fs->worker)) {
        g->insert(g->end(), std::make_move_iterator(fs->tasks.begin()), std::make_move_iterator(fs->tasks.end()));
      } else {
        // A worker's own batch, most often the whole chunk, is taken over as it is.
        finished.emplace_back(std::move(fs->worker), std::move(fs->tasks));
      }
    } else if (auto* d = std::get_if<sched_msg::DataForClient>(&v)) {
      flush_finished();
      flush_received();
      // A single result gets a fresh trace context here; results that arrive already batched keep
      // the one they carry.
      results.push_back(DataForClientSpec{std::move(d->key), std::move(d->value), std::move(d->client),
                                          TraceContext{next_trace_id(), next_span_id()}});
    } else if (auto* ds = std::get_if<sched_msg::DataForClients>(&v)) {
      flush_finished();
      flush_received();
      for (auto& s : ds->data) results.push_back(std::move(s));
    } else if (auto* r = std::get_if<sched_msg::DataReceived>(&v)) {
      flush_finished();
      flush_results();
      if (received && received->worker == r->worker && received->from_worker == r->from_worker) {
        for (auto& k : r->keys) received->keys.push_back(std::move(k));
      } else {
        flush_received();
        received = std::move(*r);
      }
    } else {
      other(std::move(m));
    }
  }
  void other(Message m) {
    flush_finished();
    flush_results();
    flush_received();
    out.push_back(std::move(m));
  }
};

}  // namespace

std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> chunk) {
  Regrouper g;
  g.out.reserve(chunk.size());
  g.left = chunk.size();
  for (auto& m : chunk) {
    g.take(std::move(m));
    --g.left;
  }
  // The chunk's last run has no later message to end it.
  g.flush_finished();
  g.flush_results();
  g.flush_received();
  return std::move(g.out);
}

}  // namespace molvex::service
