// Dialling and listening over WebSocket, with outer TLS under it and mutual TLS inside it.
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "comm/test_messages.hpp"
#include "core/logs/log.hpp"
#include "comm/tls/context.hpp"
#include "comm/tls/material.hpp"
#include "tls/transport_fixture.hpp"
#include "comm/ws/stacks.hpp"
#include "comm/ws/transport.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace comm = molvex::comm;
namespace logs = molvex::logs;
using asio::ip::tcp;
using molvex::testing::accept_into;
using molvex::testing::Pki;
using molvex::testing::port_of;
using molvex::testing::register_client;
using molvex::testing::run;
using molvex::testing::talk;
using molvex::testing::until;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a test can inspect an
// expected failure and go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The events of the WebSocket target, debug included, through a console sink while the
// scope lives.
class WsLogs {
 public:
  struct Event {
    molvex::LogLevel level;
    std::string message;
  };
  // A line is split at the target name: what stands before it ends with the level, what follows is
  // the message. The sink captures `this`, so the object must stay in place while it is installed.
  WsLogs() {
    logs::set_console(logs::ConsoleFilter::parse("molvex_comm::ws=debug"), false, [this](std::string_view line) {
      static constexpr std::string_view kTarget = " molvex_comm::ws: ";
      auto at = line.find(kTarget);
      if (at == std::string_view::npos) return;
      std::string_view head = line.substr(0, at);
      // Levels other than DEBUG and WARN are recorded as Info, so the tests can tell just those
      // two apart from the rest.
      molvex::LogLevel level = head.ends_with("DEBUG") ? molvex::LogLevel::Debug
                               : head.ends_with("WARN") ? molvex::LogLevel::Warn
                                                        : molvex::LogLevel::Info;
      std::string_view message = line.substr(at + kTarget.size());
      if (message.ends_with('\n')) message.remove_suffix(1);
      std::lock_guard l(m_);
      events_.push_back({level, std::string(message)});
    });
  }
  // Replaces the sink before the mutex and the event list are destroyed, since the installed
  // lambda refers to both.
  ~WsLogs() { logs::set_console(std::nullopt, false); }
  // Returns a copy taken under the lock, so a caller can walk it while the sink goes on adding
  // events. Two calls may therefore see different lengths.
  std::vector<Event> events() {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

// Without `me` the result can only dial, without `ca` the build has no roots to check peers with.
// A failed build is recorded as a test failure and yields an empty InnerTls, so the caller still
// runs on.
comm::InnerTls inner_tls(const std::optional<Pki::Identity>& me, const std::optional<std::string>& ca) {
  auto r = comm::InnerTls::build(Pki::config(me, ca));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : comm::InnerTls{};
}

// Leaving out `inner` means no TLS inside the WebSocket at all. A failed creation is recorded and
// gives a null pointer, which the tests dereference without a further check, so pass addresses
// that parse.
std::shared_ptr<comm::WsTransport> ws_transport(std::string_view address, std::optional<comm::InnerTls> inner = {},
                                                std::shared_ptr<ssl::context> outer = nullptr,
                                                std::chrono::nanoseconds timeout = comm::kWsHandshakeTimeout) {
  auto t = comm::WsTransport::create(address, std::move(inner), std::move(outer), timeout);
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : nullptr;
}

// A server that records the raw upgrade request of every connection and answers with
// `answer` (then hangs up).
struct RawServer {
  tcp::acceptor acceptor;
  std::vector<std::string> requests;
  std::string answer;

  // Constructing the acceptor from an endpoint also binds it and starts listening, so `port()` is
  // valid at once and clients may connect before `serve` runs.
  explicit RawServer(asio::any_io_executor ex, std::string answer_text)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer(std::move(answer_text)) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // Takes connections strictly one after another and stops after the given number. The socket is
  // local to the loop body, so it closes after the answer, which is the hang-up a client sees.
  asio::awaitable<void> serve(size_t connections) {
    for (size_t i = 0; i < connections; ++i) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::streambuf buf;
      auto [rec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", use_tuple);
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      // async_read_until may read past the blank line. `n` counts up to and including it, so
      // anything that came after the request head is cut off.
      requests.push_back(all.substr(0, n));
      co_await asio::async_write(sock, asio::buffer(answer), use_tuple);
    }
  }
};

TEST(WsTransport, ListensOnTheConfiguredPathAndCarriesMessages) {
  auto t = ws_transport("ws://127.0.0.1:0/cluster?x=1");
  run([&]() -> asio::awaitable<int> {
    // The path given here differs from the configured one on purpose: the address checked below
    // must show "/cluster?x=1", not "/ignored".
    auto l = co_await t->listen("ws://127.0.0.1:0/ignored");
    EXPECT_TRUE(l) << l.error().text();
    // Failures inside these coroutines use EXPECT and an explicit co_return, because the ASSERT
    // macros contain a plain return, which a coroutine does not allow.
    if (!l) co_return 0;
    const std::string addr = (*l)->address();
    // The port pattern starts with a digit from 1 to 9, so an address that still shows the
    // requested port 0 does not match.
    EXPECT_TRUE(std::regex_match(addr, std::regex(R"(ws://127\.0\.0\.1:[1-9][0-9]*/cluster\?x=1)"))) << addr;
    // Starts the accept next to this coroutine. The slot stays empty until the accept has an
    // outcome, which is why the test waits for `has_value()` after dialling.
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto& accepted = *accepted_slot;
    auto conn = co_await t->connect(addr);
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (!conn || !*accepted) co_return 0;
    co_await talk(**conn, ***accepted, "over ws");
    // A batch larger than one WebSocket message arrives whole.
    std::vector<molvex::Message> batch{molvex::testing::message_of_size(9u << 20), register_client("tail")};
    // The first message is over 9 MiB while one write chunk is 8 MiB, so its body must be split.
    // The small "tail" behind it shows that the reader finds the next frame boundary correctly
    // afterwards.
    EXPECT_TRUE(co_await (*conn)->send_batch(batch));
    auto got = co_await (***accepted).recv_batch(2);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, batch);
    }
    co_return 0;
  }());
}

