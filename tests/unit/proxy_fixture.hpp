#pragma once
// Shared pieces of the proxy's tests: environment records, golden pages, and blocking loopback
// sockets for driving a connection from the test's own thread.

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "process/state.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::proxy::testing {

using tcp = asio::ip::tcp;

inline const std::filesystem::path kProxyFixtures = std::filesystem::path(QUARVO_FIXTURES) / "proxy";

// An environment whose first service is its proxied one, on `port` (none: a service without a
// port).
inline records::Environment make_env(std::string name, std::string domain, std::optional<uint16_t> port) {
  static int counter = 0;
  const std::string n = std::to_string(++counter);
  records::Environment env;
  env.id = "env-" + n;
  env.name = std::move(name);
  env.slug = "slug-" + n;
  env.path = "/projects/" + n;
  env.domain = std::move(domain);
  env.created_at = "2025-01-01T00:00:00.000Z";
  records::ServiceConfig service;
  service.id = "svc-" + n;
  service.env_id = env.id;
  service.kind = records::ServiceKind::Node;
  service.name = "Web";
  service.port = port;
  env.services.push_back(service);
  env.proxy_service_id = service.id;
  return env;
}

// Tells the supervisor that every service of these environments that has a port is running: the
// proxy forwards only to a service the supervisor has running.
inline void mark_running(const std::vector<records::Environment>& envs) {
  for (const auto& env : envs) {
    for (const auto& service : env.services) {
      if (service.port) process::emit_service_status(service.id, env.id, process::ServiceState::Running);
    }
  }
}

// A relay that copies every connection to its port on to 127.0.0.1 at another port, both ways,
// each direction's end passed on: `python3 -c kRelayProgram <port> <upstream port>`.
inline constexpr std::string_view kRelayProgram = R"py(
import asyncio, sys
async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.write_eof()
    except Exception:
        writer.transport.abort()
async def relay(client_reader, client_writer):
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection('127.0.0.1', int(sys.argv[2]))
    except Exception:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))
    client_writer.close()
    upstream_writer.close()
async def main():
    server = await asyncio.start_server(relay, '127.0.0.1', int(sys.argv[1]))
    async with server:
        await server.serve_forever()
asyncio.run(main())
)py";

// For the real binary, whose proxy forwards only to the services it runs: the environment's
// proxied service becomes a custom service that relays its port to `upstream` (the test's own
// server), with `project` as the environment's folder. Started with services_start, it is
// reached through the proxy as the test's server would be.
inline records::Environment relayed(records::Environment env, uint16_t upstream, const std::filesystem::path& project) {
  env.path = project.string();
  records::ServiceConfig& service = env.services.front();
  service.kind = records::ServiceKind::Custom;
  service.command = "/usr/bin/python3";
  service.args = std::vector<std::string>{"-c", std::string(kRelayProgram), std::to_string(*service.port),
                                          std::to_string(upstream)};
  return env;
}

// The first flight of OpenSSL's client for `name` (none: no server_name extension), ALPN as given.
inline std::string openssl_client_hello(const char* name, const std::string& alpn = "") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (name != nullptr) SSL_set_tlsext_host_name(ssl, name);
  if (!alpn.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), alpn.size());
  SSL_connect(ssl);
  std::string bytes(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

// A golden page with "{port}" replaced by the listener's port.
inline std::string golden_page(const std::string& name, uint16_t port = 0) {
  std::string text = quarvo::testing::read_text(kProxyFixtures / name);
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

inline std::string page_response(uint16_t status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// How long a read of the sockets below waits for the next bytes. The limit is on the silence,
// renewed by every byte that comes, never on a whole transfer: a large body on a busy machine
// takes as long as it takes while it moves, and only a peer that stops sending runs into it.
inline constexpr std::chrono::milliseconds kSilence = std::chrono::seconds(60);

// A blocking client socket with a limit on the silence of every read, on a private io_context.
class BlockingSocket {
 public:
  explicit BlockingSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  static BlockingSocket connect(asio::io_context& io, uint16_t port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    s.set_option(tcp::no_delay(true));
    return BlockingSocket(std::move(s));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Reads until `n` bytes came, the peer ended its stream or nothing came for `silence`.
  std::string read_bytes(size_t n, std::chrono::milliseconds silence = kSilence) {
    std::string out;
    while (out.size() < n && !ended_ && wait_readable(silence)) read_some(out);
    return out;
  }
  // Reads until the peer ends its stream (or nothing came for `silence`: `ended()` tells).
  std::string read_to_end(std::chrono::milliseconds silence = kSilence) {
    std::string out;
    while (!ended_ && wait_readable(silence)) read_some(out);
    return out;
  }
  // Reads until `marker` has come (or the stream ended, or nothing came for `silence`).
  std::string read_until(std::string_view marker, std::chrono::milliseconds silence = kSilence) {
    std::string out;
    while (out.find(marker) == std::string::npos && !ended_ && wait_readable(silence)) read_some(out);
    return out;
  }
  bool ended() const { return ended_; }
  tcp::socket& socket() { return socket_; }

 private:
  bool wait_readable(std::chrono::milliseconds silence) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(silence.count())) > 0;
  }
  void read_some(std::string& out) {
    char buf[65536];
    asio::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      ended_ = true;
      return;
    }
    if (ec) {
      ended_ = true;
      return;
    }
    out.append(buf, n);
  }

  tcp::socket socket_;
  bool ended_ = false;
};

// A socket BIO whose writes are sent with MSG_NOSIGNAL: a write to a connection the peer has
// closed fails there (EPIPE) rather than ending the whole test binary with SIGPIPE, as OpenSSL's
// own socket BIO, which write()s, does.
inline BIO_METHOD* no_sigpipe_socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t length, size_t* written) -> int {
      BIO_clear_retry_flags(b);
      const ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, length,
                               MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) BIO_set_retry_write(b);
      if (n <= 0) return 0;
      *written = static_cast<size_t>(n);
      return 1;
    });
    BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t length, size_t* read) -> int {
      BIO_clear_retry_flags(b);
      const ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, length, 0);
      if (n < 0 && errno == EINTR) BIO_set_retry_read(b);
      if (n <= 0) return 0;
      *read = static_cast<size_t>(n);
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

