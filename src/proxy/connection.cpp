#include "proxy/connection.hpp"

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "proxy/http_head.hpp"
#include "proxy/pages.hpp"
#include "proxy/routing.hpp"
#include "proxy/shared_tools.hpp"
#include "proxy/tls_stream.hpp"
#include "records/env_file.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kHeadRead = 4096;

// One read of at most 4096 bytes before the deadline: the count, or none when the deadline
// passed, on an error or at the end of the stream.
template <class Client>
runtime::Task<std::optional<size_t>> read_before(Client& client, std::array<char, kHeadRead>& buf,
                                                 std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (read_some(client, asio::buffer(buf)) || timer.async_wait(kNoThrow));
  if (result.index() != 0) co_return std::nullopt;
  const auto [ec, n] = std::get<0>(result);
  if (ec || n == 0) co_return std::nullopt;
  co_return n;
}

// The client's address as the upstream is told it (X-Forwarded-For); empty when the socket no
// longer knows it.
template <class Client>
std::string client_address(Client& client) {
  asio::error_code ec;
  const tcp::endpoint peer = socket_of(client).remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

template <class Client>
runtime::Task<void> answer(Client& client, uint16_t status, std::string_view reason, std::string body,
                           std::chrono::steady_clock::duration linger) {
  co_await write_response_and_close(client, simple_response(status, reason, body), linger);
}

}  // namespace

runtime::Task<void> handle_http_connection(tcp::socket client, uint16_t listener_port,
                                           std::string listener_scheme) {
  co_await handle_http_connection(std::move(client), listener_port, std::move(listener_scheme),
                                  ConnectionLimits{});
}

runtime::Task<void> handle_http_connection(tcp::socket client, uint16_t listener_port,
                                           std::string listener_scheme, ConnectionLimits limits) {
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  co_await serve_http(std::move(client), listener_port, std::move(listener_scheme), limits);
}

template <class Client>
runtime::Task<void> serve_http(Client client, uint16_t listener_port, std::string listener_scheme,
                               ConnectionLimits limits) {
  // The first head: every byte read so far, up to the read that completes it. Its first byte
  // must come within the head time of the start, and the whole head within the head time of
  // that byte.
  std::string buffer;
  std::array<char, kHeadRead> chunk;
  HeadScan scan;
  auto deadline = std::chrono::steady_clock::now() + limits.head;
  for (;;) {
    const auto n = co_await read_before(client, chunk, deadline);
    if (!n) {
      // Closed without a reply, but in order: over TLS the client's close notification is
      // answered with ours.
      co_await write_response_and_close(client, std::string(), limits.linger);
      co_return;
    }
    if (buffer.empty()) deadline = std::chrono::steady_clock::now() + limits.head;
    buffer.append(chunk.data(), *n);
    scan = scan_head(buffer);
    if (scan.kind == HeadScan::Kind::Complete) break;
    if (scan.kind == HeadScan::Kind::Malformed) {
      co_await answer(client, 400, "Bad Request", bad_request_page(), limits.linger);
      co_return;
    }
    if (buffer.size() >= kHeadLimit) break;
  }
  if (scan.kind != HeadScan::Kind::Complete || scan.length > kHeadLimit) {
    co_await answer(client, 431, "Request Header Fields Too Large", head_too_large_page(), limits.linger);
    co_return;
  }
  const std::string_view head = std::string_view(buffer).substr(scan.skip, scan.length);
  if (!rewrite_request_head(head, listener_port, listener_scheme)) {
    co_await answer(client, 400, "Bad Request", bad_request_page(), limits.linger);
    co_return;
  }
  const std::optional<RequestHost> host = parse_request_head(head);
  ForwardFacts facts{listener_port, listener_scheme, std::string(), client_address(client),
                     host ? host->routing_host : std::string()};

  const auto tool = tool_for_host(host ? std::string_view(host->routing_host) : std::string_view());
  if (tool) {
    const std::string_view name = tool_name(*tool);
    // The proxy logs into the tool itself: another user's program gets the tool's 403 page, and
    // the tool isn't even started for it.
    if (!client_is_own_user(socket_of(client))) {
      co_await answer(client, 403, "Forbidden", tool_refused_page(name), limits.linger);
      co_return;
    }
    // The tool's start reads files, probes ports and launches a process: the shared runtime's
    // work, never this connection thread's, whose other connections it would hold up.
    auto start = tool_starter().start_tool(*tool);
    const Result<uint16_t> port = co_await runtime::on_strand(runtime::new_strand(), std::move(start));
    if (!port) {
      co_await answer(client, 503, "Service Unavailable", tool_unavailable_page(name, port.error()), limits.linger);
      co_return;
    }
    facts.authorization = tool_starter().upstream_authorization(*tool);
    auto back = co_await forward_request(std::move(buffer), std::move(client), *port, std::move(facts), limits);
    if (back) {
      co_await answer(*back, 502, "Bad Gateway",
                      tool_unavailable_page(name, fmt::format("{} isn't responding. Try again.", name)),
                      limits.linger);
    }
    co_return;
  }

  // One look at the environments for the whole connection: routing and the 404 page share it.
  const std::shared_ptr<const EnvsSnapshot> snapshot = envs_cache().load(records::envs_path());
  if (snapshot->unreadable) {
    co_await answer(client, 503, "Service Unavailable", envs_unreadable_page(*snapshot->unreadable), limits.linger);
    co_return;
  }
  const Route route = route_request(host, *snapshot, supervisor_has_running);
  const auto* const found = std::get_if<NotFoundRoute>(&route);
  if (found != nullptr) {
    co_await answer(client, 404, "Not Found",
                    not_found_page(found->shown_host, listener_port, listener_scheme, snapshot->envs),
                    limits.linger);
    co_return;
  }
  const auto* const service = std::get_if<ServiceRoute>(&route);
  if (service != nullptr) {
    auto back = co_await forward_request(std::move(buffer), std::move(client), service->port, std::move(facts), limits);
    if (back) {
      co_await answer(*back, 502, "Bad Gateway", not_running_page(*service->env), limits.linger);
    }
    co_return;
  }
  const auto* const stopped = std::get_if<NotRunningRoute>(&route);
  if (stopped != nullptr) {
    co_await answer(client, 502, "Bad Gateway", not_running_page(*stopped->env), limits.linger);
    co_return;
  }
  const auto* no_web = std::get_if<NoWebServiceRoute>(&route);
  if (no_web != nullptr) {
    co_await answer(client, 502, "Bad Gateway", no_web_service_page(*no_web->env), limits.linger);
  }
}

template runtime::Task<void> serve_http(tcp::socket, uint16_t, std::string, ConnectionLimits);
template runtime::Task<void> serve_http(TlsStream, uint16_t, std::string, ConnectionLimits);

}  // namespace quarvo::proxy
