#include "proxy/listener.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/sockets.hpp"
#include "proxy/connection.hpp"
#include "proxy/https.hpp"
#include "util/os_error.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
constexpr uint16_t kExtraPorts = 10;

// The running HTTP listener. `stopping` holds listeners told to stop without being waited for
// (by cancel_http_proxy, or replaced by an overlapping restart): the next restart waits for them
// before it binds. The mutex is held only to take or to record.
struct HttpProxySlot {
  std::mutex lock;
  std::shared_ptr<runtime::StoppableTask> task;
  uint16_t port = 0;
  std::vector<std::shared_ptr<runtime::StoppableTask>> stopping;
};

HttpProxySlot& HTTP_PROXY_SLOT() {
  static HttpProxySlot* slot = new HttpProxySlot();  // never destroyed: tasks may end after main
  return *slot;
}

class HttpProxyControl final : public core::ProxyControl {
 public:
  core::ListenerState http_listener() override { return http_proxy_state(); }
  core::ListenerState https_listener() override { return proxy::https_listener_state(); }
  void cancel_http_proxy() override { proxy::cancel_http_proxy(); }
  runtime::Task<void> restart_http_proxy(uint16_t port) override { return proxy::restart_http_proxy(port); }
  runtime::Task<void> start_https_listener(uint16_t port) override { return start_https(port); }

 private:
  static runtime::Task<void> start_https(uint16_t port) { (void)co_await proxy::start_https_listener(port); }
};

}  // namespace

Result<BoundListener> bind_loopback(uint16_t first) {
  const uint16_t last = first > 65535 - kExtraPorts ? uint16_t{65535} : static_cast<uint16_t>(first + kExtraPorts);
  std::string last_error;
  for (uint32_t port = first; port <= last; ++port) {
    tcp::acceptor acceptor(runtime::listener_executor());
    asio::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Lets a restart bind the port its old listener has just left while that listener's
    // connections are in TIME_WAIT.
    if (!ec && platform::listeners_reuse_address()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) {
      const uint16_t bound = acceptor.local_endpoint(ec).port();
      if (!ec) return BoundListener{std::move(acceptor), bound};
    }
    last_error = util::os_error_text(ec.value());  // socket calls fail with the system's codes
    if (ec != asio::error::address_in_use && ec != asio::error::access_denied) break;
  }
  return fail(fmt::format("Couldn't listen on ports {}\u2013{}: {}", first, last, last_error));
}

runtime::Task<void> stop_listener(std::shared_ptr<runtime::StoppableTask> task) {
  if (!task) co_return;
  co_await task->stop_and_wait();
}

runtime::Task<void> http_accept_loop(tcp::acceptor listener, uint16_t port) {
  for (;;) {
    auto [ec, accepted] = co_await listener.async_accept(kNoThrow);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (ec) {
      // A transient failure (out of descriptors, a connection reset before it was accepted):
      // pause, then go on accepting.
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    runtime::ConnectionPlace place = runtime::place_connection();
    tcp::socket socket = runtime::settle(std::move(accepted), place);
    asio::co_spawn(place.strand, handle_http_connection(std::move(socket), port, "http"),
                   [count = std::move(place.count)](std::exception_ptr e) {
                     runtime::report_background_failure("proxy connection", e);
                   });
  }
}

runtime::Task<void> restart_http_proxy(uint16_t first) {
  std::vector<std::shared_ptr<runtime::StoppableTask>> old;
  {
    HttpProxySlot& slot = HTTP_PROXY_SLOT();
    std::lock_guard guard(slot.lock);
    if (slot.task) old.push_back(std::move(slot.task));
    slot.task = nullptr;
    for (auto& t : slot.stopping) old.push_back(std::move(t));
    slot.stopping.clear();
  }
  for (auto& task : old) co_await stop_listener(task);

  auto bound = bind_loopback(first);
  if (!bound) {
    std::fprintf(stderr, "Could not start proxy: %s\n", bound.error().c_str());
    co_return;
  }
  const uint16_t port = bound->port;
  auto task = runtime::StoppableTask::start_on(runtime::listener_executor(),
                                              http_accept_loop(std::move(bound->acceptor), port), "HTTP proxy");
  HttpProxySlot& slot = HTTP_PROXY_SLOT();
  std::lock_guard guard(slot.lock);
  if (slot.task) {
    // An overlapping restart recorded its listener meanwhile: the last to record keeps the slot.
    slot.task->request_stop();
    slot.stopping.push_back(std::move(slot.task));
  }
  slot.task = std::move(task);
  slot.port = port;
}

void cancel_http_proxy() {
  HttpProxySlot& slot = HTTP_PROXY_SLOT();
  std::lock_guard guard(slot.lock);
  if (!slot.task) return;
  slot.task->request_stop();
  slot.stopping.push_back(std::move(slot.task));
  slot.task = nullptr;
}

core::ListenerState http_proxy_state() {
  HttpProxySlot& slot = HTTP_PROXY_SLOT();
  std::lock_guard guard(slot.lock);
  return slot.task ? core::ListenerState{true, slot.port} : core::ListenerState{};
}

core::ProxyControl& proxy_control() {
  static HttpProxyControl* control = new HttpProxyControl();
  return *control;
}

}  // namespace quarvo::proxy
