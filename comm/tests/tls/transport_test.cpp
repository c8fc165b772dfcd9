#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "asyncutil/run_util.hpp"
#include "comm/test_messages.hpp"
#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"
#include "comm/tls/material.hpp"
#include "comm/tls/server_name.hpp"
#include "comm/tls/socket_stream.hpp"
#include "tls/transport_fixture.hpp"
#include "comm/tls/transport.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
namespace logs = molvex::logs;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using molvex::testing::accept_into;
using molvex::testing::Pki;
using molvex::testing::port_of;
using molvex::testing::register_client;
using molvex::testing::run;
using molvex::testing::talk;
using molvex::testing::until;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<comm::TlsTransport> tls_transport(const comm::TlsConfig& c,
                                                 std::chrono::nanoseconds timeout = comm::kTlsHandshakeTimeout) {
  auto t = comm::TlsTransport::create(c, timeout);
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : nullptr;
}

// The warnings of this thread, collected while the scope lives.
class Warnings {
 public:
  Warnings() {
    auto [layer, rx] = logs::LogCaptureLayer::create(molvex::LogSource::scheduler());
    rx_ = std::move(rx);
    scope_.emplace(layer);
  }
  const std::vector<std::string>& texts() {
    rx_.drain([&](molvex::LogEntry e) {
      if (e.level == molvex::LogLevel::Warn) texts_.push_back(e.message);
    });
    return texts_;
  }

 private:
  logs::LogReceiver rx_;
  std::optional<logs::ThreadCaptureScope> scope_;
  std::vector<std::string> texts_;
};

TEST(TlsServerName, ClassifiedAsDnsThenIpv4ThenIpv6) {
  using K = comm::ServerName::Kind;
  struct Case {
    std::string text;
    std::optional<K> kind;
    size_t ip_len;
  };
  const Case cases[] = {
      {"localhost", K::Dns, 0},     {"scheduler-0.example.org", K::Dns, 0}, {"under_score.local.", K::Dns, 0},
      {"127.0.0.1", K::Ip, 4},      {"::1", K::Ip, 16},                     {"fe80::1:2", K::Ip, 16},
      {"[::1]", std::nullopt, 0},   {"", std::nullopt, 0},                  {"has space", std::nullopt, 0},
      {"-lead.example", std::nullopt, 0}, {"1.2.3", std::nullopt, 0},       {"a..b", std::nullopt, 0},
      {std::string(64, 'a') + ".example", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = comm::classify_server_name(c.text);
    if (!c.kind) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), comm::CommError::io("invalid server name \"" + c.text + "\": invalid dns name"));
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, *c.kind) << c.text;
    EXPECT_EQ(r->ip.size(), c.ip_len) << c.text;
  }
}

TEST(TlsTransport, ConfigurationAndAddressErrors) {
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto half = Pki::config(id, {});
  half.key.reset();
  auto r = comm::TlsTransport::create(half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::io("TlsConfig.cert and .key must be set together"));

  auto client_only = tls_transport(Pki::config({}, id.cert));
  ASSERT_TRUE(client_only);
  EXPECT_TRUE(client_only->client_only());
  EXPECT_EQ(client_only->new_address(), "tls://127.0.0.1:0");
  run([&]() -> asio::awaitable<int> {
    auto l = co_await client_only->listen("tls://127.0.0.1:0");
    EXPECT_FALSE(l);
    if (!l) {
      EXPECT_EQ(l.error(), comm::CommError::io("TlsTransport is client-only (no cert/key)"));
    }
    // Both refused before any network activity: nothing listens at these addresses.
    auto no_port = co_await client_only->connect("tls://somehost");
    EXPECT_FALSE(no_port);
    if (!no_port) {
      EXPECT_EQ(no_port.error(), comm::CommError::io("address missing port: somehost"));
    }
    auto bracketed = co_await client_only->connect("tls://[::1]:9");
    EXPECT_FALSE(bracketed);
    if (!bracketed) {
      EXPECT_EQ(bracketed.error(), comm::CommError::io("invalid server name \"[::1]\": invalid dns name"));
    }
    co_return 0;
  }());
}