// A TLS client with the server name `name` over a blocking socket; the server's certificate is
// not checked (the tests are about what passes after the handshake). Its writes never raise
// SIGPIPE (no_sigpipe_socket_method).
class BlockingTls {
 public:
  BlockingTls(BlockingSocket socket, const std::string& name)
      : socket_(std::move(socket)), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    BIO* bio = BIO_new(no_sigpipe_socket_method());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.socket().native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    handshake_done_ = SSL_connect(ssl_) == 1;
  }
  // Frees the session without a close notification; the socket closes with it.
  ~BlockingTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  BlockingTls(const BlockingTls&) = delete;
  BlockingTls& operator=(const BlockingTls&) = delete;
  bool handshake_done() const { return handshake_done_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) return;
      bytes.remove_prefix(n);
    }
  }
  // A close notification: the proxy reads it as the end of the request stream.
  void shutdown_send() { SSL_shutdown(ssl_); }
  // Reads until `n` bytes came, the connection ended or nothing came for `silence`.
  std::string read_bytes(size_t n, std::chrono::milliseconds silence = kSilence) {
    std::string out;
    while (!ended_ && out.size() < n) {
      if (SSL_pending(ssl_) == 0) {
        pollfd fd{socket_.socket().native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(silence.count())) <= 0) break;
      }
      char buf[16384];
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
        out.append(buf, got);
      } else if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ) {
        ended_ = true;  // the close notification, or the connection's end
      }
    }
    return out;
  }
  std::string read_to_end(std::chrono::milliseconds silence = kSilence) {
    return read_bytes(std::string::npos, silence);
  }
  bool ended() const { return ended_; }
  BlockingSocket& socket() { return socket_; }

 private:
  BlockingSocket socket_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool handshake_done_ = false;
  bool ended_ = false;
};

// A loopback server on its own threads that hands each accepted connection to `serve` (one
// thread per connection) and keeps what `serve` recorded of it. It listens on 127.0.0.1, or on
// the address given ([::1], say).
class Upstream {
 public:
  using Serve = std::function<void(BlockingSocket&, std::string& recorded)>;

  explicit Upstream(Serve serve, asio::ip::address address = asio::ip::address_v4::loopback())
      : serve_(std::move(serve)), acceptor_(io_) {
    const tcp::endpoint endpoint(address, 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    endpoint_ = acceptor_.local_endpoint();
    port_ = endpoint_.port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Upstream() {
    stopping_ = true;
    asio::error_code ec;
    tcp::socket wake(io_);
    wake.connect(endpoint_, ec);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  // The connections whose `serve` has returned.
  int finished() {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count(done_.begin(), done_.end(), true));
  }
  // The connections served so far.
  int accepted() {
    std::lock_guard guard(lock_);
    return static_cast<int>(recorded_.size());
  }
  // What was recorded of connection `i`, once its `serve` has returned (waits up to a minute,
  // which only a connection that never ends runs into).
  std::string recorded(size_t i) {
    std::unique_lock guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(60), [&] { return i < done_.size() && done_[i]; });
    return i < recorded_.size() ? recorded_[i] : std::string("<no such connection>");
  }

 private:
  void accept_loop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (stopping_) return;
      if (ec) continue;
      size_t index;
      {
        std::lock_guard guard(lock_);
        index = recorded_.size();
        recorded_.emplace_back();
        done_.push_back(false);
      }
      connections_.emplace_back([this, index, s = std::move(s)]() mutable {
        BlockingSocket socket(std::move(s));
        std::string recorded;
        serve_(socket, recorded);
        std::lock_guard guard(lock_);
        recorded_[index] = std::move(recorded);
        done_[index] = true;
        cv_.notify_all();
      });
    }
  }

  Serve serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> recorded_;
  std::vector<bool> done_;
};

