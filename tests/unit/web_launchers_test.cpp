// The Nginx and Apache launchers with stand-in servers (shell scripts that pass or fail the
// syntax test as the case needs): the HTTPS listener and its port, which a failed launch hands
// back; the site file created only when missing; the test's failure texts.
#include <gtest/gtest.h>

#include "package_folders.hpp"
#include "platform/accounts.hpp"
#include "process/launch_plan.hpp"
#include "process/web_launchers.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "store/ports.hpp"
#include "test_support.hpp"

namespace quarvo::process {
namespace {

namespace fs = std::filesystem;
using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;
using quarvo::testing::read_text;
using quarvo::testing::register_package;
using quarvo::testing::write_text;

class WebLaunchers : public quarvo::testing::DataRootTest {
 protected:
  WebLaunchers() {
    // Whoever runs the tests, the launchers see an ordinary user unless a case says otherwise.
    platform::testing::act_with_full_rights(false);
    fs::create_directories(project() / "public");
    // The stand-ins pass their test unless the case leaves its words in `verdict()`; "silent"
    // fails without a word.
    const std::string script = "#!/bin/sh\n"
                               "for a in \"$@\"; do [ \"$a\" = -l ] && { printf 'Compiled in modules:\\n  core.c\\n"
                               "  mod_so.c\\n  prefork.c\\n'; exit 0; }; done\n"
                               "for a in \"$@\"; do [ \"$a\" = -t ] || continue\n"
                               "  [ -f '" + verdict().string() + "' ] || exit 0\n"
                               "  grep -q '^silent$' '" + verdict().string() + "' && exit 1\n"
                               "  cat '" + verdict().string() + "' >&2; exit 1\n"
                               "done\nexec sleep 60\n";
    // With -l the script prints a module list. With -t it passes if the verdict file is missing,
    // fails quietly if a line there is exactly "silent", and otherwise copies the file to stderr
    // and fails. Other calls sleep for 60 seconds, like a running server. The verdict path sits in
    // single quotes, so it mustn't contain one.
    write_text(dir_ / "bin" / "server", script);
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(dir_ / "bin" / "server", fs::perms::owner_all);
    write_text(dir_ / "files" / "mime.types", "types { text/html html; }\n");
    write_text(dir_ / "files" / "fastcgi_params", "\n");
    write_text(dir_ / "files" / "mod_proxy.so", "");
    register_package(root(), "nginx-1.30",
                     {{"nginx", dir_ / "bin" / "server"},
                      {"conf/mime.types", dir_ / "files" / "mime.types"},
                      {"conf/fastcgi_params", dir_ / "files" / "fastcgi_params"}});
    register_package(root(), "apache-2.4",
                     {{"bin/httpd", dir_ / "bin" / "server"},
                      {"modules/mod_proxy.so", dir_ / "files" / "mod_proxy.so"},
                      {"conf/mime.types", dir_ / "files" / "mime.types"}});
    testing::set_host_cert_issuer([this](std::string_view host) -> Result<HostCertPair> {
      asked_.push_back(std::string(host));
      if (!issue_error_.empty()) return fail(issue_error_);
      return HostCertPair{dir_ / "cert.pem", dir_ / "key.pem"};
    });
  }
  // Undoes both process-wide overrides, so that later tests see neither a dangling `this` nor a
  // forced account.
  ~WebLaunchers() override {
    testing::set_host_cert_issuer(nullptr);
    platform::testing::act_with_full_rights(std::nullopt);
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path verdict() const { return dir_ / "verdict"; }
  fs::path data(const char* id) const { return records::service_data_dir("env-1", id); }
  // Rewrites the whole settings file, so a test can switch HTTPS between two builds.
  void https(bool on) { write_text(root() / "settings.json", on ? "{\"httpsEnabled\":true}" : "{}"); }

  Environment env(ServiceKind kind, uint16_t port) const {
    Environment e;
    e.id = "env-1";
    e.name = "Shop";
    e.slug = "shop";
    e.path = project().string();
    // Spaces and capitals are deliberate: the issuer is expected to be asked for "shop.localhost".
    e.domain = "  Shop.Localhost ";
    ServiceConfig s;
    // The id also names the service's data folder, so tests looking for its files use the same two
    // ids.
    s.id = kind == ServiceKind::Nginx ? "web-1" : "httpd-1";
    s.env_id = "env-1";
    s.kind = kind;
    s.catalog_id = kind == ServiceKind::Nginx ? "nginx-1.30" : "apache-2.4";
    s.name = "web";
    s.port = port;
    s.web = records::WebSettings{"public", "static", std::nullopt};
    e.services = {s};
    return e;
  }

  // Runs the coroutine to its end and returns its result to the plain test code. The lambda
  // captures nothing and takes the environment by value, so the coroutine owns all it uses.
  static Result<LaunchPlan> build(const Environment& e) {
    auto run = [](Environment e) -> runtime::Task<Result<LaunchPlan>> {
      std::vector<std::string> notes;
      // Copied before `e` is moved from; a reference into `e.services` would be left pointing into
      // the moved environment.
      const ServiceConfig s = e.services[0];
      co_return co_await build_launch_plan(std::move(e), s, notes);
    };
    return runtime::spawn_future(run(e)).get();
  }

  // Hosts the issuer was asked for, in order; also shows when it wasn't asked at all.
  std::vector<std::string> asked_;
  // When not empty, the issuer fails with this text.
  std::string issue_error_;
};

TEST_F(WebLaunchers, HttpsGivesTheServerACertificateAndAPortOfItsOwn) {
  for (const ServiceKind kind : {ServiceKind::Nginx, ServiceKind::Apache}) {
    SCOPED_TRACE(static_cast<int>(kind));
    asked_.clear();
    https(false);
    // Without HTTPS there must be no TLS port, no certificate request and no reservation.
    auto plain = build(env(kind, 8000));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->tls_port);
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(store::reserved_ports_snapshot().empty());

    https(true);
    auto plan = build(env(kind, 8000));
    ASSERT_TRUE(plan) << plan.error();
    // Exactly one request, with the domain trimmed and in lower case.
    EXPECT_EQ(asked_, std::vector<std::string>{"shop.localhost"});
    ASSERT_TRUE(plan->tls_port);
    EXPECT_GE(*plan->tls_port, 9000);
    // Reserved for the running server until its runtime goes.
    EXPECT_EQ(store::reserved_ports_snapshot(), std::vector<uint16_t>{*plan->tls_port});
    const bool nginx = kind == ServiceKind::Nginx;
    const std::string conf = read_text(data(nginx ? "web-1" : "httpd-1") / "conf" / (nginx ? "nginx.conf" : "httpd.conf"));
    // The port in the plan must be the one the server is told to listen on, and on loopback only.
    EXPECT_NE(conf.find((nginx ? "listen 127.0.0.1:" : "Listen 127.0.0.1:") + std::to_string(*plan->tls_port)),
              std::string::npos);
    // The plan never runs, so the test gives the port back itself. Otherwise the Apache round
    // would find it still reserved at its first check.
    store::release_ports({*plan->tls_port});
  }
}

TEST_F(WebLaunchers, ACertificateThatCantBeIssuedIsAWarningAfterThePlansOwn) {
  https(true);
  issue_error_ = "HTTPS isn't set up. Enable HTTPS in Settings.";
  auto e = env(ServiceKind::Nginx, 8000);
  // This warning comes first, so the HTTPS one has something to follow; hence at least two
  // warnings, with HTTPS last.
  e.services[0].web = records::WebSettings{"public", "php", std::nullopt};  // no PHP service: a plan warning
  auto plan = build(e);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->tls_port);
  ASSERT_GE(plan->warnings.size(), 2u);
  EXPECT_EQ(plan->warnings.back(),
            "HTTPS for shop.localhost is served by the Quarvo proxy instead of Nginx: HTTPS isn't set up. Enable "
            "HTTPS in Settings.");
  // The launch goes on without a TLS listener, so no port may stay reserved for one.
  EXPECT_TRUE(store::reserved_ports_snapshot().empty());

