// Debian's PHP (the built-in server and php-cgi FastCGI workers), MariaDB and PostgreSQL started,
// watched and stopped through `quarvo --ipc-stdio`, each the system's own build that the catalogue
// lists, installed with packages_install in a data root of the test's own as a user adds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::status_sequence;

// The pid of a live process whose command line holds `needle` as one argument (0: none).
int pid_with_argument(const std::string& needle) {
  const auto pids = quarvo::testing::processes_with_argument(needle);
  return pids.empty() ? 0 : pids.front();
}

class PhpDbServers : public testing::ServersTest {
 protected:
  // An environment of the template with one service, "svc", of the system's build of `kind`,
  // installed first; the service is on test ports (a run of them for FastCGI workers).
  Json create(IpcSession& ipc, const std::string& template_id, const std::string& kind) {
    return ServersTest::create(ipc, template_id, {{kind, "svc"}});
  }

  // A log line of the service (from the `from`-th event on) holding `text`.
  static std::optional<Json> log_line(IpcSession& ipc, const std::string& service_id, const std::string& text,
                                      std::chrono::milliseconds limit, size_t from = 0) {
    return ipc.wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "ev:serviceLog" && e["payload"].value("serviceId", "") == service_id &&
                 e["payload"].value("text", "").find(text) != std::string::npos;
        },
        limit, from);
  }

  struct Service {
    std::string env_id;
    std::string id;
    uint16_t port = 0;
    std::string path;
    std::string catalog_id;
  };

  static Service service_of(const Json& env) {
    const Json& service = env["services"][0];
    return {env.value("id", ""), service.value("id", ""), service.value("port", uint16_t{0}), env.value("path", ""),
            service.value("catalogId", "")};
  }

  // The folder of an installed package, as packages_installed answers it ("" with a failure when
  // it isn't installed).
  static fs::path installed_folder(IpcSession& ipc, const std::string& catalog_id) {
    const Json rows = ipc.call("packages_installed");
    for (const auto& row : rows.value("ok", Json::array())) {
      if (row.value("catalogId", "") == catalog_id) return row.value("dir", "");
    }
    ADD_FAILURE() << catalog_id << " isn't installed: " << rows.dump();
    return {};
  }

  // Starts it and waits until it is "running"; false (with the log) when it doesn't get there.
  static bool start_service(IpcSession& ipc, const Service& s, std::chrono::milliseconds limit = 60s) {
    const size_t from = ipc.events().size();
    const Json answer = ipc.call("services_start", {{"envId", s.env_id}, {"serviceId", s.id}});
    EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
    const bool running = ipc.wait_status(s.id, "running", limit, from).has_value();
    EXPECT_TRUE(running) << ::testing::PrintToString(log_texts(ipc.events(), s.id)) << "\n" << ipc.stderr_text();
    return running;
  }

  static void stop_service(IpcSession& ipc, const Service& s) {
    const Json answer = ipc.call("services_stop", {{"envId", s.env_id}, {"serviceId", s.id}}, 20s);
    EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
  }

  // The service's log from the `from`-th event on, one text.
  static std::string log_since(IpcSession& ipc, const std::string& service_id, size_t from) {
    const auto events = ipc.events();
    std::string out;
    for (size_t i = from; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.value("event", "") == "ev:serviceLog" && e["payload"].value("serviceId", "") == service_id) {
        out += e["payload"].value("text", "") + "\n";
      }
    }
    return out;
  }

  // Starts it expecting "error": "" when the status error holds every one of `says`, else what
  // went otherwise.
  static std::string failed_start(IpcSession& ipc, const Service& s, const std::vector<std::string>& says) {
    const size_t from = ipc.events().size();
    const Json answer = ipc.call("services_start", {{"envId", s.env_id}, {"serviceId", s.id}});
    if (answer.value("ok", Json("missing")) != Json(nullptr)) return "start answered " + answer.dump();
    const auto failed = ipc.wait_status(s.id, "error", 60s, from);
    if (!failed) return "no error: " + log_since(ipc, s.id, from);
    const std::string error = (*failed)["payload"].value("error", "");
    for (const auto& text : says) {
      if (error.find(text) == std::string::npos) {
        return "\"" + text + "\" missing from: " + error + "\nlog:\n" + log_since(ipc, s.id, from);
      }
    }
    if (error.find("[Note]") != std::string::npos) return "a note in: " + error;
    return "";
  }
};

