#pragma once
// A TLS session the proxy terminates, over the client's TCP socket. OpenSSL works on memory
// buffers and every byte on the socket goes through the calls below, so the bytes the proxy read
// before the handshake (the ClientHello among them) are simply given to the session first.
//
// The session's own output produced while reading (a reply to a key update, an alert) waits in
// the outbox and leaves with the next write or the shutdown: the connection's only writer is
// never interrupted by the reader.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "proxy/stream.hpp"

namespace quarvo::proxy {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct TlsStream {
  TlsStream(tcp::socket socket, const std::shared_ptr<SSL_CTX>& config);

  tcp::socket socket;
  std::shared_ptr<SSL_CTX> config;  // kept while the session lives
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // owned by ssl: bytes from the client
  BIO* out = nullptr;  // owned by ssl: bytes for the client
  std::string outbox;  // taken from `out`, not yet written to the socket
  bool shut = false;
  bool write_failed = false;  // a write to the socket failed (or was cut short): nothing more is sent
};

// Gives the session `peeked` (what was read from the client before), then runs the server
// handshake until it completes, fails, the client ends, or `limit` passes. True when complete.
runtime::Task<bool> tls_handshake(TlsStream& s, std::string peeked, std::chrono::steady_clock::duration limit);

runtime::Task<std::pair<asio::error_code, size_t>> read_some(TlsStream& s, asio::mutable_buffer buf);
runtime::Task<bool> write_all(TlsStream& s, std::string_view bytes);
// One close notification, flushed, then the socket's sending side shut down.
runtime::Task<void> shutdown_send(TlsStream& s);

}  // namespace quarvo::proxy
