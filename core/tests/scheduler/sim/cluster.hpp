// A deterministic simulated cluster around one scheduler state machine: fake workers and
// clients that answer the scheduler's messages after seeded random delays on a simulated
// clock. Workers run tasks once their inputs are local, move data between each other when
// told to (sometimes failing), die, come back and register again; clients submit graphs
// and scatter values, ask for every wanted result, release what they got, and may restart
// the cluster. Every channel keeps its order; nothing here touches real time or threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/scheduler/handlers.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::scheduler::sim {

struct SimConfig {
  uint64_t seed = 1;
  int workers = 8;
  uint64_t nthreads = 2;
  // Delays in simulated microseconds, drawn uniformly from [0, max]; 0 answers at once.
  uint64_t max_message_delay_us = 200;
  uint64_t max_compute_us = 2000;
  // Chances per transfer, per task run, and per worker per second.
  double transfer_failure = 0.02;
  double task_failure = 0.0;
  double deaths_per_worker_second = 0.0;
  // Of the workers that die, the share that registers again without the scheduler first
  // hearing that the old connection closed.
  double silent_reregistration = 0.3;
  uint64_t rejoin_after_us = 20'000;
  uint64_t heartbeat_us = 100'000;
  // Validate the whole model after every k-th handler call (0: never; 1: always).
  uint64_t validate_every = 1;
  // Per wanted key: the chance the client releases it at a random time within
  // `early_window_us` of submitting, done or not; and the chance it asks for the result at
  // once rather than after hearing the key is in memory.
  double early_release = 0.0;
  double ask_early = 0.0;
  uint64_t early_window_us = 50'000;
  // A run still busy at this simulated time is reported as stuck.
  uint64_t max_time_us = 3'600'000'000;
};

// Counts of what the run did and what went wrong.
struct SimReport {
  uint64_t handler_calls = 0;
  uint64_t results = 0;
  uint64_t errors = 0;
  uint64_t duplicate_results = 0;
  uint64_t deaths = 0;
  uint64_t transfer_failures = 0;
  uint64_t restarts = 0;
  uint64_t cancelled_by_restart = 0;
  uint64_t released_early = 0;  // wanted keys the client let go of before an answer
  uint64_t wants = 0;            // every key a client began waiting for
  std::vector<std::string> problems;
};

class SimCluster {
 public:
  using Clock = std::function<uint64_t()>;