// The server name a client checks is the IP address it dials unless overridden, and it is
// matched against subject alternative names of the right kind only.
TEST(TlsTransport, ServerCertificateCheckedAgainstTheDialledName) {
  Pki pki;
  struct Case {
    const char* what;
    std::vector<std::string> sans;
    std::optional<std::string> override_name;
    bool scheme;  // dial with "tls://"
    bool trusted;
    bool ok;
  };
  const Case cases[] = {
      {"IP entry for the dialled IP", {"127.0.0.1"}, {}, true, true, true},
      {"same, address without the scheme", {"127.0.0.1"}, {}, false, true, true},
      {"DNS entry only, dialled by IP", {"localhost"}, {}, true, true, false},
      {"DNS entry with the override", {"localhost"}, "localhost", true, true, true},
      {"IP text as a DNS entry is no IP entry", {"10.9.8.7"}, "localhost", true, true, false},
      {"no names: the common name is never used", {}, comm::kSelfSignedCommonName, true, true, false},
      {"untrusted certificate", {"127.0.0.1"}, {}, true, false, false},
  };
  for (const auto& c : cases) {
    auto server_id = pki.mint("server", c.sans);
    auto other_id = pki.mint("other", {"127.0.0.1"});
    auto server = tls_transport(Pki::config(server_id, {}));
    auto client_cfg = Pki::config({}, c.trusted ? server_id.cert : other_id.cert);
    client_cfg.server_name_override = c.override_name;
    auto client = tls_transport(client_cfg);
    ASSERT_TRUE(server && client);
    Warnings warnings;
    run([&]() -> asio::awaitable<int> {
      auto l = co_await server->listen(c.scheme ? "tls://127.0.0.1:0" : "127.0.0.1:0");
      EXPECT_TRUE(l);
      if (!l) co_return 0;
      std::string addr = (*l)->address();
      EXPECT_EQ(addr.rfind("tls://127.0.0.1:", 0), 0u) << addr;
      EXPECT_NE(addr, "tls://127.0.0.1:0");
      if (!c.scheme) addr = addr.substr(6);
      auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
      auto& accepted = *accepted_slot;
      auto conn = co_await client->connect(addr);
      EXPECT_EQ(conn.ok(), c.ok) << c.what << ": " << (conn ? "" : conn.error().text());
      if (!c.ok) {
        if (!conn) {
          EXPECT_EQ(conn.error().text().rfind("TLS handshake: ", 0), 0u) << conn.error().text();
        }
        // The server side fails too, as a warning, and accept goes on waiting.
        co_await until([&] { return !warnings.texts().empty(); });
        EXPECT_EQ(warnings.texts()[0].rfind("TLS accept: ", 0), 0u) << warnings.texts()[0];
        EXPECT_FALSE(accepted) << c.what;
        co_return 0;
      }
      co_await until([&] { return accepted.has_value(); });
      EXPECT_TRUE(*accepted);
      if (!conn || !*accepted) co_return 0;
      co_await talk(**conn, ***accepted, c.what);
      // A close sends nothing but the end of the TCP connection; the peer's read fails.
      (*conn)->close();
      auto end = co_await (***accepted).recv();
      EXPECT_FALSE(end);
      if (!end) {
        EXPECT_EQ(end.error().kind(), comm::CommError::Kind::Io);
      }
      co_return 0;
    }());
  }
}

TEST(TlsTransport, Ipv6LiteralNeedsTheOverride) {
  Pki pki;
  auto id = pki.mint("server", {"::1"});
  auto server = tls_transport(Pki::config(id, {}));
  auto client_cfg = Pki::config({}, id.cert);
  client_cfg.server_name_override = "::1";
  auto client = tls_transport(client_cfg);
  run([&]() -> asio::awaitable<int> {
    auto l = co_await server->listen("tls://[::1]:0");
    if (!l) co_return 0;  // no IPv6 loopback on this machine
    EXPECT_EQ((*l)->address().rfind("tls://[::1]:", 0), 0u) << (*l)->address();
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto& accepted = *accepted_slot;
    auto conn = co_await client->connect((*l)->address());
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    if (conn && *accepted) co_await talk(**conn, ***accepted, "v6");
    co_return 0;
  }());
}

// With client certificates required, a peer without one (or with one the server does not
// trust) costs only its own connection; the listener goes on to the next peer.
TEST(TlsTransport, MutualTlsRefusesUnverifiedClientsAndKeepsAccepting) {
  Pki pki;
  auto server_id = pki.mint("server", {"127.0.0.1"});
  auto client_id = pki.mint("client", {"worker-1"});
  auto stranger_id = pki.mint("stranger", {"worker-1"});
  auto server_cfg = Pki::config(server_id, client_id.cert);
  server_cfg.require_client_auth = true;
  auto server = tls_transport(server_cfg);
  auto anonymous = tls_transport(Pki::config({}, server_id.cert));
  auto stranger = tls_transport(Pki::config(stranger_id, server_id.cert));
  auto member = tls_transport(Pki::config(client_id, server_id.cert));
  Warnings warnings;
  run([&]() -> asio::awaitable<int> {
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto& accepted = *accepted_slot;
    size_t refused = 0;
    for (auto* t : {anonymous.get(), stranger.get()}) {
      // Under TLS 1.3 the client may finish before the server has looked at its
      // certificate: the refusal then shows on its first receive.
      auto conn = co_await t->connect((*l)->address());
      if (conn) {
        auto r = co_await (*conn)->recv();
        EXPECT_FALSE(r);
      }
      ++refused;
      co_await until([&] { return warnings.texts().size() >= refused; });
      EXPECT_FALSE(accepted);
    }
    auto conn = co_await member->connect((*l)->address());
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (conn && *accepted) co_await talk(**conn, ***accepted, "member");
    for (const auto& w : warnings.texts()) EXPECT_EQ(w.rfind("TLS accept: ", 0), 0u) << w;
    EXPECT_EQ(warnings.texts().size(), 2u);
    co_return 0;
  }());
}

