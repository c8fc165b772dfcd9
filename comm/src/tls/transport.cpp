/*
 * Carries comm connections over TLS, with one OpenSSL context for dialling and, if an identity is
 * configured, another for listening. create() builds both contexts, and every later connection
 * shares them. On the listening side accept_loop() takes TCP sockets and starts a
 * server_handshake() for each; finished connections go through a bounded channel to
 * TlsListener::accept(). ListenerShared lets a departing listener shut down the handshakes still
 * running, and a SocketGuard keeps such a shutdown from hitting a descriptor the handshake has
 * already given up. connect() does its handshake inline and checks the server's name as part of
 * it.
 */
#include "tls/transport.hpp"

// g++ 12 misreports the sized operator delete of coroutine frames (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "asyncutil/cancel.hpp"
#include "asyncutil/channel.hpp"
#include "comm/asio_byte_stream.hpp"
#include "comm/settings.hpp"
#include "comm/stream_comm.hpp"
#include "logs/log.hpp"
#include "tcp/tcp.hpp"
#include "tls/openssl_util.hpp"
#include "tls/server_name.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

using TlsStream = ssl::stream<tcp::socket>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kScheme = "tls://";

std::string strip_scheme(std::string address) {
  if (address.rfind(kScheme, 0) == 0) address.erase(0, std::char_traits<char>::length(kScheme));
  return address;
}

// ---- Configurations ---------------------------------------------------------------------

std::optional<std::string> add_roots(ssl::context& ctx, const RootStore& roots) {
  // The store belongs to the context and is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& der : roots.der()) {
    const unsigned char* p = der.data();
    Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The store takes its own reference to the certificate, so the one held by cert is dropped at
    // the end of each round.
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error_text();
  }
  // Any root is an anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return std::nullopt;
}