  explicit SimCluster(SimConfig cfg)
      : cfg_(cfg), rng_(cfg.seed) {
    SchedulerClock c;
    c.monotonic_ns = [this] { return 1'000'000'000 + now_us_ * 1000; };
    c.wall_ns = [this] { return 1'700'000'000'000'000'000 + now_us_ * 1000; };
    c.span_ns = [this] { return 1'700'000'000'000'000'000 + now_us_ * 1000; };
    st = std::make_unique<SchedulerState>(std::move(c), 4096);
    for (int i = 0; i < cfg_.workers; ++i) {
      Worker w;
      w.address = TaskKey(fmt::format("tcp://10.0.0.{}:{}", i / 250, 4000 + i));
      workers_.push_back(std::move(w));
      register_worker(workers_.size() - 1, false);
    }
    if (cfg_.heartbeat_us > 0) schedule(cfg_.heartbeat_us, [this] { heartbeat_round(); });
  }

  std::unique_ptr<SchedulerState> st;
  SimReport report;

  // ---- what clients do

  // A graph as the client submits it: specs in submission order and the keys it wants.
  struct Graph {
    std::vector<TaskSpec> specs;
    std::vector<TaskKey> wanted;
    std::vector<ScatterDataSpec> scatter;  // scattered first, in its own message
  };

  // Submits at `at_us` from now; the client asks for each wanted key once it is in memory
  // and releases it when the result or an error arrived.
  void submit(const std::string& client, Graph g, uint64_t at_us = 0) {
    Client& c = client_of(client);
    ++upcoming_;
    schedule(at_us, [this, &c, g = std::move(g)]() mutable {
      --upcoming_;
      if (!g.scatter.empty()) {
        for (const auto& s : g.scatter) want(c, s.key);
        call([&] { return handle_scatter_data(*st, c.id, g.scatter, std::nullopt); });
      }
      for (const auto& k : g.wanted) want(c, k);
      call([&] { return handle_update_graph(*st, c.id, g.specs, g.wanted); });
      for (const auto& k : g.wanted) {
        if (chance(cfg_.ask_early)) schedule(draw(cfg_.max_message_delay_us), [this, &c, k] { ask(c, k); });
        if (chance(cfg_.early_release))
          schedule(draw(cfg_.early_window_us), [this, &c, k] { release_early(c, k); });
      }
    });
  }

  // The client asks for a restart at `at_us` from now.
  void restart(const std::string& client, uint64_t at_us) {
    Client& c = client_of(client);
    ++upcoming_;
    schedule(at_us, [this, &c] {
      --upcoming_;
      ++report.restarts;
      pending_restart_ = ++restart_id_;
      call([&] { return handle_restart(*st, c.id, restart_id_); });
    });
  }

  // Runs until nothing is left to happen (heartbeats and deaths stop once the clients have
  // nothing outstanding).
  void run() {
    while (!queue_.empty() && !st->stopped()) {
      Event e = queue_.top();
      queue_.pop();
      now_us_ = e.at;
      e.fn();
    }
    if (st->stopped()) report.problems.push_back(*st->fatal_error());
  }

  bool idle_clients() const {
    if (upcoming_ > 0) return false;
    for (const auto& [id, c] : clients_)
      if (!c->outstanding.empty()) return false;
    return pending_restart_ == 0;
  }

  // Everything the scheduler and the workers hold once every client released everything.
  void check_quiescent() {
    auto problem = [&](std::string p) { report.problems.push_back(std::move(p)); };
    if (!st->model().tasks.empty()) problem(fmt::format("{} task records left", st->model().tasks.size()));
    if (st->model().n_tasks->load() != 0) problem(fmt::format("n_tasks {}", st->model().n_tasks->load()));
    if (!st->model().pending_transfers.empty()) problem(fmt::format("{} pending transfers", st->model().pending_transfers.size()));
    if (!st->model().transfer_leases.empty()) problem(fmt::format("{} transfer leases", st->model().transfer_leases.size()));
    if (!st->model().queued.empty() || !st->model().prefix_queues.empty()) problem("queues not empty");
    if (!st->model().pulled_for.empty()) problem("pulled_for not empty");
    if (st->model().total_pending_bytes != 0) problem(fmt::format("total_pending_bytes {}", st->model().total_pending_bytes));
    if (st->model().total_occupancy > 1e-6) problem(fmt::format("total_occupancy {}", st->model().total_occupancy));
    if (!st->model().pending_restarts.empty()) problem("restart still pending");
    for (const auto& [address, ws] : st->model().workers) {
      if (!ws.processing.empty() || !ws.has_what.empty() || !ws.outbound.empty() || ws.pending_in != 0 ||
          ws.pending_count != 0 || ws.outbound_bytes != 0 || ws.held_bytes != 0 || ws.expected_bytes != 0 ||
          ws.processing_unrunnable != 0 || ws.occupancy > 1e-6)
        problem(fmt::format("worker {} not empty: processing={} has_what={} outbound={} pending_in={} "
                            "pending_count={} held={}",
                            address, ws.processing.size(), ws.has_what.size(), ws.outbound.size(), ws.pending_in,
                            ws.pending_count, ws.held_bytes));
    }
    for (const auto& [id, cs] : st->model().clients)
      if (!cs.wants_what.empty()) problem(fmt::format("client {} still wants {} keys", id, cs.wants_what.size()));
    for (const auto& p : st->model().prefixes)
      for (size_t s = 0; s + 1 < kSchedulerTaskStateCount; ++s)
        if (p.state_counts[s] != 0) problem(fmt::format("prefix {} counts {} in state {}", p.name, p.state_counts[s], s));
    for (const auto& w : workers_)
      if (w.alive && !w.data.empty()) problem(fmt::format("worker {} still holds {} values", w.address, w.data.size()));
    for (const auto& [id, c] : clients_)
      if (!c->outstanding.empty()) problem(fmt::format("client {} waits for {} keys", id, c->outstanding.size()));
    if (auto v = try_validate_state(*st)) problem("invalid: " + v->to_string());
  }

 private:
  struct Event {
    uint64_t at;
    uint64_t seq;
    std::function<void()> fn;
    bool operator<(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Worker {
    WorkerAddress address;
    uint64_t incarnation = 0;
    bool alive = false;
    std::map<TaskKey, int64_t> data;  // ordered: iteration must not depend on hashing
    struct Assigned {
      SharedKeys deps;
      uint64_t run = 0;  // 0: not started
    };
    std::map<TaskKey, Assigned> assigned;
    std::map<TaskKey, std::vector<ClientId>> deferred_gets;
    uint64_t to_worker_at = 0;     // last delivery time on the scheduler -> worker channel
    uint64_t to_scheduler_at = 0;  // and back
  };
  struct Client {
    ClientId id;
    std::map<TaskKey, bool> outstanding;  // key -> asked for its result
    std::map<TaskKey, int> received;
    std::set<TaskKey> let_go;  // released before an answer came
    uint64_t at = 0;
  };

  SimConfig cfg_;
  std::mt19937_64 rng_;
  std::priority_queue<Event> queue_;
  uint64_t seq_ = 0;
  uint64_t now_us_ = 0;
  uint64_t run_ids_ = 0;
  uint64_t restart_id_ = 0;
  uint64_t pending_restart_ = 0;
  uint64_t upcoming_ = 0;  // submissions and restarts not yet made
  std::vector<Worker> workers_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
  std::map<std::string, size_t> worker_index_;

  uint64_t draw(uint64_t max) { return max == 0 ? 0 : rng_() % (max + 1); }
  bool chance(double p) { return p > 0.0 && static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p; }
  void schedule(uint64_t delay, std::function<void()> fn) { queue_.push(Event{now_us_ + delay, seq_++, std::move(fn)}); }

  Client& client_of(const std::string& id) {
    auto& slot = clients_[id];
    if (!slot) {
      slot = std::make_unique<Client>();
      slot->id = TaskKey(id);
    }
    return *slot;
  }

  // One handler call, with validation on for every k-th, and its messages sent on.
  template <class F>
  void call(F&& f) {
    ++report.handler_calls;
    const bool check = cfg_.validate_every > 0 && report.handler_calls % cfg_.validate_every == 0;
    VALIDATE_ENABLED.store(check, std::memory_order_relaxed);
    Outboxes out = f();
    dispatch(std::move(out));
  }
  void dispatch(Outboxes out) {
    for (auto& [peer, msgs] : out.workers) {
      auto it = worker_index_.find(peer.str());
      if (it == worker_index_.end()) continue;
      Worker& w = workers_[it->second];
      if (!w.alive) continue;  // the connection is gone
      const uint64_t incarnation = w.incarnation;
      for (auto& m : msgs) {
        const uint64_t at = std::max(w.to_worker_at, now_us_ + draw(cfg_.max_message_delay_us));
        w.to_worker_at = at;
        queue_.push(Event{at, seq_++, [this, i = it->second, incarnation, m = std::move(m)]() mutable {
                            Worker& w = workers_[i];
                            if (w.alive && w.incarnation == incarnation) on_worker_message(i, std::move(m));
                          }});
      }
    }
    for (auto& [peer, msgs] : out.clients) {
      auto it = clients_.find(peer.str());
      if (it == clients_.end()) continue;
      Client& c = *it->second;
      for (auto& m : msgs) {
        const uint64_t at = std::max(c.at, now_us_ + draw(cfg_.max_message_delay_us));
        c.at = at;
        queue_.push(Event{at, seq_++, [this, &c, m = std::move(m)]() mutable { on_client_message(c, std::move(m)); }});
      }
    }
  }

  // A message from worker i to the scheduler, dropped when the worker died before it arrived.
  void to_scheduler(size_t i, std::function<Outboxes()> handler) {
    Worker& w = workers_[i];
    const uint64_t incarnation = w.incarnation;
    const uint64_t at = std::max(w.to_scheduler_at, now_us_ + draw(cfg_.max_message_delay_us));
    w.to_scheduler_at = at;
    queue_.push(Event{at, seq_++, [this, i, incarnation, handler = std::move(handler)] {
                        Worker& w = workers_[i];
                        if (w.alive && w.incarnation == incarnation) call(handler);
                      }});
  }

  // ---- workers

  void register_worker(size_t i, bool announce_departure) {
    Worker& w = workers_[i];
    (void)announce_departure;
    ++w.incarnation;
    w.alive = true;
    w.data.clear();
    w.assigned.clear();
    w.deferred_gets.clear();
    worker_index_[w.address.str()] = i;
    call([&] {
      return add_worker_with_transitions(*st, w.address, cfg_.nthreads, 8ull << 30, std::optional<uint64_t>(4ull << 30),
                                         std::nullopt);
    });
  }

  void kill(size_t i) {
    Worker& w = workers_[i];
    if (!w.alive) return;
    ++report.deaths;
    w.alive = false;
    ++w.incarnation;
    w.data.clear();
    w.assigned.clear();
    w.deferred_gets.clear();
    const bool silent = chance(cfg_.silent_reregistration);
    if (!silent) {
      // The scheduler sees the connection close.
      call([&] {
        Outboxes out = remove_worker(*st, w.address);
        out.clients.merge(complete_restarts_no_longer_waiting_on(*st, w.address));
        return out;
      });
    }
    schedule(cfg_.rejoin_after_us + draw(cfg_.rejoin_after_us), [this, i, silent] { register_worker(i, !silent); });
  }

  void heartbeat_round() {
    if (idle_clients()) return;  // nothing left to do: let the run end
    if (now_us_ > cfg_.max_time_us) {
      report.problems.push_back(fmt::format("still busy after {} s of simulated time", now_us_ / 1'000'000));
      return;
    }
    // The service's tick: transfers held back after repeated failures go out once due.
    call([&] { return st->send_held_transfers(); });
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = workers_[i];
      if (!w.alive) continue;
      WorkerMetrics m;
      m.data_count = w.data.size();
      m.executing_count = 0;
      for (const auto& [k, a] : w.assigned) m.executing_count += a.run != 0;
      m.ready_count = w.assigned.size() - m.executing_count;
      to_scheduler(i, [this, i, m]() mutable { return handle_heartbeat(*st, workers_[i].address, std::move(m)); });
      if (chance(cfg_.deaths_per_worker_second * static_cast<double>(cfg_.heartbeat_us) / 1e6)) kill(i);
    }
    schedule(cfg_.heartbeat_us, [this] { heartbeat_round(); });
  }

  void try_start(size_t i, const TaskKey& key) {
    Worker& w = workers_[i];
    auto it = w.assigned.find(key);
    if (it == w.assigned.end() || it->second.run != 0) return;
    for (const auto& d : it->second.deps)
      if (!w.data.contains(d)) return;
    const uint64_t run = ++run_ids_;
    it->second.run = run;
    const uint64_t incarnation = w.incarnation;
    const uint64_t took = draw(cfg_.max_compute_us);
    schedule(took, [this, i, key, run, incarnation, took] {
      Worker& w = workers_[i];
      if (!w.alive || w.incarnation != incarnation) return;
      auto it = w.assigned.find(key);
      if (it == w.assigned.end() || it->second.run != run) return;  // cancelled meanwhile
      w.assigned.erase(it);
      if (chance(cfg_.task_failure)) {
        to_scheduler(i, [this, i, key] {
          return handle_task_erred(*st, key, workers_[i].address, wire::SharedBytes(std::string_view("sim failure")),
                                   "Traceback\nSimError: sim failure\n");
        });
        return;
      }
      const int64_t nbytes = 64 + static_cast<int64_t>(key.hash() % 4096);
      w.data[key] = nbytes;
      const uint64_t start = now_us_ * 1000 - took * 1000;
      TaskFinishedSpec done{key, nbytes, {}, 1, {Startstop{StartstopAction::Compute, start, now_us_ * 1000}}, {}};
      to_scheduler(i, [this, i, done]() mutable {
        return handle_tasks_finished(*st, workers_[i].address, {std::move(done)});
      });
      if (auto g = w.deferred_gets.find(key); g != w.deferred_gets.end()) {
        for (const auto& c : g->second) send_to_client(i, key, c);
        w.deferred_gets.erase(g);
      }
      // A value made here may be the last input a task placed beside it waits for.
      start_waiting(i);
    });
  }

  // Starts every assigned task of worker i whose inputs are all local now.
  void start_waiting(size_t i) {
    std::vector<TaskKey> waiting;
    for (const auto& [k, a] : workers_[i].assigned)
      if (a.run == 0) waiting.push_back(k);
    for (const auto& k : waiting) try_start(i, k);
  }

  void send_to_client(size_t i, const TaskKey& key, const ClientId& client) {
    to_scheduler(i, [this, key, client] { return handle_data_for_client(*st, key, SerializedValue{}, client, {}); });
  }

  void receive(size_t i, const std::vector<std::pair<TaskKey, int64_t>>& items, const std::string& from) {
    Worker& w = workers_[i];
    std::vector<TaskKey> keys;
    for (const auto& [k, n] : items) {
      w.data[k] = n;
      keys.push_back(k);
    }
    to_scheduler(i, [this, i, keys, from] { return handle_data_received(*st, keys, TaskKey(from), workers_[i].address); });
    // Inputs arrived: what waited for them may start.
    start_waiting(i);
  }

  void on_worker_message(size_t i, WorkerMessage m) {
    Worker& w = workers_[i];
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, worker_msg::ComputeTask>) {
            w.assigned[v.key] = Worker::Assigned{v.dependencies, 0};
            try_start(i, v.key);
          } else if constexpr (std::is_same_v<T, worker_msg::CancelCompute>) {
            // A run that finished before the cancellation arrived leaves a value nobody needs.
            w.assigned.erase(v.key);
            w.deferred_gets.erase(v.key);
            w.data.erase(v.key);
          } else if constexpr (std::is_same_v<T, worker_msg::FreeKeys>) {
            for (const auto& k : v.keys) w.data.erase(k);
          } else if constexpr (std::is_same_v<T, worker_msg::GetData>) {
            for (const auto& k : v.keys) {
              if (w.data.contains(k))
                send_to_client(i, k, v.for_client);
              else if (w.assigned.contains(k))
                w.deferred_gets[k].push_back(v.for_client);
              // Otherwise the order was overtaken by a cancellation: the scheduler asks again.
            }
          } else if constexpr (std::is_same_v<T, worker_msg::SendData>) {
            send_data(i, v.keys, v.to_worker);
          } else if constexpr (std::is_same_v<T, worker_msg::ReceiveData>) {
            std::vector<std::pair<TaskKey, int64_t>> items;
            for (const auto& [k, value, n] : v.keys) items.emplace_back(k, n);
            receive(i, items, v.from_worker);
          } else if constexpr (std::is_same_v<T, worker_msg::ClearState>) {
            const uint64_t count = w.data.size();
            w.data.clear();
            w.assigned.clear();
            w.deferred_gets.clear();
            to_scheduler(i, [this, i, count] { return handle_state_cleared(*st, workers_[i].address, count, 0); });
          }
        },
        m.variant());
  }

  void send_data(size_t i, const std::vector<TaskKey>& keys, const WorkerAddress& to) {
    Worker& w = workers_[i];
    std::vector<std::pair<TaskKey, int64_t>> items;
    std::vector<TaskKey> missing;
    for (const auto& k : keys) {
      auto it = w.data.find(k);
      if (it == w.data.end())
        missing.push_back(k);
      else
        items.emplace_back(k, it->second);
    }
    const WorkerAddress from = w.address;
    if (!missing.empty())
      to_scheduler(i, [this, missing, from, to] {
        return st->handle_transfer_failed(missing, from, to, "data not found");
      });
    if (items.empty()) return;
    auto dest = worker_index_.find(to.str());
    if (dest == worker_index_.end()) return;
    if (chance(cfg_.transfer_failure)) {
      ++report.transfer_failures;
      std::vector<TaskKey> failed;
      for (const auto& [k, n] : items) failed.push_back(k);
      to_scheduler(i, [this, failed, from, to] {
        return st->handle_transfer_failed(failed, from, to, "simulated connection reset");
      });
      return;
    }
    const size_t d = dest->second;
    const uint64_t dest_incarnation = workers_[d].incarnation;
    const uint64_t src_incarnation = w.incarnation;
    schedule(draw(cfg_.max_message_delay_us), [this, i, d, items, dest_incarnation, src_incarnation, from] {
      Worker& dw = workers_[d];
      if (!dw.alive || dw.incarnation != dest_incarnation) return;
      if (!workers_[i].alive || workers_[i].incarnation != src_incarnation) return;
      receive(d, items, from.str());
    });
  }

  // ---- clients

  void on_client_message(Client& c, ClientMessage m) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, client_msg::KeyInMemory>) {
            auto it = c.outstanding.find(v.key);
            if (it == c.outstanding.end() || it->second) return;
            const TaskKey key = v.key;
            schedule(draw(cfg_.max_message_delay_us), [this, &c, key] { ask(c, key); });
          } else if constexpr (std::is_same_v<T, client_msg::TaskResult>) {
            // A result for a key released early may still have been on its way; a second
            // answer to one want is a fault.
            if (c.let_go.contains(v.key)) return;
            if (++c.received[v.key] > 1) ++report.duplicate_results;
            settle(c, v.key, false);
          } else if constexpr (std::is_same_v<T, client_msg::TaskErred>) {
            settle(c, v.key, true);
          } else if constexpr (std::is_same_v<T, client_msg::ClusterRestarted>) {
            drop_outstanding(c);
          } else if constexpr (std::is_same_v<T, client_msg::RestartComplete>) {
            drop_outstanding(c);
            if (v.request_id == pending_restart_) pending_restart_ = 0;
          }
        },
        m.variant());
  }

  // The client begins waiting for the key (a key it already waits for is counted once).
  void want(Client& c, const TaskKey& key) {
    if (c.outstanding.emplace(key, false).second) {
      ++report.wants;
      c.received.erase(key);
      c.let_go.erase(key);
    }
  }

  // The client asks for the key's result, once per want.
  void ask(Client& c, const TaskKey& key) {
    auto it = c.outstanding.find(key);
    if (it == c.outstanding.end() || it->second) return;
    it->second = true;
    call([&] { return handle_client_desires(*st, c.id, {key}); });
  }

  // The client gives up on a key it still waits for.
  void release_early(Client& c, const TaskKey& key) {
    auto it = c.outstanding.find(key);
    if (it == c.outstanding.end()) return;
    c.outstanding.erase(it);
    c.let_go.insert(key);
    ++report.released_early;
    call([&] { return handle_client_releases_keys(*st, c.id, {key}); });
  }

  void settle(Client& c, const TaskKey& key, bool erred) {
    auto it = c.outstanding.find(key);
    if (it == c.outstanding.end()) return;
    c.outstanding.erase(it);
    if (erred)
      ++report.errors;
    else
      ++report.results;
    schedule(draw(cfg_.max_message_delay_us), [this, &c, key] {
      call([&] { return handle_client_releases_keys(*st, c.id, {key}); });
    });
  }

  void drop_outstanding(Client& c) {
    report.cancelled_by_restart += c.outstanding.size();
    c.outstanding.clear();
  }
};

