// PHP's FastCGI workers reached only by the environment's own web server, with Debian's nginx,
// Apache and php-cgi started by Quarvo's own launchers (`quarvo --ipc-stdio`): on a fresh "PHP
// app (Nginx)" and "PHP app (Apache)" environment the pages answer through the proxy, no php-cgi
// of this run listens on TCP (each worker on a Unix socket of its own), and a FastCGI request to a
// worker's socket from another user of the machine is refused, while the same request of the
// user's own runs. The databases' sockets lie in the same folder, at paths short enough for a
// client, which reaches them as the README says.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "second_user.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::ok_of;
using quarvo::testing::run_process;

// A FastCGI client: one request (a GET of the script named, as a web server sends it) on the
// Unix socket named, then what PHP wrote to its output. A socket it can't connect to ends it with
// code 3 and "refused: <reason>".
const std::string kFastcgiClient = R"py(
import socket, struct, sys
path, script = sys.argv[1], sys.argv[2]
def record(kind, content):
    return struct.pack('!BBHHBx', 1, kind, 1, len(content), 0) + content
def pair(name, value):
    size = lambda n: struct.pack('!B', n) if n < 128 else struct.pack('!I', n | 0x80000000)
    return size(len(name)) + size(len(value)) + name + value
params = {'SCRIPT_FILENAME': script, 'SCRIPT_NAME': '/probe.php', 'REQUEST_URI': '/probe.php',
          'REQUEST_METHOD': 'GET', 'QUERY_STRING': '', 'SERVER_PROTOCOL': 'HTTP/1.1',
          'GATEWAY_INTERFACE': 'CGI/1.1', 'SERVER_NAME': 'localhost', 'SERVER_PORT': '80'}
body = b''.join(pair(k.encode(), v.encode()) for k, v in params.items())
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
try:
    s.connect(path)
except OSError as e:
    print('refused:', e.strerror)
    sys.exit(3)
s.sendall(record(1, struct.pack('!HB5x', 1, 0)) + record(4, body) + record(4, b'') + record(5, b''))
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
out = b''
while len(data) >= 8:
    _, kind, _, length, padding = struct.unpack('!BBHHB', data[:7])
    if kind == 6:
        out += data[8:8 + length]
    data = data[8 + length + padding:]
sys.stdout.write(out.decode('utf-8', 'replace'))
)py";

// The inodes of the sockets a process holds open.
std::set<uint64_t> socket_inodes(int pid) {
  std::set<uint64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec).string();
    unsigned long long inode = 0;
    if (!ec && std::sscanf(target.c_str(), "socket:[%llu]", &inode) == 1) out.insert(inode);
  }
  return out;
}

// The inodes of every listening TCP socket of the machine (state 0A in /proc/net/tcp and tcp6).
std::set<uint64_t> tcp_listening_inodes() {
  std::set<uint64_t> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_text(file));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      if ((f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) &&
          state == "0A") {
        out.insert(inode);
      }
    }
  }
  return out;
}