// A whole answer that closes the connection, one that keeps it, and the switch of a WebSocket
// handshake.
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
inline const std::string kKeptOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
inline const std::string kSwitched =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Switches protocols on the first head, then sends back every byte it gets; records the head and
// those bytes.
inline Upstream::Serve switch_and_echo() {
  return [](BlockingSocket& s, std::string& recorded) {
    recorded = s.read_until("\r\n\r\n");
    s.send(kSwitched);
    for (;;) {
      const std::string piece = s.read_bytes(1);
      if (piece.empty()) return;
      recorded += piece;
      s.send(piece);
    }
  };
}

// Answers the first request once it is whole (or the proxy ended the stream first), then records
// everything else until the proxy ends the stream: `recorded` holds every byte that came, the
// first request's and any after its answer.
inline bool read_request(BlockingSocket& s, std::string& pending, std::string& recorded);
inline Upstream::Serve record_until_end(std::string response) {
  return [response](BlockingSocket& s, std::string& recorded) {
    std::string pending;
    const bool whole = read_request(s, pending, recorded);
    recorded += pending;
    s.send(response);
    if (whole) recorded += s.read_to_end();
  };
}

// Reads one request, head and body (by its Content-Length or chunked), from `s` into `recorded`
// byte for byte, with `pending` holding what was read past it. False when the stream ended first.
inline bool read_request(BlockingSocket& s, std::string& pending, std::string& recorded) {
  const auto fill = [&] {
    const std::string more = s.read_bytes(1);
    pending += more;
    return !more.empty();
  };
  const auto take = [&](size_t n) {
    recorded += pending.substr(0, n);
    pending.erase(0, n);
  };
  while (pending.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) return false;
  }
  const size_t end = pending.find("\r\n\r\n") + 4;
  std::string head = pending.substr(0, end);
  take(end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      while (pending.find("\r\n") == std::string::npos) {
        if (!fill()) return false;
      }
      const size_t line = pending.find("\r\n") + 2;
      const uint64_t size = std::stoull(pending.substr(0, line), nullptr, 16);
      take(line);
      if (size == 0) break;
      while (pending.size() < size + 2) {
        if (!fill()) return false;
      }
      take(size + 2);
    }
    // The trailer section, through its empty line.
    for (;;) {
      while (pending.find("\r\n") == std::string::npos) {
        if (!fill()) return false;
      }
      const size_t line = pending.find("\r\n") + 2;
      take(line);
      if (line == 2) return true;
    }
  }
  const size_t at = head.find("content-length: ");
  const uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  while (pending.size() < length) {
    if (!fill()) return false;
  }
  take(length);
  return true;
}

// Records every request byte for byte and answers each with `response` (one that keeps the
// connection), until the proxy ends the stream.
inline Upstream::Serve record_each_request(std::string response = kKeptOk) {
  return [response](BlockingSocket& s, std::string& recorded) {
    std::string pending;
    while (read_request(s, pending, recorded)) s.send(response);
  };
}

// A small HTTP/1.1 server: for each request (head, then a Content-Length body), records the
// head and answers "<n> bytes, sum <s>" about the body; ends when the proxy ends its stream.
inline Upstream::Serve answer_each_request() {
  return [](BlockingSocket& s, std::string& recorded) {
    std::string pending;
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        const std::string more = s.read_bytes(1);
        if (more.empty()) return;
        pending += more;
      }
      const size_t end = pending.find("\r\n\r\n") + 4;
      const std::string head = pending.substr(0, end);
      pending.erase(0, end);
      recorded += head;
      uint64_t length = 0;
      const size_t at = head.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
      uint64_t got = 0, sum = 0;
      while (got < length) {
        if (pending.empty()) pending = s.read_bytes(1);
        if (pending.empty()) return;
        const size_t take = std::min<uint64_t>(length - got, pending.size());
        for (size_t i = 0; i < take; ++i) sum = (sum * 31 + static_cast<unsigned char>(pending[i])) % 1000000007;
        got += take;
        pending.erase(0, take);
      }
      const std::string body = std::to_string(got) + " bytes, sum " + std::to_string(sum);
      s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  };
}

}  // namespace quarvo::proxy::testing
