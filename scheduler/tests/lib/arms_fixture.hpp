// A scheduler state on a hand-driven clock, driven only through the message arms, with short
// text forms of what they return.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/lib/message_arms.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::service::testing {

using scheduler::Outboxes;
using scheduler::SchedulerState;
using S = SchedulerTaskState;

// Gives "[a, b]" for two keys and "[]" for none.
inline std::string key_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].str();
  return out + "]";
}

// Turns a message into one line that a test can compare as a string. Kinds without a branch of
// their own give just their kind name, so their fields are not checked by such a comparison.
inline std::string describe(const WorkerMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, worker_msg::ComputeTask>)
          return "ComputeTask " + v.key.str();
        else if constexpr (std::is_same_v<T, worker_msg::FreeKeys>)
          return "FreeKeys " + key_list(v.keys);
        else if constexpr (std::is_same_v<T, worker_msg::GetData>)
          return "GetData " + key_list(v.keys) + " for " + v.for_client.str();
        else if constexpr (std::is_same_v<T, worker_msg::SendData>)
          return "SendData " + key_list(v.keys) + " -> " + v.to_worker.str();
        else if constexpr (std::is_same_v<T, worker_msg::Close>)
          return "Close " + v.reason;
        else if constexpr (std::is_same_v<T, worker_msg::ClearState>)
          return "ClearState";
        else if constexpr (std::is_same_v<T, worker_msg::ReceiveData>)
          return "ReceiveData " + std::get<0>(v.keys.at(0)).str() + " from " + v.from_worker;
        else
          return std::string(kind_name(WorkerMessage(v)));
      },
      m.variant());
}

inline std::string describe(const ClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, client_msg::TaskErred>)
          return "TaskErred " + v.key.str() + " " + std::string(v.exception.view());
        else if constexpr (std::is_same_v<T, client_msg::RestartComplete>)
          return "RestartComplete " + std::to_string(v.request_id);
        else if constexpr (std::is_same_v<T, client_msg::KeyInMemory>)
          return "KeyInMemory " + v.key.str();
        else
          return std::string(kind_name(ClientMessage(v)));
      },
      m.variant());
}

// {"w1: ComputeTask a", ...}, peers in first-message order.
template <class Box>
std::vector<std::string> lines(const Box& box) {
  // Messages are grouped by peer, so the order between different peers cannot be read from the
  // result. The describe overload follows from the box's message type, which lets one template
  // serve workers and clients.
  std::vector<std::string> out;
  for (const auto& [peer, msgs] : box)
    for (const auto& m : msgs) out.push_back(peer.str() + ": " + describe(m));
  return out;
}

inline TaskSpec spec(std::string_view key, std::vector<std::string> deps = {},
                     std::optional<std::vector<std::string>> only_on = std::nullopt) {
  TaskSpec s;
  s.key = TaskKey(key);
  s.run_spec = wire::SharedBytes(std::string_view("run"));
  for (auto& d : deps) s.dependencies.emplace_back(d);
  // Without only_on the restrictions stay unset. An empty list is different: it sets restrictions
  // that name no worker.
  if (only_on) {
    s.worker_restrictions.emplace();
    for (auto& w : *only_on) s.worker_restrictions->emplace_back(w);
  }
  return s;
}

inline std::vector<TaskKey> keys(std::initializer_list<std::string_view> ks) {
  std::vector<TaskKey> out;
  for (auto k : ks) out.emplace_back(k);
  return out;
}

// Each test gets a fresh state, acts on it through send and its wrappers, and compares the
// returned outboxes as text. Time stands still until the test changes mono or wall.
class ArmsTest : public ::testing::Test {
 public:
  uint64_t mono = 5'000'000'000;
  uint64_t wall = 1'700'000'000'000'000'000;
  std::unique_ptr<SchedulerState> st;

  void SetUp() override {
    // The lambdas read the fields on every call, so a changed field takes effect at once. They
    // hold this, so the state must not outlive the fixture.
    scheduler::SchedulerClock clock{[this] { return mono; }, [this] { return wall; }, [this] { return wall; }};
    st = std::make_unique<SchedulerState>(std::move(clock), 10'000);
    scheduler::VALIDATE_ENABLED = true;  // every batch of transitions checks the whole model
  }
  void TearDown() override {
    // The flag is global and would otherwise stay on for later tests in the same process.
    scheduler::VALIDATE_ENABLED = false;
    // A test may have released the state itself. The streamed texts are evaluated only when their
    // check fails, so fatal_error() and err are dereferenced only when the state has stopped or
    // validation found an error.
    if (st) {
      EXPECT_FALSE(st->stopped()) << *st->fatal_error();
      auto err = scheduler::try_validate_state(*st);
      EXPECT_FALSE(err) << err->to_string();
    }
  }

  // Every helper below that changes the state goes through here, so a test takes the same path as
  // a real message.
  Outboxes send(SchedulerMessage m) { return handle_scheduler_message(*st, std::move(m)); }

  Outboxes add_worker(std::string_view address, uint64_t nthreads = 1) {
    sched_msg::RegisterWorker r;
    r.address = WorkerAddress(address);
    r.nthreads = nthreads;
    r.memory_bytes = 1 << 30;
    return send(std::move(r));
  }
  Outboxes add_client(std::string_view id) { return send(sched_msg::RegisterClient{ClientId(id)}); }
  Outboxes submit(std::string_view client, std::vector<TaskSpec> specs, std::vector<TaskKey> wanted) {
    return send(sched_msg::UpdateGraph{std::move(specs), std::move(wanted), ClientId(client)});
  }
  Outboxes finish(std::string_view worker, std::string_view key, int64_t nbytes = 8) {
    sched_msg::TaskFinished f;
    f.key = TaskKey(key);
    f.worker = WorkerAddress(worker);
    f.nbytes = nbytes;
    return send(std::move(f));
  }
  Outboxes erred(std::string_view worker, std::string_view key, std::string exception, std::string traceback) {
    return send(sched_msg::TaskErred{TaskKey(key), WorkerAddress(worker), wire::SharedBytes(std::string_view(exception)),
                                     std::move(traceback)});
  }
  // The peer is passed as a plain string, so the same helper serves worker addresses and client
  // ids.
  Outboxes disconnect(std::string_view peer, std::string reason = "io error: early eof") {
    return send(sched_msg::PeerDisconnected{std::string(peer), std::move(reason)});
  }

  // Null for an unknown key. The pointer refers into the model, so look the task up again after a
  // send that may remove it.
  const scheduler::TaskState* task(std::string_view key) const {
    auto it = st->model().tasks.find(TaskKey(key));
    return it == st->model().tasks.end() ? nullptr : &it->second;
  }
  // A task missing from the model counts as Forgotten, so tests can check removal without handling
  // null.
  S state_of(std::string_view key) const {
    auto* t = task(key);
    return t ? t->state : S::Forgotten;
  }
  // Finishes, on whichever worker runs it, each task named until all are in memory.
  void run_to_memory(std::vector<std::string> names) {
    for (int round = 0; round < 10; ++round) {
      bool all = true;
      for (auto& n : names) {
        auto* t = task(n);
        // On failure this returns from the helper only, and the calling test goes on.
        ASSERT_NE(t, nullptr) << n;
        if (t->state == S::Processing && t->processing_on) finish(t->processing_on->view(), n);
        all = all && state_of(n) == S::Memory;
      }
      if (all) return;
    }
    FAIL() << "tasks did not reach memory";
  }
};

}  // namespace molvex::service::testing
