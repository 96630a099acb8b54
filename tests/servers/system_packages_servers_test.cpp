// The system's own builds as the package catalogue offers them on Debian, through `quarvo
// --ipc-stdio` on fresh data roots: each listed with the version its program itself reports;
// each installed with packages_install (a folder of links, nothing downloaded) and started as a
// service of an environment, answering as a user reaches it; uninstalled without a change to
// what the folder linked to; and a kind the system lacks answering how to get it, with nothing
// written.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::run_process;

// Debian 12's builds, as scripts/install-deps installs them: the catalogue's id for each, and the
// program that entry runs, asked for its version in its own words.
struct SystemBuild {
  const char* id;
  const char* kind;
  const char* program;
  std::vector<std::string> args;
  const char* version_pattern;  // its first group is the version
};
const SystemBuild kBuilds[] = {
    {"php-8.2-system", "php", "/usr/bin/php8.2", {"-v"}, R"(^PHP (\S+) )"},
    {"mariadb-system", "mysql", "/usr/sbin/mariadbd", {"--version"}, R"( Ver ([0-9.]+)-MariaDB)"},
    {"postgres-15-system", "postgres", "/usr/lib/postgresql/15/bin/postgres", {"--version"}, R"(\(PostgreSQL\) (\S+))"},
    {"redis-system", "redis", "/usr/bin/redis-server", {"--version"}, R"( v=(\S+))"},
    {"nginx-system", "nginx", "/usr/sbin/nginx", {"-v"}, R"(nginx/(\S+))"},
    {"apache-system", "apache", "/usr/sbin/apache2", {"-v"}, R"(Apache/(\S+))"},
    {"node-system", "node", "/usr/bin/node", {"--version"}, R"(^v(\S+))"},
    {"python-3.11-system", "python", "/usr/bin/python3.11", {"--version"}, R"(^Python (\S+))"},
    {"caddy-system", "caddy", "/usr/bin/caddy", {"version"}, R"(^v?([0-9]\S*))"},
};

// What the program says of its version (either stream: nginx writes it to standard error).
std::string reported_version(const SystemBuild& b) {
  const auto ran = run_process(b.program, b.args, "", {}, 30s);
  EXPECT_EQ(ran.exit_code, 0) << b.program << ": " << ran.err;
  std::smatch m;
  const std::string text = ran.out + ran.err;
  if (!std::regex_search(text, m, std::regex(b.version_pattern))) {
    ADD_FAILURE() << b.program << " said no version: " << text;
    return "";
  }
  return m[1];
}

