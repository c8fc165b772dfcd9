// A dashboard over a small simulated cluster, for the browser tests: the real server, routes,
// query handler with its worker fan-outs, and update loop, with a scheduler thread whose state
// changes as a running cluster's would (workers with heartbeats and per-prefix transfer and
// spill totals, tasks moving through their states, pending transfers, task-stream events,
// scheduler spans) and workers that answer span and log queries from spans of their own
// (compute, received transfers of many sizes, every transfer stage). Prints the bound port on
// its first line; runs until its standard input closes.
//
//   page_server [port]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "scheduler/dashboard/host.hpp"
#include "scheduler/dashboard/update_loop.hpp"
#include "scheduler/observability/fan_out.hpp"
#include "scheduler/observability/handler.hpp"
#include "core/metrics/metrics.hpp"
#include "observability/state_fixture.hpp"
#include "core/scheduler/test_access.hpp"
#include "core/tracing/tracing.hpp"

namespace asio = boost::asio;
using namespace molvex;
using molvex::observability::testing::add_task;
using molvex::observability::testing::add_worker;
using scheduler::SchedulerState;

namespace {

// Keeps each prefix's state_counts in step with the task's own state; step reads the Memory count
// later for its per-prefix figures, so a direct write to t.state would skew them. A key not in the
// model is ignored. Moving a task to the state it already has leaves the counts as they were,
// which step relies on when a task stays in Processing for several ticks.
void move_task(SchedulerState& st, const std::string& key, SchedulerTaskState to) {
  auto it = writable_model(st).tasks.find(std::string_view(key));
  if (it == writable_model(st).tasks.end()) return;
  auto& t = (*it).second;
  auto& counts = writable_model(st).prefixes[t.prefix_id].state_counts;
  --counts[static_cast<size_t>(t.state)];
  ++counts[static_cast<size_t>(to)];
  t.state = to;
}

// What a worker process keeps and answers queries from: its spans and its log lines.
struct WorkerProcess {
  // The oldest span is dropped as soon as a push takes the deque past this number, so memory stays
  // bounded however long the server runs.
  static constexpr size_t kSpanCap = 20'000;
  std::deque<SpanEvent> spans;
  std::deque<LogEntry> logs;

  // Arguments are taken by value, so a caller can pass the same metadata to several spans. An
  // unset count stays unset in the event instead of becoming zero.
  void span(std::string_view name, uint64_t start, uint64_t end, std::vector<std::string> keys,
            std::optional<uint64_t> count = std::nullopt, std::vector<std::pair<std::string, std::string>> meta = {}) {
    SpanEvent e;
    e.span_id = next_span_id();
    e.name = name;
    e.start_ns = start;
    e.end_ns = end;
    e.count = count;
    for (auto& k : keys) e.keys.emplace_back(k);
    e.metadata = std::move(meta);
    spans.push_back(std::move(e));
    if (spans.size() > kSpanCap) spans.pop_front();
  }
  // The newest `limit` matching spans, oldest first, as a worker answers QuerySpans.
  std::vector<SpanEventWire> query(const SpanFilter& f) const {
    std::vector<SpanEventWire> out;
    for (const auto& e : spans)
      if (f.matches(e)) out.push_back(to_wire(e));
    // Matching comes first and the limit second, so the limit counts matches, not stored spans.
    // With 2,500 matches and no limit given, the first 1,500 are erased and the last 1,000
    // returned. "Oldest" is the order of recording, not of start time.
    const size_t limit = f.limit.value_or(1000);
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
  }
};

// Holds the simulated cluster: the scheduler state it changes by reference, and the worker
// processes that main's send callback reads. There is no lock, because after start-up step runs on
// the one thread that runs the io_context.
struct Simulation {
  SchedulerState& st;
  uint64_t tick = 0;
  uint64_t next_task = 0;
  // Keys added but not yet in Memory, in order of arrival. A key's position here decides in step
  // whether it finishes on this tick.
  std::vector<std::string> running;
  const std::vector<std::string> workers = {"tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002", "tcp://127.0.0.1:40003"};
  // Filled on first use through operator[]. It is a std::map so that a reference to one entry
  // stays valid when another is inserted, which worker_spans needs while it holds two.
  std::map<std::string, WorkerProcess> processes;

