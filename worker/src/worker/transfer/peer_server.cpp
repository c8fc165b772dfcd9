#include "worker/transfer/peer_server.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/time.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/landing.hpp"
#include "worker/transfer/send_manager.hpp"
#include "core/wire/wire.hpp"
#include "worker/lib/value_to_serialize.hpp"

namespace molvex::worker::transfer {

namespace asio = boost::asio;

namespace {

uint64_t wire_bytes_of(const comm::CompressedReceiveData& frame) {
  uint64_t total = 0;
  for (const auto& k : frame.keys) {
    total += k.header.size();
    for (size_t i = 0; i < k.buffers.size(); ++i) total += k.container_size(i);
  }
  return total;
}

// The whole serialised value (header and every buffer) in one byte string: a header alone
// is not enough to rebuild an array. Borrowed buffers are encoded from where they lie (their
// owners keep them valid): the encoding is the one copy.
wire::SharedBytes whole_value_bytes(SerializedValue value) {
  wire::SharedBytes out(wire::encode(value));
  drop_borrowed_buffers(value);
  return out;
}

// Answers one GetData; false when the answer could not be sent. Only values held in memory
// are answered: a GetData never starts disk reads (a key on disk, still arriving or unknown
// is left out, and the asker sees it as not found).
asio::awaitable<bool> serve_get_data(Worker& w, const comm::CommPtr& comm, std::vector<TaskKey> keys) {
  // Built in place inside the message: the answer is never moved between wrappers.
  envelope::PeerData out;
  auto& response = out.msg.emplace<peer_msg::GetDataResponse>();
  std::vector<std::pair<TaskKey, ValueToSerialize>> held;
  {
    auto st = co_await w.state->lock();
    for (const auto& key : keys) {
      if (const DataValue* v = st->value_in_memory(key)) held.emplace_back(key, ValueToSerialize(*v, w.serialize_callback));
    }
  }
  for (auto& [key, value] : held) response.data[key] = whole_value_bytes(std::move(value).serialize(w.serialize_callback));
  held.clear();
  auto sent = co_await comm->send(Message(std::move(out)));
  if (!sent) {
    MOLVEX_DEBUG("molvex_worker::dispatch", "Failed to send peer response: {}", sent.error().debug());
    co_return false;
  }
  co_return true;
}

// The worker's loops share one strand; connection tasks run beside them on the worker's
// threads, so the landings of one connection proceed side by side and a slow callback in a
// landing never holds up the loops (or the other connections).
asio::any_io_executor beside_the_loops(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace

asio::awaitable<void> handle_peer_request(Worker& w, comm::CommPtr comm) {
  auto permits = std::make_shared<Permits>(kReceivePermits);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto got = co_await comm->recv_raw();
    if (!got) {
      if (got.error().is_closed()) {
        MOLVEX_DEBUG("transfers", "peer receive connection closed");
      } else {
        MOLVEX_WARN("transfers", "peer receive failed: {}", got.error().debug());
      }
      co_return;
    }
    if (got->is_compressed()) {
      uint64_t received_ns = now_ns();
      auto& frame = *got->compressed;
      uint64_t wire = wire_bytes_of(frame);
      size_t count = frame.keys.size();
      w.tasks.spawn(ex, receive_frame(w, std::move(frame), received_ns, wire, count, permits));
      continue;
    }
    Message& msg = *got->decoded;
    if (auto* peer = std::get_if<envelope::PeerData>(&msg)) {
      if (auto* get = std::get_if<peer_msg::GetData>(&peer->msg)) {
        if (!co_await serve_get_data(w, comm, std::move(get->keys))) co_return;
        continue;
      }
      if (std::holds_alternative<peer_msg::GetDataResponse>(peer->msg)) {
        MOLVEX_WARN("molvex_worker::dispatch", "Received GetDataResponse on listener - unexpected");
        continue;
      }
    } else if (auto* to = std::get_if<envelope::ToWorker>(&msg)) {
      if (auto* rd = std::get_if<worker_msg::ReceiveData>(&to->msg)) {
        Landing landing;
        landing.received_ns = now_ns();
        landing.from_worker = WorkerAddress(rd->from_worker);
        landing.send_start_ns = rd->send_start_ns;
        landing.write_start_ns = rd->write_start_ns;
        landing.entries = std::move(rd->keys);
        uint64_t total = 0;
        for (const auto& e : landing.entries) total += logical_size(std::get<1>(e));
        w.io_stats->counter_bytes_received.fetch_add(total, std::memory_order_relaxed);
        landing.wire_bytes = total;
        // Decoded values were never counted as in flight: nothing to give back.
        landing.in_flight = 0;
        co_await process_received_keys(w, std::move(landing));
        continue;
      }
    }
    MOLVEX_WARN("molvex_worker::dispatch", "Received unexpected message type on peer connection");
  }
}

std::chrono::milliseconds accept_backoff(unsigned failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  unsigned shift = std::min(failures - 1, 7u);
  return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

asio::awaitable<void> peer_accept_loop(Worker& w, std::unique_ptr<comm::Listener> listener) {
  struct Open {
    std::mutex m;
    std::vector<std::weak_ptr<comm::Comm>> comms;
  };
  auto open = std::make_shared<Open>();
  // Connections outlive nothing of the worker: they are closed when the loop ends, which
  // ends their request tasks.
  auto close_all = async::on_scope_exit([open] {
    std::lock_guard lock(open->m);
    for (auto& c : open->comms)
      if (auto p = c.lock()) p->close();
  });
  auto ex = beside_the_loops(co_await asio::this_coro::executor);
  unsigned failures = 0;
  for (;;) {
    auto got = co_await listener->accept();
    if (!got) {
      if (got.error().is_closed()) {
        MOLVEX_DEBUG("transfers", "peer listener closed");
        co_return;
      }
      ++failures;
      MOLVEX_WARN("transfers", "peer accept failed (retrying): {}", got.error().display());
      co_await async::sleep_for(accept_backoff(failures));
      continue;
    }
    failures = 0;
    comm::CommPtr comm = std::move(got.value());
    {
      std::lock_guard lock(open->m);
      std::erase_if(open->comms, [](const auto& c) { return c.expired(); });
      open->comms.push_back(comm);
    }
    w.tasks.spawn(ex, handle_peer_request(w, std::move(comm)));
  }
}

asio::awaitable<void> PeerServer::accept_loop(Worker& w, std::unique_ptr<comm::Listener> listener) {
  return peer_accept_loop(w, std::move(listener));
}

asio::awaitable<void> PeerServer::send_data(Worker& w, instr::SendDataToWorker send) {
  return sender_.start(w, std::move(send));
}

}  // namespace molvex::worker::transfer
