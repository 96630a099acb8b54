#include "core/proxy_control.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/settings.hpp"

namespace quarvo::core {
namespace {
std::atomic<ProxyControl*> PROXY_CONTROL{nullptr};
}

ProxyControl* proxy_control() { return PROXY_CONTROL.load(std::memory_order_acquire); }

void set_proxy_control(ProxyControl* control) {
  PROXY_CONTROL.store(control, std::memory_order_release);
}

ListenerState http_listener_state() {
  ProxyControl* p = proxy_control();
  return p != nullptr ? p->http_listener() : ListenerState{};
}

ListenerState https_listener_state() {
  ProxyControl* p = proxy_control();
  return p != nullptr ? p->https_listener() : ListenerState{};
}

Result<std::string> env_url(std::string_view host) {
  const auto settings = read_settings();
  if (!settings) return fail(settings.error());
  const ListenerState https = https_listener_state();
  if (https.running && settings->https_enabled && https.port != 0) {
    return fmt::format("https://{}:{}", host, https.port);
  }
  const ListenerState http = http_listener_state();
  const uint16_t port = (http.running && http.port != 0) ? http.port : settings->proxy_port;
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace quarvo::core