// Listening Unix sockets by inode: their paths (/proc/net/unix, __SO_ACCEPTCON among the flags).
std::map<uint64_t, std::string> unix_listening_paths() {
  std::map<uint64_t, std::string> out;
  std::istringstream in(read_text("/proc/net/unix"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, state, path;
    uint64_t inode = 0;
    if (!(f >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if ((std::stoul(flags, nullptr, 16) & 0x10000) == 0) continue;
    f >> path;
    out[inode] = path;
  }
  return out;
}

// The process's parent, from /proc; 0 when it has ended.
int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Every php-cgi process that descends from `ancestor`.
std::vector<int> php_cgi_below(int ancestor) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::string comm = read_text(e.path() / "comm");
    if (!comm.starts_with("php-cgi")) continue;
    for (int p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == ancestor) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

class FastcgiSockets : public testing::ServersTest {
 protected:
  FastcgiSockets() : ServersTest(kMakeDataRoot) {}

  // Where the README says the sockets lie: XDG_RUNTIME_DIR (the run's own, run_environment).
  fs::path runtime_dir() const { return dir_ / "run"; }

  Json inspect(IpcSession& ipc, const Json& env, const Json& service) {
    return ok_of(ipc.call("services_inspect", {{"envId", env["id"]}, {"serviceId", service["id"]}}));
  }
};

TEST_F(FastcgiSockets, WorkersOfNginxAndApacheListenOnlyOnSocketsOfTheUsersOwn) {
  struct Case {
    std::string template_id, kind, software;
  } cases[] = {{"php-nginx", "nginx", "nginx"}, {"php-apache", "apache", "Apache"}};
  auto ipc = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_id);
    const Json env = packages_.create_environment(*ipc, root(), c.template_id, {{c.kind, "web"}, {"php", "php"}});
    const Json& web = service_named(env, "web");
    const Json& php = service_named(env, "php");
    ASSERT_EQ(php["php"].value("mode", ""), "fastcgi") << env.dump();
    const fs::path project = env.value("path", "");
    write_text(project / "public" / "index.php",
               "<?php echo 'software=', $_SERVER['SERVER_SOFTWARE'] ?? '', ' sapi=', PHP_SAPI, ' pid=', getmypid(), \"\\n\";\n");
    // The script another user would name: readable by anyone.
    const fs::path probe = project / "public" / "probe.php";
    write_text(probe, "<?php echo 'ran as ', get_current_user(), \"\\n\";\n");
    const size_t from = ipc->events().size();
    const Json all = ipc->call("services_start_all", {{"envId", env["id"]}}, 120s);
    ASSERT_EQ(ok_of(all), Json(nullptr)) << all.dump() << ipc->stderr_text();
    for (const Json* s : {&php, &web}) {
      ASSERT_TRUE(ipc->wait_event(
          [&](const Json& e) {
            return e.value("event", "") == "ev:serviceStatus" && e["payload"].value("serviceId", "") == (*s)["id"] &&
                   e["payload"].value("status", "") == "running";
          },
          60s, from))
          << ::testing::PrintToString(log_texts(ipc->events(), (*s)["id"])) << ipc->stderr_text();
    }

    // The page through the proxy, from a worker.
    httplib::Client http("127.0.0.1", proxy_port());
    http.set_read_timeout(60, 0);
    const auto page = http.Get("/index.php", httplib::Headers{{"Host", env.value("domain", "")}});
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200) << page->body;
    EXPECT_NE(page->body.find("software=" + c.software), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("sapi=cgi-fcgi"), std::string::npos) << page->body;

    // Each worker on a socket of its own in a folder for the user alone, none on TCP.
    const Json report = inspect(*ipc, env, php);
    const auto workers = php["php"].value("workers", 1);
    ASSERT_EQ(report["readySockets"].size(), static_cast<size_t>(workers)) << report.dump();
    EXPECT_TRUE(report["readyPorts"].empty()) << report.dump();
    EXPECT_TRUE(report["listeningPorts"].empty()) << report.dump();
    std::set<std::string> awaited;
    for (const auto& s : report["readySockets"]) awaited.insert(s.get<std::string>());
    std::set<std::string> seen;
    for (const auto& row : report["processes"]) {
      if (row["root"] != true) continue;
      ASSERT_EQ(row["sockets"].size(), 1u) << row.dump();
      seen.insert(row["sockets"][0].get<std::string>());
    }
    EXPECT_EQ(seen, awaited);
    const fs::path folder = fs::path(*awaited.begin()).parent_path();
    for (const fs::path& f : {folder, folder.parent_path()}) {
      EXPECT_TRUE(S_ISDIR(mode_of(f))) << f;
      EXPECT_EQ(mode_of(f) & 0777, 0700u) << f;
    }
    EXPECT_EQ(folder.parent_path().parent_path(), runtime_dir());
    const auto listening_tcp = tcp_listening_inodes();
    const auto unix_paths = unix_listening_paths();
    const auto cgi = php_cgi_below(ipc->pid());
    EXPECT_EQ(cgi.size(), static_cast<size_t>(workers));
    for (const int pid : cgi) {
      std::set<std::string> paths;
      for (const uint64_t inode : socket_inodes(pid)) {
        EXPECT_FALSE(listening_tcp.contains(inode)) << "php-cgi " << pid << " listens on TCP";
        if (const auto it = unix_paths.find(inode); it != unix_paths.end()) paths.insert(it->second);
      }
      EXPECT_EQ(paths.size(), 1u) << pid;
      if (!paths.empty()) {
        EXPECT_TRUE(awaited.contains(*paths.begin())) << *paths.begin();
      }
    }

    // Requests one after another reach every worker, not one alone: each socket is a member of
    // its own.
    std::set<int> answered;
    for (int i = 0; i < 4 * workers; ++i) {
      const auto again = http.Get("/index.php", httplib::Headers{{"Host", env.value("domain", "")}});
      ASSERT_TRUE(again) << httplib::to_string(again.error());
      const auto at = again->body.find("pid=");
      ASSERT_NE(at, std::string::npos) << again->body;
      answered.insert(std::atoi(again->body.c_str() + at + 4));
    }
    EXPECT_EQ(answered, std::set<int>(cgi.begin(), cgi.end()));

    // The web server's generated file passes to exactly these sockets.
    const fs::path conf = root() / "data" / env.value("id", "") / web.value("id", "") / "conf" /
                          (c.kind == "nginx" ? "nginx.conf" : "httpd.conf");
    const std::string conf_text = read_text(conf);
    for (const auto& socket : awaited) {
      const std::string member = c.kind == "nginx" ? "        server unix:" + socket + ";\n"
                                                   : "    BalancerMember \"unix:" + socket + "|fcgi://" +
                                                         fs::path(socket).stem().string() + "\" timeout=300\n";
      EXPECT_NE(conf_text.find(member), std::string::npos) << member << conf_text;
    }
    EXPECT_EQ(conf_text.find("127.0.0.1:" + std::to_string(php["port"].get<uint16_t>())), std::string::npos) << conf_text;

    // A FastCGI request to every worker: the user's own runs the script; another user's is
    // refused before a byte reaches PHP.
    for (const auto& socket : awaited) {
      const auto mine = run_process("/usr/bin/python3", {"-c", kFastcgiClient, socket, probe.string()}, "");
      EXPECT_EQ(mine.exit_code, 0) << mine.err;
      EXPECT_NE(mine.out.find("ran as "), std::string::npos) << mine.out << mine.err;
      if (!quarvo::testing::second_user_available()) continue;
      const auto theirs = quarvo::testing::run_as_second_user("/usr/bin/python3", {"-c", kFastcgiClient, socket, probe.string()});
      ASSERT_TRUE(theirs) << "the second user's helper didn't answer";
      EXPECT_EQ(theirs->exit_code, 3) << theirs->out << theirs->err;
      EXPECT_NE(theirs->out.find("refused: Permission denied"), std::string::npos) << theirs->out << theirs->err;
      EXPECT_EQ(theirs->out.find("ran as"), std::string::npos) << theirs->out;
    }

    const Json stopped = ipc->call("services_stop_all", {{"envId", env["id"]}}, 60s);
    EXPECT_EQ(ok_of(stopped), Json(nullptr)) << stopped.dump();
  }
  if (!quarvo::testing::second_user_available()) GTEST_SKIP() << quarvo::testing::kNoSecondUser;
}

