#include "store/ports.hpp"

#include "platform/sockets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "records/env_file.hpp"
#include "runtime/asio.hpp"

namespace quarvo::store {

using records::ServiceKind;
using records::envs_path;
using records::read_envs;

namespace {

using PortSet = std::unordered_set<uint16_t>;

// Ports handed out and not yet released. Only allocate_ports inserts, only release_ports removes.
struct ReservedPorts {
  std::mutex lock;
  PortSet ports;
};
// Never destroyed: tasks on the runtime's threads may still hand ports back while the process ends.
ReservedPorts& RESERVED_PORTS = *new ReservedPorts();

constexpr uint16_t kDefaultStart = 3000;
constexpr auto kConnectWait = std::chrono::milliseconds(150);

// The ports that environments.json records, but those of the service `exclude`; a FastCGI PHP
// service records its whole worker run. An unreadable file records nothing here: every port is
// still tried for being free, and the change that would record the port refuses to save over a
// file it can't read.
PortSet recorded_ports(std::optional<std::string_view> exclude) {
  PortSet out;
  const auto envs = read_envs(envs_path());
  if (!envs) return out;
  for (const auto& env : *envs) {
    for (const auto& service : env.services) {
      if (!service.port || (exclude && service.id == *exclude)) continue;
      const uint32_t first = *service.port;
      uint32_t n = 1;
      if (service.kind == ServiceKind::Php && service.php && service.php->mode == "fastcgi") {
        n = std::max<uint32_t>(service.php->workers, 1);
      }
      for (uint32_t p = first; p < first + n && p <= 65535; ++p) out.insert(static_cast<uint16_t>(p));
    }
  }
  return out;
}

bool is_reserved(uint16_t port) {
  std::lock_guard hold(RESERVED_PORTS.lock);
  return RESERVED_PORTS.ports.contains(port);
}

// Tests the run against the reservations and reserves it, in one hold of the lock. Returns the
// first port that another allocation took meanwhile (nothing is then reserved), or none.
std::optional<uint16_t> reserve_run(uint32_t first, uint32_t count) {
  std::lock_guard hold(RESERVED_PORTS.lock);
  for (uint32_t p = first; p < first + count; ++p) {
    if (RESERVED_PORTS.ports.contains(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  for (uint32_t p = first; p < first + count; ++p) RESERVED_PORTS.ports.insert(static_cast<uint16_t>(p));
  return std::nullopt;
}

void unreserve_run(uint32_t first, uint32_t count) {
  std::lock_guard hold(RESERVED_PORTS.lock);
  for (uint32_t p = first; p < first + count; ++p) RESERVED_PORTS.ports.erase(static_cast<uint16_t>(p));
}

std::optional<uint16_t> first_in(const PortSet& set, uint32_t first, uint32_t count) {
  for (uint32_t p = first; p < first + count; ++p) {
    if (set.contains(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> first_port_override() {
  const char* text = std::getenv(std::string(kFirstPortVariable).c_str());
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 65535) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
  }
  if (value < 1 || value > 65534) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t allocate_ports(std::optional<std::string_view> exclude, uint16_t count,
                        std::optional<uint16_t> base) {
  const uint32_t n = count == 0 ? 1 : count;
  if (const auto first = first_port_override()) base = first;
  const uint16_t start = (base && *base >= 1 && *base <= 65534) ? *base : kDefaultStart;
  PortSet in_use = recorded_ports(exclude);
  PortSet probed_free;  // each port is probed at most once per call
  uint32_t s = start;
  while (s + n <= 65535) {
    std::optional<uint32_t> failed_at;
    for (uint32_t p = s; p < s + n; ++p) {
      const auto port = static_cast<uint16_t>(p);
      if (in_use.contains(port) || is_reserved(port)) {
        failed_at = p;
        break;
      }
      if (!probed_free.contains(port)) {
        if (!port_is_free(port)) {
          failed_at = p;
          break;
        }
        probed_free.insert(port);
      }
    }
    if (failed_at) {
      s = *failed_at + 1;
      continue;
    }
    // Another allocation may have taken part of the run while it was probed.
    if (const auto taken = reserve_run(s, n)) {
      s = *taken + 1u;
      continue;
    }
    // An environment saved meanwhile may record the run: its creator releases its reservation
    // only after the save, so what the file holds now covers every such run.
    PortSet now = recorded_ports(exclude);
    if (const auto recorded = first_in(now, s, n)) {
      unreserve_run(s, n);
      in_use = std::move(now);
      s = *recorded + 1u;
      continue;
    }
    return static_cast<uint16_t>(s);
  }
  return start;
}

bool reserve_port(uint16_t port) { return !reserve_run(port, 1).has_value(); }

void release_ports(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return;
  std::lock_guard hold(RESERVED_PORTS.lock);
  for (uint16_t p : ports) RESERVED_PORTS.ports.erase(p);
}

bool port_is_free(uint16_t port) {
  using asio::ip::tcp;
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code ec;
  {
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    // As the servers bind it: connections of an earlier listener that linger in TIME_WAIT don't
    // make a port taken here (a restart gets its port back).
    if (!ec && platform::listeners_reuse_address()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return false;  // taken
  }
  bool connected = false;
  tcp::socket socket(io);
  socket.async_connect(endpoint, [&connected](const asio::error_code& e) { connected = !e; });
  io.run_for(kConnectWait);
  // A connect that met itself (the port in the range for local ends, nothing listening) is no
  // listener: the port is free once this socket is closed.
  if (connected) {
    asio::error_code local_error;
    asio::error_code remote_error;
    const tcp::endpoint local = socket.local_endpoint(local_error);
    if (!local_error && local == socket.remote_endpoint(remote_error) && !remote_error) connected = false;
  }
  return !connected;
}

std::vector<uint16_t> reserved_ports_snapshot() {
  std::vector<uint16_t> out;
  {
    std::lock_guard hold(RESERVED_PORTS.lock);
    out.assign(RESERVED_PORTS.ports.begin(), RESERVED_PORTS.ports.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarvo::store