// The upgrade request, byte for byte: the URL host in Host whatever the dial target, the
// request target without the dial-host parameter, exactly five headers, a fresh key.
TEST(WsTransport, SendsTheExactUpgradeRequestAndFallsBackOverDialHosts) {
  auto t = ws_transport("ws://127.0.0.1:0/");
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Status 200 instead of 101 makes every upgrade fail after the request was sent, so the dial
    // moves on to its next target and each request that got through is recorded.
    RawServer fake(ex, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    asio::co_spawn(ex, fake.serve(2), asio::detached);
    const std::string port = std::to_string(fake.port());
    // 127.0.0.2 is loopback too, but nothing listens there: the first attempt is refused.
    auto conn = co_await t->connect("ws://svc.example:" + port +
                                    "/p?a=1&__molvex_dial_host=127.0.0.2,127.0.0.1,127.0.0.1&b=2");
    EXPECT_FALSE(conn);
    // Searching from position 0 for a match at 0 is a prefix test. What follows the prefix is the
    // library's own error text and is left open.
    if (!conn) {
      // Only the last attempt's error is reported.
      EXPECT_EQ(conn.error().text().rfind("all ws dial attempts failed: ws handshake via 127.0.0.1: ", 0), 0u)
          << conn.error().text();
    }
    // Three dial hosts give three attempts. The first finds no listener, the other two reach this
    // server, so naming a host twice means it is tried twice.
    EXPECT_EQ(fake.requests.size(), 2u);
    std::vector<std::string> keys;
    // regex_match must cover the whole request, so an extra header or another order fails. The key
    // is 16 bytes in base64: 128 bits need 22 characters, followed by two padding signs.
    const std::regex shape("GET /p\\?a=1&b=2 HTTP/1\\.1\r\nHost: svc\\.example:" + port +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n\r\n");
    for (const auto& r : fake.requests) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(r, m, shape)) << r;
      if (m.size() == 2) keys.push_back(m[1]);
    }
    // A request that did not match adds no key, so the size is checked before indexing.
    if (keys.size() == 2) {
      EXPECT_NE(keys[0], keys[1]);
    }

    // Every target refused: the last one's TCP error.
    auto refused = co_await t->connect("ws://svc:" + port + "/?__molvex_dial_host=127.0.0.2,127.0.0.3");
    EXPECT_FALSE(refused);
    if (!refused) {
      // The text names the stage that failed: here the TCP connect with host and port, above the
      // WebSocket handshake with the host alone. The port comes from the URL and applies to every
      // dial host.
      EXPECT_EQ(refused.error().text().rfind("all ws dial attempts failed: TCP connect to 127.0.0.3:" + port + ": ", 0),
                0u)
          << refused.error().text();
    }
    co_return 0;
  }());
}