// A file as the system keeps it: its own metadata (a link's, for a link) and what it leads to.
struct FileState {
  bool exists = false;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return {};
  return {true, st.st_mode, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::ostream& operator<<(std::ostream& out, const FileState& s) {
  if (!s.exists) return out << "(missing)";
  return out << "mode " << std::oct << s.mode << std::dec << " size " << s.size << " mtime " << s.mtime_ns;
}

class SystemPackagesServers : public testing::BinaryTest {
 protected:
  SystemPackagesServers() : BinaryTest(kMakeHome) {}

  std::unique_ptr<IpcSession> start() { return BinaryTest::start(testing::npm_in(home())); }

  static Json catalog(IpcSession& ipc) {
    const Json answer = ipc.call("packages_catalog");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json::array());
  }

  static Json entry_of(const Json& catalog, const std::string& id) {
    for (const Json& e : catalog) {
      if (e.value("id", "") == id) return e;
    }
    return Json();
  }

  static std::set<std::string> installed_ids(IpcSession& ipc) {
    const Json answer = ipc.call("packages_installed");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    std::set<std::string> out;
    for (const Json& row : answer.value("ok", Json::array())) out.insert(row.value("catalogId", ""));
    return out;
  }

  // GET http://<domain>:<proxy port>/ through Quarvo's proxy, as a browser on this machine asks
  // for it; answers the body and then the status on a line of its own.
  std::string through_proxy(const std::string& domain) const {
    const std::string at = domain + ":" + std::to_string(proxy_port());
    const auto ran = run_process("/usr/bin/curl",
                                 {"-sS", "--max-time", "30", "--resolve", at + ":127.0.0.1", "-w", "\n%{http_code}",
                                  "http://" + at + "/"},
                                 "", {}, 40s);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }
};

// The catalogue's entry of each build names the program, and its version is what that program
// says, so the window's choices and a blueprint's PHP range read the real builds.
TEST_F(SystemPackagesServers, TheCatalogueListsDebiansBuildsWithTheVersionsTheyReport) {
  auto ipc = start();
  const Json list = catalog(*ipc);
  for (const auto& b : kBuilds) {
    SCOPED_TRACE(b.id);
    const Json e = entry_of(list, b.id);
    ASSERT_TRUE(e.is_object()) << list.dump();
    const std::string version = reported_version(b);
    EXPECT_EQ(e.value("source", ""), "system");
    EXPECT_EQ(e.value("kind", ""), b.kind);
    EXPECT_EQ(e.value("version", ""), version);
    EXPECT_EQ(e.value("description", ""),
              e.value("name", "") + " " + version + " from the system, " + std::string(b.program));
    EXPECT_FALSE(e.value("binPath", "").empty());
  }
}

// Each build installed as a user installs it, then run as a service of an environment: the
// process that runs is Debian's program itself (reached through the package's links), and it
// answers as its users reach it, the web ones at <slug>.localhost through the proxy with the
// version the catalogue gave where the page can tell it.
TEST_F(SystemPackagesServers, EachInstalledBuildRunsAsAServiceAndAnswers) {
  auto ipc = start();
  std::map<std::string, std::string> id_of;
  for (const auto& b : kBuilds) id_of[b.kind] = quarvo::testing::install_system_package(*ipc, b.kind);
  for (const auto& b : kBuilds) ASSERT_EQ(id_of[b.kind], b.id);
  const Json list = catalog(*ipc);
  const auto version = [&](const std::string& kind) { return entry_of(list, id_of[kind]).value("version", ""); };

  // One environment per web kind, each serving a page of its own; the databases and Redis are
  // added to the PHP site afterwards, as a user adds them.
  struct Site {
    const char* kind;
    const char* template_id;
    const char* page;  // in the project folder
    std::string content;
    std::string expected;  // the body through the proxy
    Json env;
  };
  std::vector<Site> sites = {
      {"php", "php", "public/index.php", "<?php echo 'php ', PHP_VERSION;", "php " + version("php"), {}},
      {"node", "node-http", "server.js",
       "require('http').createServer((q, s) => s.end('node ' + process.versions.node))"
       ".listen(Number(process.env.PORT), '127.0.0.1');\n",
       "node " + version("node"), {}},
      {"python", "python-http", "index.html", "python's page\n", "python's page\n", {}},
      {"nginx", "static", "public/index.html", "nginx's page\n", "nginx's page\n", {}},
      {"apache", "static", "public/index.html", "apache's page\n", "apache's page\n", {}},
      {"caddy", "blank", "index.html", "caddy's page\n", "caddy's page\n", {}},
  };
  struct Running {
    const char* kind;
    Json env;
    Json service;
  };
  std::vector<Running> services;
  for (auto& site : sites) {
    site.env = quarvo::testing::create_environment(*ipc, root(), site.template_id, {{id_of[site.kind], "web"}});
    ASSERT_TRUE(site.env.contains("path")) << site.kind;
    write_text(fs::path(site.env.value("path", "")) / site.page, site.content);
    services.push_back({site.kind, site.env, quarvo::testing::service_named(site.env, "web")});
  }
  const Json& php_env = sites[0].env;
  for (const char* kind : {"mysql", "postgres", "redis"}) {
    const Json added = ipc->call("envs_add_service", {{"envId", php_env["id"]},
                                                      {"input", {{"catalogId", id_of[kind]}, {"name", kind}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    Json service = quarvo::testing::service_named(added["ok"], kind);
    // Away from the usual port, which the machine's own server or another test may hold.
    const Json moved = ipc->call("envs_update_service", {{"envId", php_env["id"]},
                                                         {"serviceId", service["id"]},
                                                         {"patch", {{"port", quarvo::testing::free_port()}}}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    services.push_back({kind, php_env, quarvo::testing::service_named(moved["ok"], kind)});
  }

  // All at once, as a user starting several sites would.
  for (const auto& s : services) {
    const Json started = ipc->call("services_start", {{"envId", s.env["id"]}, {"serviceId", s.service["id"]}});
    EXPECT_EQ(started.value("ok", Json("missing")), Json(nullptr)) << s.kind << ": " << started.dump();
  }
  std::map<std::string, int> pid_of;
  for (const auto& s : services) {
    SCOPED_TRACE(s.kind);
    const std::string id = s.service["id"];
    const auto ended = ipc->wait_event(
        [&](const Json& e) {
          if (e.value("event", "") != "ev:serviceStatus" || e["payload"].value("serviceId", "") != id) return false;
          const std::string status = e["payload"].value("status", "");
          return status == "running" || status == "error";
        },
        120s);
    ASSERT_TRUE(ended) << ::testing::PrintToString(quarvo::testing::log_texts(ipc->events(), id));
    ASSERT_EQ((*ended)["payload"].value("status", ""), "running")
        << ended->dump() << "\n"
        << ::testing::PrintToString(quarvo::testing::log_texts(ipc->events(), id));
    pid_of[s.kind] = (*ended)["payload"].value("pid", 0);
  }

  // The service's process is the system's program, whatever links led to it.
  for (const auto& b : kBuilds) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_of[b.kind]) + "/exe", ec), fs::canonical(b.program))
        << b.kind << " " << ec.message();
  }

  for (const auto& site : sites) {
    EXPECT_EQ(through_proxy(site.env.value("domain", "")), site.expected + "\n200") << site.kind;
  }

  // The databases answer a query with the catalogue's version, and Redis its PING.
  const auto port_of = [&](const char* kind) {
    for (const auto& s : services) {
      if (std::string(s.kind) == kind) return std::to_string(s.service.value("port", 0));
    }
    return std::string();
  };
  const auto password_of = [&](const char* kind) {
    for (const auto& s : services) {
      if (std::string(s.kind) == kind) {
        return quarvo::testing::stored_database_password(root(), s.env.value("id", ""), s.service.value("id", ""));
      }
    }
    return std::string();
  };
  const auto maria = run_process("/usr/bin/mariadb",
                                 {"--no-defaults", "-h", "127.0.0.1", "-P", port_of("mysql"), "-u", "root", "-N", "-e",
                                  "SELECT VERSION()"},
                                 "", {{"MYSQL_PWD", password_of("mysql")}}, 30s);
  EXPECT_EQ(maria.exit_code, 0) << maria.err;
  EXPECT_TRUE(maria.out.starts_with(version("mysql") + "-MariaDB")) << maria.out;
  const auto pg = run_process("/usr/bin/psql",
                              {"-h", "127.0.0.1", "-p", port_of("postgres"), "-U", "postgres", "-w", "-tA", "-c",
                               "SHOW server_version"},
                              "", {{"PGPASSWORD", password_of("postgres")}, {"PGPASSFILE", "/nonexistent"}}, 30s);
  EXPECT_EQ(pg.exit_code, 0) << pg.err;
  EXPECT_TRUE(pg.out.starts_with(version("postgres") + " ")) << pg.out;
  const auto redis = run_process("/usr/bin/redis-cli", {"-h", "127.0.0.1", "-p", port_of("redis"), "PING"}, "", {}, 30s);
  EXPECT_EQ(redis.out, "PONG\n") << redis.err;

  for (const auto& site : sites) {
    const Json stopped = ipc->call("services_stop_all", {{"envId", site.env["id"]}}, 60s);
    EXPECT_TRUE(stopped.contains("ok")) << site.kind << ": " << stopped.dump();
  }
}

// An uninstall takes the package folder of links away and nothing it linked to: the system's
// files keep their size, mode and time, and the build stays on offer, not installed.
TEST_F(SystemPackagesServers, UninstallingRemovesOnlyThePackageFolder) {
  auto ipc = start();
  struct Linked {
    fs::path link;
    fs::path target;
    FileState itself;  // the target's own entry (a link of Debian's stays that link)
    FileState leads_to;
    std::map<std::string, FileState> inside;  // a linked folder's entries
  };
  std::map<std::string, std::vector<Linked>> links_of;
  for (const auto& b : kBuilds) {
    SCOPED_TRACE(b.id);
    const Json installed = ipc->call("packages_install", {{"catalogId", b.id}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    const fs::path folder = root() / "packages" / b.id;
    ASSERT_EQ(fs::path(installed["ok"].value("dir", "")), folder);
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_directory() && !item.is_symlink()) continue;
      // Made of links to the system's files alone: nothing copied, nothing downloaded.
      ASSERT_TRUE(item.is_symlink()) << item.path();
      Linked l{item.path(), fs::read_symlink(item.path()), {}, {}, {}};
      ASSERT_TRUE(l.target.is_absolute()) << l.target;
      l.itself = state_of(l.target, false);
      l.leads_to = state_of(l.target, true);
      ASSERT_TRUE(l.leads_to.exists) << l.target;
      if (fs::is_directory(l.target)) {
        for (const auto& in : fs::directory_iterator(l.target)) l.inside[in.path().filename().string()] = state_of(in.path(), false);
      }
      links_of[b.id].push_back(std::move(l));
    }
    EXPECT_FALSE(links_of[b.id].empty());
  }

  for (const auto& b : kBuilds) {
    SCOPED_TRACE(b.id);
    const Json removed = ipc->call("packages_uninstall", {{"catalogId", b.id}});
    EXPECT_EQ(removed.value("ok", Json("missing")), Json(nullptr)) << removed.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "packages" / b.id))) << "the package folder is still there";
    for (const auto& l : links_of[b.id]) {
      EXPECT_EQ(state_of(l.target, false), l.itself) << l.target;
      EXPECT_EQ(state_of(l.target, true), l.leads_to) << l.target;
      for (const auto& [name, state] : l.inside) EXPECT_EQ(state_of(l.target / name, false), state) << l.target / name;
    }
  }
  EXPECT_EQ(installed_ids(*ipc), std::set<std::string>());
  const Json list = catalog(*ipc);
  for (const auto& b : kBuilds) EXPECT_TRUE(entry_of(list, b.id).is_object()) << b.id << " is no longer listed";
}

