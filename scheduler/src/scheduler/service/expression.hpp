// Collection expressions expanded into task graphs off the scheduler loop. The expander runs
// on the blocking pool; every change of the state (phase records, ingestion) is made back on
// the scheduler thread. Every SubmitExpression gets exactly one answer, on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/messages/message.hpp"
#include "scheduler/service/senders.hpp"

namespace molvex::service {

struct ExpansionError {
  std::string message;
  bool recoverable = false;
};

struct Expansion {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> output_keys;
};

using PhaseCallback = std::function<void(std::string_view)>;

// Turns an expression payload into tasks. Called on a pool thread; must be thread-safe and
// touch no scheduler state.
class ExpressionExpander {
 public:
  virtual ~ExpressionExpander() = default;
  virtual std::variant<Expansion, ExpansionError> expand(std::span<const uint8_t> payload,
                                                         const PhaseCallback& phase) = 0;
};
using ExpanderPtr = std::shared_ptr<ExpressionExpander>;

// Count and FNV-1a digest over each key's length (u64 little-endian) and bytes, in order.
OutputKeyFingerprint output_key_fingerprint(const std::vector<TaskKey>& keys);

// The text form used in the mismatch message: "OutputKeyFingerprint { count: N, digest: D }".
std::string fingerprint_text(const OutputKeyFingerprint& f);

// One submission, from start to its one answer.
boost::asio::awaitable<void> run_expression_submission(sched_msg::SubmitExpression msg,
                                                       std::shared_ptr<scheduler::SchedulerState> state,
                                                       PeerSendersPtr senders, ConnectionManagerPtr connections,
                                                       ExpanderPtr expander);

}  // namespace molvex::service
