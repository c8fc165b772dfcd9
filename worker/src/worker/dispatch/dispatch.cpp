// One instruction list of the state machine, carried out after the state mutex is released.

#include "worker/dispatch/dispatch.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "comm/compression/owned_copy.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "worker/lib/value_to_serialize.hpp"

namespace molvex::worker {

namespace {

void queue_client_value(Worker& w, SerializedValue value, TaskKey key, ClientId client, TraceContext ctx) {
  w.metrics->messages_sent.add(1);
  w.outbound_tx.send(outbound::DataForClient{DataForClientSpec{std::move(key), std::move(value), std::move(client), ctx}});
}

// Keys a client asked for that this worker cannot send. The scheduler hears "data not
// found" from this worker, stops counting it as a holder and finds the value elsewhere
// (or recomputes it, or fails the key), so the client's future always ends.
void report_unsendable(Worker& w, std::vector<TaskKey> keys, const ClientId& client) {
  if (keys.empty()) return;
  w.metrics->messages_sent.add(1);
  std::string reason = data_not_found_reason(w.address, fmt::format("requested by client {}", client));
  w.outbound_tx.send(outbound::Scheduler{sched_msg::TransferFailed{std::move(keys), w.address, w.address, std::move(reason)}});
}


// A spilled value for a client. When the file cannot be read the value is lost; the client
// is answered through the scheduler.
boost::asio::awaitable<void> stream_spilled(Worker& w, std::filesystem::path path, TaskKey key, ClientId client,
                                            TraceContext ctx) {
  auto value = co_await read_back_or_lose(w, path, key);
  if (value) {
    queue_client_value(w, std::move(*value), std::move(key), std::move(client), ctx);
    co_return;
  }
  // The state machine no longer holds the key; this client still waits for an answer.
  report_unsendable(w, {std::move(key)}, client);
}

boost::asio::awaitable<void> send_data_for_clients(Worker& w, instr::SendDataForClients in) {
  struct FromMemory {
    ValueToSerialize value;
    TaskKey key;
    TraceContext ctx;
  };
  struct FromDisk {
    std::filesystem::path path;
    TaskKey key;
    TraceContext ctx;
  };
  std::vector<FromMemory> memory;
  std::vector<FromDisk> disk;
  std::vector<TaskKey> missing;
  {
    auto st = co_await w.state->lock();
    for (auto& key : in.keys) {
      if (const DataValue* v = st->value_in_memory(key)) {
        memory.push_back({ValueToSerialize(*v, w.serialize_callback), key, st->trace_of(key)});
      } else if (auto s = st->begin_reading_spilled(key)) {
        disk.push_back({std::move(s->path), key, st->trace_of(key)});
      } else {
        MOLVEX_WARN("molvex_worker::dispatch", "SendDataForClients: key {} not in data or spilled", key);
        missing.push_back(key);
      }
    }
  }
  // A value framed for the scheduler carries the sum taken as it was copied; one handed
  // over inside the process is never summed.
  const bool framed = !(w.scheduler_comm && w.scheduler_comm->carries_values());
  // Each value goes out as soon as it is ready: the first of many reaches the client while
  // the rest are still being serialised.
  for (auto& m : memory) {
    SerializedValue value = std::move(m.value).serialize(w.serialize_callback);
    materialize_buffers(value, framed ? compression::summed_copy : compression::plain_copy);
    queue_client_value(w, std::move(value), std::move(m.key), in.client, m.ctx);
  }
  memory.clear();
  report_unsendable(w, std::move(missing), in.client);
  for (auto& d : disk) co_await stream_spilled(w, std::move(d.path), std::move(d.key), in.client, d.ctx);
}

boost::asio::awaitable<void> stream_spilled_for_client(Worker& w, instr::StreamSpilledForClient in) {
  TraceContext ctx;
  {
    auto st = co_await w.state->lock();
    ctx = st->trace_of(in.key);
  }
  co_await stream_spilled(w, std::move(in.path), std::move(in.key), std::move(in.client), ctx);
}

boost::asio::awaitable<void> submit_unspills(Worker& w, std::vector<instr::Unspill> batch) {
  if (w.spill) {
    co_await w.spill->submit_unspills(w, std::move(batch));
    co_return;
  }
  MOLVEX_ERROR("spill", "UnspillPipeline not initialized");
  // Nothing will read these back: the state machine hears of each failure rather than
  // leaving the keys waiting for a read that never happens.
  for (auto& u : batch) {
    WorkerEvent failed = event::UnspillFailed{std::move(u.key), "UnspillPipeline not initialized"};
    co_await feed_event(w, std::move(failed));
  }
}

boost::asio::awaitable<void> submit_spills(Worker& w, std::vector<instr::SpillToDisk> batch) {
  if (w.spill) {
    co_await w.spill->submit_spills(w, std::move(batch));
    co_return;
  }
  for (auto& s : batch) {
    MOLVEX_ERROR("spill", "SpillPipeline submit failed for {}: {}", s.key, "channel closed");
    WorkerEvent failed = event::SpillFailed{std::move(s.key), "Pipeline submit failed"};
    co_await feed_event(w, std::move(failed));
  }
}

}  // namespace

boost::asio::awaitable<void> feed_event(Worker& worker, WorkerEvent event) {
  Instructions out;
  {
    auto st = co_await worker.state->lock();
    out = st->handle_event(std::move(event));
  }
  co_await execute_instructions(worker, std::move(out));
}

boost::asio::awaitable<void> execute_instructions(Worker& w, Instructions instructions) {
  if (instructions.empty()) co_return;
  auto& pool = async::blocking_pool_of(co_await boost::asio::this_coro::executor);
  std::vector<instr::Unspill> unspills;
  std::vector<instr::SpillToDisk> spills;
  for (auto& in : instructions) {
    switch (in.index()) {
      case 0:
      case 2:
      case 7:
        execute_common_instruction(w.exec_tx, w.outbound_tx, pool, std::move(in), *w.metrics);
        break;
      case 1: {
        auto& send = std::get<instr::SendDataToWorker>(in);
        if (w.peers) {
          co_await w.peers->send_data(w, std::move(send));
        } else {
          // Without a peer sender the keys never leave: the scheduler hears so at once
          // instead of waiting for its transfer lease to expire.
          w.metrics->messages_sent.add(1);
          w.outbound_tx.send(outbound::Scheduler{sched_msg::TransferFailed{
              std::move(send.keys), w.address, std::move(send.to_worker), "no peer sender on this worker"}});
        }
        break;
      }
      case 3:
        co_await send_data_for_clients(w, std::move(std::get<instr::SendDataForClients>(in)));
        break;
      case 4:
        co_await stream_spilled_for_client(w, std::move(std::get<instr::StreamSpilledForClient>(in)));
        break;
      case 5:
        spills.push_back(std::move(std::get<instr::SpillToDisk>(in)));
        break;
      case 6:
        unspills.push_back(std::move(std::get<instr::Unspill>(in)));
        break;
    }
  }
  if (!unspills.empty()) co_await submit_unspills(w, std::move(unspills));
  if (!spills.empty()) co_await submit_spills(w, std::move(spills));
}

boost::asio::awaitable<SpillReadResult> read_back(Worker& w, const std::filesystem::path& path) {
  if (!w.spill) co_return std::string("no spill file reader on this worker");
  // Named, not built inside the co_await (nor inside a conditional): g++ 12 destroyed the
  // value read back while it was still in use (a temporary of a co_await expression
  // destroyed twice).
  auto reading = w.spill->read_file(path);
  SpillReadResult read = co_await std::move(reading);
  co_return read;
}

boost::asio::awaitable<std::optional<SerializedValue>> read_back_or_lose(Worker& w, const std::filesystem::path& path,
                                                                         const TaskKey& key) {
  auto read = co_await read_back(w, path);
  // The state machine holds back deleting the file until this read has ended.
  WorkerEvent done = event::SpillReadDone{path};
  co_await feed_event(w, std::move(done));
  if (auto* value = std::get_if<SerializedValue>(&read)) co_return std::move(*value);
  const std::string& error = std::get<std::string>(read);
  MOLVEX_WARN("molvex_worker::dispatch", "Failed to read back spill file {} of {}: {}", path.string(), key, error);
  WorkerEvent lost = event::ValueLost{key, error};
  co_await feed_event(w, std::move(lost));
  co_return std::nullopt;
}

}  // namespace molvex::worker
