// What the runtime asks of the worker state besides events: look-ups of values it sends,
// the start of a landing, and the facts it learns while setting up.
#include <algorithm>

#include <fmt/format.h>

#include "core/worker/state.hpp"

namespace molvex::worker {

// Adds the incoming bytes to the larger of the two memory figures, not to their sum, as process
// memory can already include managed values. With a limit of 1000, managed 400, process 500 and
// 300 in flight, the share is 0.8, which exceeds a fraction of 0.7. A negative in_flight counts as
// 0.
bool receive_to_disk(std::optional<uint64_t> memory_limit, bool has_spill_dir, int64_t in_flight,
                     uint64_t managed_bytes, uint64_t process_bytes, double fraction) {
  if (!memory_limit || *memory_limit == 0 || !has_spill_dir) return false;
  uint64_t projected = saturating_add(static_cast<uint64_t>(std::max<int64_t>(in_flight, 0)),
                                      std::max(managed_bytes, process_bytes));
  return static_cast<double>(projected) / static_cast<double>(*memory_limit) > fraction;
}

// The _recv suffix sets these names apart from those of spilled values, which draw on the same
// counter.
std::filesystem::path receive_to_disk_path(const std::filesystem::path& dir, uint64_t seq, const TaskKey& key) {
  return dir / fmt::format("{}_{:016x}_recv.spill", seq, static_cast<uint64_t>(key.hash()));
}

// Returns one path per key in the order of keys, or an empty list when the values should land in
// memory. A resident of 0 keeps the last known process memory.
std::vector<std::filesystem::path> WorkerStateData::begin_landing(const std::vector<TaskKey>& keys,
                                                                  uint64_t resident, int64_t in_flight) {
  if (resident != 0) {
    process_memory_bytes = resident;
    // A resume leaves ready tasks to start: the event this landing feeds ends with a slot fill.
    update_pause_state();
  }
  std::vector<std::filesystem::path> paths;
  if (!receive_to_disk(memory_limit, spill_dir.has_value(), in_flight, managed_bytes, process_memory_bytes,
                       receive_to_disk_fraction))
    return paths;
  paths.reserve(keys.size());
  for (const auto& key : keys) {
    receiving_to_disk.insert(key);
    // The counter rises for each key, so even a repeated key gets its own file.
    paths.push_back(receive_to_disk_path(*spill_dir, ++spill_file_counter, key));
  }
  return paths;
}

// Null also for a value that is only on disk. The pointer leads into data and must not be used
// after the entry is erased, as a completed spill does.
const DataValue* WorkerStateData::value_in_memory(const TaskKey& key) const {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &it->second;
}

// Covers values on disk too, since a spill keeps the size in nbytes.
std::optional<int64_t> WorkerStateData::stored_size(const TaskKey& key) const {
  auto it = nbytes.find(key);
  if (it == nbytes.end()) return std::nullopt;
  return it->second;
}

TraceContext WorkerStateData::trace_of(const TaskKey& key) const {
  auto it = tasks.find(key);
  return it == tasks.end() ? TraceContext{} : it->second.trace_ctx;
}

// Returns a copy, so the caller's path and size outlive the removal of the entry.
std::optional<SpilledEntry> WorkerStateData::begin_reading_spilled(const TaskKey& key) {
  auto it = spilled.find(key);
  if (it == spilled.end()) return std::nullopt;
  begin_spill_read(it->second.path);
  return it->second;
}

// Empty unless the task is still on the given dispatch: asking for dispatch 4 after the key was
// dispatched again as 5 finds nothing.
std::optional<WorkerTaskState> WorkerStateData::run_state(const TaskKey& key, uint64_t dispatch_id) const {
  auto it = tasks.find(key);
  if (it == tasks.end() || it->second.dispatch_id != dispatch_id) return std::nullopt;
  return it->second.state;
}

}  // namespace molvex::worker
