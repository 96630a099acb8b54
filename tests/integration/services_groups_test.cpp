// Whole environments, restarts, inspection, the kill of one process, and daemons that leave their
// service's session, through the real binary (`quarvo --ipc-stdio`) with the stand-in program (or
// a shell line) as the services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "package_folders.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using quarvo::testing::free_port;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quarvo::testing::eventually;
using quarvo::testing::IpcSession;
using quarvo::testing::process_gone;
using quarvo::testing::processes_with_argument;
using quarvo::testing::read_pids;
using quarvo::testing::status_sequence;
using quarvo::testing::TempDir;

const std::filesystem::path kQuarvo = QUARVO_BINARY;

const std::string kStandIn = QUARVO_STAND_IN;
constexpr std::string_view kNotOurs = "That process doesn't belong to this service (it may have just exited).";

class ServicesGroups : public ::testing::Test {
 protected:
  ServicesGroups() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(project());
  }
  ~ServicesGroups() override {
    // Whatever a failed case left running.
    for (const int pid : read_pids(pids())) ::kill(pid, SIGKILL);
  }

  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path pids() const { return dir_ / "pids"; }

  // A custom service that runs the stand-in with these arguments.
  static Json custom(const std::string& id, std::vector<std::string> args) {
    return {{"id", id}, {"envId", "env-1"}, {"catalogId", ""}, {"kind", "custom"}, {"name", id},
            {"autoStart", false}, {"command", kStandIn}, {"args", std::move(args)}, {"env", Json::object()}};
  }
  // A custom service that runs a shell line.
  static Json shell_line(const std::string& id, const std::string& line) {
    Json s = custom(id, {"-c", line});
    s["command"] = "/bin/sh";
    return s;
  }
  // A service of a packaged kind (no command of its own).
  static Json packaged(const std::string& id, const std::string& kind, const std::string& catalog,
                       std::optional<int> port) {
    Json s = {{"id", id}, {"envId", "env-1"}, {"catalogId", catalog}, {"kind", kind}, {"name", id},
              {"autoStart", false}, {"env", Json::object()}};
    if (port) s["port"] = *port;
    return s;
  }

  void write_env(const Json& services) {
    const Json env = Json::array({{{"id", "env-1"}, {"name", "Shop"}, {"slug", "shop"}, {"path", project().string()},
                                   {"domain", "shop.localhost"}, {"envVars", Json::object()}, {"services", services},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"}}});
    std::ofstream(root() / "environments.json") << env.dump(2);
  }

  // "redis-5" (the Redis of the product's own catalogue, for a run that lists it) whose
  // redis-server is a script that runs the stand-in listening on the port the launcher gives
  // ("--port N ...").
  void register_redis_stand_in() {
    const auto script = dir_ / "redis-server";
    std::ofstream(script) << "#!/bin/sh\nexec '" << kStandIn << "' --pids '" << pids().string()
                          << "' --listen \"$2\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    quarvo::testing::register_package(root(), "redis-5", {{"redis-server", script}});
  }

  std::unique_ptr<IpcSession> open(const IpcSession::Env& extra = {}) {
    return std::make_unique<IpcSession>(kQuarvo, quarvo::testing::run_environment(dir_.path(), extra));
  }

  static Json ids(const std::string& service) { return {{"envId", "env-1"}, {"serviceId", service}}; }
  static Json kill_args(const std::string& service, int64_t pid) {
    return {{"envId", "env-1"}, {"serviceId", service}, {"pid", pid}};
  }

  static std::optional<Json> status(IpcSession& ipc, const std::string& service, const std::string& state,
                                    std::chrono::milliseconds limit = 10s, size_t from = 0) {
    return ipc.wait_status(service, state, limit, from);
  }

  // The service ids of ev:serviceStatus events with this status, in order, each once.
  static std::vector<std::string> first_with(const std::vector<Json>& events, const std::string& state) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.value("event", "") != "ev:serviceStatus" || e["payload"].value("status", "") != state) continue;
      const std::string id = e["payload"]["serviceId"];
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  }

  static size_t index_of(const std::vector<Json>& events, const std::string& service, const std::string& state) {
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.value("event", "") == "ev:serviceStatus" && e["payload"].value("serviceId", "") == service &&
          e["payload"].value("status", "") == state) {
        return i;
      }
    }
    return events.size();
  }

  TempDir dir_;
};

