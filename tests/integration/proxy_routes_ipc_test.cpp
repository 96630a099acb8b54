// The proxy of the real binary (`quarvo --ipc-stdio`) connects only to a proxied service that it
// runs. Another program listening on a stopped or failed service's port (another user's, say)
// gets no connection, and the browser gets the "not running" page; and with nothing listening on
// a port in the kernel's range for the local ends of connections, no request is ever answered
// with itself (a connection to that port meeting its own end).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "binary_test.hpp"
#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quarvo::testing::free_port;
using quarvo::testing::IpcSession;
using quarvo::testing::write_text;

const fs::path kQuarvo = QUARVO_BINARY;

class ProxyRoutes : public quarvo::testing::BinaryTest {
 protected:
  ProxyRoutes() : BinaryTest(kMakeDataRoot) {
    fs::create_directories(project());
    write_text(root() / "settings.json", Json{{"proxyPort", proxy_port_}}.dump());
  }

  fs::path project() const { return dir_ / "project"; }

  // One environment, shop.localhost, whose proxied service is a custom one on `port`.
  void write_env(const std::string& command, const std::vector<std::string>& args, uint16_t port) {
    quarvo::testing::write_custom_environment(root(), project(), command, args, port);
  }

  // The proxy's bound port once the start-up has it running.
  static uint16_t proxy_port(IpcSession& ipc) {
    uint16_t port = 0;
    const bool up = quarvo::testing::eventually([&] {
      const Json info = ipc.call("system_info").value("ok", Json::object());
      if (!info.value("proxyRunning", false)) return false;
      port = info.value("proxyPort", uint16_t{0});
      return true;
    }, 20s);
    return up ? port : 0;
  }

  static constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: shop.localhost\r\nCookie: session=s3cret\r\n\r\n";
  static bool not_running_page(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n") && answer.find("Shop is not running") != std::string::npos;
  }

  const uint16_t proxy_port_ = free_port();
};

TEST_F(ProxyRoutes, AnotherProgramOnAStoppedOrFailedServicesPortGetsNoConnection) {
  // The other program: a listener that never accepts, so every connection made to it waits in
  // its queue, where the test finds it.
  const uint16_t port = free_port();
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(squatter, 0);
  const int on = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(squatter, 64), 0);
  const auto connections = [&] {
    int n = 0;
    for (int fd; (fd = ::accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(fd);
    return n;
  };

  write_env("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, port);
  IpcSession ipc(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  const uint16_t proxy = proxy_port(ipc);
  ASSERT_NE(proxy, 0) << ipc.stderr_text();

  // Stopped (never started).
  EXPECT_TRUE(not_running_page(quarvo::testing::loopback_exchange(proxy, kRequest)));
  // Failed: its start finds the port taken and fails.
  const Json started = ipc.call("services_start", {{"envId", "env-1"}, {"serviceId", "web"}}, 30s);
  EXPECT_EQ(started.value("ok", Json("missing")), Json(nullptr)) << started.dump();
  ASSERT_TRUE(ipc.wait_status("web", "error", 20s)) << ::testing::PrintToString(quarvo::testing::log_texts(ipc.events(), "web"));
  EXPECT_TRUE(not_running_page(quarvo::testing::loopback_exchange(proxy, kRequest)));
  EXPECT_EQ(connections(), 0);
  ::close(squatter);
}

TEST_F(ProxyRoutes, RequestsToAStoppedServiceInTheEphemeralRangeNeverGetThemselvesBack) {
  // A port of the kernel's range for local ends that nothing holds.
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  range_file >> low >> high;
  std::mt19937 pick(std::random_device{}());
  uint16_t port = 0;
  for (int tries = 0; tries < 1000 && port == 0; ++tries) {
    const auto candidate = static_cast<uint16_t>(std::uniform_int_distribution<int>(low, high)(pick));
    if (quarvo::testing::port_free(candidate)) port = candidate;
  }
  ASSERT_NE(port, 0);
  write_env("/bin/true", {}, port);
  IpcSession ipc(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  const uint16_t proxy = proxy_port(ipc);
  ASSERT_NE(proxy, 0) << ipc.stderr_text();

  constexpr int kRequests = 20000;
  constexpr int kClients = 4;
  std::atomic<int> pages{0};
  std::atomic<int> own_requests{0};
  std::vector<std::string> others;
  std::mutex others_lock;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequests / kClients; ++i) {
        const std::string answer = quarvo::testing::loopback_exchange(proxy, kRequest);
        if (answer.find("GET / HTTP/1.1") != std::string::npos) ++own_requests;
        if (not_running_page(answer)) {
          ++pages;
        } else {
          std::lock_guard lock(others_lock);
          if (others.size() < 3) others.push_back(answer.substr(0, 200));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(own_requests.load(), 0);
  EXPECT_EQ(pages.load(), kRequests) << ::testing::PrintToString(others);
}

}  // namespace
}  // namespace quarvo
