// Builds small scheduler states by hand for the report tests, and drives the real route
// table with the default report book against them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "harness.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::observability::testing {

using scheduler::SchedWorkerState;
using scheduler::TaskState;

// A task in `st` under its own prefix, counted in that prefix's state counts.
inline TaskState& add_task(SchedulerState& st, std::string_view key, SchedulerTaskState state, int64_t nbytes = 0,
                           std::vector<std::string> deps = {}) {
  TaskState ts;
  ts.key = TaskKey(key);
  ts.state = state;
  ts.nbytes = nbytes;
  ts.prefix_id = machine_steps(st).get_or_create_prefix(key);
  std::vector<TaskKey> d;
  for (auto& k : deps) d.emplace_back(k);
  ts.dependencies = SharedKeys(std::move(d));
  ++writable_model(st).prefixes[ts.prefix_id].state_counts[static_cast<size_t>(state)];
  TaskKey k(key);
  auto& added = (*writable_model(st).tasks.emplace(k, std::move(ts)).first).second;
  for (auto& k : deps)
    if (auto it = writable_model(st).tasks.find(std::string_view(k)); it != writable_model(st).tasks.end()) (*it).second.dependents.insert(TaskKey(key));
  return added;
}

inline SchedWorkerState& add_worker(SchedulerState& st, std::string_view address) {
  SchedWorkerState w;
  w.address = WorkerAddress(address);
  return writable_model(st).workers.try_emplace(w.address, std::move(w)).first;
}

// The report's JSON with "timestamp_ms" zeroed, so goldens compare whole documents.
inline std::string json_of(const Report& r) {
  JsonWriter w;
  r.write_json(w);
  std::string s = std::move(w).take();
  auto at = s.find("\"timestamp_ms\":");
  if (at != std::string::npos) {
    auto from = at + 15, to = s.find_first_not_of("0123456789", from);
    s.replace(from, to - from, "0");
  }
  return s;
}

// The real route table and the default report book over a state the test owns.
struct ApiFixture {
  std::pair<RequestSender, RequestReceiver> ch = request_channel();
  ApiRouter router = observability_router(ch.first, nullptr);
  SchedulerState state;
  boost::asio::io_context http, sched;

  ApiFixture() {
    start_observability_handler(sched.get_executor(), std::move(ch.second),
                                [this]() -> const SchedulerState& { return state; },
                                std::make_shared<const ReportBook>(default_report_book()));
  }
  HttpAnswer get(std::string path, std::string query = "") {
    std::optional<HttpAnswer> out;
    spawn_query(http, router, "GET", std::move(path), std::move(query), out);
    for (int i = 0; i < 1000 && !out; ++i) {
      http.restart();
      http.poll();
      sched.restart();
      sched.poll();
    }
    return out.value();
  }
};

}  // namespace molvex::observability::testing
