#pragma once
// The client side of a proxy connection, over plain TCP or over a TLS session the proxy
// terminated: the few steps the connection and the forwarding take on it. Both kinds answer the
// same three calls, so one connection handler (connection.hpp, forward.hpp) serves both
// listeners.
//
//  - read_some: up to the buffer's size of the client's bytes; a count of 0 or an error is the
//    end of the stream;
//  - write_all: every byte, true when all were sent;
//  - shutdown_send: ends what the proxy sends (over TLS after the close notification is out);
//  - read_now, write_now, unsent, socket_of: the same without waiting, for the relay (pump.hpp).
//
// The stream lives in the connection task's frame and every step is awaited there, on the
// connection's strand; at most one write and one read are under way at a time.

#include <cstddef>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"

namespace quarvo::proxy {

using tcp = asio::ip::tcp;

runtime::Task<std::pair<asio::error_code, size_t>> read_some(tcp::socket& s, asio::mutable_buffer buf);
runtime::Task<bool> write_all(tcp::socket& s, std::string_view bytes);
runtime::Task<void> shutdown_send(tcp::socket& s);

// The steps that never wait, for the relay (pump.hpp), on a socket in non-blocking mode: what the
// socket reads or takes now, or would_block.
std::pair<asio::error_code, size_t> read_now(tcp::socket& s, asio::mutable_buffer buf);
std::pair<asio::error_code, size_t> write_now(tcp::socket& s, std::string_view bytes);
inline bool unsent(const tcp::socket&) { return false; }
inline tcp::socket& socket_of(tcp::socket& s) { return s; }

}  // namespace quarvo::proxy
