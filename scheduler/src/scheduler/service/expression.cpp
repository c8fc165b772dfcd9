/*
 * Takes one submitted expression from its payload to ingested tasks or to a failure message. The
 * expansion runs on a pool thread, while a second coroutine turns the phase names arriving over a
 * channel into records in the state. The derived output keys must match the client's fingerprint
 * before the graph is added. A guard in the coroutine frame answers the client if no path has done
 * so; paths that answer disarm it afterwards.
 */
#include "scheduler/service/expression.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async/asyncutil/blocking.hpp"
#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service {

namespace asio = boost::asio;

// The length goes in before the bytes so that key borders count: {"ab", "c"} and {"a", "bc"} have
// equal counts and equal joined bytes, but start with lengths 2 and 1.
OutputKeyFingerprint output_key_fingerprint(const std::vector<TaskKey>& keys) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto eat = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (const auto& k : keys) {
    const std::string_view v = k.view();
    uint64_t len = v.size();
    // Shifting gives the low byte first on any machine: a length of 258 goes in as 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) eat(static_cast<uint8_t>(len >> (8 * i)));
    for (char c : v) eat(static_cast<uint8_t>(c));
  }
  return OutputKeyFingerprint{keys.size(), h};
}

std::string fingerprint_text(const OutputKeyFingerprint& f) {
  return fmt::format("OutputKeyFingerprint {{ count: {}, digest: {} }}", f.count, f.digest);
}

namespace {

// Only an io_context executor can be asked; any other kind counts as still running.
bool loop_stopped(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->context().stopped();
  return false;
}

void answer_failed(const PeerSendersPtr& senders, const ConnectionManagerPtr& connections, const ClientId& client,
                   uint64_t id, std::string_view text, bool fallback) {
  scheduler::ClientOutbox clients;
  clients.push(client, ClientMessage(client_msg::SubmissionFailed{id, wire::SharedBytes(text), fallback}));
  queue_messages(senders, connections, std::move(clients), {});
}

// The one answer of a submission if the task ends without giving it, and the clean-up of
// the phase the scheduler set for the client.
struct AckOnDrop {
  ClientId client;
  PeerSendersPtr senders;
  ConnectionManagerPtr connections;
  std::shared_ptr<scheduler::SchedulerState> state;
  uint64_t id = 0;
  bool armed = true;

  // The phase clean-up does not depend on `armed`, so it also runs after a successful ingestion.
  // Only the answer below is skipped then.
  ~AckOnDrop() {
    if (state) {
      auto it = state->model().active_client_phases.find(client);
      if (it != state->model().active_client_phases.end()) {
        const auto& md = it->second.metadata;
        // Looks for the pair that forward_phases writes, so that a phase recorded for this client
        // from elsewhere is left alone.
        const bool ours = std::find(md.begin(), md.end(), std::pair<std::string, std::string>{"source", "scheduler"}) !=
                          md.end();
        if (ours) state->clear_client_phase(client);
      }
    }
    // Torn down with its loop: a sender started now would never run, and nothing can
    // reach the client any more.
    if (!armed || !senders || loop_stopped(senders->executor)) return;
    // An exception leaving a destructor would end the process, so a failure to queue the answer is
    // swallowed.
    try {
      answer_failed(senders, connections, client, id, "internal scheduler error while ingesting the submitted expression",
                    false);
    } catch (...) {
    }
  }
};

asio::awaitable<void> forward_phases(async::Receiver<std::string> rx, std::shared_ptr<scheduler::SchedulerState> state,
                                     ClientId client) {
  for (;;) {
    auto phase = co_await rx.recv();
    // No value means that the channel is closed, which is the only regular end of this loop.
    if (!phase) co_return;
    scheduler::ActiveClientPhase rec;
    rec.name = std::move(*phase);
    rec.metadata = {{"source", "scheduler"}};
    rec.start_ns = now_ns();
    state->set_client_phase(client, std::move(rec));
  }
}

}  // namespace