TEST_F(PhpDbServers, TheBuiltInServerServesThePublicFolderWithBothIniFiles) {
  auto ipc = start();
  const Service s = service_of(create(*ipc, "php", "php"));
  // php.ini sets the memory limit; the project's overrides.ini, read after it, the upload size.
  quarvo::testing::write_text(fs::path(s.path) / "public" / "info.php",
                              "<?php echo ini_get('memory_limit'), '|', ini_get('upload_max_filesize'), '|', 6 * 7;");
  quarvo::testing::write_text(fs::path(s.path) / ".quarvo" / "php" / "overrides.ini", "upload_max_filesize = 5M\n");
  ASSERT_TRUE(start_service(*ipc, s));
  const auto logs = log_texts(ipc->events(), s.id);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Ready on port " + std::to_string(s.port)), logs.end())
      << ::testing::PrintToString(logs);

  httplib::Client http("127.0.0.1", s.port);
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Site php"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("<?php"), std::string::npos);
  const auto info = http.Get("/info.php");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, "256M|5M|42");
  stop_service(*ipc, s);
  EXPECT_EQ(status_sequence(ipc->events(), s.id).back(), "stopped");
}

TEST_F(PhpDbServers, FastcgiWorkersAreRestartedUntilTheFourthCrashInAMinute) {
  auto ipc = start();
  const Service s = service_of(create(*ipc, "php-nginx", "php"));
  ASSERT_TRUE(start_service(*ipc, s));
  // Each worker on its own socket, php-<i>.sock in one folder of the run's socket folder.
  const auto logs = log_texts(ipc->events(), s.id);
  std::vector<std::string> sockets;
  for (const auto& line : logs) {
    constexpr std::string_view kReady = "Ready on sockets ";
    if (!line.starts_with(kReady)) continue;
    for (size_t at = kReady.size(); at <= line.size();) {
      const size_t comma = std::min(line.find(", ", at), line.size());
      sockets.push_back(line.substr(at, comma - at));
      at = comma + 2;
    }
  }
  ASSERT_EQ(sockets.size(), 4u) << ::testing::PrintToString(logs);
  const auto p = [&](int i) { return sockets[static_cast<size_t>(i)]; };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fs::path(p(i)).filename(), "php-" + std::to_string(i) + ".sock");
    EXPECT_EQ(fs::path(p(i)).parent_path(), fs::path(p(0)).parent_path());
    EXPECT_EQ(fs::path(p(i)).parent_path().parent_path().parent_path(), dir_.path() / "run");
    EXPECT_NE(pid_with_argument(p(i)), 0) << "no worker on " << p(i);
  }

  // Three crashes of the second worker: each one restarted, with a new process on its socket.
  const std::string address = p(1);
  for (int crash = 1; crash <= 3; ++crash) {
    const int pid = pid_with_argument(address);
    ASSERT_NE(pid, 0);
    const size_t from = ipc->events().size();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(log_line(*ipc, s.id, "— restarting", 10s, from)) << ::testing::PrintToString(log_texts(ipc->events(), s.id));
    EXPECT_TRUE(quarvo::testing::eventually(
        [&] {
          const int now = pid_with_argument(address);
          return now != 0 && now != pid;
        },
        5s))
        << "crash " << crash;
  }
  // The fourth within the minute: the service gives up, and no worker is left.
  const size_t from = ipc->events().size();
  ASSERT_EQ(::kill(pid_with_argument(address), SIGKILL), 0);
  const auto failed = ipc->wait_status(s.id, "error", 10s, from);
  ASSERT_TRUE(failed) << ::testing::PrintToString(log_texts(ipc->events(), s.id));
  EXPECT_NE(log_since(*ipc, s.id, from).find("more than 3 crashes within 60s — giving up"), std::string::npos)
      << log_since(*ipc, s.id, from);
  EXPECT_TRUE(quarvo::testing::eventually(
      [&] {
        for (int i = 0; i < 4; ++i) {
          if (pid_with_argument(p(i)) != 0) return false;
        }
        return true;
      },
      10s));
}

