// A worker with the peer server on the in-process transport, registered with its scripted
// scheduler, and one peer connection to it.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loops/harness.hpp"
#include "worker/transfer/peer_server.hpp"
#include "core/wire/wire.hpp"

namespace molvex::worker::transfer::testing {

using namespace molvex::worker::testing;

// The next message a harness's worker sent its scheduler, or nothing when none comes
// within 10 s (the scheduler end is then closed, which ends the worker).
inline std::optional<SchedulerMessage> next_sched_of(Harness& h) {
  auto f = asio::co_spawn(h.pool, h.scheduler_end->recv(), asio::use_future);
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    h.scheduler_end->close();
    f.wait();
    return std::nullopt;
  }
  auto r = f.get();
  if (!r) return std::nullopt;
  return std::move(std::get<envelope::ToScheduler>(r.value()).msg);
}

// Skips messages until the worker reports `key` finished; false when it never does.
inline bool wait_finished(Harness& h, const std::string& key) {
  while (auto m = next_sched_of(h)) {
    if (auto* one = std::get_if<sched_msg::TaskFinished>(&*m); one && one->key == TaskKey(key)) return true;
    if (auto* many = std::get_if<sched_msg::TasksFinished>(&*m))
      for (auto& t : many->tasks)
        if (t.key == TaskKey(key)) return true;
  }
  return false;
}

// Asks a worker's peer server for keys over `peer` and returns the answer, each value
// decoded whole.
inline std::map<std::string, SerializedValue> fetch(Harness& h, const comm::CommPtr& peer,
                                                   std::vector<std::string> keys) {
  peer_msg::GetData req;
  for (auto& k : keys) req.keys.emplace_back(k);
  EXPECT_TRUE(h.on_pool(peer->send(envelope::PeerData{std::move(req)})).ok());
  auto r = h.on_pool(peer->recv());
  EXPECT_TRUE(r.ok());
  Message msg = std::move(r.value());
  auto& resp = std::get<peer_msg::GetDataResponse>(std::get<envelope::PeerData>(msg).msg);
  std::map<std::string, SerializedValue> out;
  for (auto& [k, bytes] : resp.data) {
    auto decoded = wire::decode<SerializedValue>(bytes.span());
    EXPECT_TRUE(decoded.ok()) << decoded.error;
    out[std::string(k.view())] = std::move(decoded.value);
  }
  return out;
}

// A worker with the peer server, registered, and one peer connection to it.
struct PeerHarness {
  Harness h;
  comm::CommPtr peer;
  explicit PeerHarness(std::string address) : h(1, std::move(address)) {
    h.worker->execute_callback = sum_task;
    h.worker->peers = &h.add_service<PeerServer>();
    h.start();
    EXPECT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
    auto c = h.on_pool(h.transport->connect(h.worker->address.str()));
    EXPECT_TRUE(c.ok());
    peer = c.value();
  }
  void push(std::vector<std::pair<std::string, uint64_t>> values, std::string from = "inproc://peer-a") {
    worker_msg::ReceiveData rd;
    rd.from_worker = std::move(from);
    for (auto& [k, v] : values) {
      SerializedValue sv;
      sv.header = u64_bytes(v);
      rd.keys.emplace_back(TaskKey(k), std::move(sv), 8);
    }
    ASSERT_TRUE(h.on_pool(peer->send(envelope::ToWorker{h.worker->address, std::move(rd)})).ok());
  }
  std::optional<SchedulerMessage> next_sched() { return next_sched_of(h); }
  // The next TransferFailed to the scheduler, skipping other messages.
  std::optional<sched_msg::TransferFailed> next_transfer_failed() {
    while (auto m = next_sched())
      if (auto* tf = std::get_if<sched_msg::TransferFailed>(&*m)) return std::move(*tf);
    return std::nullopt;
  }
  std::map<std::string, SerializedValue> get(std::vector<std::string> keys) { return fetch(h, peer, std::move(keys)); }
};

}  // namespace molvex::worker::transfer::testing
