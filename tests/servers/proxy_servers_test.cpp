// PHP behind each kind of server as production has it, through Quarvo's own launchers and proxy
// (`quarvo --ipc-stdio`) with Debian's nginx, Apache, php-cgi and PHP's built-in server: a slow
// request behind nginx's FastCGI upstream runs once and answers; with HTTPS turned on while the
// servers run, PHP behind the proxy's TLS termination sees HTTPS and the port the browser used,
// so an absolute redirect it builds leads back to the page; and PHP's built-in server answers its
// environment's names only. Requests sent together on one connection are answered one at a time
// and in order behind nginx and PHP's built-in server, bytes an upstream sends past an answer
// never reach the client; and behind the servers' own HTTPS listeners, which the proxy passes
// the encrypted connections through to, PHP is told only what Quarvo knows.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

// What PHP is told of the request, and a redirect built from it as WordPress and most PHP code
// build theirs ($_SERVER's HTTPS, the Host's name and SERVER_PORT).
const std::string kInfo =
    "<?php echo 'https=', $_SERVER['HTTPS'] ?? '-', ' port=', $_SERVER['SERVER_PORT'] ?? '-', ' scheme=', "
    "$_SERVER['REQUEST_SCHEME'] ?? '-', \"\\n\";\n";
const std::string kRedirect =
    "<?php $https = ($_SERVER['HTTPS'] ?? '') === 'on';\n"
    "$host = preg_replace('/:[0-9]+$/', '', $_SERVER['HTTP_HOST']);\n"
    "header('Location: ' . ($https ? 'https' : 'http') . '://' . $host . ':' . $_SERVER['SERVER_PORT'] . "
    "'/done.php', true, 302);\n";
const std::string kDone = "<?php echo \"done\\n\";\n";

// One answer as the client read it: its status and its body (a chunked one decoded).
struct Answer {
  int status = 0;
  std::string body;
};

// The answers in `bytes`, in order, framed as HTTP/1.1 frames them (no body for an answer to a
// HEAD, a 204 or a 304; `heads` tells which requests were HEADs). Bytes that follow the last
// answer read whole, or can't be read as one, are answered in `rest`.
std::vector<Answer> read_answers(std::string_view bytes, const std::vector<bool>& heads, std::string& rest) {
  std::vector<Answer> out;
  while (!bytes.empty()) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) break;
    Answer answer;
    answer.status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
    std::string head = std::string(bytes.substr(0, end + 2));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest_of = bytes.substr(end + 4);
    const bool head_method = out.size() < heads.size() && heads[out.size()];
    if (answer.status >= 100 && answer.status < 200) {  // an interim answer
      bytes = rest_of;
      continue;
    }
    if (head_method || answer.status == 204 || answer.status == 304) {
      // no body
    } else if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        const size_t line_end = rest_of.find("\r\n");
        if (line_end == std::string_view::npos) break;
        const size_t size = std::stoul(std::string(rest_of.substr(0, line_end)), nullptr, 16);
        rest_of.remove_prefix(line_end + 2);
        if (size == 0) {
          const size_t trailer_end = rest_of.find("\r\n");
          rest_of.remove_prefix(trailer_end == std::string_view::npos ? rest_of.size() : trailer_end + 2);
          break;
        }
        answer.body += std::string(rest_of.substr(0, size));
        rest_of.remove_prefix(std::min(rest_of.size(), size + 2));
      }
    } else if (const size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) {
      const size_t size = std::stoul(head.substr(at + 18));
      answer.body = std::string(rest_of.substr(0, size));
      rest_of.remove_prefix(std::min(rest_of.size(), size));
    } else {
      answer.body = std::string(rest_of);  // until the close
      rest_of = {};
    }
    out.push_back(std::move(answer));
    bytes = rest_of;
  }
  rest = std::string(bytes);
  return out;
}

class ProxyServers : public testing::ServersTest {
 protected:
  uint16_t setting(const char* key) const {
    return Json::parse(read_text(root() / "settings.json")).value(key, uint16_t{0});
  }

  // Starts a service and waits until it runs; false (with what it said) when it doesn't.
  static bool started(IpcSession& ipc, const Json& env, const Json& service) {
    const auto out = start_service(ipc, env, service);
    EXPECT_TRUE(out.running) << out.message << "\n" << ipc.stderr_text();
    return out.running;
  }