// A worker killed outright leaves its socket file behind; the restart binds the same path again
// and serves, and so does a later start of the service, and of Quarvo after a kill.
TEST_F(FastcgiSockets, AStaleSocketStopsNoWorker) {
  Json env;
  std::string socket;
  {
    auto ipc = start();
    env = packages_.create_environment(*ipc, root(), "php-nginx", {{"nginx", "web"}, {"php", "php"}});
    const Json& php = service_named(env, "php");
    write_text(fs::path(env.value("path", "")) / "public" / "index.php", "<?php echo \"alive\\n\";\n");
    const auto out = quarvo::testing::start_service(*ipc, env, php);
    ASSERT_TRUE(out.running) << out.message;
    const Json report = inspect(*ipc, env, php);
    ASSERT_FALSE(report["readySockets"].empty()) << report.dump();
    socket = report["readySockets"][0].get<std::string>();
    // Quarvo itself killed: nothing stops the workers cleanly, and their sockets stay.
    ::kill(ipc->pid(), SIGKILL);
  }
  auto ipc = start();
  for (const Json* s : {&service_named(env, "php"), &service_named(env, "web")}) {
    const auto out = quarvo::testing::start_service(*ipc, env, *s);
    ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), (*s)["id"]));
  }
  const Json report = inspect(*ipc, env, service_named(env, "php"));
  ASSERT_FALSE(report["readySockets"].empty());
  EXPECT_EQ(report["readySockets"][0], socket);  // the folder recorded in the data root, reused
  httplib::Client http("127.0.0.1", proxy_port());
  http.set_read_timeout(60, 0);
  const auto page = http.Get("/index.php", httplib::Headers{{"Host", env.value("domain", "")}});
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->body, "alive\n");
}

