#include "proxy/tls_stream.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// What one write of the session takes at most before its records go out: a large body is never
// held encrypted in memory beyond this.
constexpr size_t kPlainPiece = kLargePiece;

// ---- The session's BIOs: the inbox for what it reads, the outbox for what it writes. Each BIO's
// data is the stream's TlsBuffers.

TlsBuffers* buffers_of(BIO* bio) { return static_cast<TlsBuffers*>(BIO_get_data(bio)); }

int inbox_read(BIO* bio, char* out, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  ByteBuffer& inbox = buffers_of(bio)->inbox;
  if (inbox.empty()) {
    BIO_set_retry_read(bio);  // more comes with the next read from the socket
    *read = 0;
    return 0;
  }
  const size_t n = std::min(size, inbox.size());
  std::memcpy(out, inbox.view().data(), n);
  inbox.consume(n);
  *read = n;
  return 1;
}

int outbox_write(BIO* bio, const char* in, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  buffers_of(bio)->outbox.append(std::string_view(in, size));
  *written = size;
  return 1;
}

long buffers_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // the outbox leaves with flush() below
    case BIO_CTRL_PENDING: return static_cast<long>(buffers_of(bio)->inbox.size());
    case BIO_CTRL_WPENDING: return 0;
    default: return 0;
  }
}

int buffers_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int buffers_destroy(BIO*) { return 1; }  // the buffers belong to the stream

const BIO_METHOD* buffers_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarvo TLS buffers");
    BIO_meth_set_read_ex(m, inbox_read);
    BIO_meth_set_write_ex(m, outbox_write);
    BIO_meth_set_ctrl(m, buffers_ctrl);
    BIO_meth_set_create(m, buffers_create);
    BIO_meth_set_destroy(m, buffers_destroy);
    return m;
  }();  // never freed: shared by every session
  return method;
}

// Writes what the socket takes now of the outbox: false when a write failed. After one failed
// write the stream takes no more: the session's records are cut, and on a socket whose write has
// failed Asio may never complete another (it waits for a readiness that a closed peer never gives).
bool send_now(TlsStream& s, asio::error_code& ec) {
  ByteBuffer& outbox = s.buffers->outbox;
  while (!outbox.empty()) {
    const size_t n = s.socket.write_some(asio::buffer(outbox.view().data(), outbox.size()), ec);
    if (ec == asio::error::would_block) return true;
    if (ec) {
      s.write_failed = true;
      return false;
    }
    outbox.consume(n);
  }
  // Small writes again: the memory of a large body's records goes back.
  outbox.shrink_when_empty(kIdleBuffer);
  return true;
}

// Writes the outbox (and whatever joins it meanwhile) to the socket. The records go out through
// `sending`, since the session may add to the outbox while the write is under way.
runtime::Task<bool> flush(TlsStream& s) {
  TlsBuffers& b = *s.buffers;
  while (!b.outbox.empty()) {
    if (s.write_failed) co_return false;
    std::swap(b.sending, b.outbox);
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(b.sending.view().data(), b.sending.size()), kNoThrow);
    const bool whole = !ec && n == b.sending.size();
    b.sending.consume(b.sending.size());
    b.sending.shrink_when_empty(kIdleBuffer);
    if (!whole) {
      s.write_failed = true;
      co_return false;
    }
  }
  co_return !s.write_failed;
}

// One read of what the socket has now into the inbox: none when bytes came, else would_block,
// the end of the stream (eof) or the socket's error.
asio::error_code feed_now(TlsStream& s) {
  TlsBuffers& b = *s.buffers;
  const size_t size = b.in_piece.next();
  char* at = b.inbox.prepare(size);
  asio::error_code ec;
  const size_t n = s.socket.read_some(asio::buffer(at, size), ec);
  if (ec) return ec;
  if (n == 0) return asio::error::eof;
  b.inbox.commit(n);
  b.in_piece.took(n);
  return {};
}

// One read from the socket into the inbox, waiting for its bytes: none when they came, else the
// end of the stream (eof) or the socket's error.
runtime::Task<asio::error_code> feed(TlsStream& s) {
  TlsBuffers& b = *s.buffers;
  const size_t size = b.in_piece.next();
  char* at = b.inbox.prepare(size);
  auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(at, size), kNoThrow);
  if (ec) co_return ec;
  if (n == 0) co_return asio::error_code(asio::error::eof);
  b.inbox.commit(n);
  b.in_piece.took(n);
  co_return asio::error_code();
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
    const asio::error_code fed = co_await feed(s);
    if (fed) co_return false;
  }
}

}  // namespace