  auto apache = build(env(ServiceKind::Apache, 8000));
  ASSERT_TRUE(apache) << apache.error();
  ASSERT_FALSE(apache->warnings.empty());
  EXPECT_TRUE(apache->warnings.back().find("instead of Apache: ") != std::string::npos) << apache->warnings.back();
}

// A failed test reports the server's own words if it gave any, and otherwise the last five lines
// of its error log. The seven-line log ends in a blank line and yields 3 to 7, so blank lines at
// the end don't count. Paths inside the project are shortened to relative ones.
TEST_F(WebLaunchers, AFailedTestFailsTheStartAndHandsTheHttpsPortBack) {
  https(true);
  struct Case {
    ServiceKind kind;
    std::string verdict;   // what the stand-in says when it fails ("silent": nothing)
    std::string log;       // the server's error.log beforehand
    std::string expected;
  } cases[] = {
      {ServiceKind::Nginx, "nginx: [emerg] unexpected end of file\n", "", "Nginx config test failed:\nnginx: [emerg] unexpected end of file"},
      {ServiceKind::Nginx, "silent\n", "1\n2\n3\n4\n5\n6\n7\n\n", "Nginx config test failed:\n3\n4\n5\n6\n7"},
      {ServiceKind::Apache, "AH00526: Syntax error on line 1 of " + (project() / ".quarvo/apache/site.conf").string() +
                                ":\nInvalid command 'Bogus'\n",
       "", "Apache config test failed:\nAH00526: Syntax error on line 1 of .quarvo/apache/site.conf:\nInvalid command 'Bogus'"},
      {ServiceKind::Apache, "silent\n", "a\nb\n", "Apache config test failed:\na\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Replaces the last case's verdict, which both servers' script reads.
    write_text(verdict(), c.verdict);
    const char* id = c.kind == ServiceKind::Nginx ? "web-1" : "httpd-1";
    // Must be in place before the build, which reads it when the test fails without a word.
    if (!c.log.empty()) write_text(data(id) / "logs" / "error.log", c.log);
    auto plan = build(env(c.kind, 8000));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.expected);
    // HTTPS is on, so a port left behind by the failed launch would show here.
    EXPECT_TRUE(store::reserved_ports_snapshot().empty());
    std::error_code ec;
    // Keeps one case's log out of the next. A case without a log has nothing to remove, and the
    // error code form doesn't throw.
    fs::remove(data(id) / "logs" / "error.log", ec);
  }
}

TEST_F(WebLaunchers, TheSiteFileIsWrittenOnlyWhenMissingAndTheArgumentsUseSlashes) {
  https(false);
  const fs::path site = project() / ".quarvo" / "nginx" / "site.conf";
  auto plan = build(env(ServiceKind::Nginx, 8000));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_NE(read_text(site).find("root public;"), std::string::npos) << read_text(site);
  // An empty file still counts as the user's own: the second build must leave it empty instead of
  // filling in the default again.
  write_text(site, "");
  ASSERT_TRUE(build(env(ServiceKind::Nginx, 8000)));
  EXPECT_EQ(read_text(site), "");

  const auto& args = plan->specs[0].args;
  // Stops the test here if the count is wrong, before the indexing below could run past the end.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[1], project().string() + "/");
  EXPECT_EQ(args[2], "-c");
  EXPECT_EQ(args[3], (data("web-1") / "conf" / "nginx.conf").string());
  EXPECT_EQ(plan->specs[0].ready_port, 8000);

  auto apache = build(env(ServiceKind::Apache, 8001));
  ASSERT_TRUE(apache) << apache.error();
  const auto& run = apache->specs[0].args;
  // Apache stays in the foreground, where the supervisor watches it.
  ASSERT_GE(run.size(), 2u);
  // Only the last two arguments are pinned, so others may be added before them.
  EXPECT_EQ(std::vector<std::string>(run.end() - 2, run.end()), (std::vector<std::string>{"-D", "FOREGROUND"}));
  EXPECT_TRUE(fs::is_regular_file(project() / ".quarvo" / "apache" / "site.conf"));
}

TEST_F(WebLaunchers, AServiceWithoutAPortIsRefusedBeforeAnythingIsWritten) {
  // With HTTPS on, an empty `asked_` at the end proves that the port check comes before the
  // certificate request.
  https(true);
  for (const auto& [kind, text] : {std::pair{ServiceKind::Nginx, "Nginx service needs a port"},
                                   std::pair{ServiceKind::Apache, "Apache service needs a port"}}) {
    auto e = env(kind, 8000);
    e.services[0].port.reset();
    auto plan = build(e);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), text);
  }
  EXPECT_TRUE(asked_.empty());
  // Neither launcher may have created its site folder in the project.
  EXPECT_FALSE(fs::exists(project() / ".quarvo"));
}