// A peer that connects and sends nothing, and one that hangs up before its handshake, do
// not hold up a peer arriving after them.
TEST(TlsTransport, SilentAndVanishingPeersDoNotDelayOthers) {
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto server = tls_transport(Pki::config(id, {}));
  auto client = tls_transport(Pki::config({}, id.cert));
  Warnings warnings;
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto port = port_of((*l)->address());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto accepted_slot = accept_into(**l, ex);
    auto& accepted = *accepted_slot;

    tcp::socket silent(ex);
    co_await silent.async_connect(ep, use_tuple);
    {
      tcp::socket vanishing(ex);
      co_await vanishing.async_connect(ep, use_tuple);
    }
    co_await until([&] { return !warnings.texts().empty(); });
    EXPECT_EQ(warnings.texts()[0], "TLS accept: tls handshake eof");

    auto conn = co_await client->connect((*l)->address());
    EXPECT_TRUE(conn);
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (conn && *accepted) co_await talk(**conn, ***accepted, "after the silent one");
    // The silent peer is still waiting in its handshake: no verdict on it yet.
    EXPECT_EQ(warnings.texts().size(), 1u);
    co_return 0;
  }());
}

// A TLS 1.2 peer that asks for a second handshake on an established connection is refused:
// otherwise it could make the listener repeat handshakes (CPU) for as long as it likes.
TEST(TlsTransport, RenegotiationIsRefused) {
  namespace ssl = asio::ssl;
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto server = tls_transport(Pki::config(id, {}));
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_of((*l)->address()));
    auto accepted = accept_into(**l, ex);
    // A client of its own, TLS 1.2 only, willing to renegotiate.
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> c(ex, ctx);
    co_await c.next_layer().async_connect(ep, use_tuple);
    auto [hec] = co_await c.async_handshake(ssl::stream_base::client, use_tuple);
    EXPECT_FALSE(hec) << hec.message();
    co_await until([&] { return accepted->has_value(); });
    EXPECT_TRUE(**accepted);
    if (hec || !**accepted) co_return 0;
    // The server side reads, as a connection's reader does.
    comm::CommPtr conn = ***accepted;
    asio::co_spawn(ex, [conn]() -> asio::awaitable<void> { (void)co_await conn->recv(); }, asio::detached);
    EXPECT_EQ(SSL_renegotiate(c.native_handle()), 1);
    auto [rec] = co_await c.async_handshake(ssl::stream_base::client, use_tuple);
    EXPECT_TRUE(rec) << "the listener went through a second handshake";
    conn->close();
    co_return 0;
  }());
}

// A received message against the one sent: bulk data by its values and sender (the
// receiver stamps times of its own), anything else whole.
bool same_content(const molvex::Message& got, const molvex::Message& sent) {
  const auto* to_worker = std::get_if<molvex::envelope::ToWorker>(&sent.variant());
  if (to_worker == nullptr) return got == sent;
  auto& a = molvex::testing::as_receive_data(got);
  auto& b = molvex::testing::as_receive_data(sent);
  if (a.keys.size() != b.keys.size() || a.from_worker != b.from_worker) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (std::get<0>(a.keys[i]) != std::get<0>(b.keys[i]) || std::get<2>(a.keys[i]) != std::get<2>(b.keys[i]) ||
        std::get<1>(a.keys[i]).header != std::get<1>(b.keys[i]).header ||
        std::get<1>(a.keys[i]).buffers != std::get<1>(b.keys[i]).buffers) {
      return false;
    }
  }
  return true;
}

