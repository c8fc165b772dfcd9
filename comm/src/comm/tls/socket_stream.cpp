#include "comm/tls/socket_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "comm/comm/settings.hpp"
#include "comm/tls/openssl_util.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace molvex::comm {

// The outcome of one call into the session, taken while the session was held: the error
// queue and errno belong to the thread and the call that set them.
struct TlsSocketStream::Step {
  bool ok = false;
  size_t n = 0;
  int error = SSL_ERROR_NONE;
  unsigned long library_error = 0;
  int os_errno = 0;

  template <class Call>
  static Step run(SSL* ssl, Call&& call) {
    Step s;
    ERR_clear_error();
    errno = 0;
    int r = call(s.n);
    if (r == 1) {
      s.ok = true;
      return s;
    }
    s.os_errno = errno;
    s.error = SSL_get_error(ssl, r);
    s.library_error = ERR_get_error();
    ERR_clear_error();
    return s;
  }

  bool wants_io() const noexcept { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

  // The same codes a TLS stream over an in-memory transport reports, so that texts users
  // see do not depend on how the session reaches its socket.
  error_code code() const {
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        if (library_error == 0 && os_errno != 0) return error_code(os_errno, boost::system::system_category());
        if (library_error == 0) return asio::ssl::error::stream_truncated;
        break;
      default:
        break;
    }
    if (ERR_GET_LIB(library_error) == ERR_LIB_SSL && ERR_GET_REASON(library_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return asio::ssl::error::stream_truncated;
    }
    if (library_error == 0) return asio::ssl::error::stream_truncated;
    return error_code(static_cast<int>(library_error), asio::error::get_ssl_category());
  }
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

StreamError stream_error(const error_code& ec) { return StreamError{ec.value(), os_error_text(ec)}; }

// The session's way to its socket. Records are gathered and sent a few at a time: one
// system call per record would cost more than the copy. A plain write() to a socket whose
// peer is gone would raise SIGPIPE and end the process: sends say MSG_NOSIGNAL, as every
// other socket here.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

TlsSocketStream::Link& link_of(BIO* b) { return *static_cast<TlsSocketStream::Link*>(BIO_get_data(b)); }

int socket_write(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  auto& link = link_of(b);
  if (len > kTlsSendBatch - link.pending) {
    if (int e = link.send_pending()) {
      errno = e;
      return 0;
    }
    if (link.pending != 0) {
      BIO_set_retry_write(b);
      return 0;
    }
  }
  if (len <= kTlsSendBatch) {
    std::memcpy(link.out.get() + link.pending, data, len);
    link.pending += len;
    *written = len;
    return 1;
  }
  ssize_t n = ::send(link.fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (would_block(errno)) BIO_set_retry_write(b);
  return 0;
}

int socket_read(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(link_of(b).fd, data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && would_block(errno)) BIO_set_retry_read(b);
  if (n == 0) errno = 0;  // the end of the stream, not an error of the system
  return 0;
}

long socket_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  BIO_clear_retry_flags(b);
  auto& link = link_of(b);
  if (int e = link.send_pending()) {
    errno = e;
    return 0;
  }
  if (link.pending == 0) return 1;
  BIO_set_retry_write(b);
  return 0;
}

int socket_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "molvex socket");
    BIO_meth_set_write_ex(m, socket_write);
    BIO_meth_set_read_ex(m, socket_read);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    return m;
  }();
  return method;
}

}  // namespace

std::unique_ptr<TlsSocketStream> TlsSocketStream::create(tcp::socket socket, SSL_CTX* ctx, Role role,
                                                         std::string& error) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    error = os_error_text(ec);
    return nullptr;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    error = openssl_error_text();
    return nullptr;
  }
  // The session gets a plain descriptor to read and write; the socket object keeps owning
  // it and closes it.
  BIO* bio = BIO_new(socket_method());
  if (bio == nullptr) {
    error = openssl_error_text();
    SSL_free(ssl);
    return nullptr;
  }
  auto link = std::make_unique<Link>();
  link->fd = static_cast<int>(socket.native_handle());
  BIO_set_data(bio, link.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kTlsReadAhead);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return std::unique_ptr<TlsSocketStream>(new TlsSocketStream(std::move(socket), ssl, std::move(link)));
}

TlsSocketStream::TlsSocketStream(tcp::socket socket, SSL* ssl, std::unique_ptr<Link> link)
    : socket_(std::move(socket)), ssl_(ssl), link_(std::move(link)) {}

