// The supervisor's commands through the real binary (`quarvo --ipc-stdio`), with the stand-in
// program as the services and the product's own time limits.
#include <fstream>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quarvo::testing::eventually;
using quarvo::testing::IpcSession;
using quarvo::testing::log_texts;
using quarvo::testing::process_gone;
using quarvo::testing::read_pids;
using quarvo::testing::status_sequence;
using quarvo::testing::TempDir;

const std::filesystem::path kQuarvo = QUARVO_BINARY;
const std::string kStandIn = QUARVO_STAND_IN;

class SupervisorIpc : public ::testing::Test {
 protected:
  SupervisorIpc() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(project());
  }

  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path pids() const { return dir_ / "pids"; }

  // One environment "env-1" whose services run the stand-in with these arguments.
  void write_env(const std::vector<std::pair<std::string, std::vector<std::string>>>& services) {
    Json list = Json::array();
    for (const auto& [id, args] : services) {
      list.push_back({{"id", id}, {"envId", "env-1"}, {"catalogId", ""}, {"kind", "custom"}, {"name", id},
                      {"autoStart", false}, {"command", kStandIn}, {"args", args}, {"env", Json::object()}});
    }
    const Json env = Json::array({{{"id", "env-1"}, {"name", "Shop"}, {"slug", "shop"}, {"path", project().string()},
                                   {"domain", "shop.localhost"}, {"envVars", Json::object()}, {"services", list},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"}}});
    std::ofstream(root() / "environments.json") << env.dump(2);
  }

  std::unique_ptr<IpcSession> open() {
    return std::make_unique<IpcSession>(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  }

  static Json ids(const std::string& service) { return {{"envId", "env-1"}, {"serviceId", service}}; }

  static std::optional<Json> status(IpcSession& ipc, const std::string& service, const std::string& state,
                                    std::chrono::milliseconds limit = 60s, size_t from = 0) {
    return ipc.wait_status(service, state, limit, from);
  }

  bool all_gone() const {
    for (const int pid : read_pids(pids())) {
      if (!eventually([&] { return process_gone(pid); })) return false;
    }
    return true;
  }

  TempDir dir_;
};

TEST_F(SupervisorIpc, TwoStartsAtOnceGiveOneProcessTree) {
  write_env({{"w", {"--pids", pids().string(), "--tree", "2"}}});
  auto ipc = open();
  const int a = ipc->send("services_start", ids("w"));
  const int b = ipc->send("services_start", ids("w"));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->answer(a)), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->answer(b)), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  // The tree's two processes have written their pids; a second tree would have added two more.
  EXPECT_TRUE(eventually([&] { return read_pids(pids()).size() >= 2; }));
  EXPECT_EQ(read_pids(pids()).size(), 2u);
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("w"))), Json(nullptr));
  EXPECT_TRUE(all_gone());
}

TEST_F(SupervisorIpc, AStartFollowedAtOnceByAStopEndsStopped) {
  write_env({{"w", {"--pids", pids().string(), "--hang"}}});
  auto ipc = open();
  const int start = ipc->send("services_start", ids("w"));
  const int stop = ipc->send("services_stop", ids("w"));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->answer(start)), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->answer(stop)), Json(nullptr));
  std::this_thread::sleep_for(1s);
  // The two commands' tasks may run in either order: the stop, asked for last, has the last word.
  // Taken up first, it leaves the start nothing to do (no status at all); taken up second, it ends
  // the start however far it got.
  const auto statuses = status_sequence(ipc->events(), "w");
  if (!statuses.empty()) {
    EXPECT_EQ(statuses.back(), "stopped") << ::testing::PrintToString(log_texts(ipc->events(), "w"));
  }
  const Json all = ipc->call("services_statuses")["ok"];
  EXPECT_TRUE(!all.contains("w") || all["w"]["status"] == "stopped") << all.dump();
  EXPECT_TRUE(all_gone());
}

TEST_F(SupervisorIpc, AWorkerThatIgnoresTheCleanSignalIsKilledWithinTheLimit) {
  write_env({{"w", {"--ignore-term", "--pids", pids().string(), "--tree", "3"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 3; }));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", ids("w"))), Json(nullptr));
  const auto took = std::chrono::steady_clock::now() - begun;
  // The kill comes after 5 s of waiting for a clean end, well before the 8 s limit.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8000ms);
  EXPECT_EQ(status_sequence(ipc->events(), "w").back(), "stopped");
  EXPECT_TRUE(all_gone());
}

TEST_F(SupervisorIpc, AForcedStopEndsTheTreeAtOnce) {
  write_env({{"w", {"--ignore-term", "--pids", pids().string(), "--tree", "3"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 3; }));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_force_stop", ids("w"))), Json(nullptr));
  // Killed without the clean signal's 5 s wait first.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4900ms);
  const auto logs = log_texts(ipc->events(), "w");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Stopped (forced)"), logs.end());
  EXPECT_TRUE(all_gone());
}

TEST_F(SupervisorIpc, QuittingLeavesNoServiceProcess) {
  write_env({{"a", {"--ignore-term", "--pids", pids().string(), "--tree", "3"}}, {"b", {"--pids", pids().string(), "--hang"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("a"))), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("b"))), Json(nullptr));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 4; }));
  ipc->close_input();
  EXPECT_EQ(ipc->wait_exit(10s), 0) << ipc->stderr_text();
  EXPECT_TRUE(all_gone());
}

