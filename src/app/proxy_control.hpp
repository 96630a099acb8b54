#pragma once
// What the settings need of the local proxy: restarting its listeners when their ports change.
// The proxy installs its implementation when the application is assembled; with none installed
// the listeners count as stopped and a restart does nothing.

#include <cstdint>

#include "runtime/runtime.hpp"

namespace quarvo::app {

class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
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

}  // namespace quarvo::app
