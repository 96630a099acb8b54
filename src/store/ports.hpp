#pragma once
// Loopback ports for services, web servers' HTTPS and the shared tools. A port may be handed out
// when no environment records it, no other allocation holds it, and nothing answers on it at
// 127.0.0.1. Handed-out runs stay in RESERVED_PORTS until their holder has recorded them (or no
// longer needs them) and releases them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarvo::store {

// The variable that moves every search for free ports: when it holds a port from 1 to 65534, each
// allocation below starts there whatever its base (a service's, a web server's HTTPS port, the
// shared tools' web ports). Users leave it unset; a test sets it to give a run of the program
// ports of its own.
constexpr std::string_view kFirstPortVariable = "QUARVO_FIRST_PORT";
// That variable's port; none when it is unset or holds anything but such a port.
std::optional<uint16_t> first_port_override();

// Finds `count` consecutive ports (0 counts as 1) from `base` upwards (none, 0 and 65535 mean
// 3000; kFirstPortVariable, when set, in place of any base), reserves them and returns the first. The recorded ports of the service `exclude` don't
// count as in use, so that a service can be given its own ports again. When no run fits below
// 65535 the start of the search is returned and nothing is reserved.
//
// Never suspends: it reads environments.json and probes on the calling thread (at most 150 ms
// of connect wait per probed port), so a task calls it directly. Concurrent calls never hand out
// overlapping runs.
uint16_t allocate_ports(std::optional<std::string_view> exclude, uint16_t count,
                        std::optional<uint16_t> base);

// Reserves this one port as it is (a port kept from an earlier run, say, and found free), so that
// no allocation hands it out until it is released: false, and nothing reserved, when another
// reservation holds it already.
bool reserve_port(uint16_t port);

// Ends the reservation of these ports; ports that aren't reserved are ignored.
void release_ports(const std::vector<uint16_t>& ports);

// The ports one change has reserved, released when the change is done with them: on every way out,
// refusals included. Declared before ENV_STORE_LOCK is taken, it releases after the lock is given
// back, once the ports are recorded in environments.json or no longer wanted.
class TakenPorts {
 public:
  TakenPorts() = default;
  ~TakenPorts() { release_ports(ports_); }
  TakenPorts(const TakenPorts&) = delete;
  TakenPorts& operator=(const TakenPorts&) = delete;

  void add(const std::vector<uint16_t>& ports) { ports_.insert(ports_.end(), ports.begin(), ports.end()); }
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  std::vector<uint16_t> ports_;
};

// True when the port can be bound on 127.0.0.1 and nothing connects on it within 150 ms.
// Blocks its thread for at most that wait plus the socket calls.
bool port_is_free(uint16_t port);

// The ports reserved at this moment, ascending; for diagnostics and tests.
std::vector<uint16_t> reserved_ports_snapshot();

}  // namespace quarvo::store