TEST(WsTransport, DialFallsThroughToAWorkingTarget) {
  auto t = ws_transport("ws://127.0.0.1:0/x");
  run([&]() -> asio::awaitable<int> {
    auto l = co_await t->listen(t->new_address());
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto& accepted = *accepted_slot;
    std::string port = std::to_string(port_of((*l)->address()));
    // The name "svc" needs no lookup because the dial hosts replace it as the TCP target. The
    // first one refuses, and its error must not surface once the second succeeds.
    auto conn = co_await t->connect("ws://svc:" + port + "/x?__molvex_dial_host=127.0.0.2,127.0.0.1");
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    if (conn && *accepted) co_await talk(**conn, ***accepted, "second target");
    co_return 0;
  }());
}

// Only the configured path is served (its query is not compared); other paths get a 404
// whose body shows the path escaped, the refusal is logged at debug, and the listener goes
// on accepting.
TEST(WsTransport, OtherPathsAreRefusedWithAnEscaped404) {
  auto t = ws_transport("ws://127.0.0.1:0/cluster?x=1");
  // Declared outside the coroutine so that it is in place before the listener starts and outlives
  // it.
  WsLogs logs;
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto l = co_await t->listen(t->new_address());
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto port = port_of((*l)->address());
    // One accept stays pending through all the refusals below, and the good connection at the end
    // must complete that same accept.
    auto accepted_slot = accept_into(**l, ex);
    auto& accepted = *accepted_slot;
    struct Case {
      std::string target, body;
    };
    // "/cluster/" shows that paths must be equal and not merely share a prefix. In the last row
    // the query is cut off before the path is shown, and the angle brackets become %3C and %3E.
    const Case refused[] = {
        {"/", "path / not served"},
        {"/cluster/", "path /cluster/ not served"},
        {"/<svg/onload=alert(1)>?cluster", "path /%3Csvg/onload=alert(1)%3E not served"},
    };
    for (const auto& c : refused) {
      tcp::socket s(ex);
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
      // A raw socket is used so that the full answer can be read. The request is a complete
      // upgrade request, which leaves the path as the reason for the refusal.
      std::string req = "GET " + c.target +
                        " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(req), use_tuple);
      std::string answer;
      // With no completion condition this reads until an error occurs, so getting eof also proves
      // that the server closes the connection after its answer.
      auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(answer), use_tuple);
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
    }
    // The client may have read its answer before the log line is written, so the events are
    // awaited rather than read at once. The requests ran one by one, so index i belongs to case i.
    co_await until([&] { return logs.events().size() >= std::size(refused); });
    for (size_t i = 0; i < std::size(refused); ++i) {
      EXPECT_EQ(logs.events()[i].level, molvex::LogLevel::Debug);
      EXPECT_EQ(logs.events()[i].message, "ws handshake rejected: " + refused[i].body);
    }
    // A refused peer must neither complete the pending accept nor end it with an error.
    EXPECT_FALSE(accepted);
    auto conn = co_await t->connect("ws://127.0.0.1:" + std::to_string(port) + "/cluster?page=2");
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    if (conn && *accepted) co_await talk(**conn, ***accepted, "served path");
    co_return 0;
  }());
}

