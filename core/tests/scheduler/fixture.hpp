// Shared set-up for the scheduler state machine tests: a state on a hand-driven clock,
// graph and worker builders that keep the model's invariants, and short text forms of the
// messages so expected outboxes read as lists.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/test_access.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::scheduler::testing {

// Builds a scheduler's state by hand for the tests and turns what it sends into strings. add_task,
// add_worker, want and hold write both sides of a link and the counters beside it, because the
// validation that SetUp switches on stops the scheduler on a contradiction. After that run() or
// finish() pushes recommendations through the state machine, and lines() with describe() flattens
// the returned outboxes for comparison. Order matters: dependencies come before their dependents,
// workers before the values they hold, and make() discards all of it.
inline std::vector<TaskKey> keys(std::initializer_list<std::string_view> ks) {
  std::vector<TaskKey> out;
  for (auto k : ks) out.emplace_back(k);
  return out;
}

// Nanosecond readings that move when a test assigns to them, not by themselves. mono starts at 5
// s, so a test can also step it back some way without going below zero.
struct FakeClock {
  uint64_t mono = 5'000'000'000;
  uint64_t wall = 1'700'000'000'000'000'000;
  uint64_t span = 1'700'000'000'000'000'000;
};

// Picks the text by message type; a type without a branch comes out as "other". The release list
// of a ComputeTask is shown only when it has entries, so expecting plain "ComputeTask x" also
// asserts that x releases nothing.
inline std::string describe(const WorkerMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        auto list = [](const std::vector<TaskKey>& keys) {
          std::string out = "[";
          for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].str();
          return out + "]";
        };
        if constexpr (std::is_same_v<T, worker_msg::ComputeTask>)
          return "ComputeTask " + v.key.str() + (v.release_on_complete.empty() ? "" : " release " + list(v.release_on_complete));
        else if constexpr (std::is_same_v<T, worker_msg::CancelCompute>)
          return "CancelCompute " + v.key.str();
        else if constexpr (std::is_same_v<T, worker_msg::FreeKeys>)
          return "FreeKeys " + list(v.keys);
        else if constexpr (std::is_same_v<T, worker_msg::GetData>)
          return "GetData " + list(v.keys) + " for " + v.for_client.str();
        else if constexpr (std::is_same_v<T, worker_msg::SendData>)
          return "SendData " + list(v.keys) + " -> " + v.to_worker.str();
        else if constexpr (std::is_same_v<T, worker_msg::ClearState>)
          return "ClearState";
        else if constexpr (std::is_same_v<T, worker_msg::ReceiveData>) {
          std::vector<TaskKey> keys;
          for (const auto& item : v.keys) keys.push_back(std::get<0>(item));
          return "ReceiveData " + list(keys) + " from " + v.from_worker;
        }
        else
          return "other";
      },
      m.variant());
}

// TaskErred shows the exception but not the traceback, so a test that cares about the traceback
// has to read it from the task.
inline std::string describe(const ClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, client_msg::KeyInMemory>)
          return "KeyInMemory " + v.key.str();
        else if constexpr (std::is_same_v<T, client_msg::TaskErred>)
          return "TaskErred " + v.key.str() + " " + std::string(v.exception.view());
        else if constexpr (std::is_same_v<T, client_msg::TaskResult>)
          return "TaskResult " + v.key.str();
        else if constexpr (std::is_same_v<T, client_msg::RestartComplete>)
          return "RestartComplete " + std::to_string(v.request_id);
        else if constexpr (std::is_same_v<T, client_msg::ClusterRestarted>)
          return "ClusterRestarted";
        else
          return "other";
      },
      m.variant());
}

// Every peer's messages as text, peers in first-message order: {"w1: ComputeTask a", ...}.
template <class Box>
std::vector<std::string> lines(const Box& box) {
  // Order is kept within a peer. How messages to different peers were interleaved is lost, since
  // the box is walked one peer after another.
  std::vector<std::string> out;
  for (const auto& [peer, msgs] : box)
    for (const auto& m : msgs) out.push_back(peer.str() + ": " + describe(m));
  return out;
}

class SchedulerTest : public ::testing::Test {
 public:
  // Declared ahead of st so that it is destroyed after it; the scheduler's clock reads this
  // member.
  FakeClock t;
  std::unique_ptr<SchedulerState> st;

  void SetUp() override {
    VALIDATE_ENABLED.store(true);
    make();
  }
  void TearDown() override { VALIDATE_ENABLED.store(false); }

  // The lambdas hold this and read t at each call, so a change to t shows at the scheduler's next
  // reading.
  SchedulerClock fake_clock() {
    SchedulerClock c;
    c.monotonic_ns = [this] { return t.mono; };
    c.wall_ns = [this] { return t.wall; };
    c.span_ns = [this] { return t.span; };
    return c;
  }
  // Replaces the whole scheduler: references taken earlier from task() or worker() dangle, and its
  // tasks, clients and changed settings are gone. t is not reset.
  void make(std::optional<uint64_t> event_log_capacity = std::nullopt) {
    st = std::make_unique<SchedulerState>(fake_clock(), event_log_capacity);
  }
  // A scheduler built with `settings` (the configuration's, changed as a test needs).
  void make(const SchedulerSettings& settings) {
    SchedulerContext context;
    context.clock = fake_clock();
    context.settings = settings;
    st = std::make_unique<SchedulerState>(std::move(context));
  }