TEST_F(ServicesGroups, WholeEnvironmentsGoUpByRankAndDownInReverse) {
  register_redis_stand_in();
  // In the stored order a web server first, the cache last; two plain services between.
  write_env(Json::array({packaged("web", "nginx", "nginx-1.30", std::nullopt),
                         custom("app", {"--pids", pids().string(), "--hang"}),
                         custom("worker", {"--pids", pids().string(), "--hang"}),
                         packaged("cache", "redis", "redis-5", std::nullopt)}));
  auto ipc = open(quarvo::testing::windows_catalog());
  // The cache has no port yet: its start fails through its status and the run goes on.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start_all", {{"envId", "env-1"}})), Json(nullptr));
  EXPECT_TRUE(status(*ipc, "cache", "error"));
  EXPECT_TRUE(status(*ipc, "web", "error"));
  ASSERT_TRUE(status(*ipc, "app", "running"));
  ASSERT_TRUE(status(*ipc, "worker", "running"));
  EXPECT_EQ(first_with(ipc->events(), "starting"), (std::vector<std::string>{"cache", "app", "worker", "web"}));
  EXPECT_EQ(ipc->call("services_start_all", {{"envId", "env-9"}})["err"], "Environment not found");

  // Now with a port the cache runs too; a second start-all leaves the running services alone.
  const size_t before = ipc->events().size();
  write_env(Json::array({packaged("web", "nginx", "nginx-1.30", std::nullopt),
                         custom("app", {"--pids", pids().string(), "--hang"}),
                         custom("worker", {"--pids", pids().string(), "--hang"}),
                         packaged("cache", "redis", "redis-5", free_port())}));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start_all", {{"envId", "env-1"}})), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "cache", "running", 10s, before));
  EXPECT_TRUE(status(*ipc, "web", "error", 10s, before));
  const auto all = ipc->events();
  const std::vector<Json> later(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(first_with(later, "starting"), (std::vector<std::string>{"cache", "web"}));

  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop_all", {{"envId", "env-1"}})), Json(nullptr));
  const auto events = ipc->events();
  // Rank 1 goes down entirely before rank 0 begins.
  const size_t cache_stopping = index_of(events, "cache", "stopping");
  ASSERT_LT(cache_stopping, events.size());
  EXPECT_LT(index_of(events, "app", "stopped"), cache_stopping);
  EXPECT_LT(index_of(events, "worker", "stopped"), cache_stopping);
  for (const auto& s : {"app", "worker", "cache"}) EXPECT_EQ(status_sequence(events, s).back(), "stopped") << s;
  for (const int pid : read_pids(pids())) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 2s)) << pid;
  // A stop-all of an environment that isn't there is no error.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop_all", {{"envId", "env-9"}})), Json(nullptr));
}

