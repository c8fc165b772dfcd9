// Decodes arbitrary bytes as one of the task, result and heartbeat records (the first byte picks
// which). Whatever decodes must encode to bytes that decode to an equal record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"

namespace {

template <class T>
void check(std::span<const uint8_t> input) {
  auto first = molvex::wire::decode<T>(input);
  if (!first.ok()) {
    if (first.error.empty()) std::abort();
    return;
  }
  const auto bytes = molvex::wire::encode(first.value);
  if (bytes.size() != molvex::wire::encoded_size(first.value) || bytes.size() > first.consumed) std::abort();
  auto second = molvex::wire::decode<T>(bytes);
  if (!second.ok() || second.consumed != bytes.size()) std::abort();
  // NaN never equals itself; such records are checked through their bytes.
  if (!(second.value == first.value) && molvex::wire::encode(second.value) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: check<molvex::TaskSpec>(body); break;
    case 1: check<molvex::ComputeTaskSpec>(body); break;
    case 2: check<molvex::TaskFinishedSpec>(body); break;
    case 3: check<molvex::ScatterDataSpec>(body); break;
    case 4: check<molvex::DataForClientSpec>(body); break;
    case 5: check<molvex::ClientEventWire>(body); break;
    case 6: check<molvex::SchedulerStateInfo>(body); break;
    case 7: check<molvex::WorkerMetrics>(body); break;
    case 8: check<molvex::TransferPrefixMetrics>(body); break;
    default: check<molvex::SpillPrefixMetrics>(body); break;
  }
  return 0;
}