  // An environment of the template ("php": PHP's built-in server as "web"; "php-nginx" and
  // "php-apache": the web server as "web", PHP's FastCGI workers as "php" behind it), its files
  // written by `write` into its project folder, then started: the workers first, then the web
  // server in front of them. Null (with a failure of the test) when a service doesn't start.
  Json start_site(IpcSession& ipc, const std::string& template_id, const std::function<void(const fs::path&)>& write) {
    const bool fastcgi = template_id != "php";
    const std::string web = template_id == "php-nginx" ? "nginx" : template_id == "php-apache" ? "apache" : "php";
    const Json env = fastcgi ? create(ipc, template_id, {{web, "web"}, {"php", "php"}})
                             : create(ipc, template_id, {{"php", "web"}});
    write(fs::path(env.value("path", "")));
    if (fastcgi && !started(ipc, env, service_named(env, "php"))) return Json();
    if (!started(ipc, env, service_named(env, "web"))) return Json();
    return env;
  }

  // Switches HTTPS on; the HTTPS listener's port (0, with a failure of the test, when it doesn't
  // run).
  static uint16_t enable_https(IpcSession& ipc) {
    const Json on = ipc.call("system_enable_https", Json::object(), 60s);
    EXPECT_TRUE(on.contains("ok") && on["ok"].value("running", false)) << on.dump() << "\n" << ipc.stderr_text();
    return on.contains("ok") ? on["ok"].value("port", uint16_t{0}) : uint16_t{0};
  }

  // curl to `domain` at 127.0.0.1:`port` over `scheme`, trusting only the local CA and following
  // redirects; answers the body, then the last status code and the last address on a line each.
  std::string curl(const std::string& scheme, const std::string& domain, uint16_t port, const std::string& path) {
    const std::string at = domain + ":" + std::to_string(port);
    const auto ran = quarvo::testing::run_process(
        "/usr/bin/curl",
        {"-sS", "-L", "--max-redirs", "3", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(), "--resolve",
         at + ":127.0.0.1", "-w", "%{http_code} %{url_effective}", scheme + "://" + at + path},
        "", {}, 60s);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }
};

// nginx's own defaults would answer 504 after 60 s and first hand the timed-out request to the
// next worker, which runs the script again (four times, a minute apart, with four workers).
TEST_F(ProxyServers, ASlowPhpRequestBehindNginxRunsOnceAndAnswers) {
  auto ipc = start();
  const Json env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}});
  const fs::path project = env.value("path", "");
  const fs::path runs = project / "runs.txt";
  write_text(project / "public" / "slow.php",
             "<?php file_put_contents('" + runs.string() + "', \"ran\\n\", FILE_APPEND);\n"
             "sleep(70);\necho \"slept\\n\";\n");
  ASSERT_TRUE(started(*ipc, env, service_named(env, "php")));
  ASSERT_TRUE(started(*ipc, env, service_named(env, "web")));

  httplib::Client http("127.0.0.1", service_named(env, "web").value("port", uint16_t{0}));
  http.set_read_timeout(std::chrono::minutes(6));
  const auto answer = http.Get("/slow.php");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "slept\n");
  EXPECT_EQ(read_text(runs), "ran\n");
}

// HTTPS is turned on while the three kinds of server run, so none of them has a TLS listener of
// its own: the proxy terminates TLS and says so in X-Forwarded-Proto and -Port, and each tells
// PHP as production's HTTPS would (HTTPS, REQUEST_SCHEME, SERVER_PORT), without a restart.
TEST_F(ProxyServers, PhpBehindTheProxysHttpsSeesHttpsAndTheBrowsersPortOnEveryServer) {
  auto ipc = start();
  struct Site {
    std::string template_id;
    Json env;
  };
  std::vector<Site> sites = {{"php", {}}, {"php-nginx", {}}, {"php-apache", {}}};
  for (auto& site : sites) {
    site.env = start_site(*ipc, site.template_id, [](const fs::path& project) {
      write_text(project / "public" / "info.php", kInfo);
      write_text(project / "public" / "go.php", kRedirect);
      write_text(project / "public" / "done.php", kDone);
    });
    ASSERT_FALSE(site.env.is_null()) << site.template_id;
  }

  const uint16_t https_port = enable_https(*ipc);
  ASSERT_NE(https_port, 0);
  const uint16_t proxy_port = setting("proxyPort");
  const std::string p = std::to_string(https_port);

  for (const auto& site : sites) {
    SCOPED_TRACE(site.template_id);
    const std::string domain = site.env.value("domain", "");
    EXPECT_EQ(curl("https", domain, https_port, "/info.php"),
              "https=on port=" + p + " scheme=https\n200 https://" + domain + ":" + p + "/info.php");
    EXPECT_EQ(curl("https", domain, https_port, "/go.php"), "done\n200 https://" + domain + ":" + p + "/done.php");
    // Plain HTTP through the proxy says so, with the proxy's port.
    const std::string q = std::to_string(proxy_port);
    EXPECT_EQ(curl("http", domain, proxy_port, "/info.php"),
              "https=- port=" + q + " scheme=http\n200 http://" + domain + ":" + q + "/info.php");
  }
}