TEST_F(ServicesGroups, AServiceThatFailsToLaunchDoesNotEndTheRun) {
  auto broken = custom("b", {});
  broken["command"] = (dir_ / "no-such-program").string();
  write_env(Json::array({custom("a", {"--pids", pids().string(), "--hang"}), broken,
                         custom("c", {"--pids", pids().string(), "--hang"})}));
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start_all", {{"envId", "env-1"}})), Json(nullptr));
  EXPECT_TRUE(status(*ipc, "b", "error"));
  EXPECT_TRUE(status(*ipc, "a", "running"));
  EXPECT_TRUE(status(*ipc, "c", "running"));
  EXPECT_EQ(first_with(ipc->events(), "starting"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop_all", {{"envId", "env-1"}})), Json(nullptr));
}

TEST_F(ServicesGroups, ARestartEndsRunningOnANewProcess) {
  write_env(Json::array({custom("w", {"--pids", pids().string(), "--hang"})}));
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_restart", ids("w"))), Json(nullptr));  // from stopped: a start
  const auto first = status(*ipc, "w", "running");
  ASSERT_TRUE(first);
  const int old_pid = (*first)["payload"]["pid"];
  const size_t from = ipc->events().size();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_restart", ids("w"))), Json(nullptr));
  const auto again = status(*ipc, "w", "running", 10s, from);
  ASSERT_TRUE(again);
  const int new_pid = (*again)["payload"]["pid"];
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(process_gone(old_pid));
  const auto all = ipc->events();
  const std::vector<Json> tail(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  EXPECT_EQ(status_sequence(tail, "w"), (std::vector<std::string>{"stopping", "stopped", "starting", "starting", "running"}));
  EXPECT_EQ(ipc->call("services_restart", ids("nope"))["err"], "Service not found");
}

TEST_F(ServicesGroups, InspectionReportsEveryProcessOfTheTree) {
  const auto port_file = dir_ / "port";
  // The worker listens, then forks two levels below it; both descendants inherit the socket.
  write_env(Json::array({custom("w", {"--pids", pids().string(), "--port-file", port_file.string(), "--listen", "0",
                                      "--tree", "3"}),
                         custom("idle", {"--hang"})}));
  auto ipc = open();

  // Never started: every member there, the empty values.
  const Json idle = ipc->call("services_inspect", ids("idle"))["ok"];
  EXPECT_EQ(idle, (Json{{"serviceId", "idle"}, {"envId", "env-1"}, {"status", "stopped"}, {"startedAt", nullptr},
                        {"error", nullptr}, {"commands", Json::array()}, {"processes", Json::array()},
                        {"memoryBytes", 0}, {"cpuPercent", 0.0}, {"listeningPorts", Json::array()},
                        {"listeningSockets", Json::array()}, {"recentRestarts", 0}, {"readyPorts", Json::array()},
                        {"readySockets", Json::array()}, {"tlsPort", nullptr},
                        {"dataDir", (root() / "data" / "env-1" / "idle").string()}}));

  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 3; }));
  const auto tree = read_pids(pids());
  const int port = std::stoi(quarvo::testing::read_text(port_file));

  const Json r = ipc->call("services_inspect", ids("w"))["ok"];
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(r["startedAt"].is_string());
  ASSERT_EQ(r["commands"].size(), 1u);
  EXPECT_EQ(r["commands"][0]["label"], "");
  EXPECT_TRUE(r["commands"][0]["command"].get<std::string>().starts_with(kStandIn + " --pids ")) << r["commands"];
  EXPECT_EQ(r["commands"][0]["cwd"], project().string());
  const Json& rows = r["processes"];
  ASSERT_EQ(rows.size(), 3u) << r.dump();
  EXPECT_EQ(rows[0]["pid"], tree[0]);
  EXPECT_EQ(rows[0]["root"], true);
  // The descendants by ascending pid, each with its real parent.
  EXPECT_LT(rows[1]["pid"].get<int>(), rows[2]["pid"].get<int>());
  uint64_t memory = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    EXPECT_EQ(row["worker"], 0);
    EXPECT_EQ(row["root"], i == 0);
    EXPECT_EQ(row["name"], "quarvo_stand_in") << row;
    EXPECT_GT(row["memoryBytes"].get<uint64_t>(), 0u);
    EXPECT_GE(row["cpuPercent"].get<double>(), 0.0);
    EXPECT_LE(row["cpuPercent"].get<double>(), 100.0);
    EXPECT_GT(row["startedAt"].get<uint64_t>(), 1700000000u);
    EXPECT_EQ(row["ports"], Json::array({port})) << row;
    EXPECT_EQ(row["sockets"], Json::array()) << row;
    memory += row["memoryBytes"].get<uint64_t>();
  }
  const int child = tree[1];
  const int grandchild = tree[2];
  for (const auto& row : rows) {
    if (row["pid"] == child) {
      EXPECT_EQ(row["parentPid"], tree[0]);
    } else if (row["pid"] == grandchild) {
      EXPECT_EQ(row["parentPid"], child);
    }
  }
  EXPECT_EQ(r["memoryBytes"], memory);
  EXPECT_EQ(r["listeningPorts"], Json::array({port}));  // three rows, one port
  EXPECT_EQ(r["listeningSockets"], Json::array());
  EXPECT_EQ(r["readyPorts"], Json::array());
  EXPECT_EQ(r["recentRestarts"], 0);

  EXPECT_EQ(ipc->call("services_inspect", ids("nope"))["err"], "Service not found");
  EXPECT_EQ(ipc->call("services_inspect", {{"envId", "env-9"}, {"serviceId", "w"}})["err"], "Environment not found");

  // Ended workers with the runtime still there would list commands without rows; once stopped
  // the runtime is gone and so are the commands.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("w"))), Json(nullptr));
  const Json stopped = ipc->call("services_inspect", ids("w"))["ok"];
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["processes"], Json::array());
  EXPECT_EQ(stopped["commands"], Json::array());
}

