#pragma once
// What the settings need of the local proxy: restarting its listeners when their ports change.
// The proxy installs its implementation when the application is assembled; with none installed
// the listeners count as stopped and a restart does nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::core {

// A listener slot as readers copy it: whether a listener runs, and the port it bound.
struct ListenerState {
  bool running = false;
  uint16_t port = 0;
};

class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
  // Copies of the two listener slots (each taken under its own lock, never together).
  virtual ListenerState http_listener() = 0;
  virtual ListenerState https_listener() = 0;
  // Takes the running HTTP proxy listener out of its slot and cancels it without waiting.
  virtual void cancel_http_proxy() = 0;
  // Stops a running HTTP proxy listener (cancel and wait), then listens from `port`. Never fails
  // towards the caller.
  virtual runtime::Task<void> restart_http_proxy(uint16_t port) = 0;
  // The same for the HTTPS listener.
  virtual runtime::Task<void> start_https_listener(uint16_t port) = 0;
};

// The installed implementation, or nullptr.
ProxyControl* proxy_control();
void set_proxy_control(ProxyControl* control);

// The listener slots as copied through the installed control; not running when none is installed.
ListenerState http_listener_state();
ListenerState https_listener_state();

// The browser address of a host served by the proxy: "https://{host}:{port}" when the HTTPS
// listener runs on a port and HTTPS is switched on in the settings, else "http://{host}:{port}"
// with the HTTP proxy's bound port, or the proxyPort setting while it isn't running. Settings
// that can't be read fail it with their reason.
Result<std::string> env_url(std::string_view host);

}  // namespace quarvo::core
