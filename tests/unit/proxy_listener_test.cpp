// The HTTP listener: the port it binds, restarts and the slot readers see.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/proxy_control.hpp"
#include "proxy/listener.hpp"
#include "proxy_fixture.hpp"
#include "test_support.hpp"

namespace quarvo::proxy {
namespace {

using testing::BlockingSocket;

// Whether the listener on 127.0.0.1:`port` has accepted every connection that reached it: the
// receive queue of a listening socket in /proc/net/tcp is its queue of connections not accepted
// yet.
bool accept_queue_empty(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[64], remote[64], state[8], queues[64];
  while (std::getline(table, line)) {
    int slot = 0;
    if (std::sscanf(line.c_str(), " %d: %63s %63s %7s %63s", &slot, local, remote, state, queues) != 5) continue;
    const std::string at = local;
    if (std::string_view(state) != "0A" || at.size() < 5) continue;
    if (std::stoul(at.substr(at.find(':') + 1), nullptr, 16) != port) continue;
    const std::string q = queues;
    return std::stoul(q.substr(q.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}
using testing::golden_page;
using testing::page_response;

// `count` consecutive loopback ports, found free at run time and held by listeners of the test.
class HeldPorts {
 public:
  explicit HeldPorts(size_t count) {
    if (count == 0) return;
    // Test ports of this process's own: no other test binds them meanwhile.
    first_ = quarvo::testing::free_ports(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
      if (!hold(static_cast<uint16_t>(first_ + i))) {
        ADD_FAILURE() << "port " << first_ + i << " was taken before the test could hold it";
        break;
      }
    }
  }
  uint16_t first() const { return first_; }
  void release(uint16_t port) { held_.erase(port); }
  // Holds a port if it can (another program may hold it already; then it is busy anyway).
  bool hold(uint16_t port) {
    tcp::acceptor a(io_);
    asio::error_code ec;
    a.open(tcp::v4(), ec);
    // As the proxy binds: a closed connection's TIME_WAIT doesn't keep the port from the test.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) a.listen(16, ec);
    if (ec) return false;
    held_.emplace(port, std::move(a));
    return true;
  }

 private:
  asio::io_context io_;
  std::map<uint16_t, tcp::acceptor> held_;
  uint16_t first_ = 0;
};

std::string busy(uint16_t first, uint16_t last) {
  return "Couldn't listen on ports " + std::to_string(first) + "\u2013" + std::to_string(last) +
         ": Address already in use (os error 98)";
}

TEST(ProxyListener, BindingMovesPastBusyPortsAndNamesTheWholeRangeWhenAllAreBusy) {
  HeldPorts ports(11);
  const uint16_t p = ports.first();
  ports.release(static_cast<uint16_t>(p + 7));
  {
    auto bound = bind_loopback(p);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_EQ(bound->port, p + 7);
    EXPECT_EQ(bound->acceptor.local_endpoint().address(), asio::ip::address_v4::loopback());
  }
  ASSERT_TRUE(ports.hold(static_cast<uint16_t>(p + 7)));
  auto none = bind_loopback(p);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), busy(p, static_cast<uint16_t>(p + 10)));

  // At the top of the range there are fewer candidates.
  HeldPorts top(0);
  for (uint16_t q = 65530; q != 0; ++q) top.hold(q);
  EXPECT_EQ(bind_loopback(65535).error(), busy(65535, 65535));
  EXPECT_EQ(bind_loopback(65530).error(), busy(65530, 65535));
}

class ProxyListenerSlot : public quarvo::testing::DataRootTest {
 protected:
  static void wait(runtime::Task<void> task) {
    auto f = runtime::spawn_future(std::move(task));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    f.get();
  }
  // A request without a Host header: the 404 page that names no environment.
  static std::string page() {
    return page_response(404, "Not Found", golden_page("not-found-plain.html"));
  }
  asio::io_context io_;
};

TEST_F(ProxyListenerSlot, ARestartRebindsItsPortAndLeavesAcceptedConnectionsServed) {
  HeldPorts ports(1);
  const uint16_t p = ports.first();
  ports.release(p);
  wait(restart_http_proxy(p));
  EXPECT_TRUE(http_proxy_state().running);
  EXPECT_EQ(http_proxy_state().port, p);

  BlockingSocket before = BlockingSocket::connect(io_, p);
  before.send("GET / HTTP/1.1\r\n");
  // Connected is not yet accepted: the accept loop takes it before the restart ends the loop.
  ASSERT_TRUE(quarvo::testing::eventually([&] { return accept_queue_empty(p); }));
  wait(restart_http_proxy(p));
  EXPECT_EQ(http_proxy_state().port, p);  // the old listener had ended before the bind
  before.send("\r\n");
  EXPECT_EQ(before.read_to_end(), page());

  BlockingSocket after = BlockingSocket::connect(io_, p);
  after.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(after.read_to_end(), page());

  // The proxy control that src/app installs reports the same slot.
  core::set_proxy_control(&proxy_control());
  EXPECT_EQ(core::env_url("a.localhost"), "http://a.localhost:" + std::to_string(p));
  core::set_proxy_control(nullptr);
}

TEST_F(ProxyListenerSlot, AFailedRestartLeavesTheSlotEmptyAndSaysWhyOnStandardError) {
  HeldPorts ports(12);
  const uint16_t p = ports.first();
  ports.release(static_cast<uint16_t>(p + 11));
  wait(restart_http_proxy(static_cast<uint16_t>(p + 1)));
  EXPECT_EQ(http_proxy_state().port, p + 11);

  ::testing::internal::CaptureStderr();
  wait(restart_http_proxy(p));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not start proxy: " + busy(p, static_cast<uint16_t>(p + 10)) + "\n");
  EXPECT_FALSE(http_proxy_state().running);
  // The listener that ran before is gone.
  asio::error_code ec;
  tcp::socket s(io_);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(p + 11)), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(ProxyListenerSlot, AListenerCancelledWithoutWaitingIsAwaitedByTheNextRestart) {
  HeldPorts ports(1);
  const uint16_t p = ports.first();
  ports.release(p);
  for (int i = 0; i < 20; ++i) {
    wait(restart_http_proxy(p));
    ASSERT_EQ(http_proxy_state().port, p);
    cancel_http_proxy();
    EXPECT_FALSE(http_proxy_state().running);
  }
  wait(restart_http_proxy(p));
  EXPECT_EQ(http_proxy_state().port, p);
}

}  // namespace
}  // namespace quarvo::proxy
