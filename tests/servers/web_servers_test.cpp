// Debian's nginx and Apache started by Quarvo's own launchers through `quarvo --ipc-stdio`, each
// the system's own build that the catalogue lists, installed with packages_install: a static
// site, Nginx in front of a Node server with a WebSocket upgrade passing through, a broken project
// site file failing the start with the server's own words, Apaches beside each other and after a
// kill with shared memory of their own, an Apache and an Nginx failing after their tests in their
// own words (each line once), Nginx serving HTTPS itself on a port of its own, and Nginx behind
// Quarvo's proxy never seeing a request hidden from the proxy's checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/data_root.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"
#include "tls/ca.hpp"

namespace quarvo {
namespace {

using quarvo::testing::free_port;
using quarvo::testing::listening;

// A conversation on one connection: each step writes its text, then reads until the answer so far
// holds the step's awaited text. Answers everything read; a read gives up after a second of
// silence or when the peer closes.
std::string converse(uint16_t port, const std::vector<std::pair<std::string, std::string>>& steps) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (const auto& [text, until] : steps) {
      (void)::write(fd, text.data(), text.size());
      char buf[1024];
      while (out.find(until) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

// The name of a process, from /proc.
std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The name APR gives the POSIX shared memory of a named segment on this system (shm_open in
// its shm/unix/shm.c): two hashes of the segment's file name. Apache's balancers name theirs
// after a file in its DefaultRuntimeDir; the file itself is never made.
std::string apr_shm_name(std::string_view file) {
  uint32_t times33 = 0;
  uint32_t rs = 0;
  uint32_t a = 63689;
  for (const char c : file) {
    times33 = times33 * 33 + static_cast<unsigned char>(c);
    rs = rs * a + static_cast<uint32_t>(c);
    a *= 378551;
  }
  return fmt::format("ShM.{:x}H{:x}", times33, rs);
}

// The segments of the balancers php and app and of their list (mod_proxy_balancer's id of the
// main server, the same in every Apache configured as ours), named after `runtime_dir`.
std::set<std::string> balancer_segments(const std::string& runtime_dir) {
  std::set<std::string> out;
  for (const char* suffix : {"_0", "_php_0", "_app_0"}) {
    out.insert(apr_shm_name(runtime_dir + "/slotmem-shm-p8df6fda7" + suffix + ".shm"));
  }
  return out;
}

// Debian's build puts them in /var/run/apache2 unless told otherwise: one name for every Apache.
const std::string kSystemRuntimeDir = "/var/run/apache2";

// The POSIX shared-memory segments a process maps now.
std::set<std::string> segments_mapped_now(int pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find("/dev/shm/ShM.");
    if (at != std::string::npos) out.insert(line.substr(at + 9));
  }
  return out;
}

// The segments a running Apache's master maps, once it has them: the master already answers on
// its port while it reads its configuration a second time, and makes the balancers' segments
// anew then, so the set counts once it is not empty and stays the same for 200 ms (10 s at most).
std::set<std::string> mapped_segments(int pid) {
  std::set<std::string> seen = segments_mapped_now(pid);
  quarvo::testing::eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        auto now = segments_mapped_now(pid);
        const bool settled = !now.empty() && now == seen;
        seen = std::move(now);
        return settled;
      },
      10s);
  return seen;
}

bool segment_exists(const std::string& name) { return fs::exists(fs::path("/dev/shm") / name); }

// Removes, at the end of a test however it ends, the segments named after these runtime folders
// that an Apache which failed or was killed left.
class SegmentSweep {
 public:
  void add(const std::string& runtime_dir) {
    for (const auto& name : balancer_segments(runtime_dir)) names_.insert(name);
  }
  ~SegmentSweep() {
    for (const auto& name : names_) {
      std::error_code ec;
      fs::remove(fs::path("/dev/shm") / name, ec);
    }
  }

 private:
  std::set<std::string> names_;
};

// The runtime folder (Apache's shared memory and mutexes) of a service: its data folder's "run".
std::string runtime_dir_of(const fs::path& root, const Json& env, const Json& service) {
  return (root / "data" / env.value("id", "") / service.value("id", "") / "run").string();
}

// A Node server that answers pages and, on an Upgrade request, switches protocols and echoes what
// comes after the handshake back, so that an upgrade through a proxy shows both directions.
constexpr std::string_view kUpgradeServer = R"(const http = require('http');
const server = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'text/plain'});
  res.end('node behind ' + (req.headers['x-forwarded-for'] ? 'a proxy' : 'nothing') + '\n');
});
server.on('upgrade', (req, socket) => {
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
  socket.on('data', (d) => socket.write('echo:' + d.toString()));
});
server.listen(Number(process.env.PORT), '127.0.0.1');
)";

class WebServers : public testing::ServersTest {
 protected:
  std::unique_ptr<IpcSession> start() { return ServersTest::start(testing::npm_in(home())); }

