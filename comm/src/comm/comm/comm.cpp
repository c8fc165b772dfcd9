#include "comm/comm/comm.hpp"

#include <fmt/format.h>

#include "comm/comm/framing.hpp"
#include "comm/compression/container.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::comm {

Task<RawMessage> Comm::recv_raw() {
  auto r = co_await recv();
  if (!r) co_return r.error();
  RawMessage raw;
  raw.decoded.emplace(std::move(r).value());
  co_return raw;
}

std::optional<CommError> check_precompressed_counts(size_t entries, size_t compressed) {
  if (entries == compressed) return std::nullopt;
  return CommError::serialization(
      fmt::format("precompressed key count mismatch: keys={} compressed={}", entries, compressed));
}

Task<WriteTimes> Comm::send_precompressed(WorkerAddress target, std::span<const ReceiveDataEntry> entries,
                                          std::string source, uint64_t send_start_ns,
                                          PreCompressedReceiveData data) {
  uint64_t write_start = now_ns();
  if (auto e = check_precompressed_counts(entries.size(), data.compressed.size())) co_return *e;
  worker_msg::ReceiveData rd;
  rd.keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value, nbytes] = entries[i];
    SerializedValue v;
    v.header = value.header;
    v.buffers.reserve(data.compressed[i].size());
    for (size_t j = 0; j < data.compressed[i].size(); ++j) {
      Bytes& container = data.compressed[i][j];
      auto tail = data.tail(i, j);
      container.insert(container.end(), tail.begin(), tail.end());
      auto d = compression::decompress(container, kMaxBulkBuffer);
      if (!d.ok()) co_return CommError::serialization("LZ4 decompress: " + d.error().message());
      v.buffers.push_back(std::move(d).value());
    }
    rd.keys.emplace_back(key, std::move(v), nbytes);
  }
  rd.from_worker = std::move(source);
  rd.send_start_ns = send_start_ns;
  rd.write_start_ns = write_start;
  data = {};
  Message msg = envelope::ToWorker{std::move(target), WorkerMessage(std::move(rd))};
  auto r = co_await send(std::move(msg));
  if (!r) co_return r.error();
  co_return WriteTimes{write_start, now_ns()};
}

void Comm::limit_frames(uint64_t, bool) {}

CommResult<void> Comm::send_batch_now(std::vector<Message>) {
  return CommError::io("this connection cannot send without waiting");
}

std::string Transport::new_address() { return "127.0.0.1:0"; }

}  // namespace molvex::comm
