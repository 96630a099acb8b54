#pragma once
// Connecting to a local service by its port. A service that is told to listen on "localhost" may
// bind 127.0.0.1 or [::1], whichever the system's resolver names first, so a connection that
// 127.0.0.1 refuses is tried once more at [::1] on the same port.

#include <cstdint>

#include "runtime/runtime.hpp"

namespace quarvo::runtime {

// Connects `socket` (not yet open) to 127.0.0.1 at `port`; when that is refused, to [::1] at the
// same port. No error: connected (to whichever answered). Otherwise the error of the 127.0.0.1
// attempt, and the socket is closed. A socket that came to be connected to itself (nothing
// listened, and the kernel gave it the port itself as its own end) is closed and counts as
// refused: neither readiness probes nor forwarding ever take their own bytes for an answer.
Task<asio::error_code> connect_loopback(asio::ip::tcp::socket& socket, uint16_t port);

}  // namespace quarvo::runtime