  // The local CA, as enabling HTTPS in the settings would have made it, and HTTPS on in the
  // settings; the running program then issues the domain's certificates itself.
  void enable_https() {
    ASSERT_TRUE(core::set_data_root(root()));
    ASSERT_TRUE(tls::create_ca());
    core::testing::reset_data_root();
    write_text(root() / "settings.json", Json{{"httpsEnabled", true}, {"httpsPort", free_port()}}.dump());
  }

  // The port of the proxy's HTTPS listener, once the start-up task has it running (the first
  // commands are answered meanwhile); 0, with a failure, when it doesn't come up.
  static uint16_t https_listener_port(IpcSession& ipc) {
    Json https;
    const bool running = quarvo::testing::eventually(
        [&] {
          https = ipc.call("system_https_status", Json::object());
          return https["ok"].value("running", false);
        },
        10s);
    if (!running) ADD_FAILURE() << https.dump() << ipc.stderr_text();
    return running ? https["ok"].value("port", uint16_t{0}) : uint16_t{0};
  }

  // The HTTPS port a web server's log names (the one the supervisor lists for the proxy's
  // pass-through), from the `from`-th log line of the service on; 0 when none does.
  static uint16_t web_server_tls_port(IpcSession& ipc, const std::string& service_id, size_t from) {
    const std::regex line("HTTPS listener on port ([0-9]+) ");
    const auto logs = log_texts(ipc.events(), service_id);
    for (size_t i = from; i < logs.size(); ++i) {
      std::smatch m;
      if (std::regex_search(logs[i], m, line)) return static_cast<uint16_t>(std::stoi(m[1]));
    }
    return 0;
  }

  // curl over HTTPS to `domain` at 127.0.0.1:`port`, trusting only the local CA; answers the
  // status code and the body, one line each.
  quarvo::testing::ProcessResult curl_https(const std::string& domain, uint16_t port, const std::string& path) {
    const std::string at = domain + ":" + std::to_string(port);
    return quarvo::testing::run_process(
        "/usr/bin/curl",
        {"-sS", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(), "--resolve", at + ":127.0.0.1", "-w",
         "\n%{http_code}", "https://" + at + path},
        "");
  }

  // An environment of one Apache service, "web", whose segments `sweep` removes at the end.
  Json apache_env(IpcSession& ipc, SegmentSweep& sweep) {
    const Json env = create(ipc, "static", {{"apache", "web"}});
    sweep.add(runtime_dir_of(root(), env, service_named(env, "web")));
    return env;
  }
};

TEST_F(WebServers, StaticSitesAreServedByNginxAndApacheInTheForeground) {
  struct Case {
    std::string kind, process, server_header;
  } cases[] = {{"nginx", "nginx", "nginx"}, {"apache", "apache2", "Apache"}};
  auto ipc = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Json env = create(*ipc, "static", {{c.kind, "web"}});
    const Json& web = service_named(env, "web");
    const fs::path project = env.value("path", "");
    const auto out = start_service(*ipc, env, web);
    ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), web.value("id", "")));
    // The watched process is the server's own master, not a launcher that handed it off.
    EXPECT_EQ(process_name(out.pid), c.process);

    httplib::Client http("127.0.0.1", web.value("port", uint16_t{0}));
    const auto page = http.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Static site served by Nginx"), std::string::npos) << page->body;
    EXPECT_NE(page->get_header_value("Server").find(c.server_header), std::string::npos);
    // The project's site file was created with its default text before the start.
    const bool nginx = c.process == "nginx";
    EXPECT_TRUE(fs::is_regular_file(project / ".quarvo" / (nginx ? "nginx" : "apache") / "site.conf"));

    stop_service(*ipc, env, web);
    EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(out.pid); }, 5s));
  }
}

// PHP behind each web server: the page comes from php-cgi's FastCGI workers, and PHP sees the
// web server's name and the Host with the port the browser used (behind the proxy, on its port).
TEST_F(WebServers, PhpIsServedThroughItsFastCgiWorkersBehindNginxAndApache) {
  struct Case {
    std::string template_id, kind, software;
  } cases[] = {{"php-nginx", "nginx", "nginx"}, {"php-apache", "apache", "Apache"}};
  auto ipc = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_id);
    const Json env = create(*ipc, c.template_id, {{c.kind, "web"}, {"php", "php"}});
    const Json& web = service_named(env, "web");
    const Json& php = service_named(env, "php");
    const fs::path project = env.value("path", "");
    write_text(project / "public" / "index.php",
               "<?php echo 'software=', $_SERVER['SERVER_SOFTWARE'] ?? '', ' sapi=', PHP_SAPI,\n"
               "  ' host=', $_SERVER['HTTP_HOST'] ?? '', \"\\n\";\n");
    const auto workers = start_service(*ipc, env, php);
    ASSERT_TRUE(workers.running) << workers.message
                                 << ::testing::PrintToString(log_texts(ipc->events(), php.value("id", "")));
    const auto out = start_service(*ipc, env, web);
    ASSERT_TRUE(out.running) << out.message
                             << ::testing::PrintToString(log_texts(ipc->events(), web.value("id", "")));

    httplib::Client http("127.0.0.1", web.value("port", uint16_t{0}));
    const auto page = http.Get("/index.php");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << page->body;
    EXPECT_NE(page->body.find("software=" + c.software), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("sapi=cgi-fcgi"), std::string::npos) << page->body;
    const std::string domain = env.value("domain", "");
    for (const std::string& host : {domain + ":4321", domain}) {
      const auto seen = http.Get("/index.php", httplib::Headers{{"Host", host}});
      ASSERT_TRUE(seen);
      EXPECT_NE(seen->body.find(" host=" + host + "\n"), std::string::npos) << host << ": " << seen->body;
    }

    stop_service(*ipc, env, web);
    stop_service(*ipc, env, php);
  }
}

