#include "proxy/https.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "proxy/client_hello.hpp"
#include "proxy/listener.hpp"
#include "proxy/pages.hpp"
#include "proxy/pump.hpp"
#include "proxy/routing.hpp"
#include "proxy/tls_stream.hpp"
#include "records/env_file.hpp"
#include "runtime/loopback.hpp"
#include "tls/server_config.hpp"
#include "util/host_name.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kHelloRead = 4096;
constexpr size_t kPeekLimit = 16384;

// The running HTTPS listener; `stopping` as in the HTTP listener's slot: listeners told to stop
// and not yet waited for, which the next start waits for before it binds.
struct HttpsListenerSlot {
  std::mutex lock;
  std::shared_ptr<runtime::StoppableTask> task;
  uint16_t port = 0;
  std::vector<std::shared_ptr<runtime::StoppableTask>> stopping;
};

HttpsListenerSlot& HTTPS_LISTENER_SLOT() {
  static HttpsListenerSlot* slot = new HttpsListenerSlot();  // never destroyed: tasks may end after main
  return *slot;
}

struct LastError {
  std::mutex lock;
  std::optional<std::string> text;
};

LastError& HTTPS_LAST_ERROR() {
  static LastError* e = new LastError();
  return *e;
}

void set_last_error(std::optional<std::string> text) {
  LastError& e = HTTPS_LAST_ERROR();
  std::lock_guard guard(e.lock);
  e.text = std::move(text);
}

std::mutex LIMITS_LOCK;
HttpsLimits LIMITS;

HttpsLimits current_limits() {
  std::lock_guard guard(LIMITS_LOCK);
  return LIMITS;
}

// One direction of a pass-through: at its end, the other side's sending side is shut down; when
// it failed, or its destination took nothing for the stall time, both sockets are cancelled,
// which ends the other direction too.
runtime::Task<void> copy_direction(tcp::socket& from, tcp::socket& to, std::chrono::steady_clock::duration stall) {
  OpenGate opaque;
  const PumpEnd end = co_await pump(from, to, kUntilTheEnd, opaque, stall);
  asio::error_code ignored;
  if (end == PumpEnd::SourceEnded) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // A side that stopped reading is given up with a reset, as the forwarding does (forward.cpp).
  if (end == PumpEnd::SinkStalled) {
    from.set_option(asio::socket_base::linger(true, 0), ignored);
    to.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  from.cancel(ignored);
  to.cancel(ignored);
}

// The client back when the web server's port can't be reached; none once the exchange ran.
runtime::Task<std::optional<tcp::socket>> pass_through(tcp::socket client, std::string peeked, uint16_t port,
                                                       std::chrono::steady_clock::duration stall) {
  tcp::socket upstream(co_await asio::this_coro::executor);
  const asio::error_code connect_error = co_await runtime::connect_loopback(upstream, port);
  if (connect_error) co_return std::optional<tcp::socket>(std::move(client));
  asio::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  upstream.non_blocking(true, ignored);
  client.non_blocking(true, ignored);
  auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(peeked), kNoThrow);
  if (ec || n != peeked.size() || n == 0) co_return std::nullopt;
  co_await (copy_direction(client, upstream, stall) && copy_direction(upstream, client, stall));
  co_return std::nullopt;
}

// One read of the ClientHello within the limit: the count, or none (time-out, error, end).
runtime::Task<std::optional<size_t>> read_hello(tcp::socket& client, asio::mutable_buffer buf,
                                                std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (client.async_read_some(buf, kNoThrow) || timer.async_wait(kNoThrow));
  if (result.index() != 0) co_return std::nullopt;
  const auto [ec, n] = std::get<0>(result);
  if (ec || n == 0) co_return std::nullopt;
  co_return n;
}

// Bytes that begin as an HTTP request does (a method's capital letter) rather than as a TLS
// record (22): someone typed http:// with the HTTPS port.
bool looks_like_plain_http(std::string_view peeked) { return !peeked.empty() && peeked[0] >= 'A' && peeked[0] <= 'Z'; }

// `domains`: the environments' domains as this connection's snapshot has them, which choose the
// certificate the name is answered with.
runtime::Task<void> terminate(tcp::socket client, std::string peeked, std::string name,
                              std::vector<std::string> domains, uint16_t listener_port, HttpsLimits limits,
                              std::chrono::steady_clock::time_point deadline) {
  // Nearly always the configuration is cached, and is taken here without leaving the connection's
  // thread; only a name without one (a new environment's first connection, a name no environment
  // has, a renewal) goes to the blocking pool, where its certificate is issued.
  Result<std::shared_ptr<SSL_CTX>> config = fail(std::string());
  std::shared_ptr<SSL_CTX> cached = tls::cached_server_config(name, domains);
  if (cached) {
    config = std::move(cached);
  } else {
    auto build = [name, domains = std::move(domains)] { return tls::server_config_for_host(name, domains); };
    try {
      config = co_await runtime::run_blocking(std::move(build));
    } catch (...) {
      co_return;  // the blocking job failed: closed without a word
    }
  }
  if (!config) {
    std::fprintf(stderr, "[quarvo] no certificate for %s: %s\n", name.c_str(), config.error().c_str());
    std::fflush(stderr);
    co_return;
  }
  TlsStream stream(std::move(client), *config);
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return;
  const bool done = co_await tls_handshake(stream, std::move(peeked), left);
  if (!done) co_return;
  co_await serve_http(std::move(stream), listener_port, "https", limits.connection);
}

