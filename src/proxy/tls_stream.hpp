#pragma once
// A TLS session the proxy terminates, over the client's TCP socket. OpenSSL reads and writes
// through two BIOs of our own over the stream's buffers (tls_stream.cpp), and every byte on the
// socket goes through the calls below, so the bytes the proxy read before the handshake (the
// ClientHello among them) are simply given to the session first.
//
// The session's own output produced while reading (a reply to a key update, an alert) waits in
// the outbox and leaves with the next write or the shutdown: the connection's only writer is
// never interrupted by the reader.
//
// Reads and writes move in large pieces: a read from the socket takes what its piece size allows
// (relay_buffer.hpp) and a read of the session returns every record already there that fits;
// a write encrypts its whole piece into records and sends them in one write, so a large body
// costs few system calls. A read that fails (a reset) is told as a failure, not as the end of
// the stream, so that the forwarding ends at once (forward.hpp).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "proxy/relay_buffer.hpp"
#include "proxy/stream.hpp"

namespace quarvo::proxy {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What the session's BIOs read from and write to. On the heap, so that its address stays put
// while the stream moves.
struct TlsBuffers {
  ByteBuffer inbox;    // bytes from the client the session hasn't read yet
  PieceSize in_piece;  // the size of the next read from the socket
  ByteBuffer outbox;   // records for the client, not yet written to the socket
  ByteBuffer sending;  // records an asynchronous write is sending (swapped with the outbox)
};

struct TlsStream {
  TlsStream(tcp::socket socket, const std::shared_ptr<SSL_CTX>& config);

  tcp::socket socket;
  std::shared_ptr<SSL_CTX> config;  // kept while the session lives
  std::unique_ptr<TlsBuffers> buffers = std::make_unique<TlsBuffers>();
  std::unique_ptr<SSL, SslFree> ssl;
  bool shut = false;
  bool write_failed = false;  // a write to the socket failed (or was cut short): nothing more is sent
  bool read_failed = false;   // the socket or the session failed: nothing more is read
};

// The steps that never wait (the relay's, pump.hpp): each does what the session and the socket
// allow now and answers would_block when that is nothing.
//  - read_now: the session's plain bytes already here or readable from the socket now;
//  - write_now: takes bytes into the session (when its outbox is nearly empty) and writes what
//    the socket takes of the outbox; the count is of `bytes` taken, and no error with a count of
//    0 still means that records went out;
//  - unsent: records wait in the outbox.
std::pair<asio::error_code, size_t> read_now(TlsStream& s, asio::mutable_buffer buf);
std::pair<asio::error_code, size_t> write_now(TlsStream& s, std::string_view bytes);
bool unsent(const TlsStream& s);
inline tcp::socket& socket_of(TlsStream& s) { return s.socket; }

// Gives the session `peeked` (what was read from the client before), then runs the server
// handshake until it completes, fails, the client ends, or `limit` passes. True when complete.
runtime::Task<bool> tls_handshake(TlsStream& s, std::string peeked, std::chrono::steady_clock::duration limit);

runtime::Task<std::pair<asio::error_code, size_t>> read_some(TlsStream& s, asio::mutable_buffer buf);
runtime::Task<bool> write_all(TlsStream& s, std::string_view bytes);
// One close notification, flushed, then the socket's sending side shut down.
runtime::Task<void> shutdown_send(TlsStream& s);

}  // namespace quarvo::proxy