// A peer that connects and sends nothing does not hold up one behind it, and is dropped
// (with a warning) once its deadline passes.
TEST(WsTransport, SilentPeerDoesNotHoldUpOthersAndIsDroppedAtTheDeadline) {
  auto patient = ws_transport("ws://127.0.0.1:0/");
  // The short deadline lets the drop be observed quickly. The other transport keeps the default
  // one, so its silent peer should still be pending when the good peer has finished.
  auto strict = ws_transport("ws://127.0.0.1:0/", {}, nullptr, std::chrono::milliseconds(20));
  WsLogs logs;
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (auto* t : {patient.get(), strict.get()}) {
      auto l = co_await t->listen(t->new_address());
      EXPECT_TRUE(l);
      if (!l) co_return 0;
      auto accepted_slot = accept_into(**l, ex);
      auto& accepted = *accepted_slot;
      // Connects before the good peer does, so a listener that shook hands with one peer at a time
      // would be stuck on this socket.
      tcp::socket silent(ex);
      co_await silent.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_of((*l)->address())),
                                    use_tuple);
      if (t == strict.get()) {
        // The listener gives up on it: its socket ends.
        char byte;
        // The read can end only when the listener lets go of the socket, and zero bytes show that
        // the silent peer gets no answer.
        auto [ec, n] = co_await silent.async_read_some(asio::buffer(&byte, 1), use_tuple);
        EXPECT_TRUE(ec);
        EXPECT_EQ(n, 0u);
        // (The first listener's silent peer has been let go of with its listener.)
        auto deadline_warning = [&] {
          // Looks for the message anywhere in the list, because the position of the warning does
          // not matter and other events may stand before it.
          for (const auto& e : logs.events()) {
            if (e.message == "ws handshake rejected: no handshake within the deadline") return e.level == molvex::LogLevel::Warn;
          }
          return false;
        };
        co_await until(deadline_warning);
      }
      auto conn = co_await t->connect((*l)->address());
      EXPECT_TRUE(conn) << conn.error().text();
      co_await until([&] { return accepted.has_value(); });
      EXPECT_TRUE(*accepted);
      if (conn && *accepted) co_await talk(**conn, ***accepted, "after the silent one");
      if (t == patient.get()) {
        // Still waiting in its handshake: no verdict on it yet.
        EXPECT_TRUE(logs.events().empty());
      }
    }
    co_return 0;
  }());
}

TEST(WsTransport, ListenRefusals) {
  Pki pki;
  // Here and below, an identity's own certificate is handed to the other side as its root, so
  // passing `x.cert` means trusting exactly that test identity's issuer.
  auto id = pki.mint("server", {comm::kInnerMtlsSni});
  auto with_cert = ws_transport("wss://127.0.0.1:0/", inner_tls(id, id.cert));
  auto dial_only = ws_transport("ws://127.0.0.1:0/", inner_tls({}, id.cert));
  run([&]() -> asio::awaitable<int> {
    // This transport has a full server identity, so the refusal rests on the scheme alone and not
    // on missing key material.
    for (auto addr : {"wss://127.0.0.1:0", "wss://0.0.0.0:8800"}) {
      auto l = co_await with_cert->listen(addr);
      EXPECT_FALSE(l);
      if (!l) {
        EXPECT_EQ(l.error(),
                  comm::CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy"));
      }
    }
    auto l = co_await dial_only->listen("ws://127.0.0.1:0");
    EXPECT_FALSE(l);
    if (!l) {
      EXPECT_EQ(l.error(), comm::CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig"));
    }
    // This transport would be refused for its missing identity as well. Getting the port error
    // shows that the address is parsed first.
    auto bad = co_await dial_only->listen("ws://127.0.0.1:x");
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error(), comm::CommError::io("invalid port \"x\": invalid digit found in string"));
    }
    co_return 0;
  }());

  auto half = Pki::config(id, id.cert);
  half.key.reset();
  auto r = comm::InnerTls::build(half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), comm::CommError::io("inner TLS cert and key must be set together"));
  // Key and certificate are present but there are no roots, and a server that demands client
  // certificates has nothing to check them against, so the build fails.
  auto no_roots = comm::InnerTls::build(Pki::config(id, {}));
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error().text().rfind("client verifier: ", 0), 0u);
  // Roots alone are enough for dialling. The server side stays unset, which is the state that made
  // `dial_only` fail to listen above.
  auto ca_only = inner_tls({}, id.cert);
  EXPECT_TRUE(ca_only.client_config);
  EXPECT_FALSE(ca_only.server_config);
}

