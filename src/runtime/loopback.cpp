#include "runtime/loopback.hpp"

#include "platform/sockets.hpp"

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
  // A named array rather than a braced list: its elements outlive every suspension of the loop.
  static constexpr bool kFamilies[] = {false, true};
  asio::error_code first_error;
  for (const bool v6 : kFamilies) {
    const Result<platform::ListenerOwner> owner = platform::loopback_listener_owner(v6, port);
    // A listener of nobody, or of another user, is passed over without a connection.
    if (owner && *owner != platform::ListenerOwner::Ours) continue;
    const tcp::endpoint to(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback()),
                           port);
    const asio::error_code error = co_await connect_once(socket, to);
    if (!error) co_return error;
    if (error != asio::error::connection_refused) co_return error;
    if (!first_error) first_error = error;
  }
  // No address was tried, or each refused: a socket opened (and bound) beforehand is closed too.
  asio::error_code ignored;
  socket.close(ignored);
  co_return first_error ? first_error : asio::error_code(asio::error::connection_refused);
}

}  // namespace quarvo::runtime