// Loads the certificate chain and private key into a context; nullopt means success, otherwise the
// text says what failed. chain[0] must be the certificate that belongs to the key, and the rest
// are sent along as the chain leading up from it.
std::optional<std::string> use_identity(ssl::context& ctx, const std::vector<DerBytes>& chain, const PrivateKeyDer& key) {
  SSL_CTX* c = ctx.native_handle();
  if (chain.empty()) return std::string("certificate chain is empty");
  if (SSL_CTX_use_certificate_ASN1(c, static_cast<int>(chain[0].size()), chain[0].data()) != 1) {
    return openssl_error_text();
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    // The "add1" form takes a reference of its own, so cert may still release its one.
    if (!cert || SSL_CTX_add1_chain_cert(c, cert.get()) != 1) return openssl_error_text();
  }
  const unsigned char* p = key.der.data();
  Owned<EVP_PKEY, EVP_PKEY_free> pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
  // The certificate is already loaded at this point, which SSL_CTX_check_private_key() needs to
  // compare the two. A key that belongs to another certificate is thus refused at configuration
  // time, not at the first handshake.
  if (!pkey || SSL_CTX_use_PrivateKey(c, pkey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return openssl_error_text();
  }
  return std::nullopt;
}

void common_settings(ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
}

// ---- Handshakes -------------------------------------------------------------------------

// The TLS layer's text for a failed handshake, with the reason a certificate was refused.
std::string handshake_error_text(const boost::system::error_code& ec, TlsStream& s) {
  // A peer that hangs up during the handshake may show as a plain end of stream or as a truncated
  // TLS stream; both get the same text.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls handshake eof";
  std::string text = ec.category() == asio::error::get_ssl_category() ? ec.message() : os_error_text(ec);
  long verify = SSL_get_verify_result(s.native_handle());
  // The verify result stays X509_V_OK when the handshake failed for some other reason, and then
  // nothing is added.
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

CommPtr make_comm(TlsStream s) {
  // TLS state is shared by the two directions: its reads and writes run on one strand.
  return StreamComm::create(std::make_unique<AsioByteStream<TlsStream>>(std::move(s), Concurrency::Strand));
}

// The socket of a handshake in progress, to be shut down from elsewhere (its deadline, or
// the listener going away) without racing the handshake's own close of the socket.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  // Shuts the socket down unless the handshake has let go of it already.
  void shut(bool timed_out) {
    std::lock_guard l(m_);
    // After release() the system may give the same descriptor number to another socket, so a late
    // call must not use it.
    if (fd_ < 0) return;
    // Set only when the socket was still held, so a deadline that fires after the handshake's end
    // is not counted as a timeout.
    if (timed_out) timed_out_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The handshake has ended: nobody may touch the socket from now on.
  bool release() {
    // The same lock as in shut(): a shutdown is either complete before this returns or does not
    // happen at all. The result tells whether the deadline struck first.
    std::lock_guard l(m_);
    fd_ = -1;
    return timed_out_;
  }

 private:
  std::mutex m_;
  int fd_;
  bool timed_out_ = false;
};

using Inbound = CommResult<CommPtr>;

// What the listener's background tasks share.
struct ListenerShared {
  std::mutex m;
  std::set<std::shared_ptr<SocketGuard>> in_handshake;
  bool stopped = false;

  // False once the listener has stopped. This catches a handshake task that was started before
  // stop() but first runs after it, and so was not in the set that stop() shut down.
  bool enter(const std::shared_ptr<SocketGuard>& g) {
    std::lock_guard l(m);
    if (stopped) return false;
    in_handshake.insert(g);
    return true;
  }
  void leave(const std::shared_ptr<SocketGuard>& g) {
    std::lock_guard l(m);
    in_handshake.erase(g);
  }
  void stop() {
    std::set<std::shared_ptr<SocketGuard>> pending;
    {
      std::lock_guard l(m);
      stopped = true;
      // The set is emptied under the lock, but the guards are shut after it is released, so m is
      // never held while a guard's own mutex is taken. A later leave() finds nothing to erase,
      // which is harmless.
      pending.swap(in_handshake);
    }
    for (const auto& g : pending) g->shut(false);
  }
};

asio::awaitable<void> server_handshake(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                       std::chrono::nanoseconds timeout, async::Sender<Inbound> out,
                                       std::shared_ptr<ListenerShared> shared) {
  // The descriptor is read before the socket moves into the TLS stream; the move keeps the same
  // descriptor, so the guard stays valid.
  auto guard = std::make_shared<SocketGuard>(sock.native_handle());
  if (!shared->enter(guard)) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, timeout);
  // The handler holds the guard by value, so it may run after this coroutine has ended. Cancelling
  // the timer calls it with an error, and then it does nothing.
  deadline.async_wait([guard](boost::system::error_code ec) {
    if (!ec) guard->shut(true);
  });
  TlsStream s(std::move(sock), *ctx);
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
  // Release comes first, before the socket can be closed or handed on. From here neither the
  // deadline nor stop() can shut it down.
  bool timed_out = guard->release();
  shared->leave(guard);
  deadline.cancel();
  // A handshake may succeed just as the deadline strikes. Its socket has been shut down by then,
  // so it is dropped as timed out although ec is clear.
  if (ec || timed_out) {
    std::string text = timed_out ? "tls handshake timed out" : handshake_error_text(ec, s);
    MOLVEX_WARN("molvex_comm::tls", "TLS accept: {}", text);
    co_return;  // the socket closes with `s`
  }
  // Waits while the ready channel is full, so a slow accept() holds back finished connections here
  // instead of piling them up in the channel. The guard was released above, so the deadline does
  // not count this wait.
  co_await out.async_send(make_comm(std::move(s)));
}

// Waits for TCP connections and starts one handshake task for each; ends when the
// listening socket fails (after passing that error on) or the listener goes.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ssl::context> ctx,
                                  std::chrono::nanoseconds timeout, async::Sender<Inbound> out,
                                  std::shared_ptr<ListenerShared> shared) {
  for (;;) {
    auto sock = co_await accept_tcp_socket(*acceptor);
    {
      // Checked after the wait, since the listener may have gone meanwhile. A socket accepted at
      // that moment is closed on return, and an error is not passed on.
      std::lock_guard l(shared->m);
      if (shared->stopped) co_return;
    }
    if (!sock) {
      co_await out.async_send(sock.error());
      co_return;
    }
    auto ex = acceptor->get_executor();
    // Each handshake is a task of its own, so a client that is slow to answer does not delay the
    // next accept.
    async::spawn(ex, server_handshake(std::move(*sock), ctx, timeout, out, shared));
  }
}