// Inside the WebSocket, both ends prove themselves: a member is accepted; a client without
// a certificate, with one from another CA, or without inner TLS at all is dropped with a
// warning and the listener keeps accepting. A server whose certificate lacks the inner
// server name is refused by the client.
TEST(WsTransport, InnerMutualTls) {
  Pki pki;
  auto server_id = pki.mint("server", {comm::kInnerMtlsSni});
  auto client_id = pki.mint("client", {"worker-1"});
  // Carries the same name as the real client, so its refusal can only come from the issuer of its
  // certificate.
  auto stranger_id = pki.mint("stranger", {"worker-1"});
  auto server = ws_transport("ws://127.0.0.1:0/m", inner_tls(server_id, client_id.cert));
  auto member = ws_transport("ws://127.0.0.1:0/m", inner_tls(client_id, server_id.cert));
  auto anonymous = ws_transport("ws://127.0.0.1:0/m", inner_tls({}, server_id.cert));
  auto stranger = ws_transport("ws://127.0.0.1:0/m", inner_tls(stranger_id, server_id.cert));
  auto plain = ws_transport("ws://127.0.0.1:0/m");
  WsLogs logs;
  run([&]() -> asio::awaitable<int> {
    auto l = co_await server->listen(server->new_address());
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    const std::string addr = (*l)->address();
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto& accepted = *accepted_slot;
    size_t refused = 0;
    for (auto* t : {anonymous.get(), stranger.get(), plain.get()}) {
      // The client may finish before the server has judged its certificate (or, without
      // inner TLS, before the server sees anything): the refusal shows on its receive.
      auto conn = co_await t->connect(addr);
      if (conn) {
        // The server waits for the first TLS bytes, and a client without inner TLS sends none by
        // itself. The message gives the handshake something that is not TLS, so it fails without
        // waiting for the deadline.
        if (t == plain.get()) {
          EXPECT_TRUE(co_await (*conn)->send(register_client("plain")));
        }
        auto r = co_await (*conn)->recv();
        EXPECT_FALSE(r);
      }
      ++refused;
      // Waits for this client's verdict before the next one dials, so that by the end of the loop
      // at least one event per refused client has been seen.
      co_await until([&] { return logs.events().size() >= refused; });
      EXPECT_FALSE(accepted);
    }
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.level, molvex::LogLevel::Warn);
      EXPECT_EQ(e.message.rfind("inner mTLS handshake rejected: ", 0), 0u) << e.message;
    }
    auto conn = co_await member->connect(addr);
    EXPECT_TRUE(conn) << conn.error().text();
    co_await until([&] { return accepted.has_value(); });
    EXPECT_TRUE(*accepted);
    if (conn && *accepted) co_await talk(**conn, ***accepted, "member");
    co_return 0;
  }());

  // The listener's certificate must carry the inner server name.
  auto misnamed_id = pki.mint("misnamed", {"127.0.0.1", "scheduler"});
  auto misnamed = ws_transport("ws://127.0.0.1:0/m", inner_tls(misnamed_id, client_id.cert));
  // Trusts the misnamed server's certificate as a root, which leaves the server name as the one
  // thing that can fail.
  auto trusting = ws_transport("ws://127.0.0.1:0/m", inner_tls(client_id, misnamed_id.cert));
  run([&]() -> asio::awaitable<int> {
    auto l = co_await misnamed->listen(misnamed->new_address());
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto accepted_slot = accept_into(**l, co_await asio::this_coro::executor);
    auto conn = co_await trusting->connect((*l)->address());
    EXPECT_FALSE(conn);
    if (!conn) {
      // The prefix shows that TCP and the WebSocket upgrade succeeded and that the dial failed in
      // the inner handshake.
      EXPECT_EQ(conn.error().text().rfind("all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: ", 0), 0u)
          << conn.error().text();
    }
    co_return 0;
  }());
}