// A whole PHP environment: started by rank (databases, then PHP, then the web server), its four
// FastCGI workers inspected, one of them killed through the command and restarted, and a pid of
// another service refused.
TEST_F(WebServers, AWholePhpEnvironmentStartsByRankAndShowsItsWorkers) {
  auto ipc = start();
  const Json env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}, {"mysql", "db"}, {"redis", "cache"}});
  const std::string env_id = env.value("id", "");
  const auto id_of = [&](const std::string& name) { return service_named(env, name).value("id", ""); };
  const size_t from = ipc->events().size();
  const Json all = ipc->call("services_start_all", {{"envId", env_id}}, 120s);
  ASSERT_EQ(all.value("ok", Json("missing")), Json(nullptr)) << all.dump();
  for (const char* name : {"db", "cache", "php", "web"}) {
    ASSERT_TRUE(ipc->wait_status(id_of(name), "running", 60s, from)) << name;
  }
  std::vector<std::string> order;
  const auto text = [](const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  const auto events = ipc->events();
  for (size_t i = from; i < events.size(); ++i) {
    const Json& e = events[i];
    if (text(e, "event") != "ev:serviceStatus" || !e.contains("payload") || text(e["payload"], "status") != "starting") continue;
    const std::string id = text(e["payload"], "serviceId");
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{id_of("db"), id_of("cache"), id_of("php"), id_of("web")}));

  const Json ids = {{"envId", env_id}, {"serviceId", id_of("php")}};
  const Json r = ipc->call("services_inspect", ids)["ok"];
  ASSERT_TRUE(r.is_object()) << r.dump();
  ASSERT_EQ(r["commands"].size(), 4u) << r.dump();
  std::vector<int> roots;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r["commands"][i]["label"], "worker " + std::to_string(i + 1));
  for (const auto& row : r["processes"]) {
    EXPECT_GE(row["cpuPercent"].get<double>(), 0.0);
    EXPECT_LE(row["cpuPercent"].get<double>(), 100.0);
    if (row["root"] == true) {
      roots.push_back(row["pid"].get<int>());
      // Each worker on a socket of its own, none on a port.
      EXPECT_EQ(row.value("sockets", Json::array()).size(), 1u) << row.dump();
      EXPECT_TRUE(row.value("ports", Json::array()).empty()) << row.dump();
    }
  }
  ASSERT_EQ(roots.size(), 4u) << r.dump();

  // Another service's pid is refused and left running.
  const Json web_status = ipc->call("services_inspect", {{"envId", env_id}, {"serviceId", id_of("web")}})["ok"];
  const int web_pid = web_status["processes"][0]["pid"].get<int>();
  const Json refused = ipc->call("services_kill_process", {{"envId", env_id}, {"serviceId", id_of("php")}, {"pid", web_pid}});
  EXPECT_EQ(refused["err"], "That process doesn't belong to this service (it may have just exited).");
  EXPECT_FALSE(quarvo::testing::process_gone(web_pid));

  // A worker killed through the command comes back.
  const Json killed = ipc->call("services_kill_process", {{"envId", env_id}, {"serviceId", id_of("php")}, {"pid", roots[0]}});
  EXPECT_EQ(killed.value("ok", Json("missing")), Json(nullptr)) << killed.dump();
  EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(roots[0]); }, 5s));
  EXPECT_TRUE(quarvo::testing::eventually(
      [&] {
        const auto logs = log_texts(ipc->events(), id_of("php"));
        return std::any_of(logs.begin(), logs.end(), [](const std::string& t) { return t.find("estart") != std::string::npos; });
      },
      10s))
      << ::testing::PrintToString(log_texts(ipc->events(), id_of("php")));

  const size_t before_stop = ipc->events().size();
  const Json stopped = ipc->call("services_stop_all", {{"envId", env_id}}, 60s);
  EXPECT_EQ(stopped.value("ok", Json("missing")), Json(nullptr)) << stopped.dump();
  // Stopped in the reverse order: the web server first, then PHP, then the databases.
  std::vector<std::string> stops;
  const auto after = ipc->events();
  for (size_t i = before_stop; i < after.size(); ++i) {
    const Json& e = after[i];
    if (text(e, "event") != "ev:serviceStatus" || !e.contains("payload") || text(e["payload"], "status") != "stopping") continue;
    const std::string id = text(e["payload"], "serviceId");
    if (std::find(stops.begin(), stops.end(), id) == stops.end()) stops.push_back(id);
  }
  ASSERT_EQ(stops.size(), 4u) << ::testing::PrintToString(stops);
  EXPECT_EQ(stops[0], id_of("web"));
  EXPECT_EQ(stops[1], id_of("php"));
}

