// Services and their data through a quit and a crash of Quarvo, with Debian's servers started by
// `quarvo --ipc-stdio`, each the system's own build installed with packages_install: a database's
// first start cut short at any moment still leaves a folder the next start initialises or runs, a
// quit shuts a database down cleanly, and what a killed Quarvo left running is ended by the next
// one before it starts everything again.
#include <signal.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::eventually;
using quarvo::testing::free_port;
using quarvo::testing::processes_with_argument;
using quarvo::testing::session_members;

// The service's log lines as one text.
std::string log_of(IpcSession& ipc, const std::string& service_id) {
  std::string out;
  for (const auto& line : log_texts(ipc.events(), service_id)) out += line + "\n";
  return out;
}

class CrashQuitServers : public testing::ServersTest {
 protected:
  // The pids the crash record names.
  std::vector<int> recorded_pids() const {
    std::vector<int> out;
    std::error_code ec;
    if (!fs::exists(root() / "processes.json", ec)) return out;
    for (const auto& row : Json::parse(read_text(root() / "processes.json"))) out.push_back(row.value("pid", 0));
    return out;
  }
};

struct Database {
  std::string kind;
  std::string marker;             // what an initialised data folder holds
  std::string shut_down_line;     // what the server logs when it has shut down cleanly
  std::vector<std::string> (*query)(uint16_t port);  // the client's arguments for "select 1"
  std::string client;
};

std::vector<std::string> mariadb_query(uint16_t port) {
  return {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "root", "-N", "-e", "select 1"};
}
std::vector<std::string> postgres_query(uint16_t port) {
  return {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-tA", "-c", "select 1"};
}

// A quit at several moments of a database's first start: before its initialisation tool has run,
// while it runs, and once the server has been started from its result (MariaDB then shuts down
// cleanly once it is up). Every time the data folder is left either without a database or with a
// whole one, nothing of the quit Quarvo keeps running, and the next start gets the database
// running; it answers, and a quit with it running shuts it down cleanly, so the start after needs
// no recovery.
TEST_F(CrashQuitServers, AQuitAtAnyMomentOfAFirstStartLeavesADatabaseTheNextStartRuns) {
  const Database databases[] = {
      {"mysql", "mysql", "Shutdown complete", mariadb_query, "/usr/bin/mariadb"},
      {"postgres", "PG_VERSION", "database system is shut down", postgres_query, "/usr/bin/psql"},
  };
  for (const auto& db : databases) {
    SCOPED_TRACE(db.kind);
    Json env;
    {
      auto ipc = start();
      env = create(*ipc, "blank", {{db.kind, "db"}});
    }
    const std::string env_id = env.value("id", "");
    const std::string id = env["services"][0].value("id", "");
    const uint16_t port = env["services"][0].value("port", uint16_t{0});
    const fs::path data = root() / "data" / env_id / id;
    const Json ids = {{"envId", env_id}, {"serviceId", id}};
    // What runs for this database: its initialisation tool or its server (both name its folder, or
    // one beside it that begins with its name).
    const auto leftovers = [&] {
      return processes_with_argument([&](std::string_view arg) { return arg.find(data.string()) != std::string_view::npos; });
    };
    // What a quit leaves: no database, or a whole one; never files without one.
    const auto expect_startable = [&](const char* moment) {
      std::error_code ec;
      const bool whole = fs::exists(data / db.marker, ec);
      const bool nothing = !fs::exists(data, ec) || fs::is_empty(data, ec);
      EXPECT_TRUE(whole || nothing) << moment;
      EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 5s))
          << moment << ": " << ::testing::PrintToString(leftovers());
    };
    const auto quit = [](IpcSession& ipc) {
      ::kill(ipc.pid(), SIGTERM);
      EXPECT_EQ(ipc.wait_exit(30s), 0) << ipc.stderr_text();
    };

    {
      auto ipc = start();
      // Up and taking commands (its quit signals are handled from here on), then the start and
      // the quit at once.
      ASSERT_TRUE(ipc->call("envs_list").contains("ok"));
      ipc->send("services_start", ids);
      quit(*ipc);
    }
    expect_startable("before the tool");
    {
      auto ipc = start();
      ipc->send("services_start", ids);
      // The tool is at work (the server comes only after it).
      ASSERT_TRUE(eventually([&] { return !leftovers().empty(); }, 30s));
      quit(*ipc);
    }
    expect_startable("while the tool runs");
    EXPECT_FALSE(fs::exists(data / db.marker));
    {
      auto ipc = start();
      ipc->send("services_start", ids);
      // "starting" with a pid comes once the server has been spawned, after the tool. (Its command
      // line is logged a moment before the spawn, which a quit at that moment still spares.)
      ASSERT_TRUE(ipc->wait_event(
          [&](const Json& e) {
            if (e.value("event", "") != "ev:serviceStatus") return false;
            const Json& status = e["payload"];
            return status.value("serviceId", "") == id && status.value("status", "") == "starting" &&
                   status.contains("pid") && status["pid"].is_number_unsigned();
          },
          60s))
          << log_of(*ipc, id);
      quit(*ipc);
      // MariaDB, which hangs on a shutdown signal that comes while it starts up, gets its signal
      // once it serves, and shuts down cleanly rather than being killed.
      if (db.kind == "mysql") {
        EXPECT_NE(log_of(*ipc, id).find(db.shut_down_line), std::string::npos) << log_of(*ipc, id);
      }
    }
    expect_startable("once the server was started");
    EXPECT_TRUE(fs::exists(data / db.marker));

    // As the user's own client logs in: with the superuser's password, once PostgreSQL takes logins.
    const auto answers = [&] {
      const std::string password = quarvo::testing::stored_database_password(root(), env_id, id);
      const auto r = quarvo::testing::past_database_start_up([&] {
        return quarvo::testing::run_process(
            db.client, db.query(port), "",
            {{"MYSQL_PWD", password}, {"PGPASSWORD", password}, {"PGSERVICEFILE", std::nullopt}}, 20s);
      });
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return r.out == "1\n";
    };
    {
      auto ipc = start();
      ASSERT_EQ(ipc->call("services_start", ids).value("ok", Json("missing")), Json(nullptr));
      ASSERT_TRUE(ipc->wait_status(id, "running", 60s)) << log_of(*ipc, id);
      EXPECT_TRUE(answers());
      if (db.kind == "mysql") {
        EXPECT_EQ(log_of(*ipc, id).find("crash recovery"), std::string::npos) << log_of(*ipc, id);
      }
      // The end of the input quits as a script's last line does, with the database running.
      ipc->close_input();
      EXPECT_EQ(ipc->wait_exit(30s), 0) << ipc->stderr_text();
      EXPECT_NE(log_of(*ipc, id).find(db.shut_down_line), std::string::npos) << log_of(*ipc, id);
    }
    if (db.kind != "mysql") continue;
    {
      auto ipc = start();
      ASSERT_EQ(ipc->call("services_start", ids).value("ok", Json("missing")), Json(nullptr));
      ASSERT_TRUE(ipc->wait_status(id, "running", 60s)) << log_of(*ipc, id);
      EXPECT_TRUE(answers());
      EXPECT_EQ(log_of(*ipc, id).find("crash recovery"), std::string::npos) << log_of(*ipc, id);
    }
  }
}

