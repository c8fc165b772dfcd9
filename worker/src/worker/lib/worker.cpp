/*
 * Builds the worker record, ends it, and supplies the default callbacks and the batch decoding of
 * received values. Creation fills the channels, settings and placeholders without starting a
 * thread; the host may then replace the callbacks. Stopping sets a flag and wakes waiters, while
 * destruction cancels the remaining tasks, closes the executor queue and joins its threads.
 */
#include "worker/lib/worker.hpp"

#include <unistd.h>

#include <utility>

#include "core/logs/log.hpp"
#include "core/metrics/process_metrics.hpp"

namespace molvex::worker {

std::unique_ptr<Worker> Worker::create(WorkerConfig config) {
  std::unique_ptr<Worker> w(new Worker());
  w->address = WorkerAddress(config.address);
  // Built from the record's address, which therefore has to be set first.
  w->state = std::make_shared<StateCell>(w->address, config.nthreads, WorkerClock::system(), config.settings);
  w->scheduler_comm = std::move(config.scheduler_comm);
  w->transport = std::move(config.transport);
  // A limit of 0 leaves the field unset, so later code sees "no limit" in one form only.
  if (config.memory_limit && *config.memory_limit > 0) w->memory_limit = config.memory_limit;
  std::tie(w->outbound_tx, w->outbound_rx) = async::channel<OutboundMessage>();
  std::tie(w->exec_tx, w->exec_rx) = async::blocking_channel<ExecuteTask>();
  std::tie(w->io_check_tx, w->io_check_rx) = async::channel<std::monostate>();
  w->io_stats = std::make_shared<WorkerIoStats>();
  w->spill_dir = std::move(config.spill_dir);
  w->sigterm_dump = config.sigterm_dump;
  w->death_dump_dir = std::move(config.death_dump_dir);
  w->own_threads = std::move(config.own_threads);
  w->shares_process = config.shares_process;
  w->metrics = config.metrics ? std::move(config.metrics) : new_worker_metrics();
  w->peer_sends = config.peer_sends;
  // Asks the record's transport because the one in `config` has been moved from; without a
  // transport the process-wide counters serve.
  w->connection_counters = w->transport ? w->transport->connection_settings()->counters
                                       : comm::ConnectionSettings::process()->counters;
  w->spill_settings = config.spill_settings;
  w->trim = config.trim;
  // `deserialize_many_callback` stays empty, so `deserialize_all` decodes value by value until a
  // host installs a batch decoder.
  w->execute_callback = placeholder_execute;
  w->serialize_callback = default_serializer;
  w->deserialize_callback = placeholder_deserialize;
  return w;
}

Worker::~Worker() {
  // `run` has stopped and awaited them; a record dropped without running (or after an early
  // return) still starts nothing more.
  tasks.close_and_cancel();
  log_drain.cancel();
  if (lock_file_fd >= 0) ::close(lock_file_fd);
  // The executor threads end at their next receive once the queue has no sender left;
  // a thread inside a task finishes it first and drops the undeliverable result.
  exec_tx.reset();
  // Both ends are released before the joins: a thread still waiting in its receive would otherwise
  // never be joined.
  exec_rx.reset();
  for (auto& t : executor_threads)
    if (t.joinable()) t.join();
}

void Worker::stop() {
  // The flag is set before the notification, so a waiter that wakes or arrives later finds it set.
  stop_requested_.store(true);
  stop_notify_.notify_all();
}

boost::asio::awaitable<void> wait_for_stop(Worker& w) {
  // Subscribing before reading the flag closes the gap between the two: a `stop` that comes after
  // the check still reaches this ticket, and an earlier one is seen in the flag.
  auto ticket = w.stop_notify_.subscribe();
  if (w.stop_requested_.load()) co_return;
  co_await ticket.wait();
}

TaskOutcome placeholder_execute(std::span<const uint8_t> run_spec, const DependencyValues&, uint64_t, uint64_t,
                                const TaskKey&) {
  TaskOutput out;
  // Copies the bytes, since the span only borrows the run spec.
  out.value = wire::Bytes(run_spec.begin(), run_spec.end());
  out.nbytes = static_cast<int64_t>(run_spec.size());
  return out;
}

std::variant<DataValue, std::string> placeholder_deserialize(SerializedValue value) {
  if (auto array = from_serialized(std::move(value))) return DataValue(std::move(*array));
  return DataValue(value.header);
}

// Results match the entries by position. If the batch decoder returns 2 values for 3 entries, the
// third result becomes an error text; surplus results are cut off.
std::vector<std::variant<DataValue, std::string>> deserialize_all(
    const Worker& w, std::span<std::tuple<TaskKey, SerializedValue, int64_t>> entries) {
  // Leaves an empty value in the entry, while its key and size stay readable for the caller.
  auto take = [](auto& entry) { return std::exchange(std::get<1>(entry), SerializedValue{}); };
  std::vector<std::variant<DataValue, std::string>> out;
  const size_t n = entries.size();
  if (w.deserialize_many_callback) {
    std::vector<SerializedValue> values;
    values.reserve(n);
    for (auto& entry : entries) values.push_back(take(entry));
    out = w.deserialize_many_callback(std::move(values));
  } else {
    out.reserve(n);
    for (auto& entry : entries) out.push_back(w.deserialize_callback(take(entry)));
  }
  // A host that answered for fewer values than it was given loses none silently.
  if (out.size() != n) out.resize(n, std::string("the deserializer gave no value"));
  return out;
}

SerializedValue default_serializer(const DataValue& value) {
  if (const auto* array = std::get_if<ArrayMeta>(&value)) return to_serialized(*array);
  if (const auto* bytes = std::get_if<wire::Bytes>(&value)) {
    SerializedValue out;
    out.header = *bytes;
    return out;
  }
  // The fallback has no way to encode a host object, so it logs and returns an empty value without
  // throwing.
  MOLVEX_WARN("molvex_worker::setup", "default_serializer called on Python value");
  return SerializedValue{};
}

}  // namespace molvex::worker