runtime::Task<void> https_accept_loop(tcp::acceptor listener, uint16_t port) {
  for (;;) {
    auto [ec, accepted] = co_await listener.async_accept(kNoThrow);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (ec) {
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    runtime::ConnectionPlace place = runtime::place_connection();
    tcp::socket socket = runtime::settle(std::move(accepted), place);
    asio::co_spawn(place.strand, handle_proxy_connection(std::move(socket), port, current_limits()),
                   [count = std::move(place.count)](std::exception_ptr e) {
                     runtime::report_background_failure("HTTPS connection", e);
                   });
  }
}

}  // namespace

std::optional<uint16_t> proxied_server_running(const records::Environment& env) {
  if (!env.proxy_service_id) return std::nullopt;
  const records::ServiceConfig* service = nullptr;
  for (const auto& s : env.services) {
    if (s.id == *env.proxy_service_id) {
      service = &s;
      break;
    }
  }
  if (service == nullptr) return std::nullopt;
  if (service->kind != records::ServiceKind::Nginx && service->kind != records::ServiceKind::Apache) {
    return std::nullopt;
  }
  const std::optional<uint16_t> port = process::tls_passthrough_port(service->id);
  if (!port) return std::nullopt;
  const auto status = process::service_status(service->id);
  if (!status || status->status != process::ServiceState::Running) return std::nullopt;
  return port;
}

runtime::Task<void> handle_proxy_connection(tcp::socket client, uint16_t listener_port, HttpsLimits limits) {
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  std::string peeked;
  std::array<char, kHelloRead> chunk;
  HelloInspection hello = inspect_client_hello(peeked);
  // The handshake's whole time, ClientHello included, counts from its first byte: a client that
  // drips its hello a byte at a time, each within the time of one read, is still closed then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (std::holds_alternative<HelloNeedMore>(hello) && !looks_like_plain_http(peeked)) {
    if (peeked.size() >= kPeekLimit) co_return;
    auto limit = limits.hello_read;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return;
      limit = std::min(limit, left);
    }
    const size_t room = std::min(kHelloRead, kPeekLimit - peeked.size());
    const auto n = co_await read_hello(client, asio::buffer(chunk.data(), room), limit);
    if (!n) co_return;
    if (!deadline) deadline = std::chrono::steady_clock::now() + limits.handshake;
    peeked.append(chunk.data(), *n);
    hello = inspect_client_hello(peeked);
  }
  if (looks_like_plain_http(peeked)) {
    co_await write_response_and_close(client, simple_response(400, "Bad Request", plain_http_page()),
                                      limits.connection.linger);
    co_return;
  }
  const auto* named = std::get_if<HelloServerName>(&hello);
  if (named == nullptr || !util::is_localhost_name(named->name)) co_return;
  std::string name = named->name;

  const std::shared_ptr<const EnvsSnapshot> snapshot = envs_cache().load(records::envs_path());
  if (name != "mail.localhost" && name != "phpmyadmin.localhost") {
    const records::Environment* env = env_for_host(name, *snapshot);
    const std::optional<uint16_t> tls_port = env != nullptr ? proxied_server_running(*env) : std::nullopt;
    if (tls_port) {
      auto back = co_await pass_through(std::move(client), peeked, *tls_port, limits.connection.stall);
      if (!back) co_return;
      client = std::move(*back);
    }
  }
  co_await terminate(std::move(client), std::move(peeked), std::move(name), snapshot->lowered_domains, listener_port,
                     limits, *deadline);
}

runtime::Task<uint16_t> start_https_listener(uint16_t first) {
  std::vector<std::shared_ptr<runtime::StoppableTask>> old;
  {
    HttpsListenerSlot& slot = HTTPS_LISTENER_SLOT();
    std::lock_guard guard(slot.lock);
    if (slot.task) old.push_back(std::move(slot.task));
    slot.task = nullptr;
    for (auto& t : slot.stopping) old.push_back(std::move(t));
    slot.stopping.clear();
  }
  for (auto& task : old) co_await stop_listener(task);
  set_last_error(std::nullopt);

  auto bound = bind_loopback(first);
  if (!bound) {
    std::fprintf(stderr, "Could not start HTTPS listener: %s\n", bound.error().c_str());
    std::fflush(stderr);
    set_last_error(bound.error());
    co_return uint16_t{0};
  }
  const uint16_t port = bound->port;
  auto task = runtime::StoppableTask::start_on(runtime::listener_executor(),
                                              https_accept_loop(std::move(bound->acceptor), port), "HTTPS listener");
  {
    HttpsListenerSlot& slot = HTTPS_LISTENER_SLOT();
    std::lock_guard guard(slot.lock);
    if (slot.task) {
      slot.task->request_stop();
      slot.stopping.push_back(std::move(slot.task));
    }
    slot.task = std::move(task);
    slot.port = port;
  }
  set_last_error(std::nullopt);
  co_return port;
}

void stop_https_listener() {
  HttpsListenerSlot& slot = HTTPS_LISTENER_SLOT();
  std::lock_guard guard(slot.lock);
  if (!slot.task) return;
  slot.task->request_stop();
  slot.stopping.push_back(std::move(slot.task));
  slot.task = nullptr;
}

core::ListenerState https_listener_state() {
  HttpsListenerSlot& slot = HTTPS_LISTENER_SLOT();
  std::lock_guard guard(slot.lock);
  return slot.task ? core::ListenerState{true, slot.port} : core::ListenerState{};
}

std::optional<std::string> https_last_error() {
  LastError& e = HTTPS_LAST_ERROR();
  std::lock_guard guard(e.lock);
  return e.text;
}

void clear_https_last_error() { set_last_error(std::nullopt); }

void set_https_limits(HttpsLimits limits) {
  std::lock_guard guard(LIMITS_LOCK);
  LIMITS = limits;
}

}  // namespace quarvo::proxy
