// What the worker runtime feeds the worker state machine (events) and what the state
// machine asks the runtime to do (instructions). Both own their payloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/types/task_key.hpp"
#include "core/worker/vocab.hpp"

namespace molvex::worker {

using DependencyValues = std::unordered_map<TaskKey, DataValue, TaskKeyHash, TaskKeyEq>;

// What writing one value to a file cost: the worker's cumulative and per-prefix spill
// figures count it.
struct SpillFigures {
  uint64_t logical_bytes = 0;
  uint64_t container_bytes = 0;
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  uint64_t write_ns = 0;
  uint64_t fsync_ns = 0;
  CodecBuckets codecs;
};

// What reading one value back from its file cost, and when the read ran.
struct UnspillFigures {
  uint64_t logical_bytes = 0;
  uint64_t file_bytes = 0;
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  uint64_t started_at_ns = 0;
  uint64_t completed_at_ns = 0;
};

// What one transfer from a peer cost. Every key of the transfer, taken in or not, gets a
// transfer startstop from `start_ns` to `received_ns`.
struct ReceiveFigures {
  std::vector<TaskKey> keys;
  uint64_t logical_bytes = 0;
  uint64_t wire_ns = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;  // values taken into memory only
  uint64_t start_ns = 0;
  uint64_t received_ns = 0;
};

namespace event {

struct ComputeTask {
  ComputeTaskSpec order;
};

// An execution that returned a value. The value travels with the report so that a
// report from a run that is no longer the live one (cancelled, or forgotten by a
// ClearState) can be dropped without touching whatever value the key holds now.
struct TaskFinished {
  TaskKey key;
  int64_t nbytes = 0;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  uint64_t dispatch_id = 0;  // the id of the Execute this run came from
  DataValue value;
};

struct TaskErred {
  TaskKey key;
  wire::Bytes exception;
  std::string traceback;
  uint64_t dispatch_id = 0;
};

struct ReceivedValue {
  TaskKey key;
  DataValue value;
  int64_t nbytes = 0;
};
struct DataReceived {
  std::vector<ReceivedValue> values;
  WorkerAddress from_worker;
  std::optional<ReceiveFigures> figures = std::nullopt;  // none: not a peer transfer (nothing is counted)
};

struct ReceivedFile {
  std::filesystem::path path;
  TaskKey key;
  int64_t nbytes = 0;
  std::optional<SpillFigures> written = std::nullopt;  // what writing the file cost
};
struct DataReceivedOnDisk {
  std::vector<ReceivedFile> files;
  WorkerAddress from_worker;
  std::optional<ReceiveFigures> figures = std::nullopt;
  // Keys of the same transfer whose file could not be written: no longer on their way.
  std::vector<TaskKey> failed = {};
};

struct SendData {
  std::vector<TaskKey> keys;
  WorkerAddress to_worker;
};

struct FreeKeys {
  std::vector<TaskKey> keys;
};

struct ClearState {};

struct CancelCompute {
  TaskKey key;
};

struct GetData {
  std::vector<TaskKey> keys;
  ClientId client;
};

struct SpillComplete {
  TaskKey key;
  std::filesystem::path path;
  std::optional<SpillFigures> figures = std::nullopt;
};

struct UnspillComplete {
  TaskKey key;
  DataValue value;
  std::optional<UnspillFigures> figures = std::nullopt;
};

struct SpillFailed {
  TaskKey key;
  std::string error;
};

struct UnspillFailed {
  TaskKey key;
  std::string error;
};

// One cgroup memory reading; `max` is absent for an unlimited group.
struct CgroupReading {
  std::optional<uint64_t> max;
  uint64_t current = 0;
  uint64_t nonreclaimable = 0;
};

// The runtime's periodic memory readings: the process's resident size and, when it could
// be read, the cgroup's figures. Re-evaluates the pause rule.
struct MemorySample {
  std::optional<uint64_t> process_memory_bytes;
  std::optional<CgroupReading> cgroup;
  // False when the runtime runs its own I/O check after the sample (the heartbeat does,
  // under pressure): the sample then starts no spill or unspill itself.
  bool decide_io = true;
};

// The runtime starts receiving these keys straight into files.
struct ReceiveToDiskStarted {
  std::vector<TaskKey> keys;
};

// A receive straight into a file failed; the key is no longer on its way.
struct ReceiveToDiskFailed {
  TaskKey key;
};

// The runtime's I/O check: asks for the spill and unspill decisions of the moment.
struct IoCheck {};

// A value this worker held could not be read back (its spill file is gone or damaged).
struct ValueLost {
  TaskKey key;
  std::string error;
};

// The runtime finished reading a spill file it was told to stream, or that it registered
// with begin_spill_read (successfully or not).
struct SpillReadDone {
  std::filesystem::path path;
};

}  // namespace event

using WorkerEvent =
    std::variant<event::ComputeTask, event::TaskFinished, event::TaskErred, event::DataReceived,
                 event::DataReceivedOnDisk, event::SendData, event::FreeKeys, event::ClearState,
                 event::CancelCompute, event::GetData, event::SpillComplete, event::UnspillComplete,
                 event::SpillFailed, event::UnspillFailed, event::MemorySample, event::ReceiveToDiskStarted,
                 event::ReceiveToDiskFailed, event::IoCheck, event::ValueLost,
                 event::SpillReadDone>;

namespace instr {

struct Execute {
  TaskKey key;
  wire::SharedBytes run_spec;  // empty when the task has none
  DependencyValues dependencies;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

struct SendDataToWorker {
  std::vector<TaskKey> keys;
  WorkerAddress to_worker;
};

struct SendToScheduler {
  SchedulerMessage message;
};

// The runtime sends each key's value from memory or its spill file; a key it holds
// in neither is this worker's "missing" answer for that client.
struct SendDataForClients {
  std::vector<TaskKey> keys;
  ClientId client;
};

struct StreamSpilledForClient {
  std::filesystem::path path;
  TaskKey key;
  ClientId client;
};

struct SpillToDisk {
  std::filesystem::path path;
  TaskKey key;
};

struct Unspill {
  std::filesystem::path path;
  TaskKey key;
};

struct DeleteSpillFile {
  std::filesystem::path path;
};

}  // namespace instr

using WorkerInstruction =
    std::variant<instr::Execute, instr::SendDataToWorker, instr::SendToScheduler, instr::SendDataForClients,
                 instr::StreamSpilledForClient, instr::SpillToDisk, instr::Unspill, instr::DeleteSpillFile>;

using Instructions = std::vector<WorkerInstruction>;

}  // namespace molvex::worker