TEST_F(ServicesGroups, OnlyTheServicesOwnProcessesCanBeKilled) {
  const auto other_pids = dir_ / "other-pids";
  write_env(Json::array({custom("w", {"--pids", pids().string(), "--tree", "3"}),
                         custom("other", {"--pids", other_pids.string(), "--hang"})}));
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("other"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  ASSERT_TRUE(status(*ipc, "other", "running"));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 3 && read_pids(other_pids).size() == 1; }));
  const auto tree = read_pids(pids());
  const int other = read_pids(other_pids)[0];

  // A process of this test's own, outside Quarvo.
  const pid_t outsider = ::fork();
  if (outsider == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(outsider, 0);

  const struct {
    const char* what;
    Json args;
    std::string error;
  } refused[] = {
      {"another service's process", kill_args("w", other), std::string(kNotOurs)},
      {"a process outside Quarvo", kill_args("w", outsider), std::string(kNotOurs)},
      {"Quarvo itself", kill_args("w", ipc->pid()), std::string(kNotOurs)},
      {"no process", kill_args("w", 0), std::string(kNotOurs)},
      {"a process of w, asked of the other service", kill_args("other", tree[1]), std::string(kNotOurs)},
      {"an unknown service", kill_args("nope", tree[0]), "Service not found"},
      {"an unknown environment", {{"envId", "env-9"}, {"serviceId", "w"}, {"pid", tree[0]}}, "Environment not found"},
  };
  for (const auto& c : refused) EXPECT_EQ(ipc->call("services_kill_process", c.args)["err"], c.error) << c.what;
  EXPECT_FALSE(process_gone(other));
  EXPECT_FALSE(process_gone(outsider));
  for (const int pid : tree) EXPECT_FALSE(process_gone(pid)) << pid;
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);

  // A descendant: it and its own child end, the worker goes on running.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_kill_process", kill_args("w", tree[1]))), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return process_gone(tree[1]) && process_gone(tree[2]); }, 5s));
  EXPECT_FALSE(process_gone(tree[0]));
  EXPECT_EQ(ipc->call("services_statuses")["ok"]["w"]["status"], "running");
  const Json left = ipc->call("services_inspect", ids("w"))["ok"];
  ASSERT_EQ(left["processes"].size(), 1u) << left.dump();
  EXPECT_EQ(left["processes"][0]["pid"], tree[0]);

  // The worker's own process: its exit is reported as any other.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_kill_process", kill_args("w", tree[0]))), Json(nullptr));
  const auto ended = status(*ipc, "w", "error");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["error"], "Process killed by signal 9");
  EXPECT_FALSE(process_gone(other));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop_all", {{"envId", "env-1"}})), Json(nullptr));
}

// What a service starts stays in its tree: a daemon that makes a session of its own and loses its
// parent (`setsid sleep ... &`) is ended with its service.
class Daemons : public ServicesGroups {
 protected:
  ~Daemons() override {
    for (const int pid : sleepers()) ::kill(pid, SIGKILL);
  }
  // The daemon's argument, this test's own: `sleep 1000.<pid><n>` (sleep takes a fraction).
  static std::string sleep_arg(int n) { return "1000." + std::to_string(::getpid()) + std::to_string(n); }
  static std::vector<int> sleepers() {
    const std::string mine = "1000." + std::to_string(::getpid());
    return processes_with_argument([&](std::string_view arg) { return arg.starts_with(mine); });
  }
  static std::vector<int> sleepers(int n) {
    const std::string want = sleep_arg(n);
    return processes_with_argument([&](std::string_view arg) { return arg == want; });
  }
  // The parent of a process, from /proc/<pid>/stat ("pid (comm) state ppid ..."); 0 when gone.
  static int parent_of(int pid) {
    const std::string line = quarvo::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    return std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
  }
};