  // Registers all workers before the first step, which looks them up without checking for a miss.
  explicit Simulation(SchedulerState& s) : st(s) {
    for (const auto& a : workers) {
      auto& w = add_worker(st, a);
      w.nthreads = 4;
      w.memory_total = uint64_t{8} << 30;
      w.instance_type = "sim.large";
    }
    // A key whose text would be markup if a page ever inserted it as HTML.
    add_task(st, "<img src=x onerror=window.__pwned=1>-1", SchedulerTaskState::Erred);
  }

  // A dependency ordered from one worker to another; the table keeps the latest few.
  void order_transfer(const std::string& dep, const std::string& for_task, uint64_t n) {
    const auto& from = workers[n % workers.size()];
    const auto& to = workers[(n + 1) % workers.size()];
    // The table is keyed by dependency and destination, so ordering the same pair again replaces
    // the entry. For n = 4, load-3 goes from the second worker to the third with 4096 << 4 bytes,
    // which is 64 KiB.
    writable_model(st).pending_transfers.insert_or_assign(scheduler::TransferKey(TaskKey(dep), WorkerAddress(to)),
                                          scheduler::PendingTransfer{TaskKey(for_task), WorkerAddress(from),
                                                                     int64_t{4096} << (n % 12), 1});
    while (writable_model(st).pending_transfers.size() > 6) writable_model(st).pending_transfers.erase(writable_model(st).pending_transfers.begin());
  }

  // The spans a worker records around one task: its received dependency with every stage of
  // the transfer (the sender's stages on the source worker), then the computation.
  void worker_spans(const std::string& worker, const std::string& source, const std::string& key, uint64_t now) {
    // All times are offsets back from now. The transfer fills the 20 ms from now - 90 ms, and the
    // gil and call spans run from now - 70 ms to now - 5 ms. The task-stream event in step uses
    // the same bounds, so change both together.
    const uint64_t t0 = now - 90'000'000;
    // The remainder is taken before the shift, so the shift stays within 0 to 18. For inc-1 on
    // tick 1 it is (5 + 5) % 19 = 10, giving 1 MiB.
    const uint64_t raw = uint64_t{1024} << (tick * 5 + key.size()) % 19;  // 1 KiB to 256 MiB
    // The name comes from the tick, so every task that finishes in one step records the same
    // dependency name.
    const std::string dep = "load-" + std::to_string(tick);
    // The second size is three fifths of the first, the same ratio that the heartbeat totals use
    // for wire bytes against logical bytes.
    auto meta = byte_metadata(raw, raw * 3 / 5);
    auto& src = processes[source];
    src.span("tcp.send.serialize", t0, t0 + 1'000'000, {dep}, raw);
    src.span("tcp.send.queue", t0 + 1'000'000, t0 + 2'500'000, {dep}, raw);
    src.span("tcp.send.compress", t0 + 2'500'000, t0 + 5'000'000, {dep}, raw, meta);
    src.span("tcp.send.write_queue", t0 + 5'000'000, t0 + 6'000'000, {dep}, raw);
    src.span("tcp.send.write", t0 + 6'000'000, t0 + 9'000'000, {dep}, raw, meta);
    auto& dst = processes[worker];
    // Covers the whole transfer, from the sender's first stage to 1 ms after deserialize ends, so
    // the stage spans on both workers fall inside it. The read starts with the sender's write at 6
    // ms and outlasts it by 3 ms.
    dst.span("worker.transfer.recv", t0, t0 + 20'000'000, {dep}, std::nullopt, meta);
    dst.span("tcp.recv.read", t0 + 6'000'000, t0 + 12'000'000, {dep}, raw, meta);
    dst.span("tcp.recv.queue", t0 + 12'000'000, t0 + 13'000'000, {dep}, raw);
    dst.span("tcp.recv.decompress", t0 + 13'000'000, t0 + 16'000'000, {dep}, raw, meta);
    dst.span("worker.deserialize", t0 + 16'000'000, t0 + 19'000'000, {dep});
    dst.span("worker.exec.gil", now - 70'000'000, now - 68'000'000, {key});
    dst.span("worker.exec.call", now - 68'000'000, now - 5'000'000, {key});
    dst.span("worker.store_data", now - 5'000'000, now - 4'000'000, {key});
    // On every tenth tick each finished task leaves one log line on its worker, and the oldest
    // line goes once there are more than 200.
    if (tick % 10 == 0) {
      dst.logs.push_back(LogEntry{now, LogLevel::Info, "molvex_worker::exec", "finished " + key,
                                  LogSource::worker(worker)});
      if (dst.logs.size() > 200) dst.logs.pop_front();
    }
  }

