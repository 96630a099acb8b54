#include "app/proxy_control.hpp"

#include <atomic>

namespace quarvo::app {
namespace {
std::atomic<ProxyControl*> PROXY_CONTROL{nullptr};
}

ProxyControl* proxy_control() { return PROXY_CONTROL.load(std::memory_order_acquire); }

void set_proxy_control(ProxyControl* control) {
  PROXY_CONTROL.store(control, std::memory_order_release);
}

}  // namespace quarvo::app