// A service that starts a daemon and ends: its end ends the daemon, and "stopped" comes only once
// the daemon is gone. The service ends once its daemon runs (and has written its pid), however
// long that takes.
TEST_F(Daemons, AServiceThatDaemonisesAndEndsIsStoppedOnlyOnceItsDaemonIsGone) {
  const std::string line = "setsid sleep " + sleep_arg(0) + " & d=$!; " +
                           "until [ \"$(cat /proc/$d/comm 2>/dev/null)\" = sleep ]; do sleep 0.01; done; " +
                           "echo $d > '" + pids().string() + "'; exit 0";
  write_env(Json::array({shell_line("w", line)}));
  auto ipc = open();
  ASSERT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "stopped"));
  const auto daemon = read_pids(pids());
  ASSERT_EQ(daemon.size(), 1u) << "the daemon never ran";
  EXPECT_TRUE(process_gone(daemon[0]));
  EXPECT_TRUE(sleepers(0).empty());
}

// A service whose daemon left its session and lost its parent while the service runs on: every
// way the service ends, the daemon ends with it.
TEST_F(Daemons, ADaemonOfARunningServiceEndsWithIt) {
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<IpcSession>&)> end;
  };
  const Case cases[] = {
      {"its stop", [](std::unique_ptr<IpcSession>& ipc) { EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("w"))), Json(nullptr)); }},
      {"a quit",
       [](std::unique_ptr<IpcSession>& ipc) {
         ipc->close_input();
         EXPECT_EQ(ipc->wait_exit(10s), 0) << ipc->stderr_text();
       }},
      {"a crash and the next start",
       [&](std::unique_ptr<IpcSession>& ipc) {
         ::kill(ipc->pid(), SIGKILL);
         EXPECT_EQ(ipc->wait_exit(10s), -1);
         ipc = open();
         EXPECT_TRUE(ipc->call("envs_list").contains("ok"));
       }},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    write_env(Json::array({shell_line("w", "(setsid sleep " + sleep_arg(n) + " &); exec " + kStandIn + " --hang")}));
    auto ipc = open();
    ASSERT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
    ASSERT_TRUE(status(*ipc, "w", "running"));
    // The daemon is in a session of its own, and its parent (the subshell) is gone.
    ASSERT_TRUE(eventually([&] { return sleepers(n).size() == 1; }, 5s));
    const int daemon = sleepers(n)[0];
    EXPECT_EQ(::getsid(daemon), daemon);
    c.end(ipc);
    EXPECT_TRUE(eventually([&] { return sleepers(n).empty(); }, 5s));
    ++n;
  }
}

// A daemon that leaves its session and also clears its environment (`setsid env -i ...`) carries
// no mark of its tree any more, and its parent is gone: it came to the service's own process
// (which takes its tree's orphans) while the service ran, or to Quarvo once the service had ended,
// and is ended with that service all the same, however the service ends: the service's own end
// (it starts the daemon and exits), its stop, or a quit.
TEST_F(Daemons, ADaemonThatClearsItsEnvironmentEndsWithItsService) {
  const auto starts_daemon = [](int n) { return "setsid env -i sh -c 'exec sleep " + sleep_arg(n) + "' &"; };
  struct Case {
    const char* how;
    bool exits;  // the service ends by itself once it has started the daemon
    std::function<void(std::unique_ptr<IpcSession>&)> end;
  };
  const auto stop = [](std::unique_ptr<IpcSession>& ipc) {
    EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("w"))), Json(nullptr));
  };
  const Case cases[] = {
      {"it exits, then its stop", true, stop},
      {"its stop", false, stop},
      {"a quit", false,
       [](std::unique_ptr<IpcSession>& ipc) {
         ipc->close_input();
         EXPECT_EQ(ipc->wait_exit(10s), 0) << ipc->stderr_text();
       }},
      {"it exits, then a quit", true,
       [](std::unique_ptr<IpcSession>& ipc) {
         ipc->close_input();
         EXPECT_EQ(ipc->wait_exit(10s), 0) << ipc->stderr_text();
       }},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The line that exits leaves the daemon to Quarvo when it ends; the one that runs on hands it
    // over to its own process at once (its subshell ends).
    const std::string line =
        c.exits ? starts_daemon(n) : "(" + starts_daemon(n) + "); exec " + kStandIn + " --hang";
    write_env(Json::array({shell_line("w", line)}));
    auto ipc = open();
    ASSERT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
    ASSERT_TRUE(status(*ipc, "w", c.exits ? "stopped" : "running"));
    if (!c.exits) {
      // Away from its service's session, with no variable at all; its parent is the service's
      // own process, one of Quarvo's children.
      ASSERT_TRUE(eventually([&] { return sleepers(n).size() == 1; }, 5s));
      const int daemon = sleepers(n)[0];
      EXPECT_EQ(::getsid(daemon), daemon);
      const auto children = quarvo::testing::children_of(ipc->pid());
      EXPECT_EQ(std::find(children.begin(), children.end(), daemon), children.end());
      EXPECT_NE(std::find(children.begin(), children.end(), parent_of(daemon)), children.end());
      EXPECT_EQ(quarvo::testing::read_text("/proc/" + std::to_string(daemon) + "/environ").find("QUARVO_"),
                std::string::npos);
    }
    c.end(ipc);
    EXPECT_TRUE(eventually([&] { return sleepers(n).empty(); }, 5s)) << ::testing::PrintToString(sleepers(n));
    ++n;
  }
}