// Frames far larger than a record, and frames a byte either side of a record's and of a
// send batch's size, arrive byte-exact while both ends send and receive at once: payloads
// are read straight into their buffers across record boundaries, and writes that find the
// socket full resume where they stopped.
TEST(TlsTransport, LargeFramesBothWaysAtOnceArriveByteExact) {
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto server = tls_transport(Pki::config(id, {}));
  auto client = tls_transport(Pki::config({}, id.cert));
  std::mt19937 rng(44);
  std::vector<molvex::Message> messages;
  for (size_t size : {size_t{1}, size_t{16383}, size_t{16385}, comm::kTlsSendBatch - 1, comm::kTlsSendBatch + 1,
                      comm::kTlsReadAhead + 7, (size_t{3} << 20) + 5}) {
    molvex::wire::Bytes payload(size);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());  // incompressible: sent as is
    messages.push_back(molvex::testing::receive_data("tls://w", "tls://v", {{"k", {1, 2}, {payload}, int64_t(size)}}));
    messages.push_back(register_client("after " + std::to_string(size)));
  }
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto accepted = accept_into(**l, ex);
    auto conn = co_await client->connect((*l)->address());
    EXPECT_TRUE(conn);
    co_await until([&] { return accepted->has_value(); });
    EXPECT_TRUE(**accepted);
    if (!conn || !**accepted) co_return 0;
    auto send_all = [&](comm::Comm& c) -> asio::awaitable<bool> {
      for (const auto& m : messages) {
        if (!co_await c.send(m)) co_return false;
      }
      co_return true;
    };
    // How many arrived, in order, equal to what was sent.
    auto recv_all = [&](comm::Comm& c) -> asio::awaitable<size_t> {
      size_t same = 0;
      for (const auto& m : messages) {
        auto got = co_await c.recv();
        if (!got || !same_content(*got, m)) break;
        ++same;
      }
      co_return same;
    };
    comm::Comm& a = **conn;
    comm::Comm& b = ****accepted;
    auto [sent_a, sent_b, got_a, got_b] = co_await (send_all(a) && send_all(b) && recv_all(a) && recv_all(b));
    EXPECT_TRUE(sent_a);
    EXPECT_TRUE(sent_b);
    EXPECT_EQ(got_a, messages.size());
    EXPECT_EQ(got_b, messages.size());
    a.close();
    b.close();
    co_return 0;
  }());
}

TEST(TlsTransport, HandshakeDeadlineDropsOnlyTheSilentPeer) {
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto server = tls_transport(Pki::config(id, {}), std::chrono::milliseconds(20));
  auto client = tls_transport(Pki::config({}, id.cert));
  Warnings warnings;
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto port = port_of((*l)->address());
    auto accepted_slot = accept_into(**l, ex);
    auto& accepted = *accepted_slot;

    tcp::socket silent(ex);
    co_await silent.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    // The listener gives up on it: its socket ends.
    char byte;
    auto [ec, n] = co_await silent.async_read_some(asio::buffer(&byte, 1), use_tuple);
    EXPECT_TRUE(ec);
    EXPECT_EQ(n, 0u);
    co_await until([&] { return !warnings.texts().empty(); });
    EXPECT_EQ(warnings.texts()[0], "TLS accept: tls handshake timed out");
    EXPECT_FALSE(accepted);

    auto conn = co_await client->connect((*l)->address());
    EXPECT_TRUE(conn);
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (conn && *accepted) co_await talk(**conn, ***accepted, "after the deadline");
    co_return 0;
  }());
}

}  // namespace

// Holds the process's descriptor limit at the descriptors open now: every new one fails
// with EMFILE until the scope ends.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~OutOfDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Running out of descriptors for a while does not end the listener: it warns, waits and
// takes the connections of its backlog once descriptors are free again.
TEST(TlsTransport, AcceptWaitsOutARunOutOfDescriptors) {
#ifdef MOLVEX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own for its checks";
#endif
  Pki pki;
  auto id = pki.mint("server", {"127.0.0.1"});
  auto server = tls_transport(Pki::config(id, {}));
  auto client = tls_transport(Pki::config({}, id.cert));
  Warnings warnings;
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await server->listen("tls://127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto accepted_slot = accept_into(**l, ex);
    auto& accepted = *accepted_slot;
    tcp::socket early(ex);
    early.open(tcp::v4());  // its descriptor exists before they run out
    // Built before the await: g++ 12 mishandles temporaries inside a co_await expression.
    const tcp::endpoint listening(asio::ip::make_address("127.0.0.1"), port_of((*l)->address()));
    {
      OutOfDescriptors out;
      co_await early.async_connect(listening, use_tuple);
      co_await until([&] { return warnings.texts().size() >= 2 || accepted.has_value(); });
    }
    EXPECT_FALSE(accepted);
    if (warnings.texts().size() >= 2) {
      // Each retry waits twice as long as the one before.
      EXPECT_EQ(warnings.texts()[0], "Accept failed, retrying in 10 ms: Too many open files (os error 24)");
      EXPECT_EQ(warnings.texts()[1], "Accept failed, retrying in 20 ms: Too many open files (os error 24)");
    }
    // The early peer is taken from the backlog (and waits in its handshake); a peer after it
    // gets through.
    auto conn = co_await client->connect((*l)->address());
    EXPECT_TRUE(conn);
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (conn && *accepted) co_await talk(**conn, ***accepted, "after the shortage");
    co_return 0;
  }());
}