TEST_F(WebServers, NginxProxiesToNodeAndPassesAWebSocketUpgrade) {
  auto ipc = start();
  const Json env = create(*ipc, "node-nginx", {{"nginx", "web"}, {"node", "app"}});
  const Json& web = service_named(env, "web");
  const Json& app = service_named(env, "app");
  const fs::path project = env.value("path", "");
  write_text(project / "server.js", kUpgradeServer);
  fs::remove(project / "package.json");

  ASSERT_TRUE(start_service(*ipc, env, app).running);
  const auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  const uint16_t port = web.value("port", uint16_t{0});

  httplib::Client http("127.0.0.1", port);
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "node behind a proxy\n");

  const std::string upgrade = converse(port, {{"GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                               "\r\n\r\n"},
                                              {"hello", "echo:hello"}});
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 101")) << upgrade;
  EXPECT_NE(upgrade.find("echo:hello"), std::string::npos) << upgrade;

  stop_service(*ipc, env, web);
  stop_service(*ipc, env, app);
}

TEST_F(WebServers, ABrokenSiteFileFailsTheStartWithTheServersOwnWords) {
  struct Case {
    std::string kind, folder, site, head, says;
  } cases[] = {
      {"nginx", "nginx", "location / {\n", "Nginx config test failed:\n", "nginx: [emerg] unexpected end of file"},
      // Apache's words name the project's file as the user knows it.
      {"apache", "apache", "BogusDirective on\n", "Apache config test failed:\n", "Invalid command 'BogusDirective'"},
      {"apache", "apache", "BogusDirective on\n", "Apache config test failed:\n", "of .quarvo/apache/site.conf"},
  };
  auto ipc = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Json env = create(*ipc, "static", {{c.kind, "web"}});
    const Json& web = service_named(env, "web");
    const fs::path site = fs::path(env.value("path", "")) / ".quarvo" / c.folder / "site.conf";
    write_text(site, c.site);

    const auto out = start_service(*ipc, env, web);
    EXPECT_FALSE(out.running);
    EXPECT_TRUE(out.message.starts_with(c.head)) << out.message;
    EXPECT_NE(out.message.find(c.says), std::string::npos) << out.message;
    // The user's file is left as it was.
    EXPECT_EQ(read_text(site), c.site);
    const Json statuses = ipc->call("services_statuses", Json::object());
    EXPECT_EQ(statuses["ok"][web.value("id", "")].value("status", ""), "error") << statuses.dump();
  }
}

// A listener of the test's own on 127.0.0.1:port, for as long as it lives.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// An Nginx that passes its configuration test (which binds nothing) and then can't bind a port its
// site file asks for, one the check before the spawn doesn't know of. Nginx writes each of its
// "[emerg]" lines to its standard error and to its error log: the status has them after the code
// once, and the log has each once, as Nginx wrote it to its standard error.
TEST_F(WebServers, AnNginxThatFailsAfterItsTestSaysWhyOnce) {
  const uint16_t taken = free_port();
  const HeldPort holder(taken);
  ASSERT_TRUE(holder.held());
  auto ipc = start();
  const Json env = create(*ipc, "static", {{"nginx", "web"}});
  const Json& web = service_named(env, "web");
  const std::string id = web.value("id", "");
  const fs::path site = fs::path(env.value("path", "")) / ".quarvo" / "nginx" / "site.conf";
  write_text(site, fmt::format("listen 127.0.0.1:{};\nlocation / {{ return 200 \"ok\\n\"; }}\n", taken));

  const size_t events_from = ipc->events().size();
  const Json answer = ipc->call("services_start", {{"envId", env.value("id", "")}, {"serviceId", id}});
  ASSERT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
  // Nginx listens on the service's port while it tries the taken one again (for two seconds):
  // the probe may find it ready before it gives up, so the start's end is the "error".
  const auto failed = ipc->wait_status(id, "error", 30s, events_from);
  const fs::path error_log = root() / "data" / env.value("id", "") / id / "logs" / "error.log";
  ASSERT_TRUE(failed) << ::testing::PrintToString(log_texts(ipc->events(), id)) << "\n" << read_text(error_log);

  const std::string bind = fmt::format("bind() to 127.0.0.1:{} failed (98: Address already in use)", taken);
  const std::string gave_up = "still could not bind()";
  std::vector<std::string> emerg;  // Nginx's own words, as its error log has them: its errors
  {
    std::istringstream in(read_text(error_log));
    for (std::string line; std::getline(in, line);) {
      for (const char* level : {"[emerg]", "[alert]", "[crit]", "[error]"}) {
        if (line.find(level) != std::string::npos) {
          emerg.push_back(line);
          break;
        }
      }
    }
  }
  ASSERT_FALSE(emerg.empty());
  EXPECT_TRUE(emerg.back().ends_with(gave_up)) << emerg.back();
  const auto holding = [](const std::vector<std::string>& lines, const std::string& words) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(words) != std::string::npos; });
  };
  const auto tries = holding(emerg, bind);
  EXPECT_GE(tries, 1);

  // The status: the code, then the last five of those lines, each once.
  const std::string message = (*failed)["payload"].value("error", "");
  std::string want = "Exited with code 1. ";
  const size_t first = emerg.size() > 5 ? emerg.size() - 5 : 0;
  for (size_t i = first; i < emerg.size(); ++i) want += (i == first ? "" : "\n") + emerg[i];
  EXPECT_EQ(message, want);

  // The log: each line once, as Nginx wrote it to its standard error.
  std::vector<std::string> logged;
  for (const auto& e : ipc->events()) {
    if (e.value("event", "") == "ev:serviceLog" && e["payload"].value("serviceId", "") == id &&
        e["payload"].value("stream", "") == "stderr") {
      logged.push_back(e["payload"].value("text", ""));
    }
  }
  EXPECT_EQ(holding(logged, gave_up), 1) << ::testing::PrintToString(logged);
  EXPECT_EQ(holding(logged, bind), tries) << ::testing::PrintToString(logged);
  EXPECT_EQ(holding(logged, "nginx: [emerg] "), tries + 1) << ::testing::PrintToString(logged);
}

