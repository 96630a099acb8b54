#include "runtime/loopback.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::runtime {

namespace {

using tcp = asio::ip::tcp;

// A connection to a loopback port that nothing listens on can meet itself: when the port lies in
// the kernel's range for local ends, the connect may pick that very port as its own end, and the
// two ends of the one socket are joined (a simultaneous open). What it "receives" is what it sent,
// and it holds the port against the service that should listen there. Such a socket is no
// connection: it is closed and counts as refused.
bool connected_to_itself(const tcp::socket& socket) {
  asio::error_code local_error;
  asio::error_code remote_error;
  const tcp::endpoint local = socket.local_endpoint(local_error);
  const tcp::endpoint remote = socket.remote_endpoint(remote_error);
  return !local_error && !remote_error && local == remote;
}

Task<asio::error_code> connect_once(tcp::socket& socket, const tcp::endpoint& to) {
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto [error] = co_await socket.async_connect(to, kNoThrow);
  if (!error && connected_to_itself(socket)) error = asio::error::connection_refused;
  if (error) {
    asio::error_code ignored;
    socket.close(ignored);
  }
  co_return error;
}

}  // namespace

Task<asio::error_code> connect_loopback(tcp::socket& socket, uint16_t port) {
  const asio::error_code v4_error = co_await connect_once(socket, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4_error || v4_error != asio::error::connection_refused) co_return v4_error;
  const asio::error_code v6_error = co_await connect_once(socket, tcp::endpoint(asio::ip::address_v6::loopback(), port));
  if (!v6_error) co_return v6_error;
  co_return v4_error;
}

}  // namespace quarvo::runtime