TEST_F(PhpDbServers, MariadbIsInitialisedOnceAndAnswersRootOverTcpWithItsPassword) {
  auto ipc = start();
  const Service s = service_of(create(*ipc, "blank", "mysql"));
  const fs::path pkg = installed_folder(*ipc, s.catalog_id);
  ASSERT_FALSE(pkg.empty());
  ASSERT_TRUE(start_service(*ipc, s));
  // The client given the password (none: as any local user without it would try) or not at all.
  const auto query_with = [&](std::optional<std::string> password, const std::string& sql) {
    return quarvo::testing::run_process("/usr/bin/mariadb", {"--no-defaults", "-h", "127.0.0.1", "-P",
                                                             std::to_string(s.port), "-u", "root", "-N", "-e", sql},
                                        "", {{"MYSQL_PWD", password}}, 20s);
  };
  const auto query = [&] {
    return query_with(quarvo::testing::stored_database_password(root(), s.env_id, s.id), "SELECT 1");
  };
  const std::string password = quarvo::testing::stored_database_password(root(), s.env_id, s.id);
  ASSERT_EQ(password.size(), 32u);
  const auto first = query();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "1\n");
  for (const auto& wrong : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto refused = query_with(wrong, "SELECT 1");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Access denied for user 'root'"), std::string::npos) << refused.err;
  }
  // Every root account has it: none is left that an address resolving to its host could use.
  EXPECT_EQ(query_with(password, "SELECT COUNT(*) FROM mysql.user WHERE User='root' AND "
                                 "(authentication_string='' OR plugin NOT IN ('mysql_native_password'))")
                .out,
            "0\n");
  size_t from = ipc->events().size();
  stop_service(*ipc, s);
  EXPECT_TRUE(log_line(*ipc, s.id, "Shutdown complete", 5s, from)) << log_since(*ipc, s.id, from);

  // Initialised: a second start runs no install tool (this one would fail it) and needs no recovery.
  // The package's link to Debian's tool goes, never the tool itself.
  ASSERT_TRUE(fs::is_symlink(pkg / "bin" / "mariadb-install-db"));
  fs::remove(pkg / "bin" / "mariadb-install-db");
  quarvo::testing::write_text(pkg / "bin" / "mariadb-install-db", "#!/bin/sh\necho ran again >&2\nexit 1\n");
  fs::permissions(pkg / "bin" / "mariadb-install-db", fs::perms::owner_all);
  from = ipc->events().size();
  ASSERT_TRUE(start_service(*ipc, s));
  EXPECT_EQ(query().out, "1\n");
  stop_service(*ipc, s);
  const std::string second = log_since(*ipc, s.id, from);
  EXPECT_EQ(second.find("crash recovery"), std::string::npos) << second;
  EXPECT_EQ(second.find("ran again"), std::string::npos) << second;

  // A data folder made before passwords (its root without one, no password stored) gets one at
  // its next start, set before the server takes a connection.
  ASSERT_TRUE(start_service(*ipc, s));
  const auto emptied = query_with(password, "ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED BY '', "
                                            "'root'@'127.0.0.1' IDENTIFIED BY '', 'root'@'::1' IDENTIFIED BY ''");
  EXPECT_EQ(emptied.exit_code, 0) << emptied.err;
  EXPECT_EQ(query_with(std::nullopt, "SELECT 1").out, "1\n");
  stop_service(*ipc, s);
  fs::remove(root() / "data" / s.env_id / (s.id + ".password"));
  ASSERT_TRUE(start_service(*ipc, s));
  const std::string renewed = quarvo::testing::stored_database_password(root(), s.env_id, s.id);
  ASSERT_EQ(renewed.size(), 32u);
  EXPECT_NE(renewed, password);
  EXPECT_NE(query_with(std::nullopt, "SELECT 1").exit_code, 0);
  EXPECT_EQ(query_with(renewed, "SELECT 1").out, "1\n");
  stop_service(*ipc, s);

  // Its privilege tables unreadable, it gives up during its start: the status gives its error
  // lines after the code, not the notes of its shutdown that follow them.
  const fs::path tables = root() / "data" / s.env_id / s.id / "mysql";
  std::vector<fs::path> locked;
  for (const auto& f : fs::directory_iterator(tables)) {
    if (f.path().filename().string().starts_with("global_priv.")) locked.push_back(f.path());
  }
  ASSERT_FALSE(locked.empty());
  for (const auto& f : locked) fs::permissions(f, fs::perms::none);
  const std::string said = failed_start(*ipc, s, {"Exited with code 1. ", "[ERROR]"});
  for (const auto& f : locked) fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(said, "");
}

