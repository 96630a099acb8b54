#include "runtime/loopback.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::runtime {

Task<asio::error_code> connect_loopback(asio::ip::tcp::socket& socket, uint16_t port) {
  using tcp = asio::ip::tcp;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto [v4_error] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (!v4_error || v4_error != asio::error::connection_refused) co_return v4_error;
  asio::error_code ignored;
  socket.close(ignored);
  auto [v6_error] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v6::loopback(), port), kNoThrow);
  if (!v6_error) co_return v6_error;
  socket.close(ignored);
  co_return v4_error;
}

}  // namespace quarvo::runtime