// The databases' sockets: in the service's folder of the same socket folder, as the README names
// them, where a client of the user connects (PostgreSQL trusting it, MariaDB with the password)
// and another user's can't.
TEST_F(FastcgiSockets, ADatabaseClientConnectsThroughTheSocketTheReadmeNames) {
  auto ipc = start();
  const Json env = packages_.create_environment(*ipc, root(), "blank", {{"mysql", "MariaDB"}, {"postgres", "PostgreSQL"}});
  for (const auto& service : env["services"]) {
    const auto out = quarvo::testing::start_service(*ipc, env, service, 90s);
    ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), service["id"]));
  }
  const Json& maria = service_named(env, "MariaDB");
  const Json& pg = service_named(env, "PostgreSQL");
  const std::string pg_port = std::to_string(pg["port"].get<uint16_t>());
  // "quarvo-<12 letters or digits>" under XDG_RUNTIME_DIR, one folder per service.
  const std::regex layout(runtime_dir().string() + "/quarvo-[a-z0-9]{12}/[0-9a-f]{16}/(mysqld\\.sock|\\.s\\.PGSQL\\.[0-9]+)");
  const auto socket_of = [&](const Json& service, const std::string& name) {
    std::string found;
    EXPECT_TRUE(quarvo::testing::eventually(
        [&] {
          const Json report = inspect(*ipc, env, service);
          for (const auto& s : report["listeningSockets"]) {
            if (fs::path(s.get<std::string>()).filename() == name) found = s.get<std::string>();
          }
          return !found.empty();
        },
        30s))
        << inspect(*ipc, env, service).dump();
    EXPECT_TRUE(std::regex_match(found, layout)) << found;
    EXPECT_LE(found.size(), 107u);
    return found;
  };
  const std::string maria_socket = socket_of(maria, "mysqld.sock");
  const std::string pg_socket = socket_of(pg, ".s.PGSQL." + pg_port);
  ASSERT_FALSE(maria_socket.empty() || pg_socket.empty());
  EXPECT_NE(fs::path(maria_socket).parent_path(), fs::path(pg_socket).parent_path());
  EXPECT_EQ(fs::path(maria_socket).parent_path().parent_path(), fs::path(pg_socket).parent_path().parent_path());

  const std::string pg_dir = fs::path(pg_socket).parent_path().string();
  const std::vector<std::string> psql = {"-X", "-h", pg_dir, "-p", pg_port, "-U", "postgres", "-w", "-tA", "-c", "SELECT 'through the socket'"};
  // PostgreSQL takes connections a moment before it takes logins.
  quarvo::testing::ProcessResult mine;
  EXPECT_TRUE(quarvo::testing::eventually(
      [&] {
        mine = run_process("/usr/bin/psql", psql, "", {{"PGPASSWORD", std::nullopt}, {"PGSERVICEFILE", std::nullopt}});
        return mine.exit_code == 0;
      },
      30s))
      << mine.err;
  EXPECT_EQ(mine.out, "through the socket\n");
  const std::string password = quarvo::testing::stored_database_password(root(), env["id"].get<std::string>(), maria["id"].get<std::string>());
  const std::vector<std::string> mariadb = {"--no-defaults", "-S", maria_socket, "-uroot", "-N", "-e", "SELECT 'through the socket'"};
  const auto my_maria = run_process("/usr/bin/mariadb", mariadb, "", {{"MYSQL_PWD", password}});
  EXPECT_EQ(my_maria.exit_code, 0) << my_maria.err;
  EXPECT_EQ(my_maria.out, "through the socket\n");

  if (!quarvo::testing::second_user_available()) GTEST_SKIP() << quarvo::testing::kNoSecondUser;
  const auto their_psql = quarvo::testing::run_as_second_user("/usr/bin/psql", psql);
  ASSERT_TRUE(their_psql);
  EXPECT_NE(their_psql->exit_code, 0) << their_psql->out;
  EXPECT_NE(their_psql->err.find("Permission denied"), std::string::npos) << their_psql->err;
  const auto their_maria = quarvo::testing::run_as_second_user("/usr/bin/mariadb", mariadb, "", {{"MYSQL_PWD", password}});
  ASSERT_TRUE(their_maria);
  EXPECT_NE(their_maria->exit_code, 0) << their_maria->out;
  EXPECT_EQ(their_maria->out.find("through the socket"), std::string::npos) << their_maria->out;
}

}  // namespace
}  // namespace quarvo