int TlsSocketStream::Link::send_pending() {
  size_t sent = 0;
  int error = 0;
  while (sent < pending) {
    ssize_t n = ::send(fd, out.get() + sent, pending - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (!would_block(errno)) error = errno;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  if (sent > 0 && sent < pending) std::memmove(out.get(), out.get() + sent, pending - sent);
  pending -= sent;
  return error;
}

TlsSocketStream::~TlsSocketStream() { SSL_free(ssl_); }

asio::awaitable<bool> TlsSocketStream::wait_for(int want, error_code& ec) {
  auto kind = want == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
  auto [e] = co_await socket_.async_wait(kind, kTuple);
  ec = e;
  co_return !e;
}

asio::awaitable<error_code> TlsSocketStream::handshake() {
  for (;;) {
    Step s;
    {
      std::lock_guard lock(mutex_);
      s = Step::run(ssl_, [&](size_t&) { return SSL_do_handshake(ssl_); });
    }
    if (s.ok) co_return error_code{};
    if (!s.wants_io()) co_return s.code();
    error_code ec;
    if (!co_await wait_for(s.error, ec)) co_return ec;
  }
}

asio::awaitable<IoOutcome> TlsSocketStream::read_some(std::span<uint8_t> buf) {
  const size_t want = std::min(buf.size(), kTlsBytesPerCall);
  size_t got = 0;
  for (;;) {
    Step s;
    if (read_end_) {
      s = *read_end_;
    } else {
      std::lock_guard lock(mutex_);
      s = Step::run(ssl_, [&](size_t& n) { return SSL_read_ex(ssl_, buf.data() + got, want - got, &n); });
    }
    if (s.ok) {
      got += s.n;
      // Records already in hand (or on the socket) fill the rest without a wait.
      if (got < want) continue;
      co_return IoOutcome{got, std::nullopt};
    }
    if (got > 0) {
      if (!s.wants_io()) read_end_ = std::make_unique<Step>(s);
      co_return IoOutcome{got, std::nullopt};
    }
    if (s.wants_io()) {
      error_code ec;
      if (!co_await wait_for(s.error, ec)) co_return IoOutcome{0, stream_error(ec)};
      continue;
    }
    error_code ec = s.code();
    if (ec == asio::error::eof) co_return IoOutcome{0, std::nullopt};
    co_return IoOutcome{0, stream_error(ec)};
  }
}

asio::awaitable<IoOutcome> TlsSocketStream::write_some(std::span<const uint8_t> buf) {
  // After the first failure the session is unusable: fail at once instead of trying again.
  if (write_error_) {
    IoOutcome failed;
    failed.error = write_error_;
    co_return failed;
  }
  const size_t want = std::min(buf.size(), kTlsBytesPerCall);
  size_t done = 0;
  while (done < want) {
    Step s;
    {
      std::lock_guard lock(mutex_);
      s = Step::run(ssl_, [&](size_t& n) { return SSL_write_ex(ssl_, buf.data() + done, want - done, &n); });
    }
    if (s.ok) {
      done += s.n;
      continue;
    }
    error_code ec;
    if (s.wants_io()) {
      if (co_await wait_for(s.error, ec)) continue;
    } else {
      ec = s.code();
    }
    write_error_ = stream_error(ec);
    co_return IoOutcome{done, write_error_};
  }
  // Nothing is written until the kernel has it: what the session gathered goes out now.
  for (;;) {
    int failed;
    {
      std::lock_guard lock(mutex_);
      failed = link_->send_pending();
      if (failed == 0 && link_->pending == 0) break;
    }
    error_code ec;
    if (failed != 0) {
      ec = error_code(failed, boost::system::system_category());
    } else if (co_await wait_for(SSL_ERROR_WANT_WRITE, ec)) {
      continue;
    }
    write_error_ = stream_error(ec);
    co_return IoOutcome{done, write_error_};
  }
  co_return IoOutcome{done, std::nullopt};
}

asio::any_io_executor TlsSocketStream::executor() const { return const_cast<tcp::socket&>(socket_).get_executor(); }

// A plain system call on the descriptor: safe from any thread, and it wakes the waits in
// progress, whose next call into the session then finds the stream ended.
void TlsSocketStream::abort() noexcept {
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

}  // namespace molvex::comm
