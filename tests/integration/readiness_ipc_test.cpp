// A service's readiness through the real binary (`quarvo --ipc-stdio`), with Python's own HTTP
// server as the service: one that listens on [::1] alone, as a dev server does that binds
// "localhost" where that name means ::1 first, is ready there and reached through the proxy.
#include <fstream>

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

class Readiness : public quarvo::testing::BinaryTest {
 protected:
  Readiness() : BinaryTest(kMakeDataRoot) {
    fs::create_directories(project());
    write_text(project() / "index.html", "served from ::1\n");
    write_text(root() / "settings.json", Json{{"proxyPort", proxy_port_}}.dump());
  }

  fs::path project() const { return dir_ / "project"; }

  // One environment with one custom service: `command` with `args`, ready on `port`.
  void write_env(const std::string& command, const std::vector<std::string>& args, uint16_t port) {
    quarvo::testing::write_custom_environment(root(), project(), command, args, port);
  }

  const uint16_t proxy_port_ = free_port();
};

TEST_F(Readiness, AServiceListeningOnTheIpv6LoopbackAloneIsRunning) {
  const uint16_t port = free_port();
  write_env("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind", "::1"}, port);
  IpcSession ipc(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  const Json started = ipc.call("services_start", {{"envId", "env-1"}, {"serviceId", "web"}});
  ASSERT_EQ(started.value("ok", Json("missing")), Json(nullptr)) << started.dump();
  const auto running = ipc.wait_status("web", "running", 20s);
  ASSERT_TRUE(running) << ::testing::PrintToString(quarvo::testing::log_texts(ipc.events(), "web"));
  const auto logs = quarvo::testing::log_texts(ipc.events(), "web");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Ready on port " + std::to_string(port)), logs.end());

  // It serves there, and there only.
  const auto v6 = quarvo::testing::run_process(
      "/usr/bin/curl", {"-sS", "-g", "-w", "\n%{http_code}", "http://[::1]:" + std::to_string(port) + "/"}, "");
  EXPECT_EQ(v6.out, "served from ::1\n\n200") << v6.err;
  EXPECT_FALSE(quarvo::testing::listening(port));

  // The proxy reaches it too.
  const auto proxied = quarvo::testing::run_process(
      "/usr/bin/curl", {"-sS", "-w", "\n%{http_code}", "-H", "Host: shop.localhost",
                        "http://127.0.0.1:" + std::to_string(proxy_port_) + "/"}, "");
  EXPECT_EQ(proxied.out, "served from ::1\n\n200") << proxied.err;

  const Json stopped = ipc.call("services_stop", {{"envId", "env-1"}, {"serviceId", "web"}}, 20s);
  EXPECT_EQ(stopped.value("ok", Json("missing")), Json(nullptr)) << stopped.dump();
}

}  // namespace
}  // namespace quarvo