  // Heartbeat figures per prefix: transfers of "load" and "inc" data, spills of "sum" data.
  void heartbeat_prefix_totals() {
    for (auto& [address, w] : writable_model(st).workers) {
      // Entries are created once, on the first step. Later steps only add to them, since these are
      // running totals and not rates.
      if (w.transfer_prefixes.empty())
        w.transfer_prefixes = {{"load", {}}, {"inc", {}}};
      for (size_t i = 0; i < w.transfer_prefixes.size(); ++i) {
        auto& m = w.transfer_prefixes[i].second;
        // The first prefix gains 3,000,000 logical bytes per tick and the second 6,000,000. Wire
        // bytes are three fifths of that.
        const uint64_t logical = (i + 1) * 3'000'000;
        m.send_msgs += 2;
        m.send_keys += 3;
        m.send_logical_bytes += logical;
        m.send_wire_bytes += logical * 3 / 5;
        m.send_serialize_ns += 1'000'000;
        m.send_queue_ns += 1'500'000;
        m.send_compress_ns += 2'500'000;
        m.send_write_queue_ns += 1'000'000;
        m.send_write_ns += 3'000'000;
        m.recv_msgs += 2;
        m.recv_keys += 3;
        m.recv_logical_bytes += logical;
        m.recv_wire_ns += 6'000'000;
        m.recv_queue_ns += 1'000'000;
        m.recv_decompress_ns += 3'000'000;
        m.recv_deserialize_ns += 3'000'000;
        // The codec slots must add up to the send totals above. For the first prefix, slot 0 takes
        // 750,000 bytes, equal on both sides, and slot 1 takes 2,250,000 logical and 1,050,000
        // wire. Together that is 3,000,000 and 1,800,000, and the counts 1 + 2 match the three
        // keys sent.
        m.codecs.logical[0] += logical / 4;
        m.codecs.wire[0] += logical / 4;
        m.codecs.count[0] += 1;
        m.codecs.logical[i == 0 ? 1 : 3] += logical - logical / 4;
        m.codecs.wire[i == 0 ? 1 : 3] += logical * 3 / 5 - logical / 4;
        m.codecs.count[i == 0 ? 1 : 3] += 2;
      }
      if (w.spill_prefixes.empty()) w.spill_prefixes = {{"sum", {}}};
      auto& d = w.spill_prefixes[0].second;
      d.spill_keys += 1;
      d.spill_logical_bytes += 2'000'000;
      d.spill_disk_bytes += 800'000;
      d.spill_serialize_ns += 500'000;
      d.spill_compress_ns += 2'000'000;
      d.spill_write_ns += 1'000'000;
      // One slot takes the whole spill, so its figures equal the logical and disk bytes just
      // added.
      d.codecs.logical[4] += 2'000'000;
      d.codecs.wire[4] += 800'000;
      d.codecs.count[4] += 1;
    }
  }

