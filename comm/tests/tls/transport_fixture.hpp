// What the tests of the secure transports (TLS, WebSocket) share: certificates minted as
// files, an accept running in the background, one message each way over a fresh pair, and a
// wait for a condition.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "comm/comm/comm.hpp"
#include "comm/test_messages.hpp"
#include "comm/tls/material.hpp"
#include "tls/tls_files.hpp"

namespace molvex::testing {

// Certificates and keys minted for one test, as files.
class Pki {
 public:
  struct Identity {
    std::string cert, key;  // paths
  };
  Identity mint(const std::string& name, const std::vector<std::string>& sans) {
    auto r = comm::generate_self_signed_pems(sans);
    EXPECT_TRUE(r);
    std::string stem = name + "-" + std::to_string(++minted_);
    Identity id{dir_.write(stem + ".crt", r->first), dir_.file(stem + ".key")};
    EXPECT_EQ(comm::write_private_key_file(id.key, r->second), std::nullopt);
    return id;
  }
  // A record from files: an identity (or none) and the certificate file of a trusted peer.
  static comm::TlsConfig config(const std::optional<Identity>& me, const std::optional<std::string>& ca) {
    auto r = comm::TlsConfig::from_files(me ? std::optional(me->cert) : std::nullopt,
                                         me ? std::optional(me->key) : std::nullopt, ca);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : comm::TlsConfig{};
  }

 private:
  TempDir dir_;
  int minted_ = 0;
};

// Lets other tasks run until `done` holds (the test runner's timeout ends a hang).
template <class F>
boost::asio::awaitable<void> until(F done) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (!done()) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

using Accepted = std::optional<comm::CommResult<comm::CommPtr>>;

// accept() running in the background; its result lands in the returned slot, which the
// background task shares: a wait still pending when the listener goes ends after the test's
// scope (with "listener closed").
inline std::shared_ptr<Accepted> accept_into(comm::Listener& l, boost::asio::any_io_executor ex) {
  auto slot = std::make_shared<Accepted>();
  boost::asio::co_spawn(
      ex, [&l, slot]() -> boost::asio::awaitable<void> { *slot = co_await l.accept(); }, boost::asio::detached);
  return slot;
}

// One message each way over a fresh pair.
inline boost::asio::awaitable<void> talk(comm::Comm& client, comm::Comm& server, const std::string& tag) {
  EXPECT_TRUE(co_await client.send(register_client(tag)));
  auto got = co_await server.recv();
  EXPECT_TRUE(got);
  if (got) {
    EXPECT_EQ(*got, register_client(tag));
  }
  EXPECT_TRUE(co_await server.send(register_client(tag + "-back")));
  auto back = co_await client.recv();
  EXPECT_TRUE(back);
  if (back) {
    EXPECT_EQ(*back, register_client(tag + "-back"));
  }
}

// The port of a listener's address ("scheme://host:port", any path after it).
inline unsigned short port_of(const std::string& address) {
  auto after_host = address.find(':', address.find("//") + 2);
  return static_cast<unsigned short>(std::stoi(address.substr(after_host + 1)));
}

}  // namespace molvex::testing
