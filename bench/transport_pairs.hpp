// Helpers shared by the connection benchmarks: connected pairs over any transport, each end
// on its own io_context and thread, and the timed transfers they run.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/comm/comm.hpp"

namespace molvex::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a coroutine on its own thread's io_context and returns its result.
template <class T>
std::future<T> on_thread(asio::io_context& io, asio::awaitable<T> a, std::thread& t) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  t = std::thread([&io] { io.run(); });
  return f;
}

// A connected (client, server) pair; the server end lives on `a`, the client end on `b`.
inline std::pair<comm::CommPtr, comm::CommPtr> connected_pair(comm::Transport& server_t, comm::Transport& client_t,
                                                              asio::io_context& a, asio::io_context& b) {
  auto listener = asio::co_spawn(a, server_t.listen(server_t.new_address()), asio::use_future);
  a.run();
  a.restart();
  auto l = listener.get();
  auto client = asio::co_spawn(b, client_t.connect(l.value()->address()), asio::use_future);
  auto server = asio::co_spawn(a, l.value()->accept(), asio::use_future);
  std::thread tb([&] { b.run(); });
  // A listener with handshakes keeps waiting for connections: run until this one is accepted.
  while (server.wait_for(std::chrono::seconds(0)) != std::future_status::ready) a.run_one();
  tb.join();
  a.restart();
  b.restart();
  return {client.get().value(), server.get().value()};
}

// Seconds to move `batches` batches of `batch` from client to server over a fresh pair;
// -1 when the transfer fails.
inline double batch_seconds(comm::Transport& st, comm::Transport& ct, const std::vector<Message>& batch,
                            size_t batches) {
  asio::io_context a(1), b(1);
  auto [client, server] = connected_pair(st, ct, a, b);
  auto t0 = Clock::now();
  auto send = [&, client = client]() -> asio::awaitable<bool> {
    for (size_t i = 0; i < batches; ++i) {
      auto copy = batch;
      if (!co_await client->send_batch(std::move(copy))) co_return false;
    }
    co_return true;
  };
  auto recv = [&, server = server]() -> asio::awaitable<size_t> {
    size_t n = 0;
    while (n < batches * batch.size()) {
      auto r = co_await server->recv_batch(batch.size());
      if (!r) co_return n;
      n += r->size();
    }
    co_return n;
  };
  std::thread ta, tb;
  auto sent = on_thread(b, send(), tb);
  auto received = on_thread(a, recv(), ta);
  bool ok = sent.get();
  size_t n = received.get();
  double s = seconds_since(t0);
  ta.join();
  tb.join();
  client->close();
  server->close();
  return ok && n == batches * batch.size() ? s : -1;
}

}  // namespace molvex::bench
