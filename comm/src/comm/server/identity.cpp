/*
 * Decides whether a message may come from the peer whose connection delivered it.
 * identity_violation() unwraps the scheduler envelope and visits the inner message with Check,
 * which compares the sender the message names with the connection's peer id. An empty result lets
 * the message through; a text is the reason for refusal, which the connection manager logs as it
 * drops the message. No state is kept between calls.
 */
#include "comm/server/identity.hpp"

#include <fmt/format.h>

#include "core/types/debug_text.hpp"

namespace molvex::comm {

namespace {

std::optional<std::string> names_other(std::string_view peer, std::string_view kind, std::string_view field,
                                       std::string_view value) {
  // The match is exact, character for character. For peer w1, a TaskFinished whose worker is w2
  // yields a text naming the kind, the field and both ids.
  if (value == peer) return std::nullopt;
  return fmt::format("{} whose {} is {} arrived on the connection of {}", kind, field, debug_quoted(value),
                     debug_quoted(peer));
}

// One overload per message kind and no catch-all: std::visit needs a match for every alternative,
// so a new kind does not compile until its sender rule is chosen here. The peer view is borrowed
// and must outlive the visit.
struct Check {
  std::string_view peer;
  using R = std::optional<std::string>;

  R operator()(const sched_msg::UpdateGraph& m) const { return names_other(peer, "UpdateGraph", "client", m.client); }
  R operator()(const sched_msg::SubmitExpression& m) const {
    return names_other(peer, "SubmitExpression", "client", m.client);
  }
  R operator()(const sched_msg::ScatterData& m) const { return names_other(peer, "ScatterData", "client", m.client); }
  R operator()(const sched_msg::Restart& m) const { return names_other(peer, "Restart", "client", m.client); }
  R operator()(const sched_msg::StateCleared& m) const {
    return names_other(peer, "StateCleared", "worker", m.worker);
  }
  R operator()(const sched_msg::TaskFinished& m) const {
    return names_other(peer, "TaskFinished", "worker", m.worker);
  }
  R operator()(const sched_msg::TasksFinished& m) const {
    return names_other(peer, "TasksFinished", "worker", m.worker);
  }
  R operator()(const sched_msg::ClientDesires& m) const {
    return names_other(peer, "ClientDesires", "client", m.client);
  }
  // Results name the client they are for, not their sender.
  R operator()(const sched_msg::DataForClient&) const { return std::nullopt; }
  R operator()(const sched_msg::DataForClients&) const { return std::nullopt; }
  R operator()(const sched_msg::TaskErred& m) const { return names_other(peer, "TaskErred", "worker", m.worker); }
  // A connection's first registration supplies the peer id itself and so matches. The check
  // matters for later ones: a registration under another address on the same connection is
  // refused.
  R operator()(const sched_msg::RegisterWorker& m) const {
    return names_other(peer, "RegisterWorker", "address", m.address);
  }
  R operator()(const sched_msg::RegisterClient& m) const {
    return names_other(peer, "RegisterClient", "client", m.client);
  }
  // Refused whatever id it carries, even the peer's own.
  R operator()(const sched_msg::ClientClosed&) const { return std::string("ClientClosed is not accepted from a peer"); }
  R operator()(const sched_msg::ClientReleasesKeys& m) const {
    return names_other(peer, "ClientReleasesKeys", "client", m.client);
  }
  // Names the worker to close, not the sender.
  R operator()(const sched_msg::CloseWorker&) const { return std::nullopt; }
  // The four query kinds pass for every peer, with no field compared.
  R operator()(const sched_msg::QueryTaskState&) const { return std::nullopt; }
  R operator()(const sched_msg::QueryAllTaskStates&) const { return std::nullopt; }
  R operator()(const sched_msg::QueryDumpState&) const { return std::nullopt; }
  R operator()(const sched_msg::QuerySchedulerState&) const { return std::nullopt; }
  // The connection manager builds this notice itself when a reader ends and hands it straight to
  // the handler, so its own notice does not pass through this check.
  R operator()(const sched_msg::PeerDisconnected&) const {
    return std::string("PeerDisconnected is not accepted from a peer");
  }
  R operator()(const sched_msg::LogsResponse& m) const {
    return names_other(peer, "LogsResponse", "worker", m.worker);
  }
  R operator()(const sched_msg::SpansResponse& m) const {
    return names_other(peer, "SpansResponse", "worker", m.worker);
  }
  // Reported by the receiving worker; `from_worker` is the sender (or "client:" and an id).
  R operator()(const sched_msg::DataReceived& m) const {
    return names_other(peer, "DataReceived", "worker", m.worker);
  }
  // Either end of a transfer may report that it failed.
  R operator()(const sched_msg::TransferFailed& m) const {
    // For a transfer from a to b, a passes here and b passes the check below. A report from c is
    // refused, with a text that mentions only to_worker.
    if (m.from_worker == peer) return std::nullopt;
    return names_other(peer, "TransferFailed", "to_worker", m.to_worker);
  }
  R operator()(const sched_msg::Heartbeat& m) const { return names_other(peer, "Heartbeat", "worker", m.worker); }
  R operator()(const sched_msg::ClientTelemetry& m) const {
    return names_other(peer, "ClientTelemetry", "client", m.client);
  }
};

}  // namespace

std::optional<std::string> identity_violation(std::string_view peer, const Message& msg) {
  const auto* s = std::get_if<envelope::ToScheduler>(&msg.variant());
  if (!s) return std::nullopt;  // refused later by the scheduler's own dispatch, with its warning
  return std::visit(Check{peer}, s->msg.variant());
}

}  // namespace molvex::comm
