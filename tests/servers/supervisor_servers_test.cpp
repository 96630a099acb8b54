// Real servers from Debian started, watched and stopped through `quarvo --ipc-stdio`: Python's
// http.server, Node through npm, Redis and Caddy, each the system's own build that the catalogue
// lists, installed with packages_install in a data root of the test's own as a user adds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "servers_test.hpp"

namespace quarvo {
namespace {

using quarvo::testing::session_members;
using quarvo::testing::status_sequence;

// One line to a TCP port on 127.0.0.1 and the first bytes of the answer.
std::string exchange(uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::write(fd, line.data(), line.size());
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class SupervisorServers : public testing::ServersTest {
 protected:
  std::unique_ptr<IpcSession> start() { return ServersTest::start(testing::npm_in(home())); }

  // An environment of the template with one service, "web", of the system's build of `kind`,
  // installed first; the service is on a test port.
  Json create(IpcSession& ipc, const std::string& template_id, const std::string& kind) {
    return ServersTest::create(ipc, template_id, {{kind, "web"}});
  }

  // The first ev:serviceStatus of the service with this status, after the `from`-th event.
  std::optional<Json> status(IpcSession& ipc, const std::string& service_id, const std::string& state,
                             std::chrono::milliseconds limit = 40s, size_t from = 0) {
    return ipc.wait_status(service_id, state, limit, from);
  }

  struct Started {
    std::string env_id;
    std::string service_id;
    uint16_t port = 0;
    int pid = 0;
  };

  // Starts the environment's one service and waits until it is "running".
  Started start_service(IpcSession& ipc, const Json& env) {
    Started s;
    s.env_id = env.value("id", "");
    s.service_id = env["services"][0].value("id", "");
    s.port = env["services"][0].value("port", uint16_t{0});
    const Json answer = ipc.call("services_start", {{"envId", s.env_id}, {"serviceId", s.service_id}});
    EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
    const auto running = status(ipc, s.service_id, "running");
    EXPECT_TRUE(running) << ::testing::PrintToString(log_texts(ipc.events(), s.service_id)) << "\n"
                         << ipc.stderr_text();
    if (running) s.pid = (*running)["payload"].value("pid", 0);
    return s;
  }

  // Stops it and checks that it ended as a stop should: within the time limit, with its lines and
  // statuses, and nothing of it left.
  void stop_and_check(IpcSession& ipc, const Started& s) {
    const auto begun = std::chrono::steady_clock::now();
    const Json answer = ipc.call("services_stop", {{"envId", s.env_id}, {"serviceId", s.service_id}}, 20s);
    EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 8500ms);
    const auto statuses = status_sequence(ipc.events(), s.service_id);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 2, statuses.end()),
              (std::vector<std::string>{"stopping", "stopped"}));
    const auto logs = log_texts(ipc.events(), s.service_id);
    const auto stopping = std::find(logs.begin(), logs.end(), "Stopping...");
    EXPECT_NE(stopping, logs.end());
    EXPECT_NE(std::find(stopping, logs.end(), "Stopped"), logs.end());
    EXPECT_TRUE(quarvo::testing::eventually([&] { return session_members(s.pid).empty(); }, 3s))
        << ::testing::PrintToString(session_members(s.pid));
  }
};

TEST(ServersUser, TheServersRunAsAnUnprivilegedUser) {
  EXPECT_NE(::geteuid(), 0u);
  EXPECT_NE(::getuid(), 0u);
}