// The catalogue lists a kind the system has no build of with no program (MongoDB here); an install
// of it answers how to get one, and neither a folder nor a row is written.
TEST_F(SystemPackagesServers, AKindTheSystemLacksAnswersHowToGetItAndWritesNothing) {
  auto ipc = start();
  std::vector<Json> missing;
  for (const Json& e : catalog(*ipc)) {
    if (e.value("source", "") == "system" && e.value("binPath", "").empty()) missing.push_back(e);
  }
  ASSERT_FALSE(missing.empty());
  EXPECT_TRUE(std::any_of(missing.begin(), missing.end(), [](const Json& e) { return e["id"] == "mongodb-system"; }));
  // What the data root holds of packages before: a fresh one's, whatever its start made of it.
  const auto packages_state = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    out.push_back(fs::exists(root() / "installed.json") ? read_text(root() / "installed.json") : "(no installed.json)");
    for (const auto& item : fs::recursive_directory_iterator(root() / "packages", ec)) out.push_back(item.path().string());
    return out;
  };
  const auto before = packages_state();
  for (const Json& e : missing) {
    SCOPED_TRACE(e.value("id", ""));
    EXPECT_TRUE(e.value("description", "").starts_with("Not on this system: ")) << e.dump();
    EXPECT_EQ(e.value("version", "x"), "");
    const Json answer = ipc->call("packages_install", {{"catalogId", e["id"]}});
    EXPECT_EQ(answer.value("err", ""), e.value("description", "")) << answer.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "packages" / e.value("id", ""))));
  }
  EXPECT_EQ(installed_ids(*ipc), std::set<std::string>());
  EXPECT_EQ(packages_state(), before);
}

}  // namespace
}  // namespace quarvo
