// Messages for connection tests.
#pragma once

#include <string>
#include <vector>

#include "comm/comm/receive_data.hpp"
#include "comm/compression/container.hpp"
#include "core/messages/message.hpp"

namespace molvex::testing {

inline Message register_client(std::string id) {
  return envelope::ToScheduler{sched_msg::RegisterClient{ClientId(id)}};
}

// A message whose wire encoding is exactly `n` bytes.
inline Message message_of_size(size_t n) {
  // The padding of the id makes up the difference between the empty message and n. n must be at
  // least that base size, since a smaller one wraps the unsigned subtraction to a huge length.
  size_t base = encoded_message_size(register_client(""));
  return register_client(std::string(n - base, 'k'));
}

struct Value {
  std::string key;
  molvex::wire::Bytes header;
  std::vector<molvex::wire::Bytes> buffers;
  // Sent as given and not summed from the buffers, so a test can declare a size that differs from
  // the data.
  int64_t nbytes;
};

inline Message receive_data(std::string target, std::string source, std::vector<Value> values,
                            uint64_t send_start = 11, uint64_t write_start = 22) {
  worker_msg::ReceiveData rd;
  for (auto& v : values) {
    SerializedValue sv;
    sv.header = v.header;
    sv.buffers = v.buffers;
    rd.keys.emplace_back(TaskKey(v.key), std::move(sv), v.nbytes);
  }
  rd.from_worker = std::move(source);
  rd.send_start_ns = send_start;
  rd.write_start_ns = write_start;
  return envelope::ToWorker{WorkerAddress(target), WorkerMessage(std::move(rd))};
}

// Throws std::bad_variant_access when m holds another kind of message. The result points into m,
// so m has to outlive it.
inline const worker_msg::ReceiveData& as_receive_data(const Message& m) {
  return std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(m.variant()).msg.variant());
}

inline molvex::wire::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace molvex::testing
