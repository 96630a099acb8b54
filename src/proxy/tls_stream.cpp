#include "proxy/tls_stream.hpp"

#include <array>

#include <openssl/err.h>

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kRawRead = 16384;  // one TLS record's worth
constexpr size_t kPlainPiece = 16384;

void take_output(TlsStream& s) {
  std::array<char, 16384> buf;
  for (;;) {
    const int n = BIO_read(s.out, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return;
    s.outbox.append(buf.data(), static_cast<size_t>(n));
  }
}

// Writes the outbox (and whatever joins it meanwhile) to the socket. After one failed write the
// stream takes no more: the session's records are cut, and on a socket whose write has failed
// Asio may never complete another (it waits for a readiness that a closed peer never gives).
runtime::Task<bool> flush(TlsStream& s) {
  if (s.write_failed) co_return false;
  take_output(s);
  while (!s.outbox.empty()) {
    std::string sending;
    sending.swap(s.outbox);
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(sending), kNoThrow);
    if (ec || n != sending.size()) {
      s.write_failed = true;
      co_return false;
    }
    take_output(s);
  }
  co_return true;
}

// One read from the socket into the session: false at the end of the stream or on an error.
runtime::Task<bool> feed(TlsStream& s) {
  std::array<char, kRawRead> buf;
  auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(buf), kNoThrow);
  if (ec || n == 0) co_return false;
  BIO_write(s.in, buf.data(), static_cast<int>(n));
  co_return true;
}

runtime::Task<bool> run_handshake(TlsStream& s) {
  for (;;) {
    ERR_clear_error();  // as for the reads
    const int r = SSL_do_handshake(s.ssl.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), r);
    // The server's flight, or the alert of a failed handshake, goes out either way.
    const bool flushed = co_await flush(s);
    if (r == 1) co_return flushed;
    if (err != SSL_ERROR_WANT_READ || !flushed) co_return false;
    const bool more = co_await feed(s);
    if (!more) co_return false;
  }
}

}  // namespace

TlsStream::TlsStream(tcp::socket sock, const std::shared_ptr<SSL_CTX>& cfg)
    : socket(std::move(sock)), config(cfg), ssl(SSL_new(cfg.get())) {
  if (!ssl) return;
  in = BIO_new(BIO_s_mem());
  out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
}

runtime::Task<bool> tls_handshake(TlsStream& s, std::string peeked, std::chrono::steady_clock::duration limit) {
  if (!s.ssl || s.in == nullptr || s.out == nullptr) co_return false;
  if (!peeked.empty()) BIO_write(s.in, peeked.data(), static_cast<int>(peeked.size()));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (run_handshake(s) || timer.async_wait(kNoThrow));
  co_return result.index() == 0 && std::get<0>(result);
}

runtime::Task<std::pair<asio::error_code, size_t>> read_some(TlsStream& s, asio::mutable_buffer buf) {
  for (;;) {
    size_t n = 0;
    // SSL_get_error reads the thread's error queue: an error that another connection's refused
    // handshake left on this runtime thread would make a plain "wait for more" look like a fault,
    // and the connection would end at once.
    ERR_clear_error();
    const int r = SSL_read_ex(s.ssl.get(), buf.data(), buf.size(), &n);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), r);
    take_output(s);
    if (r == 1) co_return std::pair{asio::error_code{}, n};
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::pair{asio::error_code(asio::error::eof), size_t{0}};
    if (err != SSL_ERROR_WANT_READ) {
      co_return std::pair{asio::error_code(asio::error::connection_aborted), size_t{0}};
    }
    const bool more = co_await feed(s);
    if (!more) co_return std::pair{asio::error_code(asio::error::eof), size_t{0}};
  }
}

runtime::Task<bool> write_all(TlsStream& s, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  while (!bytes.empty()) {
    size_t written = 0;
    const size_t piece = std::min(bytes.size(), kPlainPiece);
    ERR_clear_error();
    if (SSL_write_ex(s.ssl.get(), bytes.data(), piece, &written) != 1) co_return false;
    bytes.remove_prefix(written);
    // Each record leaves as it is made, so a large body is never held encrypted in memory.
    const bool flushed = co_await flush(s);
    if (!flushed) co_return false;
  }
  co_return true;
}

runtime::Task<void> shutdown_send(TlsStream& s) {
  if (s.shut) co_return;
  s.shut = true;
  ERR_clear_error();
  if (SSL_is_init_finished(s.ssl.get())) SSL_shutdown(s.ssl.get());
  (void)co_await flush(s);
  asio::error_code ignored;
  s.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace quarvo::proxy
