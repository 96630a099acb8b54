#pragma once
// What differs between systems when a listener binds a loopback port, and who is at the other end
// of a loopback connection.

#include <array>
#include <cstdint>

#include "util/result.hpp"

namespace quarvo::platform {

// Whether a listener should set the reuse-address option, which lets it bind a port that an
// earlier listener's connections still hold in TIME_WAIT (a restart on the same port). Here that
// never lets two listeners share a port; on Windows the same option would let a second listener
// take a port in use, so there it is not set.
bool listeners_reuse_address();

// One end of a TCP connection: an IPv4 address (the first 4 bytes) or an IPv6 one, in network
// byte order, and the port.
struct TcpEndpoint {
  bool v6 = false;
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
};

// Whether the socket at the other end of a loopback TCP connection belongs to the user this
// process runs as. `local` is this side's end, `peer` the other's. The kernel is asked, never the
// peer: here the socket table (sock_diag over netlink) names the user that owns the peer's socket;
// on Windows the TCP table names the owning process, whose token names its user. A socket the
// table no longer holds as a live connection (closed, in TIME_WAIT) belongs to nobody. Fails with
// the system's text when the table can't be asked.
Result<bool> loopback_peer_is_own_user(const TcpEndpoint& local, const TcpEndpoint& peer);

// Who holds the listening socket that a connection to the loopback address (127.0.0.1, or [::1]
// with `v6`) at `port` would reach, asked of the kernel without connecting (here one exact lookup
// in the socket table, sock_diag over netlink, which finds the listener as an incoming connection
// would; on Windows the TCP table's listening row and its owning process's user). A listener on
// the wildcard address (0.0.0.0, or [::] taking both families) counts for the address it takes.
// Ours: the user this process runs as, or the system's administrator (root here), whose programs
// reach everything of this user's anyway (a container runtime's port forwarder, say). Fails with
// the system's text when the table can't be asked.
enum class ListenerOwner { None, Ours, OtherUser };
Result<ListenerOwner> loopback_listener_owner(bool v6, uint16_t port);

}  // namespace quarvo::platform