// PHP's built-in server answers only its environment's names, whatever the port, so a web page
// that points a name of its own at 127.0.0.1 reads nothing of the project; the proxy still
// reaches it by the environment's domain.
TEST_F(ProxyServers, PhpsBuiltInServerAnswersOnlyItsEnvironmentsNames) {
  auto ipc = start();
  const Json env = create(*ipc, "php", {{"php", "web"}});
  const fs::path project = env.value("path", "");
  write_text(project / "public" / "index.php", "<?php echo \"the project's page\\n\";\n");
  ASSERT_TRUE(started(*ipc, env, service_named(env, "web")));
  const uint16_t port = service_named(env, "web").value("port", uint16_t{0});
  const std::string domain = env.value("domain", "");
  const std::string at = ":" + std::to_string(port);

  httplib::Client http("127.0.0.1", port);
  struct Case {
    std::string host;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"evil.example" + at, 421, "This server answers only for " + domain + ".\n"},
      {"evil.example", 421, "This server answers only for " + domain + ".\n"},
      {domain + ".evil.example" + at, 421, "This server answers only for " + domain + ".\n"},
      {domain + at, 200, "the project's page\n"},
      {domain, 200, "the project's page\n"},
      {"localhost" + at, 200, "the project's page\n"},
      {"127.0.0.1" + at, 200, "the project's page\n"},
      {"[::1]" + at, 200, "the project's page\n"},
  };
  for (const auto& c : cases) {
    const auto answer = http.Get("/", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(answer) << c.host;
    EXPECT_EQ(answer->status, c.status) << c.host;
    EXPECT_EQ(answer->body, c.body) << c.host;
  }
  EXPECT_EQ(curl("http", domain, setting("proxyPort"), "/"),
            "the project's page\n200 http://" + domain + ":" + std::to_string(setting("proxyPort")) + "/");
}

