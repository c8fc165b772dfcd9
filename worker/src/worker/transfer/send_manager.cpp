/*
 * Carries a send request from the worker's state to a peer's pipeline. Each request becomes a task
 * that picks its values under the state lock, serialises or reads them back after letting go of
 * it, and queues one transfer on the pipeline for the target address. Pipelines are shared by the
 * sends to one address and rebuilt when found dead. Keys that cannot be found, connected for or
 * queued are reported to the scheduler, so a failed step ends in a message rather than an
 * exception.
 */
#include "worker/transfer/send_manager.hpp"

#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/asyncutil/cancel.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"
#include "worker/lib/value_to_serialize.hpp"

namespace molvex::worker::transfer {

namespace asio = boost::asio;

namespace {

constexpr const char* kNotFound = "data not found on source worker";

std::string keys_debug(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i].view());
  }
  return out + "]";
}

void report(Worker& w, std::vector<TaskKey> keys, const WorkerAddress& to, std::string reason) {
  w.outbound_tx.send(outbound::Scheduler{sched_msg::TransferFailed{std::move(keys), w.address, to, std::move(reason)}});
}

}  // namespace

std::shared_ptr<SendPipelineManager> SendPipelineManager::create(comm::TransportPtr transport,
                                                                 std::shared_ptr<WorkerIoStats> stats,
                                                                 async::Sender<OutboundMessage> outbound,
                                                                 WorkerAddress address, async::TaskSet tasks,
                                                                 const PeerSendSettings& settings) {
  PipelineContext ctx;
  ctx.tasks = std::move(tasks);
  ctx.stats = std::move(stats);
  ctx.outbound = std::move(outbound);
  ctx.address = std::move(address);
  ctx.write_limiter = std::make_shared<Permits>(settings.write_concurrency);
  ctx.estimates = std::make_shared<CompressionEstimates>();
  // Without a transport the connection settings keep their defaults.
  if (transport) ctx.connection = transport->connection_settings();
  ctx.send_timeout = settings.send_timeout;
  ctx.merge_bytes = settings.merge_bytes;
  ctx.net_bandwidth = settings.net_bandwidth;
  return create(std::move(transport), std::move(ctx));
}

std::shared_ptr<SendPipelineManager> SendPipelineManager::create(comm::TransportPtr transport, PipelineContext ctx) {
  auto m = std::make_shared<SendPipelineManager>();
  m->transport_ = std::move(transport);
  m->ctx_ = std::move(ctx);
  return m;
}

asio::awaitable<std::variant<std::shared_ptr<PeerSendPipeline>, std::string>> SendPipelineManager::get_pipeline(WorkerAddress peer) {
  std::string name = peer.str();
  // A live pipeline, or nothing after evicting a dead one.
  auto live = [&](auto& map) -> std::shared_ptr<PeerSendPipeline> {
    auto it = map.find(name);
    if (it == map.end()) return nullptr;
    if (!it->second->dead()) return it->second;
    MOLVEX_INFO("molvex_worker::transfer", "Evicting dead send pipeline to {}, reconnecting", name);
    map.erase(it);
    return nullptr;
  };
  {
    // The map lock covers only the lookup, never the connect below, so a slow connect to one peer
    // does not block sends to the others.
    auto map = co_await pipelines_.lock();
    if (auto p = live(*map)) co_return p;
  }
  std::shared_ptr<async::AsyncMutex> connect_lock;
  {
    // One mutex per peer address, created on first use. The shared_ptr is copied out so that the
    // lock on the whole table can go before this task waits for its peer's mutex.
    auto locks = co_await connect_locks_.lock();
    auto& slot = (*locks)[name];
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    connect_lock = slot;
  }
  auto connecting = co_await connect_lock->lock();
  {
    // Second look, now holding the peer's connect mutex. If tasks A and B both missed above, A
    // connects while B waits; B then finds A's pipeline here and opens no second connection.
    auto map = co_await pipelines_.lock();
    if (auto p = live(*map)) co_return p;
  }
  auto connected = co_await transport_->connect(name);
  // Nothing is stored on failure, so a task waiting on the connect mutex goes on to make its own
  // attempt.
  if (!connected) co_return fmt::format("Failed to connect to {}: {}", name, connected.error().debug());
  auto ex = co_await asio::this_coro::executor;
  auto pipeline = PeerSendPipeline::create(ex, std::move(connected.value()), ctx_);
  {
    // Stored while the connect mutex is still held; released earlier, the next waiter could miss
    // this pipeline and connect again.
    auto map = co_await pipelines_.lock();
    (*map)[name] = pipeline;
  }
  co_return pipeline;
}