  // Throws on an unknown key, which fails the test with the key's name instead of dereferencing
  // the end iterator. worker() has no such check, so its address must have been added.
  TaskState& task(std::string_view key) {
    auto it = writable_model(*st).tasks.find(key);
    if (it == writable_model(*st).tasks.end()) throw std::runtime_error("no task " + std::string(key));
    return it->second;
  }
  bool has_task(std::string_view key) const { return st->model().tasks.find(key) != st->model().tasks.end(); }
  SchedWorkerState& worker(std::string_view address) { return *writable_model(*st).workers.find(address); }

  // A Released task linked to its dependencies the way a submission links it.
  TaskState& add_task(std::string_view key, std::vector<std::string> deps = {},
                      std::optional<Priority> priority = std::nullopt) {
    const TaskKey k(key);
    const uint32_t pid = machine_steps(*st).get_or_create_prefix(key);
    TaskState ts;
    ts.key = k;
    std::vector<TaskKey> dep_keys;
    for (auto& d : deps) dep_keys.emplace_back(d);
    ts.dependencies = SharedKeys(std::move(dep_keys));
    ts.set_priority(priority);
    ts.set_run_spec(wire::SharedBytes(std::string_view("spec")));
    ts.prefix_id = pid;
    writable_model(*st).tasks.emplace(k, std::move(ts));
    machine_steps(*st).count_in_state(pid, static_cast<SchedulerTaskState>(0));
    st->model().n_tasks->fetch_add(1);
    for (auto& d : deps) {
      auto it = writable_model(*st).tasks.find(std::string_view(d));
      if (it == writable_model(*st).tasks.end()) continue;
      // insert reports whether k was new, so a key listed twice in deps raises the prefix count
      // once. It stands first in the condition because the link is needed even when both tasks
      // share a prefix.
      if (it->second.dependents.insert(k) && it->second.prefix_id != pid)
        ++writable_model(*st).prefixes[it->second.prefix_id].dependents[writable_model(*st).prefixes[pid].name];
      if (it->second.dependents.size() >= 20) it->second.many_dependents = true;
    }
    return task(key);
  }

  SchedWorkerState& add_worker(std::string_view address, uint64_t nthreads = 1) {
    const TaskKey a(address);
    SchedWorkerState ws;
    ws.address = a;
    ws.nthreads = nthreads;
    writable_model(*st).workers.try_emplace(a, std::move(ws));
    // Grows on every call, so add an address once per scheduler.
    writable_model(*st).total_threads += nthreads;
    machine_steps(*st).refresh_idle(a);
    return worker(address);
  }

  void want(std::string_view client, std::string_view key) {
    const TaskKey c(client);
    if (!st->model().clients.contains(c)) st->add_client(c);
    writable_model(*st).clients.find(c)->second.wants_what.insert(TaskKey(key));
    task(key).who_wants.insert(c);
  }
  // Undoes want() in the records but starts nothing: the task stays as it is until the test
  // recommends Released for it.
  void unwant(std::string_view client, std::string_view key) {
    writable_model(*st).clients.find(client)->second.wants_what.erase(key);
    task(key).who_wants.remove(key_of(client));
  }
  static TaskKey key_of(std::string_view s) { return TaskKey(s); }

  // A released task without dependencies whose value sits on the given workers.
  void hold(std::string_view key, std::vector<std::string> holders, int64_t nbytes) {
    TaskState& ts = task(key);
    ts.nbytes = nbytes;
    // Sets the state directly, so no batch runs, though the Transition event is logged. The loop
    // then records the replica on both sides: hold("x", {"w", "h"}, 10) raises held_bytes by 10 on
    // each of the two workers.
    machine_steps(*st).set_task_state(ts.key, S::Memory);
    for (auto& h : holders) {
      ts.who_has.insert(TaskKey(h));
      SchedWorkerState& ws = worker(h);
      ws.has_what.insert(ts.key);
      ws.held_bytes += nbytes;
    }
  }

  Outboxes run(std::initializer_list<std::pair<std::string_view, S>> recs) {
    Recommendations r;
    for (auto& [k, s] : recs) r.insert(TaskKey(k), s);
    Outboxes out = machine_steps(*st).transitions(std::move(r));
    // The message is built only if the check fails, so fatal_error() is not dereferenced while the
    // scheduler is running.
    EXPECT_FALSE(st->stopped()) << *st->fatal_error();
    return out;
  }
  // The worker reports the task finished with this size.
  Outboxes finish(std::string_view key, int64_t nbytes) {
    // Set ahead of the batch so that the size is in place when the task enters Memory.
    task(key).nbytes = nbytes;
    return run({{key, S::Memory}});
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    st->model().event_log.for_each([&](const Event& e) { out.push_back(e); });
    return out;
  }
  // Copies out the events of one kind, oldest first, as far as the ring still holds them.
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    st->model().event_log.for_each([&](const Event& e) {
      if (auto* p = std::get_if<E>(&e.kind)) out.push_back(*p);
    });
    return out;
  }
};

// Captures console log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    // The console sink is shared by the whole process and the callback holds this, so the
    // destructor has to reset it before lines goes away. Keep one capture alive at a time, as a
    // second would take over the sink.
    logs::set_console(logs::ConsoleFilter::parse("trace"), false,
                      [this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { logs::set_console(std::nullopt, false); }
  // Lines that hold the text.
  size_t count(std::string_view text) const {
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

}  // namespace molvex::scheduler::testing