  // One tick: add tasks, advance or finish the running ones, then refresh the prefix and worker
  // figures. The prefix figures must come after the moves, because they are computed from the new
  // state counts.
  void step() {
    ++tick;
    uint64_t now = now_ns();
    // New tasks arrive, running ones finish.
    for (int i = 0; i < 6; ++i) {
      uint64_t n = next_task++;
      std::string key = (n % 3 == 0 ? "load-" : n % 3 == 1 ? "inc-" : "sum-") + std::to_string(n);
      std::vector<std::string> deps;  // load -> inc -> sum chains
      // Six tasks are added per step, so each step starts at a load key and every dependency named
      // here was added earlier in the same step. On the first tick inc-1 needs load-0, and sum-2
      // needs inc-1 and load-0.
      if (n % 3 == 1) deps = {"load-" + std::to_string(n - 1)};
      if (n % 3 == 2) deps = {"inc-" + std::to_string(n - 1), "load-" + std::to_string(n - 2)};
      add_task(st, key, SchedulerTaskState::Waiting, 0, deps);
      running.push_back(key);
      if (!deps.empty()) order_transfer(deps[0], key, n);
    }
    size_t n = 0;
    for (auto& key : running) {
      // A task stays on one worker from processing to memory.
      const size_t on = std::hash<std::string>{}(key) % workers.size();
      const std::string& worker = workers[on];
      auto& w = *writable_model(st).workers.find(WorkerAddress(worker));
      // Keys at even positions stay in Processing and those at odd positions finish. The backlog
      // left after each step goes 3, 5, 6 and then holds at 6, since six arrive and six of the
      // twelve finish.
      if (n++ % 2 == 0) {
        move_task(st, key, SchedulerTaskState::Processing);
        w.processing.insert(TaskKey(key));
        continue;
      }
      move_task(st, key, SchedulerTaskState::Memory);
      w.processing.erase(TaskKey(key));
      w.has_what.insert(TaskKey(key));
      writable_model(st).task_stream.record(scheduler::TaskStreamEvent{
          TaskKey(key), WorkerAddress(worker),
          {{StartstopAction::Transfer, now - 90'000'000, now - 70'000'000}, {StartstopAction::Compute, now - 70'000'000, now - 5'000'000}},
          std::nullopt, n % 4, false});
      worker_spans(worker, workers[(on + 1) % workers.size()], key, now);
      // An emptied string marks the key as done. Erasing here would disturb the loop, and
      // everything above still needs the text.
      key.clear();
    }
    std::erase_if(running, [](const std::string& k) { return k.empty(); });
    for (auto& p : writable_model(st).prefixes) {
      // Matches the 65 ms compute interval in the task stream. Ten tasks in Memory give a
      // cumulative duration of 0.65 s.
      p.duration_avg = 0.065;
      p.cumulative_duration = 0.065 * p.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
      p.bytes_in_memory = 4096 * p.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
    }
    size_t i = 0;
    for (auto& [address, w] : writable_model(st).workers) {
      auto& hb = w.heartbeat;
      // Assigned fields are momentary readings kept in range by a remainder, while the += fields
      // are running totals. On tick 1 the second worker shows 150 + 100 * 8 / 10 = 230 percent.
      hb.cpu_percent = 150.0 + 100.0 * ((tick + i * 7) % 10) / 10.0;
      hb.memory_bytes = (uint64_t{1} << 30) + ((tick * 13 + i) % 100) * (uint64_t{10} << 20);
      hb.send_bandwidth = 20e6 + 1e6 * static_cast<double>((tick + i) % 10);
      hb.recv_bandwidth = 18e6;
      hb.exec_call_ns += 300'000'000;
      hb.bytes_sent += 2'000'000;
      hb.wire_bytes_sent += 1'500'000;
      hb.send_count += 10;
      hb.recv_wire_ns += 40'000'000;
      hb.send_queue_ns += 10'000'000;
      hb.recv_queue_ns += 5'000'000;
      hb.serialize_ns += 8'000'000;
      hb.compress_ns += 15'000'000;
      hb.decompress_ns += 12'000'000;
      hb.deserialize_ns += 8'000'000;
      hb.waiting_count = (tick + i) % 7;
      hb.inbound_in_flight_bytes = ((tick * 3 + i) % 16) * (uint64_t{1} << 20);
      hb.bytes_received += 1'800'000 * (i + 1);
      w.occupancy = 0.5 + 0.1 * static_cast<double>(i);
      ++i;
    }
    heartbeat_prefix_totals();
    SpanEvent span;
    span.span_id = next_span_id();
    span.name = "scheduler.decide_worker";
    span.start_ns = now - 2'000'000;
    span.end_ns = now - 1'000'000;
    span.count = 6;
    // Goes to the process-wide tracing that main enables, unlike the worker spans, which live in
    // processes and are reached only by a query.
    record_span(std::move(span));
    st.model().metrics->tasks_completed.add(3);
    st.model().metrics->busy.add(20'000'000);
  }
};

// Steps before the first wait, so there is data from the start. The wait begins after the step
// ends, making the period 100 ms plus the step's own time. The loop has no exit and ends when the
// io_context stops.
asio::awaitable<void> simulate(Simulation& sim) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    sim.step();
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick a free port, which is why the bound port is printed later.
  std::string address = "127.0.0.1:" + std::string(argc > 1 ? argv[1] : "0");
  enable_tracing(100'000);
  SchedulerState state;
  Simulation sim(state);
  auto [tx, rx] = observability::request_channel();
  auto dash = dashboard::start_dashboard(dashboard::parse_dashboard_address(address), tx, nullptr, state.model().last_active);
  // Leaves before the scheduler thread exists, so there is nothing to join.
  if (!dash.server) return 1;
  // Declared after state and sim, so it is destroyed before them, along with any suspended
  // coroutine that refers to them.
  asio::io_context sched;
  // The log and span queries go out to the workers, which answer at once from what they keep.
  observability::FanOutPorts ports;
  ports.state = [&]() -> const SchedulerState& { return state; };
  ports.pending_logs = std::make_shared<observability::PendingQueries<LogEntry>>();
  ports.pending_spans = std::make_shared<observability::PendingQueries<SpanEventWire>>();
  // Address and message are taken by value because an awaitable starts suspended, and its frame
  // must own what it reads later. The pending tables are shared pointers, captured before ports is
  // moved away.
  ports.send = [&sim, logs = ports.pending_logs, spans = ports.pending_spans](
                   std::string address, WorkerMessage msg) -> asio::awaitable<bool> {
    // A worker that has recorded nothing yet gets an empty entry here and answers with no results.
    const auto& process = sim.processes[address];
    if (const auto* q = std::get_if<worker_msg::QuerySpans>(&msg.variant())) {
      // An answer whose query is no longer pending is dropped. The last field is the number of
      // spans held, before filter and limit.
      if (auto it = spans->find(q->query_id); it != spans->end())
        it->second.send({process.query(q->filter), WorkerAddress(address), q->query_id, process.spans.size()});
    } else if (const auto* q = std::get_if<worker_msg::QueryLogs>(&msg.variant())) {
      std::vector<LogEntry> lines(process.logs.begin(), process.logs.end());
      if (lines.size() > q->limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(q->limit));
      if (auto it = logs->find(q->query_id); it != logs->end())
        it->second.send({std::move(lines), WorkerAddress(address), q->query_id, process.logs.size()});
    }
    co_return true;
  };
  auto book = observability::default_report_book();
  // Fan-outs are installed while the book can still be changed; the handler below receives it as
  // const.
  observability::install_fan_outs(book, sched.get_executor(), std::move(ports));
  observability::start_observability_handler(sched.get_executor(), std::move(rx),
                                             [&]() -> const SchedulerState& { return state; },
                                             std::make_shared<const observability::ReportBook>(std::move(book)));
  dashboard::start_dashboard_updates(sched.get_executor(), "127.0.0.1:8786", dash.updates,
                                     [&]() -> SchedulerState& { return state; });
  asio::co_spawn(sched, simulate(sim), asio::detached);
  // Started only after all set-up, so until here the main thread has the state to itself. One
  // thread runs the context, so its handlers never overlap.
  std::thread scheduler_thread([&] { sched.run(); });
  // The flush by std::endl matters: a parent reading through a pipe would otherwise wait for the
  // line.
  std::cout << dash.server->address().port() << std::endl;
  char c;
  // Input bytes are discarded. End of file or a read error ends the loop, so the server also stops
  // when a parent holding the pipe exits.
  while (::read(0, &c, 1) > 0) {
  }
  // The server goes first, then the loop is stopped, and the join makes sure that no handler still
  // uses the state when main's locals are destroyed.
  dash.server.reset();
  sched.stop();
  scheduler_thread.join();
  return 0;
}
