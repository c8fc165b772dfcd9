#include "python/client_io/receive.hpp"

#include <optional>

#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::client_io {
namespace {

struct BatchWork {
  std::vector<std::pair<TaskKey, Outcome>> results;
  std::vector<TaskKey> in_memory;
};

void deliver_query(ClientShared& shared, SchedulerQueryResponse response) {
  std::optional<ReplySender<SchedulerQueryResponse>> tx;
  {
    std::lock_guard l(shared.queries_m);
    auto it = shared.pending_queries.find(response.query_id());
    if (it == shared.pending_queries.end()) return;
    tx.emplace(std::move(it->second));
    shared.pending_queries.erase(it);
  }
  tx->send(std::move(response));
}

void deliver_submission(ClientShared& shared, uint64_t id, SubmissionReply reply) {
  std::optional<ReplySender<SubmissionReply>> tx;
  {
    std::lock_guard l(shared.submissions_m);
    auto it = shared.pending_submissions.find(id);
    if (it == shared.pending_submissions.end()) return;
    tx.emplace(std::move(it->second));
    shared.pending_submissions.erase(it);
  }
  tx->send(std::move(reply));
}

// True when the completion belongs to a restart this client abandoned.
bool deliver_restart(ClientShared& shared, uint64_t id) {
  std::optional<ReplySender<RestartDone>> tx;
  {
    std::lock_guard l(shared.restarts_m);
    auto it = shared.pending_restarts.find(id);
    if (it == shared.pending_restarts.end()) return shared.abandoned_restarts.erase(id) > 0;
    tx.emplace(std::move(it->second));
    shared.pending_restarts.erase(it);
  }
  tx->send(RestartDone{});
  return false;
}

void apply_client_message(ClientShared& shared, ClientMessage& msg, BatchWork& work) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, client_msg::KeyInMemory>) {
          work.in_memory.push_back(std::move(m.key));
        } else if constexpr (std::is_same_v<M, client_msg::KeysInMemory>) {
          for (auto& k : m.keys) work.in_memory.push_back(std::move(k));
        } else if constexpr (std::is_same_v<M, client_msg::TaskErred>) {
          work.results.emplace_back(std::move(m.key), ErrorPayload{std::move(m.exception)});
        } else if constexpr (std::is_same_v<M, client_msg::TaskResult>) {
          work.results.emplace_back(std::move(m.key), std::move(m.value));
        } else if constexpr (std::is_same_v<M, client_msg::TaskResults>) {
          for (auto& [k, v] : m.results) work.results.emplace_back(std::move(k), std::move(v));
        } else if constexpr (std::is_same_v<M, client_msg::SubmissionIngested>) {
          deliver_submission(shared, m.submission_id, std::nullopt);
        } else if constexpr (std::is_same_v<M, client_msg::SubmissionFailed>) {
          deliver_submission(shared, m.submission_id, SubmissionFailure{std::move(m.exception), m.fallback});
        } else if constexpr (std::is_same_v<M, client_msg::RestartComplete>) {
          if (deliver_restart(shared, m.request_id)) {
            work = BatchWork{};
            shared.apply_restart();
          }
        } else if constexpr (std::is_same_v<M, client_msg::ClusterRestarted>) {
          work = BatchWork{};
          shared.apply_restart();
        }
      },
      msg.variant());
}

}  // namespace

void apply_batch(ClientShared& shared, std::vector<Message> batch) {
  std::vector<ClientMessage> client_msgs;
  for (Message& m : batch) {
    if (auto* to = std::get_if<envelope::ToClient>(&m.variant())) {
      if (const auto* r = std::get_if<client_msg::TaskResult>(&to->msg.variant())) {
        MOLVEX_INFO("client", "Client recv: TaskResult for key {}", r->key.view());
      } else if (const auto* rs = std::get_if<client_msg::TaskResults>(&to->msg.variant())) {
        MOLVEX_INFO("client", "Client recv: TaskResults batch ({} keys)", rs->results.size());
      }
      client_msgs.push_back(std::move(to->msg));
    } else if (auto* q = std::get_if<envelope::QueryResponse>(&m.variant())) {
      deliver_query(shared, std::move(q->response));
    }
  }
  if (client_msgs.empty()) return;

  BatchWork work;
  for (ClientMessage& m : client_msgs) apply_client_message(shared, m, work);
  if (work.results.empty() && work.in_memory.empty()) return;

  {
    std::lock_guard l(shared.first_error_m);
    if (!shared.first_error) {
      for (const auto& [key, outcome] : work.results) {
        if (const auto* e = std::get_if<ErrorPayload>(&outcome)) {
          shared.first_error.emplace(key, e->bytes);
          break;
        }
      }
    }
  }
  std::vector<TaskKey> arrived;
  arrived.reserve(work.results.size());
  if (!work.results.empty()) {
    auto span = SpanGuard::start(0, 0, "client.receive_result");
    std::lock_guard l(shared.results_m);
    // Moved, not copied: a later outcome for the same key replaces the earlier one.
    for (auto& [key, outcome] : work.results) {
      arrived.push_back(key);
      shared.results.insert_or_assign(std::move(key), std::make_shared<const Outcome>(std::move(outcome)));
    }
  }
  {
    std::lock_guard l(shared.futures_m);
    auto wake = [&](const TaskKey& key) {
      auto it = shared.futures.find(key);
      if (it != shared.futures.end()) it->second.slot->signal();
    };
    for (const auto& key : arrived) wake(key);
    for (const auto& key : work.in_memory) wake(key);
  }
  shared.signal_batch_notify();
}

boost::asio::awaitable<void> run_receiver(comm::CommPtr comm, SharedPtr shared) {
  for (;;) {
    auto batch = co_await comm->recv_batch(kMaxReceiveBatch);
    if (!batch) {
      const comm::CommError& e = batch.error();
      MOLVEX_WARN("client", "recv_batch from scheduler ended: {}", e.debug());
      shared->record_disconnect_reason("scheduler recv ended: " + e.display());
      shared->mark_disconnected();
      co_return;
    }
    apply_batch(*shared, std::move(batch.value()));
  }
}

}  // namespace molvex::client_io
