#pragma once
// What differs between systems when a listener binds a loopback port.

namespace quarvo::platform {

// Whether a listener should set the reuse-address option, which lets it bind a port that an
// earlier listener's connections still hold in TIME_WAIT (a restart on the same port). Here that
// never lets two listeners share a port; on Windows the same option would let a second listener
// take a port in use, so there it is not set.
bool listeners_reuse_address();

}  // namespace quarvo::platform