TEST_F(SupervisorServers, PythonHttpServerServesTheStarterPage) {
  auto ipc = start();
  const Json env = create(*ipc, "python-http", "python");
  const auto s = start_service(*ipc, env);
  ASSERT_NE(s.pid, 0);

  const auto statuses = status_sequence(ipc->events(), s.service_id);
  EXPECT_EQ(statuses, (std::vector<std::string>{"starting", "starting", "running"}));
  const auto logs = log_texts(ipc->events(), s.service_id);
  EXPECT_EQ(logs.front(), "Starting web...");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Ready on port " + std::to_string(s.port)), logs.end())
      << ::testing::PrintToString(logs);

  httplib::Client http("127.0.0.1", s.port);
  const auto page = http.Get("/");
  ASSERT_TRUE(page) << "no answer on port " << s.port;
  EXPECT_EQ(page->status, 200);
  // The starter page the environment was created with.
  EXPECT_NE(page->body.find("<h1>Site python-http running in Quarvo</h1>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("Served by Python <code>http.server</code>"), std::string::npos);
  // The request shows up in the log (http.server writes it to standard error).
  EXPECT_TRUE(quarvo::testing::eventually([&] {
    for (const auto& e : ipc->events()) {
      if (e.value("event", "") == "ev:serviceLog" && e["payload"].value("stream", "") == "stderr" &&
          e["payload"].value("text", "").find("\"GET / HTTP/1.1\" 200") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  stop_and_check(*ipc, s);
}

TEST_F(SupervisorServers, RedisAnswersPing) {
  auto ipc = start();
  const Json env = create(*ipc, "blank", "redis");
  const auto s = start_service(*ipc, env);
  ASSERT_NE(s.pid, 0);
  EXPECT_EQ(exchange(s.port, "PING\r\n"), "+PONG\r\n");
  // Its data folder is the service's own.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "data" / s.env_id / s.service_id));
  stop_and_check(*ipc, s);
}

// The inspection finds the real server's listening socket through the process table, and the
// kill of its process ends it as a crash would.
TEST_F(SupervisorServers, RedisIsInspectedAndKilled) {
  auto ipc = start();
  const Json env = create(*ipc, "blank", "redis");
  const auto s = start_service(*ipc, env);
  ASSERT_NE(s.pid, 0);
  const Json ids = {{"envId", s.env_id}, {"serviceId", s.service_id}};
  const Json r = ipc->call("services_inspect", ids).value("ok", Json());
  ASSERT_TRUE(r.is_object()) << ipc->stderr_text();
  EXPECT_EQ(r["status"], "running");
  ASSERT_EQ(r["processes"].size(), 1u) << r.dump();
  const Json& row = r["processes"][0];
  EXPECT_EQ(row["pid"], s.pid);
  EXPECT_EQ(row["name"], "redis-server");
  EXPECT_EQ(row["root"], true);
  EXPECT_EQ(row["ports"], Json::array({s.port}));
  EXPECT_EQ(r["listeningPorts"], Json::array({s.port}));
  EXPECT_EQ(r["readyPorts"], Json::array({s.port}));
  EXPECT_GT(r["memoryBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(r["commands"][0]["label"], "");

  const size_t from = ipc->events().size();
  EXPECT_EQ(ipc->call("services_kill_process", {{"envId", s.env_id}, {"serviceId", s.service_id}, {"pid", s.pid}})
                .value("ok", Json("missing")),
            Json(nullptr));
  const auto ended = status(*ipc, s.service_id, "error", 10s, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["error"], "Process killed by signal 9");
  EXPECT_TRUE(quarvo::testing::eventually([&] { return session_members(s.pid).empty(); }, 3s));
}

TEST_F(SupervisorServers, NodeRunsTheDevScriptThroughNpm) {
  auto ipc = start();
  const Json env = create(*ipc, "node-http", "node");
  const auto s = start_service(*ipc, env);
  ASSERT_NE(s.pid, 0);
  const auto logs = log_texts(ipc->events(), s.service_id);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "$ npm run dev"), logs.end()) << ::testing::PrintToString(logs);

  httplib::Client http("127.0.0.1", s.port);
  const auto page = http.Get("/");
  ASSERT_TRUE(page) << "no answer on port " << s.port;
  EXPECT_NE(page->body.find("<h1>Site node-http running in Quarvo</h1>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("Edit <code>server.js</code>"), std::string::npos);
  // npm, the shell it runs the script with, and node: the whole tree goes with the stop.
  EXPECT_GE(session_members(s.pid).size(), 2u);
  stop_and_check(*ipc, s);
}

TEST_F(SupervisorServers, CaddyServesTheProjectFolder) {
  auto ipc = start();
  const Json env = create(*ipc, "blank", "caddy");
  quarvo::testing::write_text(std::filesystem::path(env.value("path", "")) / "index.html", "served by caddy\n");
  const auto s = start_service(*ipc, env);
  ASSERT_NE(s.pid, 0);
  httplib::Client http("127.0.0.1", s.port);
  const auto page = http.Get("/");
  ASSERT_TRUE(page) << "no answer on port " << s.port;
  EXPECT_EQ(page->body, "served by caddy\n");
  stop_and_check(*ipc, s);
}

TEST_F(SupervisorServers, QuittingLeavesNoServerBehind) {
  auto ipc = start();
  const auto web = start_service(*ipc, create(*ipc, "python-http", "python"));
  const auto cache = start_service(*ipc, create(*ipc, "blank", "redis"));
  ASSERT_NE(web.pid, 0);
  ASSERT_NE(cache.pid, 0);
  const size_t before = ipc->events().size();
  ipc->close_input();
  EXPECT_EQ(ipc->wait_exit(10s), 0) << ipc->stderr_text();
  EXPECT_TRUE(quarvo::testing::eventually([&] {
    return session_members(web.pid).empty() && session_members(cache.pid).empty();
  }, 3s));
  // Quitting is silent: no status events, no line of the supervisor's own (the servers' own words
  // as they shut down are logged, as at any stop).
  const auto events = ipc->events();
  for (size_t i = before; i < events.size(); ++i) {
    EXPECT_NE(events[i].value("event", ""), "ev:serviceStatus") << events[i].dump();
    if (events[i].value("event", "") == "ev:serviceLog") {
      EXPECT_NE(events[i]["payload"].value("stream", ""), "system") << events[i].dump();
    }
  }
}

}  // namespace
}  // namespace quarvo