// Quarvo killed (SIGKILL, as by a crash or a hard log-out) with a whole PHP environment running:
// its servers outlive it. The next Quarvo ends every one of them before it starts anything, and
// Start all brings each service up again on its own port, in processes of its own.
TEST_F(CrashQuitServers, WhatAKilledQuarvoLeftRunningIsEndedAndStartAllRunsEverythingAgain) {
  std::string env_id;
  Json env;
  std::set<int> old;  // every process of the killed run's services
  const auto start_all = [&](IpcSession& ipc) {
    const size_t from = ipc.events().size();
    const Json answer = ipc.call("services_start_all", {{"envId", env_id}}, 120s);
    ASSERT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
    for (const auto& s : env["services"]) {
      const std::string id = s.value("id", "");
      ASSERT_TRUE(ipc.wait_status(id, "running", 60s, from))
          << s.value("name", "") << ": " << log_of(ipc, id) << ipc.stderr_text();
    }
  };
  {
    auto ipc = start();
    env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}, {"mysql", "db"}, {"redis", "cache"}});
    env_id = env.value("id", "");
    start_all(*ipc);
    // The database, the cache, four PHP workers and the web server (each names a file of the data
    // root), with what each started: every one of them is in the crash record.
    for (const int pid : processes_with_argument([&](std::string_view arg) {
           return arg.find(root().string()) != std::string_view::npos;
         })) {
      for (const int member : session_members(pid)) old.insert(member);
    }
    const auto recorded = recorded_pids();
    EXPECT_EQ(recorded.size(), 7u);
    for (const int pid : recorded) EXPECT_TRUE(old.contains(pid)) << pid;
    ASSERT_GT(old.size(), recorded.size());  // nginx's own workers among them
    ::kill(ipc->pid(), SIGKILL);
    ipc->wait_exit(10s);
  }
  for (const int pid : old) EXPECT_FALSE(quarvo::testing::process_gone(pid)) << pid << " should have outlived Quarvo";

  auto ipc = start();
  start_all(*ipc);
  for (const int pid : old) EXPECT_TRUE(quarvo::testing::process_gone(pid)) << pid << " of the killed run";
  for (const auto& s : env["services"]) {
    if (s.value("name", "") == "php") {
      // The workers listen on their sockets (a killed run's left in place), not on the port.
      const Json report = ipc->call("services_inspect", {{"envId", env_id}, {"serviceId", s["id"]}}).value("ok", Json());
      ASSERT_TRUE(report.is_object()) << ipc->stderr_text();
      EXPECT_EQ(report["readySockets"].size(), 4u) << report.dump();
      EXPECT_EQ(report["listeningSockets"], report["readySockets"]) << report.dump();
      continue;
    }
    const uint16_t port = s.value("port", uint16_t{0});
    EXPECT_TRUE(quarvo::testing::listening(port)) << s.value("name", "") << " on " << port;
  }
  for (const int pid : recorded_pids()) EXPECT_FALSE(old.contains(pid)) << pid;
  EXPECT_NE(ipc->stderr_text().find("[quarvo] ended 7 processes that an earlier run of Quarvo left running"),
            std::string::npos)
      << ipc->stderr_text();
  // The database the killed run left was shut down cleanly, not killed.
  std::string db_id;
  for (const auto& s : env["services"]) {
    if (s.value("name", "") == "db") db_id = s.value("id", "");
  }
  EXPECT_EQ(log_of(*ipc, db_id).find("crash recovery"), std::string::npos) << log_of(*ipc, db_id);
}

}  // namespace
}  // namespace quarvo