// Requests a client sends together on one connection, through the proxy's HTTP port, to nginx
// (FastCGI PHP behind it, connections kept) and to PHP's built-in server (which says it closes
// after each answer, and drops a connection that brings a second request before it has
// answered the first): each request goes up only once the answer before it is whole. nginx
// answers every one, in order, and a later request the proxy can't forward gets its page after
// the answers before it. PHP's built-in server answers the first, and the client's connection
// ends after it, as that answer says; the rest never ran, and the client's retry on a new
// connection runs them once. What an upstream sends past an answer (a body with a 204, more than
// its Content-Length) reaches the client nowhere.
TEST_F(ProxyServers, RequestsSentTogetherAreAnsweredInOrderAndNothingPastAnAnswerGetsThrough) {
  auto ipc = start();
  struct Site {
    std::string template_id;
    bool closes;  // its answers say the connection closes after them
    Json env;
  };
  std::vector<Site> sites = {{"php-nginx", false, {}}, {"php", true, {}}};
  for (auto& site : sites) {
    site.env = start_site(*ipc, site.template_id, [](const fs::path& project) {
      const std::string runs = (project / "runs.txt").string();
      for (const std::string name : {"a", "b"}) {
        write_text(project / "public" / (name + ".php"), "<?php file_put_contents('" + runs + "', \"" + name +
                                                            "\\n\", FILE_APPEND); echo \"" + name + "\\n\";\n");
      }
      // Bodies where none may be: the server's own framing decides whether they go out at all.
      write_text(project / "public" / "empty.php", "<?php http_response_code(204); echo 'STRAY-AFTER-204';\n");
      write_text(project / "public" / "short.php", "<?php header('Content-Length: 0'); echo 'STRAY-PAST-LENGTH';\n");
    });
    ASSERT_FALSE(site.env.is_null()) << site.template_id;
  }
  const uint16_t proxy_port = setting("proxyPort");
  const std::string at = ":" + std::to_string(proxy_port);

  for (const auto& site : sites) {
    SCOPED_TRACE(site.template_id);
    const fs::path runs = fs::path(site.env.value("path", "")) / "runs.txt";
    const std::string host = site.env.value("domain", "") + at;
    const auto get = [&](const std::string& path, const std::string& to) {
      return "GET " + path + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
    };
    const std::string head_short = "HEAD /short.php HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    struct Case {
      const char* what;
      std::string requests;
      std::vector<bool> heads;
      std::vector<Answer> kept;     // what the client reads from a server that keeps its connections
      std::vector<Answer> closing;  // from one whose answers close them
      std::string ran_kept, ran_closing;  // the scripts that ran, in order
    };
    const Answer a{200, "a\n"}, b{200, "b\n"}, empty{200, ""};
    const Answer any421{421, "*"}, any400{400, "*"};
    const Case cases[] = {
        {"the same host", get("/a.php", host) + get("/b.php", host), {}, {a, b}, {a}, "a\nb\n", "a\n"},
        {"another host second", get("/a.php", host) + get("/b.php", "other.localhost" + at), {}, {a, any421}, {a}, "a\n", "a\n"},
        {"a HEAD first", head_short + get("/a.php", host), {true, false}, {empty, a}, {empty}, "a\n", ""},
        {"a 204 with a body first", get("/empty.php", host) + get("/a.php", host), {}, {{204, ""}, a}, {{204, ""}}, "a\n", ""},
        {"a body past its length first", get("/short.php", host) + get("/a.php", host), {}, {empty, a}, {empty}, "a\n", ""},
        {"no Host second", get("/a.php", host) + "GET /b.php HTTP/1.1\r\n\r\n", {}, {a, any400}, {a}, "a\n", "a\n"},
    };
    for (const auto& c : cases) {
      fs::remove(runs);
      const std::string seen = quarvo::testing::loopback_exchange(proxy_port, c.requests);
      std::string rest;
      const std::vector<Answer> answers = read_answers(seen, c.heads, rest);
      const std::vector<Answer>& expected = site.closes ? c.closing : c.kept;
      ASSERT_EQ(answers.size(), expected.size()) << c.what << ": " << ::testing::PrintToString(seen);
      for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].status, expected[i].status) << c.what << ", answer " << i;
        if (expected[i].body != "*") {
          EXPECT_EQ(answers[i].body, expected[i].body) << c.what << ", answer " << i;
        }
      }
      EXPECT_EQ(rest, "") << c.what;
      EXPECT_EQ(seen.find("STRAY"), std::string::npos) << c.what << ": " << ::testing::PrintToString(seen);
      const std::string ran = fs::exists(runs) ? read_text(runs) : "";
      EXPECT_EQ(ran, site.closes ? c.ran_closing : c.ran_kept) << c.what;
    }
    // The client sends again what went unanswered: it runs once.
    if (site.closes) {
      fs::remove(runs);
      std::string rest;
      const auto again = read_answers(quarvo::testing::loopback_exchange(proxy_port, get("/b.php", host)), {}, rest);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].body, "b\n");
      EXPECT_EQ(read_text(runs), "b\n");
    }
  }
}