class TlsListener final : public Listener {
 public:
  TlsListener(tcp::acceptor acceptor, std::string address, std::shared_ptr<ssl::context> server,
              std::chrono::nanoseconds timeout)
      : acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
        address_(std::move(address)),
        server_(std::move(server)),
        timeout_(timeout),
        shared_(std::make_shared<ListenerShared>()) {}

  // A pending accept may outlive the listener: it holds the receiving side itself and
  // ends with "listener closed" once the accept loop and its handshakes let go.
  ~TlsListener() override {
    // The flag is set before the cancel, so an accept loop that wakes up because of it finds the
    // listener stopped.
    shared_->stop();
    loop_.cancel();
  }

  Task<CommPtr> accept() override {
    auto st = inbound_;
    // The accept loop starts with the first accept(), not with the listener. Its sender is moved
    // in and copied to each handshake, so the channel can end only when all of them are done.
    if (!started_) {
      started_ = true;
      auto [tx, rx] = async::channel<Inbound>(kReadyCapacity);
      st->rx = std::move(rx);
      loop_ = async::spawn(acceptor_->get_executor(), accept_loop(acceptor_, server_, timeout_, std::move(tx), shared_));
    }
    // From here on only `st` is used: the listener may be gone when the wait ends.
    if (st->failure) co_return *st->failure;
    auto next = co_await st->rx.recv();
    // An ended channel gives the recorded failure if there is one, and "listener closed"
    // otherwise.
    if (!next) co_return st->failure.value_or(CommError::io("listener closed"));
    // The loop sends a socket error once and ends. Keeping it lets later calls return the same
    // error without waiting on the channel.
    if (!*next) st->failure = next->error();
    co_return std::move(*next);
  }

  const std::string& address() const override { return address_; }

 private:
  // Connections whose handshake is done but that nobody accepted yet; more wait in their
  // handshake tasks.
  static constexpr size_t kReadyCapacity = 64;

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::string address_;
  std::shared_ptr<ssl::context> server_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<ListenerShared> shared_;
  struct InboundSide {
    async::Receiver<Inbound> rx;
    std::optional<CommError> failure;
  };
  bool started_ = false;
  std::shared_ptr<InboundSide> inbound_ = std::make_shared<InboundSide>();
  async::TaskHandle loop_;
};

}  // namespace

TlsTransport::TlsTransport(std::optional<std::string> server_name_override, std::shared_ptr<ssl::context> client,
                           std::shared_ptr<ssl::context> server, std::chrono::nanoseconds handshake_timeout)
    : server_name_override_(std::move(server_name_override)),
      client_(std::move(client)),
      server_(std::move(server)),
      handshake_timeout_(handshake_timeout) {}