asio::awaitable<void> run_expression_submission(sched_msg::SubmitExpression msg,
                                                std::shared_ptr<scheduler::SchedulerState> state,
                                                PeerSendersPtr senders, ConnectionManagerPtr connections,
                                                ExpanderPtr expander) {
  // Created before the first suspension, so that destroying the frame at any later point still
  // runs the clean-up.
  AckOnDrop guard{msg.client, senders, connections, state, msg.submission_id};
  const ClientId client = msg.client;
  const uint64_t id = msg.submission_id;

  // Disarms only after the answer is queued: if queueing throws, the guard is still armed and
  // tries once more.
  auto fail = [&](std::string_view text, bool recoverable) {
    MOLVEX_WARN("scheduling", "SubmitExpression from {} failed (recoverable={}): {}", client.str(),
                recoverable ? "true" : "false", text);
    answer_failed(senders, connections, client, id, text, recoverable);
    guard.armed = false;
  };

  if (!expander) {
    fail("scheduler does not support expression submission (no expander configured)", true);
    co_return;
  }

  // No structured binding here: g++ 12 mishandles them in coroutine frames.
  std::pair<async::Sender<std::string>, async::Receiver<std::string>> ch = async::channel<std::string>();
  auto ex = co_await asio::this_coro::executor;
  // Shares this coroutine's executor, so that the phase records are written there and not on the
  // pool thread that reports them.
  async::TaskHandle forwarder = async::spawn(ex, forward_phases(std::move(ch.second), state, client));
  std::variant<Expansion, ExpansionError> outcome;
  std::string panic;
  try {
    // The callback owns the sending end, and the job owns the callback. Dropping it after the
    // expansion closes the channel; otherwise the forwarder would never finish and the join below
    // would wait forever.
    auto callback = std::make_shared<PhaseCallback>([tx = std::move(ch.first)](std::string_view phase) {
      tx.send(std::string(phase));
    });
    auto payload = msg.expr;
    // Named, not a temporary inside the co_await: g++ 12 destroys those twice.
    auto job = [expander, payload, cb = std::move(callback)]() mutable {
      auto r = expander->expand(payload.span(), *cb);
      cb.reset();  // closes the phase channel
      return r;
    };
    auto expanding = async::run_blocking(std::move(job));
    outcome = co_await std::move(expanding);
  } catch (const async::BlockingTaskError& e) {
    // The text is only kept here, because co_await is not allowed inside a catch handler and the
    // forwarder has to be joined first.
    panic = e.what();
  }
  // All phase records must be written before the outcome is handled. A late one could otherwise be
  // set after the guard has cleared the client's phase.
  co_await forwarder.join();
  if (!panic.empty()) {
    fail("expression expansion task panicked: " + panic, false);
    co_return;
  }
  if (auto* err = std::get_if<ExpansionError>(&outcome)) {
    fail(err->message, err->recoverable);
    co_return;
  }
  auto& exp = std::get<Expansion>(outcome);
  MOLVEX_DEBUG("scheduling", "SubmitExpression: expanded to {} tasks, {} keys from {}", exp.tasks.size(),
               exp.output_keys.size(), client.str());
  const OutputKeyFingerprint derived = output_key_fingerprint(exp.output_keys);
  // Compared before the state is touched, so a mismatch leaves no tasks behind.
  if (!(derived == msg.output_key_fingerprint)) {
    const std::string text = "expression output-key fingerprint mismatch: client requested " +
                             fingerprint_text(msg.output_key_fingerprint) + ", scheduler derived " +
                             fingerprint_text(derived) + "; falling back";
    MOLVEX_WARN("scheduling", "SubmitExpression from {} failed: {}", client.str(), text);
    answer_failed(senders, connections, client, id, text, true);
    guard.armed = false;
    co_return;
  }
  scheduler::Outboxes out = scheduler::handle_update_graph(*state, client, std::move(exp.tasks), exp.output_keys);
  // Goes into the same outbox as the messages of the graph update and is pushed after them, so one
  // call queues everything.
  out.clients.push(client, ClientMessage(client_msg::SubmissionIngested{id}));
  queue_messages(senders, connections, std::move(out.clients), std::move(out.workers));
  // Comes last, so that an exception during ingestion or queueing still leaves the answer to the
  // guard.
  guard.armed = false;
}

}  // namespace molvex::service