// HTTPS is on and nginx and Apache restarted, so each has a TLS listener of its own and the proxy
// passes the browser's encrypted connection through to it; PHP's built-in server has none, and
// the proxy terminates for it. On every path a client's own X-Forwarded-For, -Host, -Proto and
// -Port, X-Real-IP and Forwarded reach no PHP: PHP sees what Quarvo knows, SERVER_PORT the
// proxy's HTTPS port and REQUEST_SCHEME https; and PHP's built-in server names the environment's
// domain as SERVER_NAME.
TEST_F(ProxyServers, BehindEveryServersHttpsPhpIsToldOnlyWhatQuarvoKnows) {
  auto ipc = start();
  struct Site {
    std::string template_id;
    bool own_tls;
    Json env;
  };
  std::vector<Site> sites = {{"php", false, {}}, {"php-nginx", true, {}}, {"php-apache", true, {}}};
  const std::string told =
      "<?php foreach (['HTTP_X_FORWARDED_FOR', 'HTTP_X_FORWARDED_HOST', 'HTTP_X_FORWARDED_PROTO', "
      "'HTTP_X_FORWARDED_PORT', 'HTTP_X_REAL_IP', 'HTTP_FORWARDED', 'HTTPS', 'SERVER_PORT', 'REQUEST_SCHEME'] as $k) "
      "{ echo $k, '=', $_SERVER[$k] ?? '-', \"\\n\"; }\n"
      "echo 'SERVER_NAME=', $_SERVER['SERVER_NAME'] ?? '-', \"\\n\";\n";
  for (auto& site : sites) {
    site.env = start_site(*ipc, site.template_id,
                          [&](const fs::path& project) { write_text(project / "public" / "told.php", told); });
    ASSERT_FALSE(site.env.is_null()) << site.template_id;
  }
  const uint16_t https_port = enable_https(*ipc);
  ASSERT_NE(https_port, 0);
  const uint16_t proxy_port = setting("proxyPort");
  // Restarted, nginx and Apache listen for HTTPS themselves.
  for (const auto& site : sites) {
    if (!site.own_tls) continue;
    const Json& web = service_named(site.env, "web");
    quarvo::testing::stop_service(*ipc, site.env, web);
    ASSERT_TRUE(started(*ipc, site.env, web));
    const auto logs = quarvo::testing::log_texts(ipc->events(), web.value("id", ""));
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
      return line.find("the Quarvo proxy passes HTTPS for this domain through") != std::string::npos;
    })) << site.template_id << ": " << ::testing::PrintToString(logs);
  }

  const std::vector<std::string> claims = {
      "X-Forwarded-For: 6.6.6.6", "X-Forwarded-Host: evil.example", "X-Forwarded-Proto: http",
      "X-Forwarded-Port: 1234",   "X-Real-IP: 6.6.6.6",             "Forwarded: for=6.6.6.6;proto=http;host=evil.example"};
  for (const auto& site : sites) {
    SCOPED_TRACE(site.template_id);
    const std::string domain = site.env.value("domain", "");
    for (const bool https : {true, false}) {
      const uint16_t port = https ? https_port : proxy_port;
      const std::string at = domain + ":" + std::to_string(port);
      std::vector<std::string> args = {"-sS", "--max-time", "30", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(),
                                       "--resolve", at + ":127.0.0.1"};
      for (const auto& claim : claims) args.insert(args.end(), {"-H", claim});
      args.push_back((https ? "https://" : "http://") + at + "/told.php");
      const auto ran = quarvo::testing::run_process("/usr/bin/curl", args, "", {}, 40s);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      const std::string p = std::to_string(port);
      const std::string expected = "HTTP_X_FORWARDED_FOR=127.0.0.1\nHTTP_X_FORWARDED_HOST=" + at +
                                   "\nHTTP_X_FORWARDED_PROTO=" + (https ? "https" : "http") +
                                   "\nHTTP_X_FORWARDED_PORT=" + p + "\nHTTP_X_REAL_IP=-\nHTTP_FORWARDED=-\nHTTPS=" +
                                   (https ? "on" : "-") + "\nSERVER_PORT=" + p +
                                   "\nREQUEST_SCHEME=" + (https ? "https" : "http") + "\n";
      EXPECT_TRUE(ran.out.starts_with(expected)) << (https ? "https" : "http") << ":\n" << ran.out;
      if (!site.own_tls) {
        EXPECT_TRUE(ran.out.ends_with("SERVER_NAME=" + domain + "\n")) << ran.out;
      }
      EXPECT_EQ(ran.out.find("6.6.6.6"), std::string::npos) << ran.out;
      EXPECT_EQ(ran.out.find("evil"), std::string::npos) << ran.out;
      EXPECT_EQ(ran.out.find("=1234\n"), std::string::npos) << ran.out;
    }
  }
}

}  // namespace
}  // namespace quarvo