// Two Apaches at once, each with shared memory named after its own data folder, none under the
// system-wide name that every Apache of the machine would otherwise share; a stop leaves none.
TEST_F(WebServers, TwoApachesRunAtOnceEachWithSharedMemoryOfItsOwn) {
  SegmentSweep sweep;  // after the program's end, which stops what still runs
  auto ipc = start();
  struct Running {
    Json env, web;
    int pid = 0;
    std::set<std::string> mapped;
  };
  std::vector<Running> apaches;
  for (int i = 0; i < 2; ++i) {
    const Json env = apache_env(*ipc, sweep);
    apaches.push_back({env, service_named(env, "web"), 0, {}});
  }
  for (auto& a : apaches) {
    const auto out = start_service(*ipc, a.env, a.web);
    ASSERT_TRUE(out.running) << out.message;
    a.pid = out.pid;
  }
  const auto system_wide = balancer_segments(kSystemRuntimeDir);
  for (auto& a : apaches) {
    httplib::Client http("127.0.0.1", a.web.value("port", uint16_t{0}));
    const auto page = http.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    a.mapped = mapped_segments(a.pid);
    const auto own = balancer_segments(runtime_dir_of(root(), a.env, a.web));
    for (const auto& name : own) EXPECT_EQ(a.mapped.count(name), 1u) << name << " of " << a.pid;
    for (const auto& name : system_wide) EXPECT_EQ(a.mapped.count(name), 0u) << name << " of " << a.pid;
  }
  for (const auto& name : apaches[0].mapped) EXPECT_EQ(apaches[1].mapped.count(name), 0u) << name;

  for (auto& a : apaches) {
    stop_service(*ipc, a.env, a.web);
    EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(a.pid); }, 5s));
    for (const auto& name : a.mapped) EXPECT_FALSE(segment_exists(name)) << name;
  }
}

// An Apache master killed outright leaves its segments behind; the next start clears them itself,
// since they are named after the service's own folder.
TEST_F(WebServers, AnApacheKilledOutrightStartsAgain) {
  SegmentSweep sweep;  // after the program's end, which stops what still runs
  auto ipc = start();
  const Json env = apache_env(*ipc, sweep);
  const Json& web = service_named(env, "web");
  const std::string id = web.value("id", "");
  auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  const auto left = mapped_segments(out.pid);
  ASSERT_FALSE(left.empty());

  const size_t from = ipc->events().size();
  ASSERT_EQ(::kill(out.pid, SIGKILL), 0);
  ASSERT_TRUE(ipc->wait_status(id, "error", 10s, from));
  EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(out.pid); }, 5s));
  for (const auto& name : left) EXPECT_TRUE(segment_exists(name)) << name;

  out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), id));
  httplib::Client http("127.0.0.1", web.value("port", uint16_t{0}));
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(mapped_segments(out.pid), left);
  stop_service(*ipc, env, web);
  EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(out.pid); }, 5s));
  for (const auto& name : left) EXPECT_FALSE(segment_exists(name)) << name;
}

// A segment under the system-wide name, such as another user's Apache holds (which this user
// could neither remove nor replace), is no concern of ours: the start neither takes nor needs it.
// Planted here as this user's, it would have been removed and made anew, and mapped, by a start
// that still used that name. (Another Apache of this user on the machine that still uses the
// name may replace it meanwhile: what is checked is what ours maps.)
TEST_F(WebServers, ALeftoverSegmentOfTheSystemWideNameDoesntStopAStart) {
  const fs::path leftover = fs::path("/dev/shm") / apr_shm_name(kSystemRuntimeDir + "/slotmem-shm-p8df6fda7_0.shm");
  struct Planted {
    fs::path file;
    ino_t inode = 0;  // 0: not planted here (one was there already)
    ~Planted() {
      struct stat now {};
      std::error_code ec;
      if (inode != 0 && ::stat(file.c_str(), &now) == 0 && now.st_ino == inode) fs::remove(file, ec);
    }
  } planted{leftover};
  if (!fs::exists(leftover)) {
    write_text(leftover, "left by another Apache");
    struct stat made {};
    ASSERT_EQ(::stat(leftover.c_str(), &made), 0);
    planted.inode = made.st_ino;
  }

  SegmentSweep sweep;  // after the program's end, which stops what still runs
  auto ipc = start();
  const Json env = apache_env(*ipc, sweep);
  const Json& web = service_named(env, "web");
  const auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  httplib::Client http("127.0.0.1", web.value("port", uint16_t{0}));
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto mapped = mapped_segments(out.pid);
  EXPECT_FALSE(mapped.empty());
  for (const auto& name : balancer_segments(kSystemRuntimeDir)) EXPECT_EQ(mapped.count(name), 0u) << name;
  stop_service(*ipc, env, web);
}