CommResult<std::shared_ptr<TlsTransport>> TlsTransport::create(const TlsConfig& config,
                                                               std::chrono::nanoseconds handshake_timeout) {
  bool has_chain = config.cert_chain.has_value();
  bool has_key = config.key != nullptr;
  // Either both or neither: a chain without its key, or a key without its chain, cannot form an
  // identity.
  if (has_chain != has_key) return CommError::io("TlsConfig.cert and .key must be set together");
  // OpenSSL keeps errors in a queue per thread; it is emptied so that leftovers of earlier work do
  // not mix with the errors of this configuration.
  ERR_clear_error();
  RootStore no_roots;
  // Without configured roots the client's store stays empty, and no server chain can be verified.
  const RootStore& roots = config.roots ? *config.roots : no_roots;

  // Client: the server's chain is always verified against the roots and the server name.
  auto client = std::make_shared<ssl::context>(ssl::context::tls_client);
  common_settings(*client);
  client->set_verify_mode(ssl::verify_peer);
  if (auto err = add_roots(*client, roots)) return CommError::io("client TLS config: " + *err);
  // The client context gets the identity too, so that it can answer a server that asks for a
  // client certificate.
  if (has_chain) {
    if (auto err = use_identity(*client, *config.cert_chain, *config.key)) return CommError::io("client TLS config: " + *err);
  }

  // Stays null without an identity, which is how listen() knows that this transport can only
  // connect.
  std::shared_ptr<ssl::context> server;
  if (has_chain) {
    server = std::make_shared<ssl::context>(ssl::context::tls_server);
    common_settings(*server);
    if (auto err = use_identity(*server, *config.cert_chain, *config.key)) return CommError::io("server TLS config: " + *err);
    if (config.require_client_auth) {
      // verify_peer alone would ask for a certificate but let a client without one through; the
      // second flag makes it mandatory.
      server->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      if (auto err = add_roots(*server, roots)) return CommError::io("server TLS config: " + *err);
    } else {
      server->set_verify_mode(ssl::verify_none);
    }
  }
  return std::make_shared<TlsTransport>(config.server_name_override, std::move(client), std::move(server),
                                        handshake_timeout);
}

Task<std::unique_ptr<Listener>> TlsTransport::listen(std::string address) {
  if (!server_) co_return CommError::io("TlsTransport is client-only (no cert/key)");
  auto bound = co_await bind_tcp_listener(strip_scheme(std::move(address)));
  if (!bound) co_return bound.error();
  // The scheme is put back in front of the bound address, so the text can be given to connect() as
  // it is.
  co_return std::unique_ptr<Listener>(std::make_unique<TlsListener>(
      std::move(bound->acceptor), kScheme + bound->address, server_, handshake_timeout_));
}

Task<CommPtr> TlsTransport::connect(std::string address) {
  std::string target = strip_scheme(std::move(address));
  auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return CommError::io("address missing port: " + target);
  // For "host:8786" the name is "host"; for "[::1]:8786" it is "[::1]", brackets included. An
  // override replaces the name to verify, but the connection still goes to target.
  std::string name_text = server_name_override_ ? *server_name_override_ : target.substr(0, colon);
  auto name = classify_server_name(name_text);
  // A name that cannot be classified fails here, before any connection is opened.
  if (!name) co_return name.error();

  auto sock = co_await connect_tcp_socket(target);
  if (!sock) co_return sock.error();
  TlsStream s(std::move(*sock), *client_);
  SSL* ssl_handle = s.native_handle();
  // The parameters of this one connection, not of the shared client context, so each connection
  // can expect a different name.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  // Names are matched against subject alternative names only, never the common name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool set_ok = true;
  if (name->kind == ServerName::Kind::Dns) {
    // The first call sends the name to the server, which may choose its certificate by it; the
    // second makes verification require it. An IP address takes only the verification step,
    // because the server name extension carries no address literals.
    set_ok = SSL_set_tlsext_host_name(ssl_handle, name->dns.c_str()) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, name->dns.data(), name->dns.size()) == 1;
  } else {
    set_ok = X509_VERIFY_PARAM_set1_ip(param, name->ip.data(), name->ip.size()) == 1;
  }
  if (!set_ok) co_return CommError::io("TLS handshake: " + openssl_error_text());
  auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return CommError::io("TLS handshake: " + handshake_error_text(ec, s));
  co_return make_comm(std::move(s));
}

}  // namespace molvex::comm