// Removing a service or a whole environment stops what runs first: no process outlives its record.
TEST_F(SupervisorIpc, RemovalsStopWhatRuns) {
  write_env({{"a", {"--pids", pids().string(), "--hang"}}, {"b", {"--pids", pids().string(), "--tree", "2"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("a"))), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("b"))), Json(nullptr));
  ASSERT_TRUE(eventually([&] { return read_pids(pids()).size() == 3; }));
  const auto removed = ipc->call("envs_remove_service", ids("a"));
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  ASSERT_TRUE(status(*ipc, "a", "stopped"));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("envs_remove", {{"envId", "env-1"}, {"deleteFiles", false}})), Json(nullptr));
  EXPECT_TRUE(all_gone());
  EXPECT_TRUE(std::filesystem::exists(project()));
}

TEST_F(SupervisorIpc, StartUpStartsEveryEnvironmentWhenAsked) {
  write_env({{"a", {"--pids", pids().string(), "--hang"}}, {"b", {"--pids", pids().string(), "--hang"}}});
  std::ofstream(root() / "settings.json") << R"({"autoStartEnvs":true})";
  auto ipc = open();
  // No command: the start-up task starts both services.
  ASSERT_TRUE(status(*ipc, "a", "running"));
  ASSERT_TRUE(status(*ipc, "b", "running"));
  EXPECT_EQ(read_pids(pids()).size(), 2u);
  ipc->close_input();
  EXPECT_EQ(ipc->wait_exit(10s), 0);
  EXPECT_TRUE(all_gone());
}

TEST_F(SupervisorIpc, LogsAreKeptAndAnsweredByLimit) {
  write_env({{"w", {"--lines", "2100", "--hang"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  ASSERT_TRUE(status(*ipc, "w", "running"));
  ASSERT_TRUE(ipc->wait_event([](const Json& e) { return e["payload"].value("text", "") == "line 2100"; }, 10s));
  // 2103 lines were logged ("Starting w...", the command line, 2100 lines and "Running", the last
  // one wherever the probe's pause put it among the others): the last 2000 are kept.
  const Json all = ipc->call("services_logs", {{"serviceId", "w"}, {"limit", 0}})["ok"];
  ASSERT_EQ(all.size(), 2000u);
  std::vector<std::string> texts;
  for (const auto& line : all) texts.push_back(line["text"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "line 2100"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "line 100"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Starting w..."), texts.end());
  const struct {
    Json limit;
    size_t count;
  } cases[] = {{nullptr, 2000}, {5, 5}, {5000, 2000}, {1, 1}};
  for (const auto& c : cases) {
    const Json lines = ipc->call("services_logs", {{"serviceId", "w"}, {"limit", c.limit}})["ok"];
    // The last lines, oldest first.
    EXPECT_EQ(lines, Json(std::vector<Json>(all.end() - static_cast<std::ptrdiff_t>(c.count), all.end()))) << c.limit;
  }
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_clear_logs", {{"serviceId", "w"}})), Json(nullptr));
  EXPECT_EQ(ipc->call("services_logs", {{"serviceId", "w"}})["ok"], Json::array());
  EXPECT_TRUE(ipc->call("services_logs", {{"limit", 5}}).contains("err"));
}

TEST_F(SupervisorIpc, ACrashingCommandReportsItsExit) {
  write_env({{"w", {"--err", "about to fail\\n", "--crash"}}});
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", ids("w"))), Json(nullptr));
  const auto failed = status(*ipc, "w", "error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"]["error"], "Process killed by signal 11");
  EXPECT_EQ(ipc->call("services_statuses")["ok"]["w"],
            (Json{{"serviceId", "w"}, {"envId", "env-1"}, {"status", "error"}, {"error", "Process killed by signal 11"}}));
  EXPECT_TRUE(ipc->wait_event([](const Json& e) { return e["payload"].value("text", "") == "about to fail"; }, 5s));
  EXPECT_EQ(ipc->call("services_start", ids("nope"))["err"], "Service not found");
}

}  // namespace
}  // namespace quarvo