// An Apache that passes its configuration test and then fails (here its pid file's folder can't
// be written): the status says why in Apache's own words after the code, and the log has them
// as Apache's lines.
TEST_F(WebServers, AnApacheThatFailsAfterItsTestSaysWhyInItsOwnWords) {
  SegmentSweep sweep;  // after the program's end, which stops what still runs
  auto ipc = start();
  const Json env = apache_env(*ipc, sweep);
  const Json& web = service_named(env, "web");
  const std::string id = web.value("id", "");
  auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  stop_service(*ipc, env, web);

  const fs::path data = root() / "data" / env.value("id", "") / id;
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  struct Writable {
    fs::path dir;
    ~Writable() {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, ec);
    }
  } writable{data};
  const size_t from = log_texts(ipc->events(), id).size();
  const size_t events_from = ipc->events().size();
  const Json answer = ipc->call("services_start", {{"envId", env.value("id", "")}, {"serviceId", id}});
  ASSERT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
  // Apache listens before it writes its pid file: the probe may find it ready a moment before it
  // gives up, so the start's end is the "error".
  const auto failed = ipc->wait_status(id, "error", 30s, events_from);
  ASSERT_TRUE(failed) << ::testing::PrintToString(log_texts(ipc->events(), id)) << "\n"
                      << read_text(data / "logs" / "error.log");
  const std::string message = (*failed)["payload"].value("error", "");
  EXPECT_TRUE(message.starts_with("Exited with code 1. ")) << message;
  EXPECT_NE(message.find("AH00099"), std::string::npos) << message;  // could not create the pid file
  const auto logs = log_texts(ipc->events(), id);
  const std::vector<std::string> since(logs.begin() + static_cast<std::ptrdiff_t>(from), logs.end());
  EXPECT_TRUE(std::any_of(since.begin(), since.end(),
                          [](const std::string& l) { return l.find("AH00099") != std::string::npos; }))
      << ::testing::PrintToString(since);
  // Only this start's words: nothing of the first start's log lines.
  EXPECT_EQ(message.find("resuming normal operations"), std::string::npos) << message;

  // Writable again, it starts, clearing what the failed one left, and its stop leaves nothing.
  fs::permissions(data, fs::perms::owner_all);
  out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  const auto mapped = mapped_segments(out.pid);
  stop_service(*ipc, env, web);
  EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(out.pid); }, 5s));
  for (const auto& name : mapped) EXPECT_FALSE(segment_exists(name)) << name;
}

TEST_F(WebServers, NginxServesHttpsOnItsOwnPortWhileItRuns) {
  enable_https();
  auto ipc = start();
  const Json env = create(*ipc, "static", {{"nginx", "web"}});
  const Json& web = service_named(env, "web");
  const std::string id = web.value("id", "");
  const std::string domain = env.value("domain", "");

  auto tls_port = [&](size_t from) { return web_server_tls_port(*ipc, id, from); };

  auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), id));
  const uint16_t port = tls_port(0);
  ASSERT_NE(port, 0);
  const uint16_t http_port = web.value("port", uint16_t{0});
  if (http_port < 64536) {
    EXPECT_GT(port, http_port + 999);
  }

  // The certificate chains to the local CA and names the domain.
  const auto curl = curl_https(domain, port, "/");
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_NE(curl.out.find("Static site served by Nginx"), std::string::npos) << curl.out;

  // After a stop the port is free again: the next start gets the same one, or the one after it
  // while the kernel still holds the first for curl's closed connection (TIME_WAIT).
  const size_t logs_before = log_texts(ipc->events(), id).size();
  stop_service(*ipc, env, web);
  EXPECT_TRUE(quarvo::testing::eventually([&] { return !listening(port); }, 5s));
  out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  const auto again = tls_port(logs_before);
  EXPECT_TRUE(again == port || again == port + 1) << again;
  stop_service(*ipc, env, web);

  // A start that fails its test after the port was allocated hands it back too.
  const fs::path site = fs::path(env.value("path", "")) / ".quarvo" / "nginx" / "site.conf";
  const std::string good = read_text(site);
  write_text(site, "location / {\n");
  out = start_service(*ipc, env, web);
  EXPECT_FALSE(out.running);
  write_text(site, good);
  const size_t logs_after = log_texts(ipc->events(), id).size();
  out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  EXPECT_EQ(tls_port(logs_after), again);
  stop_service(*ipc, env, web);
}