asio::awaitable<void> execute_send_data_to_worker_pipelined(Worker& w, SendPipelineManager& manager,
                                                            std::vector<TaskKey> keys, WorkerAddress to_worker) {
  MOLVEX_DEBUG("molvex_worker::transfer", "Sending {} to {} (pipelined)", keys_debug(keys), to_worker);
  struct FromMemory {
    TaskKey key;
    ValueToSerialize value;
    int64_t nbytes;
  };
  struct FromDisk {
    TaskKey key;
    std::filesystem::path path;
    int64_t nbytes;
  };
  std::vector<FromMemory> memory;
  std::vector<FromDisk> disk;
  {
    // The pointers from value_in_memory are used only under this lock. What is needed is gathered
    // into the two lists here, and the slow work, serialising and disk reads, runs after the lock
    // is released.
    auto st = co_await w.state->lock();
    for (const auto& key : keys) {
      if (const DataValue* v = st->value_in_memory(key)) {
        memory.push_back({key, ValueToSerialize(*v, w.serialize_callback), st->stored_size(key).value_or(0)});
      } else if (auto s = st->begin_reading_spilled(key)) {
        // The state machine holds back deleting the file until this read has ended.
        disk.push_back({key, std::move(s->path), s->nbytes});
      }
    }
  }

  PreparedTransfer t;
  t.serialize_start_ns = now_ns();
  for (auto& m : memory)
    t.values.emplace_back(std::move(m.key), std::move(m.value).serialize(w.serialize_callback), m.nbytes);
  memory.clear();
  t.serialize_end_ns = now_ns();
  // The times are unsigned, so a clock that stepped back would wrap to a huge figure: start 100
  // and end 90 add 0 instead.
  w.io_stats->serialize_ns += t.serialize_end_ns > t.serialize_start_ns ? t.serialize_end_ns - t.serialize_start_ns : 0;
  for (auto& d : disk) {
    // A value that cannot be read back is lost here (the scheduler hears of it) and is
    // reported below as not found.
    auto value = co_await read_back_or_lose(w, d.path, d.key);
    if (value) t.values.emplace_back(std::move(d.key), std::move(*value), d.nbytes);
  }

  // With nothing to send, the whole request is reported and no connection is opened.
  if (t.values.empty()) {
    MOLVEX_WARN("molvex_worker::transfer", "SendDataToWorker: no data found for keys {}", keys_debug(keys));
    report(w, std::move(keys), to_worker, kNotFound);
    co_return;
  }
  // The set holds views into the keys inside t.values, so that vector must not change while the
  // set is queried. For keys a, b, c with b absent, b is reported and a and c go on.
  std::set<std::string_view> found;
  for (const auto& v : t.values) found.insert(std::get<0>(v).view());
  std::vector<TaskKey> missing;
  for (const auto& k : keys)
    if (!found.count(k.view())) missing.push_back(k);
  if (!missing.empty()) {
    MOLVEX_WARN("molvex_worker::transfer", "SendDataToWorker: {} of {} keys not found on source, reporting failed: {}",
                missing.size(), keys.size(), keys_debug(missing));
    report(w, std::move(missing), to_worker, kNotFound);
  }
  // The key list is rebuilt from the values, so both have the same order and leave out the missing
  // keys. A header of 100 bytes with buffers of 200 and 300 adds 600 to the total.
  for (const auto& v : t.values) {
    t.keys.push_back(std::get<0>(v));
    const SerializedValue& sv = std::get<1>(v);
    t.total_bytes += sv.header.size();
    for (const auto& b : sv.buffers) t.total_bytes += b.size();
  }

  auto got = co_await manager.get_pipeline(to_worker);
  if (auto* e = std::get_if<std::string>(&got)) {
    MOLVEX_ERROR("molvex_worker::transfer", "Failed to get pipeline for {}: {}", to_worker, *e);
    // Only the keys that had values are reported here; the missing ones were reported above.
    report(w, std::move(t.keys), to_worker, *e);
    co_return;
  }
  auto pipeline = std::get<std::shared_ptr<PeerSendPipeline>>(std::move(got));
  t.to_worker = to_worker;
  t.from_worker = w.address.str();
  // Stamped once the pipeline is there, so time spent connecting falls before it.
  t.send_start_ns = now_ns();
  t.serialized_bytes.emplace(w.io_stats, t.total_bytes, CurrentBytesKind::TransferSendSerialized);
  // Kept to report them should the pipeline already be gone.
  std::vector<TaskKey> sent_keys = t.keys;
  if (!co_await pipeline->tx.async_send(std::move(t))) {
    MOLVEX_ERROR("molvex_worker::transfer", "Failed to submit {} keys to pipeline for {}", sent_keys.size(), to_worker);
    report(w, std::move(sent_keys), to_worker, "peer send pipeline closed before write");
  }
}

PeerSender::PeerSender() = default;
PeerSender::~PeerSender() = default;

asio::awaitable<void> PeerSender::start(Worker& w, instr::SendDataToWorker send) {
  std::shared_ptr<SendPipelineManager> manager;
  {
    // The block ends before the co_await below: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(m_);
    if (!manager_) manager_ = SendPipelineManager::create(w.transport, w.io_stats, w.outbound_tx, w.address, w.tasks,
                                                          w.peer_sends);
    manager = manager_;
  }
  auto ex = co_await asio::this_coro::executor;
  // The task and the pipeline stages it may start belong to the worker's task set, which
  // `run` empties before the record (and this sender) can go.
  auto sending = [](std::shared_ptr<SendPipelineManager> m, Worker& w, std::vector<TaskKey> keys,
                    WorkerAddress to) -> asio::awaitable<void> {
    // Named: g++ 12 destroys the temporaries of a co_await expression twice.
    auto sending = execute_send_data_to_worker_pipelined(w, *m, std::move(keys), std::move(to));
    co_await std::move(sending);
  };
  // Everything but the worker is passed as an argument, because the coroutine frame keeps its
  // parameters while lambda captures would die with the closure when this function returns. The
  // frame's shared_ptr keeps the manager alive for the send, which uses it by reference.
  w.tasks.spawn(ex, sending(std::move(manager), w, std::move(send.keys), std::move(send.to_worker)));
}

}  // namespace molvex::worker::transfer