// Two services and a terminal, where one of the services and the terminal each start a daemon
// that leaves its session and clears its environment: each daemon belongs to the tree it came
// from (the service's process, and the terminal's shell, take the orphans of their trees), never
// to whichever tree is stopped first. Stopping the other service leaves both; stopping the
// daemon's service ends its own; closing the terminal ends the terminal's; and with the service
// running again, Quarvo killed outright and started again ends the service's daemon.
TEST_F(Daemons, ADaemonThatClearsItsEnvironmentBelongsToTheTreeItCameFrom) {
  const auto starts_daemon = [](int n) { return "(setsid env -i sh -c 'exec sleep " + sleep_arg(n) + "' &)"; };
  write_env(Json::array({shell_line("x", "exec " + kStandIn + " --hang"),
                         shell_line("y", starts_daemon(30) + "; exec " + kStandIn + " --hang")}));
  auto ipc = open();
  for (const char* service : {"x", "y"}) {
    ASSERT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids(service))), Json(nullptr));
    ASSERT_TRUE(status(*ipc, service, "running")) << service;
  }
  const Json opened = ipc->call("terminal_open", {{"envId", "env-1"}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string terminal = opened["ok"].value("id", "");
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("terminal_write", {{"id", terminal}, {"data", starts_daemon(31) + "\n"}})),
            Json(nullptr));
  ASSERT_TRUE(eventually([&] { return sleepers(30).size() == 1 && sleepers(31).size() == 1; }, 10s));
  const int of_service = sleepers(30)[0];
  const int of_terminal = sleepers(31)[0];
  for (const int daemon : {of_service, of_terminal}) {
    // Away from where it came from: a session of its own, no variable at all.
    EXPECT_EQ(::getsid(daemon), daemon);
    EXPECT_EQ(quarvo::testing::read_text("/proc/" + std::to_string(daemon) + "/environ").find("QUARVO_"),
              std::string::npos);
  }

  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("x"))), Json(nullptr));
  EXPECT_FALSE(process_gone(of_service));
  EXPECT_FALSE(process_gone(of_terminal));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("y"))), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return process_gone(of_service); }, 5s));
  EXPECT_FALSE(process_gone(of_terminal));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("terminal_close", {{"id", terminal}})), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return process_gone(of_terminal); }, 5s));

  const size_t from = ipc->events().size();
  ASSERT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("y"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "y", "running", 10s, from));
  ASSERT_TRUE(eventually([&] { return sleepers(30).size() == 1; }, 10s));
  const int left = sleepers(30)[0];
  ::kill(ipc->pid(), SIGKILL);
  EXPECT_EQ(ipc->wait_exit(10s), -1);
  EXPECT_FALSE(process_gone(left));
  ipc = open();
  EXPECT_TRUE(ipc->call("envs_list").contains("ok"));
  EXPECT_TRUE(eventually([&] { return process_gone(left); }, 20s)) << ipc->stderr_text();
}

}  // namespace
}  // namespace quarvo