TEST_F(WebServers, TheProxyPassesHttpsThroughToARunningNginxThatServesItAndAnswersItselfOtherwise) {
  enable_https();
  auto ipc = start();
  const Json env = create(*ipc, "static", {{"nginx", "web"}});
  const Json& web = service_named(env, "web");
  const std::string domain = env.value("domain", "");
  // Which of Nginx's two listeners took the request tells pass-through from termination: the
  // proxy, when it answers TLS itself, forwards plain HTTP to Nginx's HTTP port.
  const fs::path site = fs::path(env.value("path", "")) / ".quarvo" / "nginx" / "site.conf";
  write_text(site, read_text(site) + "\nlocation = /scheme {\n    default_type text/plain;\n"
                                     "    return 200 \"$scheme $server_port\";\n}\n");

  const uint16_t proxy_port = https_listener_port(*ipc);
  ASSERT_NE(proxy_port, 0);

  const auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;
  const uint16_t nginx_tls = web_server_tls_port(*ipc, web.value("id", ""), 0);
  ASSERT_NE(nginx_tls, 0);
  const auto passed = curl_https(domain, proxy_port, "/scheme");
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(passed.out, "https " + std::to_string(nginx_tls) + "\n200");

  // Stopped, Nginx no longer answers for the name: the proxy ends TLS with a certificate of the
  // same CA and serves its own page for a stopped service.
  stop_service(*ipc, env, web);
  const auto ours = curl_https(domain, proxy_port, "/scheme");
  EXPECT_EQ(ours.exit_code, 0) << ours.err;
  EXPECT_TRUE(ours.out.ends_with("\n502")) << ours.out;
}

// A `.localhost` name no environment has, over HTTPS, while an environment's Nginx runs: the
// client gets a certificate for that very name that verifies against the local CA, then the
// proxy's 404 page listing the environment over https; the certificate was made in memory, so no
// file of that name (its key least of all) is anywhere in the data root.
TEST_F(WebServers, AnUnknownLocalhostNameOverHttpsGetsItsOwnCertificateAndThe404PageWithNoKeyOnDisk) {
  enable_https();
  auto ipc = start();
  const uint16_t listener = https_listener_port(*ipc);
  ASSERT_NE(listener, 0);
  const std::string proxy_tls = std::to_string(listener);
  const Json env = create(*ipc, "static", {{"nginx", "web"}});
  const Json& web = service_named(env, "web");
  const auto out = start_service(*ipc, env, web);
  ASSERT_TRUE(out.running) << out.message;

  const std::string name = "nothing-here.localhost";
  const std::string ca = (root() / "ca" / "quarvo-ca.pem").string();
  const auto client = quarvo::testing::run_process(
      "/usr/bin/openssl",
      {"s_client", "-connect", "127.0.0.1:" + proxy_tls, "-servername", name, "-CAfile", ca, "-verify_hostname",
       name, "-verify_return_error", "-ign_eof"},
      "GET / HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
  EXPECT_NE(client.out.find("Verify return code: 0 (ok)"), std::string::npos) << client.out;
  EXPECT_NE(client.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << client.out;
  EXPECT_NE(client.out.find("href=\"https://" + env.value("domain", "") + ":" + proxy_tls + "\""), std::string::npos)
      << client.out;
  const auto names = quarvo::testing::run_process("/usr/bin/openssl", {"x509", "-noout", "-ext", "subjectAltName"},
                                                  client.out);
  EXPECT_NE(names.out.find("DNS:" + name + "\n"), std::string::npos) << names.out << names.err;

  std::vector<std::string> written;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find("nothing-here") != std::string::npos) written.push_back(it->path().string());
  }
  EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
  EXPECT_TRUE(fs::exists(root() / "certs" / (env.value("domain", "") + "-key.pem")));  // the domain's own is stored
  stop_service(*ipc, env, web);
}