// What root can do to the files of this user matters (a project's own code logs in as root, and
// may be made to run SQL): MariaDB reads and writes files for SQL only in the service's own folder
// beside its data folder, never in a project's public folder, and it has no anonymous accounts.
TEST_F(PhpDbServers, MariadbTouchesFilesOnlyInItsOwnFolderAndHasNoAnonymousAccounts) {
  auto ipc = start();
  const Service s = service_of(create(*ipc, "blank", "mysql"));
  const fs::path public_dir = fs::path(s.path) / "public";
  fs::create_directories(public_dir);
  ASSERT_TRUE(start_service(*ipc, s));
  const fs::path own = root() / "data" / s.env_id / (s.id + ".files");
  const std::string password = quarvo::testing::stored_database_password(root(), s.env_id, s.id);
  const auto query = [&](const std::string& sql) {
    return quarvo::testing::run_process("/usr/bin/mariadb", {"--no-defaults", "-h", "127.0.0.1", "-P",
                                                             std::to_string(s.port), "-u", "root", "-N", "-e", sql},
                                        "", {{"MYSQL_PWD", password}}, 20s);
  };
  struct Case {
    std::string sql;
    int exit_code;
    std::string said;  // standard output, or a part of standard error when it fails
  } cases[] = {
      {"SELECT COUNT(*) FROM mysql.user WHERE User=''", 0, "0\n"},
      {"SELECT '<?php echo 1;' INTO OUTFILE '" + (public_dir / "x.php").string() + "'", 1, "--secure-file-priv"},
      {"SELECT 'x' INTO DUMPFILE '" + (public_dir / "y.php").string() + "'", 1, "--secure-file-priv"},
      {"SELECT LOAD_FILE('/etc/passwd') IS NULL", 0, "1\n"},
      {"SELECT @@secure_file_priv", 0, own.string() + "/\n"},
      {"SELECT 'kept' INTO OUTFILE '" + (own / "out.txt").string() + "'", 0, ""},
      // No test database open to every account either.
      {"SHOW DATABASES", 0, "information_schema\nmysql\nperformance_schema\nsys\n"},
  };
  for (const auto& c : cases) {
    const auto r = query(c.sql);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.sql << "\n" << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, c.said) << c.sql;
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << c.sql << "\n" << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(public_dir / "x.php"));
  EXPECT_FALSE(fs::exists(public_dir / "y.php"));
  EXPECT_EQ(quarvo::testing::read_text(own / "out.txt"), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stop_service(*ipc, s);
}

TEST_F(PhpDbServers, PostgresIsInitialisedOnceAndAsksPostgresForItsPasswordOverTcp) {
  auto ipc = start();
  const Service s = service_of(create(*ipc, "blank", "postgres"));
  ASSERT_TRUE(start_service(*ipc, s));
  const auto query_with = [&](std::optional<std::string> password) {
    return quarvo::testing::run_process("/usr/bin/psql", {"-h", "127.0.0.1", "-p", std::to_string(s.port), "-U",
                                                          "postgres", "-w", "-tA", "-c", "SELECT 1"},
                                        "", {{"PGPASSWORD", password}, {"PGPASSFILE", "/nonexistent"},
                                             {"PGSERVICEFILE", std::nullopt}},
                                        20s);
  };
  const auto query = [&] {
    const auto password = quarvo::testing::stored_database_password(root(), s.env_id, s.id);
    return quarvo::testing::past_database_start_up([&] { return query_with(password); });
  };
  ASSERT_EQ(quarvo::testing::stored_database_password(root(), s.env_id, s.id).size(), 32u);
  const auto first = query();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "1\n");
  for (const auto& wrong : {std::optional<std::string>(), std::optional<std::string>("not it")}) {
    const auto refused = query_with(wrong);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find(wrong ? "password authentication failed" : "no password supplied"), std::string::npos)
        << refused.err;
  }
  size_t from = ipc->events().size();
  stop_service(*ipc, s);
  EXPECT_TRUE(log_line(*ipc, s.id, "database system is shut down", 5s, from)) << log_since(*ipc, s.id, from);

  // A second initdb would fail on the folder that isn't empty: the start succeeds without one,
  // from a cleanly shut down cluster.
  from = ipc->events().size();
  ASSERT_TRUE(start_service(*ipc, s));
  EXPECT_EQ(query().out, "1\n");
  stop_service(*ipc, s);
  const std::string second = log_since(*ipc, s.id, from);
  EXPECT_NE(second.find("database system was shut down at"), std::string::npos) << second;
  EXPECT_EQ(second.find("automatic recovery"), std::string::npos) << second;

  // A cluster made before passwords (everything trusted, no password stored) gets one at its next
  // start: TCP logins ask for it from then on.
  const fs::path data = root() / "data" / s.env_id / s.id;
  quarvo::testing::write_text(data / "pg_hba.conf", "local all all trust\nhost all all 127.0.0.1/32 trust\n");
  fs::remove(root() / "data" / s.env_id / (s.id + ".password"));
  ASSERT_TRUE(start_service(*ipc, s));
  EXPECT_NE(query_with(std::nullopt).exit_code, 0);
  EXPECT_EQ(query().out, "1\n");
  EXPECT_NE(quarvo::testing::read_text(data / "pg_hba.conf").find("scram-sha-256"), std::string::npos);
  EXPECT_EQ(quarvo::testing::read_text(data / "pg_hba.conf.trust"), "local all all trust\nhost all all 127.0.0.1/32 trust\n");
  stop_service(*ipc, s);

  // A setting it refuses ends its start: the status gives its own last words after the code.
  const fs::path conf = root() / "data" / s.env_id / s.id / "postgresql.conf";
  quarvo::testing::write_text(conf, quarvo::testing::read_text(conf) + "\nno_such_setting = on\n");
  EXPECT_EQ(failed_start(*ipc, s, {"Exited with code 1. ", "no_such_setting", "contains errors"}), "");
}

}  // namespace
}  // namespace quarvo