// ---- random graphs

struct GraphShape {
  size_t tasks = 1000;
  double scatter_share = 0.02;
};

// A random mixture of chains with random fan-in, one wide fan-out, tree reductions and
// tasks over scattered values. Keys are unique per `tag`.
inline SimCluster::Graph random_graph(std::mt19937_64& rng, const std::string& tag, const GraphShape& shape) {
  SimCluster::Graph g;
  std::vector<TaskKey> made;
  std::vector<bool> has_dependent;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int64_t order = 0;
  auto add = [&](std::string key, std::vector<size_t> deps) {
    TaskSpec s;
    s.key = TaskKey(key);
    s.run_spec = wire::SharedBytes(std::string_view("f"));
    s.priority = Priority{0, static_cast<int32_t>(order++)};
    for (size_t d : deps) {
      s.dependencies.push_back(made[d]);
      has_dependent[d] = true;
    }
    g.specs.push_back(std::move(s));
    made.push_back(TaskKey(key));
    has_dependent.push_back(false);
    return made.size() - 1;
  };
  const size_t n_scatter = static_cast<size_t>(static_cast<double>(shape.tasks) * shape.scatter_share);
  std::vector<TaskKey> scattered;
  for (size_t i = 0; i < n_scatter; ++i) {
    ScatterDataSpec s;
    s.key = TaskKey(fmt::format("data-{}-{}", tag, i));
    s.nbytes = 100;
    g.scatter.push_back(s);
    g.wanted.push_back(s.key);
  }
  size_t n = 0;
  while (n + n_scatter < shape.tasks) {
    const size_t kind = pick(10);
    if (kind < 5 || made.empty()) {
      // Random fan-in over a window of recent tasks.
      std::vector<size_t> deps;
      const size_t k = made.empty() ? 0 : pick(5);
      for (size_t j = 0; j < k; ++j) {
        const size_t window = std::min<size_t>(made.size(), 200);
        const size_t d = made.size() - 1 - pick(window);
        if (std::find(deps.begin(), deps.end(), d) == deps.end()) deps.push_back(d);
      }
      add(fmt::format("map-{}-{}", tag, n++), deps);
    } else if (kind < 7) {
      // A tree reduction over 8..64 fresh leaves.
      const size_t leaves = 8 + pick(57);
      std::vector<size_t> level;
      for (size_t j = 0; j < leaves; ++j) level.push_back(add(fmt::format("leaf-{}-{}", tag, n++), {}));
      while (level.size() > 1) {
        std::vector<size_t> next;
        const size_t fan = 2 + pick(3);
        for (size_t j = 0; j < level.size(); j += fan) {
          std::vector<size_t> deps(level.begin() + j, level.begin() + std::min(level.size(), j + fan));
          next.push_back(add(fmt::format("sum-{}-{}", tag, n++), deps));
        }
        level = std::move(next);
      }
    } else if (kind < 8) {
      // One value read by many.
      const size_t root = add(fmt::format("load-{}-{}", tag, n++), {});
      const size_t fan = 20 + pick(100);
      for (size_t j = 0; j < fan; ++j) add(fmt::format("use-{}-{}", tag, n++), {root});
    } else if (!g.scatter.empty()) {
      // Work over scattered values.
      TaskSpec s;
      s.key = TaskKey(fmt::format("scat-{}-{}", tag, n++));
      s.run_spec = wire::SharedBytes(std::string_view("f"));
      s.priority = Priority{0, static_cast<int32_t>(order++)};
      s.dependencies.push_back(g.scatter[pick(g.scatter.size())].key);
      g.specs.push_back(s);
      made.push_back(s.key);
      has_dependent.push_back(false);
    }
  }
  for (size_t i = 0; i < made.size(); ++i)
    if (!has_dependent[i] || pick(20) == 0) g.wanted.push_back(made[i]);
  return g;
}

}  // namespace molvex::scheduler::sim