// "wss://": outer TLS to a front end that ends it and speaks WebSocket; the URL host is the
// TLS server name and the Host header while the dial host is where TCP goes.
TEST(WsTransport, WssDialsThroughOuterTlsCheckedAgainstInjectedRoots) {
  Pki pki;
  auto front_id = pki.mint("front", {"front.test"});
  auto front_cfg = Pki::config(front_id, {});
  auto client_cfg = Pki::config({}, front_id.cert);
  // The front end proves its own identity but asks for no client certificate: outer TLS is
  // one-sided, unlike the mutual TLS inside the WebSocket.
  auto server_ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  comm::common_settings(*server_ctx);
  ASSERT_EQ(comm::use_identity(*server_ctx, *front_cfg.cert_chain, *front_cfg.key), std::nullopt);
  auto client_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  comm::common_settings(*client_ctx);
  // An OpenSSL client context does not verify its peer by default, so without this line the roots
  // added next would have no effect.
  client_ctx->set_verify_mode(ssl::verify_peer);
  ASSERT_EQ(comm::add_roots(*client_ctx, *client_cfg.roots), std::nullopt);
  auto trusting = ws_transport("wss://front.test/", {}, client_ctx);
  auto web_roots = ws_transport("wss://front.test/");

  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(acc.local_endpoint().port());
    comm::CommPtr front_end;
    std::string front_target;
    // Kept in a named variable because the coroutine reads its captures through the closure, which
    // must therefore outlive the co_spawn call.
    auto front = [&]() -> asio::awaitable<void> {
      // Two rounds match the two dials that get as far as TCP: the untrusting client fails the TLS
      // handshake in the first, and the trusting one is served in the second.
      for (int i = 0; i < 2; ++i) {
        auto [ec, sock] = co_await acc.async_accept(use_tuple);
        if (ec) co_return;
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), *server_ctx);
        auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
        if (hec) continue;  // the untrusting client hangs up
        comm::configure_ws(ws);
        boost::beast::flat_buffer buf;
        boost::beast::http::request<boost::beast::http::empty_body> req;
        // The upgrade request is read by hand so that its target and Host header can be recorded.
        // The accept below then works from the parsed request instead of reading one from the
        // stream.
        co_await boost::beast::http::async_read(ws.next_layer(), buf, req, use_tuple);
        front_target = std::string(req.target()) + " " + std::string(req[boost::beast::http::field::host]);
        auto [aec] = co_await ws.async_accept(req, use_tuple);
        if (aec) co_return;
        front_end = comm::make_ws_comm(comm::WsOverTls(std::move(ws)));
        co_return;
      }
    };
    asio::co_spawn(ex, front(), asio::detached);

    // The system's public roots do not know the test's certificate.
    auto untrusted = co_await web_roots->connect("wss://front.test:" + port + "/?__molvex_dial_host=127.0.0.1");
    EXPECT_FALSE(untrusted);
    if (!untrusted) {
      EXPECT_EQ(untrusted.error().text().rfind("all ws dial attempts failed: TLS handshake via 127.0.0.1: ", 0), 0u)
          << untrusted.error().text();
    }
    auto conn = co_await trusting->connect("wss://front.test:" + port + "/edge?__molvex_dial_host=127.0.0.1");
    EXPECT_TRUE(conn) << conn.error().text();
    // The client's dial may return before the front end has stored its side, so this waits for the
    // pointer before `talk` uses it.
    co_await until([&] { return front_end != nullptr; });
    // The dial-host parameter is gone from the target, and Host still names the URL's host and
    // port although TCP went to 127.0.0.1.
    EXPECT_EQ(front_target, "/edge front.test:" + port);
    if (conn) co_await talk(**conn, *front_end, "through the front");

    // A URL host that is no valid server name ends the dial at once.
    auto bracketed = co_await trusting->connect("wss://[::1]:" + port + "/?__molvex_dial_host=127.0.0.1");
    EXPECT_FALSE(bracketed);
    if (!bracketed) {
      // The text lacks the "all ws dial attempts failed" prefix, so this is not reported as a
      // failed attempt on a dial host. The brackets are still there because parsing keeps them as
      // part of the host.
      EXPECT_EQ(bracketed.error(), comm::CommError::io("invalid server name \"[::1]\": invalid dns name"));
    }
    co_return 0;
  }());
}

}  // namespace
