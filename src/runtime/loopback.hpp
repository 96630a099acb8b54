#pragma once
// Connecting to a local service by its port. A service that is told to listen on "localhost" may
// bind 127.0.0.1 or [::1], whichever the system's resolver names first, so both loopback
// addresses are candidates; but a port of one address says nothing of the other's: another local
// user may listen on 127.0.0.1 at the port of a service that holds [::1] alone. So the listener
// each address would reach is asked of the kernel first (platform::loopback_listener_owner), and
// only one of this user's (or the administrator's) is connected to: another user's listener gets
// no connection and no byte.

#include <cstdint>

#include "runtime/runtime.hpp"

namespace quarvo::runtime {

// Connects `socket` (not yet open) to the port's listener of this user: at 127.0.0.1 when that
// is one, else at [::1] when that is one. Where the kernel's table can't be asked, the address is
// tried as it is. No error: connected. Otherwise connection_refused when no address has such a
// listener (or one refused), else the error of the attempt that failed, and the socket is closed.
// A socket that came to be connected to itself (nothing listened, and the kernel gave it the port
// itself as its own end) is closed and counts as refused: neither readiness probes nor forwarding
// ever take their own bytes for an answer.
Task<asio::error_code> connect_loopback(asio::ip::tcp::socket& socket, uint16_t port);

}  // namespace quarvo::runtime