// A page on any site can point a name of its own at 127.0.0.1 and reach a web server's own port
// with that name as its Host: Nginx and Apache serve the site only for the environment's domain
// and this machine's names, and refuse every other Host (or none) with 421, on their HTTP and
// their HTTPS port alike; HTTPS for the domain still reaches the server's own TLS listener
// through the proxy.
TEST_F(WebServers, NginxAndApacheServeOnlyTheirOwnNamesAndStillTakeHttpsPassedThrough) {
  enable_https();
  auto ipc = start();
  const uint16_t proxy_tls = https_listener_port(*ipc);
  ASSERT_NE(proxy_tls, 0);
  // Which TLS layer served a response: the server's own names its protocol, behind the proxy's
  // termination there is none.
  struct Server {
    std::string kind, folder, tls_header;
  } servers[] = {{"nginx", "nginx", "add_header X-Tls \"tls:$ssl_protocol\" always;\n"},
                 {"apache", "apache", "Header always set X-Tls \"tls:%{SSL_PROTOCOL}s\"\n"}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.kind);
    const Json env = create(*ipc, "static", {{server.kind, "web"}});
    const Json& web = service_named(env, "web");
    const std::string domain = env.value("domain", "");
    const fs::path site = fs::path(env.value("path", "")) / ".quarvo" / server.folder / "site.conf";
    write_text(site, read_text(site) + "\n" + server.tls_header);
    const auto out = start_service(*ipc, env, web);
    ASSERT_TRUE(out.running) << out.message << ::testing::PrintToString(log_texts(ipc->events(), web.value("id", "")));
    const uint16_t port = web.value("port", uint16_t{0});
    const std::string p = ":" + std::to_string(port);

    httplib::Client http("127.0.0.1", port);
    const std::pair<std::string, bool> hosts[] = {
        {domain + p, true},
        {"localhost" + p, true},
        {"127.0.0.1" + p, true},
        {"[::1]" + p, true},
        {"LocalHost", true},
        {"evil.example" + p, false},
        {"evil.example", false},
        {domain + ".evil.example" + p, false},
        {"localhost.evil.example" + p, false},
    };
    for (const auto& [host, served] : hosts) {
      const auto page = http.Get("/", {{"Host", host}});
      ASSERT_TRUE(page) << host;
      EXPECT_EQ(page->status, served ? 200 : 421) << host;
      EXPECT_EQ(page->body.find("Static site served by Nginx") != std::string::npos, served) << host;
    }
    const std::string bare = converse(port, {{"GET / HTTP/1.0\r\n\r\n", "\x01 never \x01"}});
    EXPECT_TRUE(bare.starts_with("HTTP/1.1 421 ")) << bare;

    const uint16_t own_tls = web_server_tls_port(*ipc, web.value("id", ""), 0);
    ASSERT_NE(own_tls, 0);
    const auto tls = [&](uint16_t at, const std::string& host) {
      const std::string name = domain + ":" + std::to_string(at);
      return quarvo::testing::run_process(
          "/usr/bin/curl",
          {"-sS", "-i", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(), "--resolve", name + ":127.0.0.1",
           "-H", "Host: " + host, "-w", "\n%{http_code}", "https://" + name + "/"},
          "");
    };
    const auto passed = tls(proxy_tls, domain);
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_TRUE(passed.out.ends_with("\n200")) << passed.out;
    EXPECT_NE(passed.out.find("Static site served by Nginx"), std::string::npos) << passed.out;
    EXPECT_NE(passed.out.find("X-Tls: tls:TLSv1."), std::string::npos) << passed.out;
    const auto refused = tls(own_tls, "evil.example");
    EXPECT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_TRUE(refused.out.ends_with("\n421")) << refused.out;
    EXPECT_EQ(refused.out.find("Static site served by Nginx"), std::string::npos) << refused.out;
    stop_service(*ipc, env, web);
  }
}

// A request hidden where a lenient reader would find it, in a chunked body's "trailer" after an
// LF alone or behind an upgrade that Nginx doesn't agree to, never reaches Nginx through the
// proxy: each exchange leaves exactly one request, the one the client showed, in its access log.
TEST_F(WebServers, NginxBehindTheProxySeesNoRequestHiddenFromItsChecks) {
  const uint16_t proxy_port = free_port();
  write_text(root() / "settings.json", Json{{"proxyPort", proxy_port}}.dump());
  auto ipc = start();
  const Json env = create(*ipc, "static", {{"nginx", "web"}});
  const Json& web = service_named(env, "web");
  ASSERT_TRUE(start_service(*ipc, env, web).running);
  ASSERT_TRUE(quarvo::testing::eventually([&] { return listening(proxy_port); }, 10s)) << ipc->stderr_text();
  const std::string host = "Host: " + env.value("domain", "") + "\r\n";
  const fs::path log = root() / "data" / env.value("id", "") / web.value("id", "") / "logs" / "access.log";
  auto log_lines = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  struct Case {
    const char* what;
    std::string sent;
    std::string shown;  // the request line's start that the one logged request has
  } cases[] = {
      {"bare LF after the last chunk",
       "POST /?outer HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\n\r\n"
       "GET /?hidden HTTP/1.1\r\n" + host + "\r\n",
       "\"POST /?outer "},
      {"refused upgrade",
       "GET /?outer HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "GET /?hidden HTTP/1.1\r\n" + host + host + "\r\n",
       "\"GET /?outer "},
  };
  for (const auto& c : cases) {
    const size_t before = log_lines().size();
    // The proxy closes the connection in both cases: the conversation lasts until it does.
    const std::string answer = converse(proxy_port, {{c.sent, "\x01 never \x01"}});
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << c.what << ": " << answer;
    ASSERT_TRUE(quarvo::testing::eventually([&] { return log_lines().size() > before; }, 5s)) << c.what;
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1) << c.what << ": " << ::testing::PrintToString(lines);
    EXPECT_NE(lines.back().find(c.shown), std::string::npos) << c.what << ": " << lines.back();
    EXPECT_EQ(lines.back().find("hidden"), std::string::npos) << c.what << ": " << lines.back();
  }
  stop_service(*ipc, env, web);
}

}  // namespace
}  // namespace quarvo