// Started by root, Nginx would hand its workers to nobody, who can't reach the data root (its
// request bodies over 16 KiB got 500); Apache won't keep root for its children at all.
TEST_F(WebLaunchers, AsRootNginxWorkersKeepTheAccountAndApacheRefusesInASentence) {
  // Simulates root, so the test gives the same result whoever runs it.
  platform::testing::act_with_full_rights(true);
  const auto account = platform::server_account();
  ASSERT_TRUE(account);
  const auto nginx = build(env(ServiceKind::Nginx, 8000));
  ASSERT_TRUE(nginx) << nginx.error();
  const std::string conf = read_text(data("web-1") / "conf" / "nginx.conf");
  // The match spans two lines, so it also pins the order: `user` directly after `daemon off;`.
  EXPECT_NE(conf.find("\ndaemon off;\nuser " + account->user + " " + account->group + ";\n"), std::string::npos) << conf;

  const auto apache = build(env(ServiceKind::Apache, 8100));
  ASSERT_FALSE(apache);
  EXPECT_EQ(apache.error(), "Apache doesn't serve pages as root: start Quarvo as an ordinary user to use it.");
  // The refusal comes before the service's data folder is made.
  EXPECT_FALSE(fs::exists(data("httpd-1")));

  // As an ordinary user, Nginx's own default (no line at all).
  platform::testing::act_with_full_rights(false);
  ASSERT_TRUE(build(env(ServiceKind::Nginx, 8000)));
  // The same nginx.conf held a `user` line after the first build, so its absence also shows that
  // this file is written anew each time, unlike the site file.
  EXPECT_EQ(read_text(data("web-1") / "conf" / "nginx.conf").find("\nuser "), std::string::npos);
}

}  // namespace
}  // namespace quarvo::process