TlsStream::TlsStream(tcp::socket sock, const std::shared_ptr<SSL_CTX>& cfg)
    : socket(std::move(sock)), config(cfg), ssl(SSL_new(cfg.get())) {
  if (!ssl) return;
  BIO* in = BIO_new(buffers_method());
  BIO* out = BIO_new(buffers_method());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    ssl.reset();
    return;
  }
  BIO_set_data(in, buffers.get());
  BIO_set_data(out, buffers.get());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  // Every read and write of the socket is tried now and waited for only when it would block.
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
}

runtime::Task<bool> tls_handshake(TlsStream& s, std::string peeked, std::chrono::steady_clock::duration limit) {
  if (!s.ssl) co_return false;
  s.buffers->inbox.append(peeked);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (run_handshake(s) || timer.async_wait(kNoThrow));
  co_return result.index() == 0 && std::get<0>(result);
}

std::pair<asio::error_code, size_t> read_now(TlsStream& s, asio::mutable_buffer buf) {
  char* const into = static_cast<char*>(buf.data());
  size_t got = 0;
  asio::error_code end;
  while (!s.read_failed && got < buf.size()) {
    size_t n = 0;
    // SSL_get_error reads the thread's error queue: an error that another connection's refused
    // handshake left on this thread would make a plain "wait for more" look like a fault, and
    // the connection would end at once.
    ERR_clear_error();
    const int r = SSL_read_ex(s.ssl.get(), into + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;  // every record already here that fits, before the caller gets them
      continue;
    }
    const int err = SSL_get_error(s.ssl.get(), r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      end = asio::error::eof;
      break;
    }
    if (err != SSL_ERROR_WANT_READ) {
      s.read_failed = true;  // a broken session: what was read first is still the client's
      break;
    }
    const asio::error_code fed = feed_now(s);
    if (fed == asio::error::would_block || fed == asio::error::eof) {
      end = fed;
      break;
    }
    if (fed) s.read_failed = true;  // a reset, not an end: nothing more reaches this client either
  }
  if (!s.buffers->in_piece.large()) s.buffers->inbox.shrink_when_empty(kIdleBuffer);
  // The session's own answers to what it read (a key update's) leave with the next write.
  if (got > 0) return {asio::error_code{}, got};
  if (s.read_failed) return {asio::error::connection_aborted, 0};
  return {end ? end : asio::error_code(asio::error::would_block), 0};
}

runtime::Task<std::pair<asio::error_code, size_t>> read_some(TlsStream& s, asio::mutable_buffer buf) {
  for (;;) {
    const auto [ec, n] = read_now(s, buf);
    if (ec != asio::error::would_block) co_return std::pair{ec, n};
    const asio::error_code fed = co_await feed(s);
    // The end of the stream, or a read cancelled by the connection's own task (which read
    // nothing: the session is as it was).
    if (fed == asio::error::eof || fed == asio::error::operation_aborted) co_return std::pair{fed, size_t{0}};
    if (fed) {
      // A reset, not an end: nothing more reaches this client either.
      s.read_failed = true;
      co_return std::pair{asio::error_code(asio::error::connection_aborted), size_t{0}};
    }
  }
}

std::pair<asio::error_code, size_t> write_now(TlsStream& s, std::string_view bytes) {
  if (s.write_failed) return {asio::error::broken_pipe, 0};
  ByteBuffer& outbox = s.buffers->outbox;
  size_t taken = 0;
  // Into the outbox (records of at most 16 KiB each) only once the records before are nearly
  // out, so that no more than a piece is ever held encrypted.
  if (!bytes.empty() && outbox.size() < kSmallPiece) {
    ERR_clear_error();
    if (SSL_write_ex(s.ssl.get(), bytes.data(), std::min(bytes.size(), kPlainPiece), &taken) != 1) {
      s.write_failed = true;
      return {asio::error::connection_aborted, 0};
    }
  }
  const size_t before = outbox.size();
  asio::error_code ec;
  if (!send_now(s, ec)) return {ec, 0};
  if (taken == 0 && outbox.size() == before) return {asio::error::would_block, 0};
  return {asio::error_code{}, taken};
}

bool unsent(const TlsStream& s) { return !s.buffers->outbox.empty(); }

runtime::Task<bool> write_all(TlsStream& s, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t written = 0;
    const size_t piece = std::min(bytes.size(), kPlainPiece);
    ERR_clear_error();
    // Into the outbox whole (records of at most 16 KiB each), then out in one write.
    if (SSL_write_ex(s.ssl.get(), bytes.data(), piece, &written) != 1) co_return false;
    bytes.remove_prefix(written);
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
