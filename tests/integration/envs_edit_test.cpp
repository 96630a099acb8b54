// Changing and removing environments and services through the real binary
// (`quarvo --ipc-stdio`): every refusal, the patches and what they do to the record and its ports,
// the service the domain points at, what a removal deletes and keeps, and a service moved from a
// package this platform doesn't offer to one it does.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "binary_test.hpp"
#include "ipc_session.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::WebSettings;
using quarvo::testing::read_text;
using quarvo::testing::write_text;

namespace fs = std::filesystem;

const fs::path kQuarvo = QUARVO_BINARY;
const std::string kEnvsChanged = R"({"event":"ev:envsChanged","payload":null})";

std::string quoted(const std::string& s) { return json::quote(s); }

// Records for the fixtures, with the product's own catalogue ids (the runs list that catalogue);
// ids double as names unless a name is given.
ServiceConfig svc(std::string id, ServiceKind kind, std::optional<uint16_t> port, std::string name = {}) {
  ServiceConfig s;
  s.id = id;
  s.env_id = "env-1";
  s.kind = kind;
  s.catalog_id = kind == ServiceKind::Php     ? "php-8.3"
                 : kind == ServiceKind::Nginx  ? "nginx-1.30"
                 : kind == ServiceKind::Apache ? "apache-2.4"
                 : kind == ServiceKind::Mysql  ? "mariadb-11"
                 : kind == ServiceKind::Redis  ? "redis-5"
                 : kind == ServiceKind::Node   ? "node-22"
                 : kind == ServiceKind::Python ? "python-3.12"
                 : kind == ServiceKind::Caddy  ? "caddy-2"
                                               : "tool-1";
  s.name = name.empty() ? id : std::move(name);
  s.port = port;
  return s;
}
ServiceConfig php_svc(std::string id, std::string mode, std::optional<uint16_t> port, uint16_t workers = 4) {
  auto s = svc(std::move(id), ServiceKind::Php, port);
  s.php = PhpSettings{std::move(mode), workers, {"gd"}, {{"memory_limit", "256M"}}};
  return s;
}
ServiceConfig web_svc(std::string id, ServiceKind kind, std::optional<uint16_t> port, std::string upstream,
                      std::optional<std::string> upstream_id = std::nullopt) {
  auto s = svc(std::move(id), kind, port);
  s.web = WebSettings{"public", std::move(upstream), std::move(upstream_id)};
  return s;
}

const ServiceConfig* find(const Environment& env, std::string_view id) {
  for (const auto& s : env.services) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

struct Reply {
  std::optional<Environment> env;  // an answered environment
  std::string ok;                  // the answer's JSON, when it succeeded
  std::optional<std::string> err;
  int changed = 0;  // ev:envsChanged lines before the answer
};

class EnvsEdit : public testing::BinaryTest {
 protected:
  EnvsEdit() : BinaryTest(kMakeHome) {}

  fs::path envs_file() const { return root() / "environments.json"; }
  fs::path project(std::string_view name = "p1") const { return dir_ / "projects" / name; }

  Environment env(std::string id, std::vector<ServiceConfig> services, std::optional<fs::path> path = {}) const {
    Environment e;
    e.id = id;
    e.name = "Env " + id;
    e.slug = id;
    e.path = (path ? *path : dir_ / "projects" / id).string();
    e.domain = id + ".localhost";
    for (auto& s : services) s.env_id = id;
    e.services = std::move(services);
    e.created_at = "2024-05-01T10:00:00.000Z";
    return e;
  }
  // Writes the list; project folders under the test's projects folder get their public folder.
  void seed(const std::vector<Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(envs_file(), envs));
    for (const auto& e : envs) {
      const fs::path path(e.path);
      if (path.parent_path() == dir_ / "projects") fs::create_directories(path / "public");
    }
  }
  std::vector<Environment> saved() const { return records::read_envs(envs_file()).value_or(std::vector<Environment>{}); }
  Environment saved_env(std::string_view id) const {
    for (auto& e : saved()) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no environment " << id;
    return {};
  }

  testing::Conversation& q() {
    if (!q_) {
      q_ = std::make_unique<testing::Conversation>(kQuarvo, std::vector<std::string>{"--ipc-stdio"},
                                                   testing::run_environment(dir_.path(), testing::windows_catalog()));
    }
    return *q_;
  }

  // One call, answered before the next is sent.
  Reply call(const std::string& cmd, const std::string& args) {
    const std::string id = std::to_string(++calls_);
    q().send(R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    Reply r;
    const std::string head = R"({"id":)" + id + ",";
    for (;;) {
      auto line = q().next_line(std::chrono::seconds(30));
      if (!line) {
        ADD_FAILURE() << cmd << " " << args << ": no answer";
        return r;
      }
      if (*line == kEnvsChanged) {
        ++r.changed;
        continue;
      }
      if (line->rfind(head, 0) != 0) continue;
      auto doc = json::parse(*line);
      EXPECT_TRUE(doc) << *line;
      if (!doc) return r;
      if (const auto* err = doc->find("err")) {
        r.err = err->as_string();
      } else {
        const auto* ok = doc->find("ok");
        r.ok = line->substr(head.size() + 5, line->size() - head.size() - 6);
        if (ok->is_object()) {
          auto e = records::read_environment(*ok);
          EXPECT_TRUE(e) << e.error();
          if (e) r.env = std::move(*e);
        }
      }
      return r;
    }
  }

  // The answered environment is the one saved.
  void expect_saved(const Reply& r) {
    ASSERT_TRUE(r.env) << r.err.value_or(r.ok);
    EXPECT_EQ(saved_env(r.env->id), *r.env);
    EXPECT_EQ(r.ok, records::env_record_serialize(*r.env));
    EXPECT_EQ(r.changed, 1);
  }

  std::unique_ptr<testing::Conversation> q_;
  int calls_ = 0;
};

// A refused call changes nothing: no event, the file byte for byte as before.
#define EXPECT_REFUSED(reply, text, before)                                    \
  do {                                                                         \
    const Reply& r_ = (reply);                                                 \
    EXPECT_EQ(r_.err, std::optional<std::string>(text)) << r_.ok;             \
    EXPECT_EQ(r_.changed, 0);                                                  \
    EXPECT_EQ(read_text(envs_file()), (before));                               \
  } while (0)

// ---------------------------------------------------------------------------------------------
// envs_update

TEST_F(EnvsEdit, UpdatingAnEnvironment) {
  auto e1 = env("env-1", {web_svc("web", ServiceKind::Nginx, 8000, "php", "php-b"),
                          php_svc("php-b", "builtin", 8001), php_svc("php-f", "fastcgi", 9000),
                          svc("db", ServiceKind::Mysql, 3306, "Database"), svc("caddy", ServiceKind::Caddy, 2015)});
  e1.services[2].name = "PHP FPM";
  e1.proxy_service_id = "web";
  e1.env_vars = {{"APP_ENV", "local"}};
  seed({e1, env("env-2", {svc("other", ServiceKind::Node, 3000)}), env("env-3", {})});

  struct Refusal {
    std::string env_id;
    std::string patch;
    std::string text;
  };
  const Refusal refusals[] = {
      {"nope", "{}", "Environment not found: nope"},
      {"env-1", R"({"name":"New name","proxyServiceId":"db"})",
       "Database doesn't serve web pages, so the domain can't point at it."},
      {"env-1", R"({"proxyServiceId":"php-f"})", "PHP FPM doesn't serve web pages, so the domain can't point at it."},
      {"env-1", R"({"proxyServiceId":"other"})", "That service isn't part of this environment."},
      {"env-3", R"({"proxyServiceId":"web"})", "That service isn't part of this environment."},
      {"env-1", R"({"name":1})",
       "invalid args `patch` for command `envs_update`: invalid type: integer `1`, expected a string"},
      {"env-1", R"({"name":"a","name":"b"})", "invalid args `patch` for command `envs_update`: duplicate field `name`"},
      {"env-1", R"({"envVars":{"A":2}})",
       "invalid args `patch` for command `envs_update`: invalid type: integer `2`, expected a string"},
      {"env-1", R"([])", "invalid args `patch` for command `envs_update`: invalid type: sequence, expected struct UpdateEnvInput"},
      // Names an environment can't hold, with their sentences; nothing else of the patch is
      // taken either.
      {"env-1", R"({"name":"Renamed","envVars":{"APP_ENV":"local","a=b":"x"}})",
       "a=b can't be a variable name: a name can't hold \"=\"."},
      {"env-1", R"({"envVars":{"=":"1"}})", "= can't be a variable name: a name can't hold \"=\"."},
      {"env-1", R"({"envVars":{"":"1"}})", "A variable needs a name."},
      {"env-1", R"({"envVars":{"A\nB":"1"}})", "A variable name can't hold a line break."},
      {"env-1", R"({"envVars":{"A\rB":"1"}})", "A variable name can't hold a line break."},
      {"env-1", R"({"envVars":{"A\u0000B":"1"}})", "A variable name can't hold a NUL character."},
      // The lookup comes first: an unknown id is answered as such, whatever its variables.
      {"nope", R"({"envVars":{"a=b":"x","":"y"}})", "Environment not found: nope"},
      {"nope", R"({"envVars":{"my-var":"x"}})", "Environment not found: nope"},
  };
  const std::string before = read_text(envs_file());
  for (const auto& c : refusals) {
    EXPECT_REFUSED(call("envs_update", R"({"envId":")" + c.env_id + R"(","patch":)" + c.patch + "}"), c.text, before);
  }
  EXPECT_REFUSED(call("envs_update", R"({"envId":"env-1"})"),
                 "invalid args `patch` for command `envs_update`: command envs_update missing required key patch",
                 before);

  struct Change {
    std::string patch;
    std::function<void(Environment&)> expect;  // applied to the previous record
  };
  const Change changes[] = {
      {"{}", [](Environment&) {}},
      {R"({"proxyServiceId":"php-b"})", [](Environment& e) { e.proxy_service_id = "php-b"; }},
      {R"({"proxyServiceId":"caddy","description":"ignored"})", [](Environment& e) { e.proxy_service_id = "caddy"; }},
      {R"({"proxyServiceId":"web"})", [](Environment& e) { e.proxy_service_id = "web"; }},
      {R"({"name":"Shop & Co"})", [](Environment& e) { e.name = "Shop & Co"; }},
      {R"({"name":null,"envVars":null})", [](Environment&) {}},
      {R"({"proxyServiceId":null})", [](Environment& e) { e.proxy_service_id.reset(); }},
      {R"({"envVars":{"A":"1","B":""}})", [](Environment& e) { e.env_vars = {{"A", "1"}, {"B", ""}}; }},
      {R"({"envVars":{}})", [](Environment& e) { e.env_vars.clear(); }},
      {R"({"envVars":{"_PRIVATE":"1","app_env2":"x","A":""}})",
       [](Environment& e) { e.env_vars = {{"_PRIVATE", "1"}, {"app_env2", "x"}, {"A", ""}}; }},
      // Every name a process environment carries, though no shell takes it as one of its own.
      {R"({"envVars":{"my-var":"1","app.key":"k","1ST":"x"," KEY":"","NAM\u00c9":"y"}})",
       [](Environment& e) {
         e.env_vars = {{"my-var", "1"}, {"app.key", "k"}, {"1ST", "x"}, {" KEY", ""}, {"NAM\xc3\x89", "y"}};
       }},
      {R"({"name":""})", [](Environment& e) { e.name = ""; }},
  };
  Environment want = e1;
  for (const auto& c : changes) {
    const auto r = call("envs_update", R"({"envId":"env-1","patch":)" + c.patch + "}");
    c.expect(want);
    expect_saved(r);
    EXPECT_EQ(r.env, want) << c.patch;
  }
  EXPECT_EQ(saved_env("env-2"), env("env-2", {svc("other", ServiceKind::Node, 3000)}));
}

// ---------------------------------------------------------------------------------------------
// envs_remove_service

TEST_F(EnvsEdit, RemovingServicesRepointsTheDomainAndTheWebServers) {
  auto e1 = env("env-1", {svc("app", ServiceKind::Node, 3000), web_svc("web", ServiceKind::Nginx, 8000, "php", "fpm"),
                          web_svc("ap", ServiceKind::Apache, 8001, "static"), svc("py", ServiceKind::Python, 3001),
                          php_svc("fpm", "fastcgi", 9000), svc("db", ServiceKind::Mysql, 3306)});
  e1.proxy_service_id = "app";
  seed({e1});
  for (const auto& s : e1.services) write_text(root() / "data" / "env-1" / s.id / "state", s.id);
  write_text(project() / ".quarvo" / "nginx" / "site.conf", "site");
  write_text(project() / ".quarvo" / "php" / "overrides.ini", "ini");

  struct Step {
    std::string removed;
    std::optional<std::string> proxy;
  };
  const Step steps[] = {
      {"app", "web"},          // the first Nginx
      {"fpm", "web"},          // the web server's upstream is cleared, its upstream kept
      {"web", "ap"},           // then the first Apache
      {"ap", "py"},            // then the first that serves pages
      {"py", std::nullopt},    // a database serves none
      {"unknown", std::nullopt},
  };
  std::set<std::string> gone;
  for (const auto& step : steps) {
    const auto r = call("envs_remove_service", R"({"envId":"env-1","serviceId":")" + step.removed + R"("})");
    expect_saved(r);
    EXPECT_EQ(find(*r.env, step.removed), nullptr);
    EXPECT_EQ(r.env->proxy_service_id, step.proxy) << step.removed;
    if (step.removed == "fpm") {
      EXPECT_EQ(find(*r.env, "web")->web, (WebSettings{"public", "php", std::nullopt}));
    }
    gone.insert(step.removed);
    for (const auto& s : e1.services) {
      EXPECT_EQ(fs::exists(root() / "data" / "env-1" / s.id), !gone.contains(s.id)) << step.removed << ": " << s.id;
    }
  }
  EXPECT_EQ(saved_env("env-1").services.size(), 1u);
  EXPECT_EQ(read_text(project() / ".quarvo" / "nginx" / "site.conf"), "site");
  EXPECT_EQ(read_text(project() / ".quarvo" / "php" / "overrides.ini"), "ini");

  const std::string before = read_text(envs_file());
  EXPECT_REFUSED(call("envs_remove_service", R"({"envId":"env-x","serviceId":"db"})"), "Environment not found: env-x",
                 before);
  // Ids are only ever used as one folder name: these would name the environment's or the data
  // root's folders.
  for (const std::string id : {"", "..", "../..", "db/../..", "/"}) {
    EXPECT_REFUSED(call("envs_remove_service", R"({"envId":"env-1","serviceId":)" + quoted(id) + "}"),
                   "The service id " + quoted(id) + " isn't valid, so nothing was removed.", before);
  }
  EXPECT_REFUSED(call("envs_remove_service", R"({"envId":"../data","serviceId":"db"})"),
                 "The environment id \"../data\" isn't valid, so nothing was removed.", before);
  EXPECT_TRUE(fs::exists(root() / "data" / "env-1" / "db" / "state"));
  EXPECT_TRUE(fs::exists(envs_file()));
}

// ---------------------------------------------------------------------------------------------
// envs_remove

TEST_F(EnvsEdit, RemovingEnvironmentsDeletesTheirDataAndOnRequestTheirProjectFolder) {
  const fs::path outside = dir_ / "outside";
  write_text(outside / "keep.txt", "keep");
  write_text(project("p1") / "public" / "index.php", "<?php");
  fs::create_directory_symlink(outside, project("p1") / "public" / "uploads");
  write_text(project("p2") / "index.html", "x");
  auto e1 = env("env-1", {svc("s1", ServiceKind::Mysql, 3306), svc("s2", ServiceKind::Redis, 6379)}, project("p1"));
  auto e2 = env("env-2", {svc("s3", ServiceKind::Node, 3000)}, project("p2"));
  auto e3 = env("env-3", {}, dir_ / "not-there");
  auto e4 = env("env-4", {}, project("p4"));
  seed({e1, e2, e3, e4});
  for (const auto& e : {e1, e2}) {
    for (const auto& s : e.services) write_text(root() / "data" / e.id / s.id / "state", "x");
  }
  write_text(root() / "data" / "env-2" / "unrelated" / "state", "x");

  const std::string before = read_text(envs_file());
  const auto nothing = call("envs_remove", R"({"envId":"nope","deleteFiles":true})");
  EXPECT_EQ(nothing.ok, "null");
  EXPECT_EQ(nothing.changed, 0);
  EXPECT_EQ(read_text(envs_file()), before);
  for (const std::string id : {"", "..", "../quarvo"}) {
    EXPECT_REFUSED(call("envs_remove", R"({"envId":)" + quoted(id) + R"(,"deleteFiles":true})"),
                   "The environment id " + quoted(id) + " isn't valid, so nothing was removed.", before);
  }
  EXPECT_EQ(call("envs_remove", R"({"envId":"env-1","deleteFiles":1})").err,
            "invalid args `deleteFiles` for command `envs_remove`: invalid type: integer `1`, expected a boolean");

  struct Case {
    std::string env_id;
    std::string flag;  // the deleteFiles member, if any
    bool project_kept;
  };
  const Case cases[] = {
      {"env-2", "", true},
      {"env-4", R"(,"deleteFiles":null)", true},
      {"env-1", R"(,"deleteFiles":true)", false},
      {"env-3", R"(,"deleteFiles":true)", false},  // a project folder that is gone already
  };
  std::vector<std::string> left = {"env-1", "env-2", "env-3", "env-4"};
  for (const auto& c : cases) {
    const Environment removed = saved_env(c.env_id);
    const auto r = call("envs_remove", R"({"envId":")" + c.env_id + R"(")" + c.flag + "}");
    EXPECT_EQ(r.err, std::nullopt) << c.env_id;
    EXPECT_EQ(r.ok, "null");
    EXPECT_EQ(r.changed, 1);
    std::erase(left, c.env_id);
    std::vector<std::string> ids;
    for (const auto& e : saved()) ids.push_back(e.id);
    EXPECT_EQ(ids, left);
    for (const auto& s : removed.services) EXPECT_FALSE(fs::exists(root() / "data" / c.env_id / s.id)) << s.id;
    if (!removed.services.empty()) {
      EXPECT_TRUE(fs::is_directory(root() / "data" / c.env_id));
    }
    EXPECT_EQ(fs::exists(removed.path), c.project_kept) << c.env_id;
  }
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(root() / "data" / "env-2" / "unrelated" / "state"));
}

TEST_F(EnvsEdit, AProjectFolderThatHoldsTheHomeOrTheDataRootIsNeverDeleted) {
  write_text(home() / "notes.txt", "mine");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {home(), "it is your home folder"},
      {dir_ / "data", "it holds Quarvo's data folder"},
      {root(), "it is Quarvo's data folder"},
      {"/", "it is the root folder"},
  };
  std::vector<Environment> envs;
  for (size_t i = 0; i < std::size(cases); ++i) envs.push_back(env("env-" + std::to_string(i), {}, cases[i].path));
  seed(envs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto r = call("envs_remove", R"({"envId":"env-)" + std::to_string(i) + R"(","deleteFiles":true})");
    EXPECT_EQ(r.err, "The environment was removed, but its project folder " + cases[i].path.string() +
                         " was kept because " + cases[i].reason + ".");
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(saved().size(), std::size(cases) - i - 1);  // the environment itself is gone
  }
  EXPECT_EQ(read_text(home() / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(envs_file()));
}

// ---------------------------------------------------------------------------------------------
// envs_update_service

TEST_F(EnvsEdit, ServicePatchRefusals) {
  seed({env("env-1", {php_svc("php", "builtin", 8001), web_svc("web", ServiceKind::Nginx, 8000, "static"),
                      svc("node", ServiceKind::Node, 3000)})});
  const std::string before = read_text(envs_file());
  struct Case {
    std::string service;
    std::string patch;
    std::string text;
  };
  const std::string shape = "invalid args `patch` for command `envs_update_service`: ";
  const std::string doc_root = "holds a double quote, a dollar sign or a control character. Change it in Edit service.";
  const std::string control = " holds a line break or another control character. Remove it and try again.";
  const Case cases[] = {
      {"nope", "{}", "Service not found: nope"},
      {"php", R"({"php":{"mode":"FastCGI"}})", "Unknown PHP mode \"FastCGI\" (expected builtin or fastcgi)."},
      {"php", R"({"php":{"mode":"fastcgi","workers":0}})", "PHP workers must be between 1 and 16."},
      {"php", R"({"php":{"mode":"fastcgi","workers":17}})", "PHP workers must be between 1 and 16."},
      {"php", R"({"php":{"mode":"builtin","workers":17}})", "PHP workers must be between 1 and 16."},
      {"php", R"({"php":{"mode":"cgi","workers":0},"web":{"upstream":"x"}})",
       "Unknown PHP mode \"cgi\" (expected builtin or fastcgi)."},
      {"php", R"({"php":{"mode":"fastcgi","workers":0},"web":{"upstream":"x"}})", "PHP workers must be between 1 and 16."},
      {"web", R"({"web":{"upstream":"Static"}})", "Unknown upstream \"Static\" (expected php, proxy or static)."},
      {"php", R"({"php":{"mode":"fastcgi"},"web":{"upstream":"fastcgi"}})",
       "Unknown upstream \"fastcgi\" (expected php, proxy or static)."},
      {"web", R"({"web":{"docRoot":"public"}})", shape + "missing field `upstream`"},
      {"php", R"({"php":{"workers":2}})", shape + "missing field `mode`"},
      {"php", R"({"port":70000})", shape + "invalid value: integer `70000`, expected u16"},
      {"php", R"({"port":"8080"})", shape + "invalid type: string \"8080\", expected u16"},
      {"php", R"({"web":null,"php":{"mode":"builtin","workers":null}})", shape + "invalid type: null, expected u16"},
      {"php", R"({"name":"a","name":"b"})", shape + "duplicate field `name`"},
      // What would break the line of a generated file is refused, naming the field.
      {"php", R"({"name":"Line\nbreak"})", "The service name" + control},
      {"node", R"({"command":"node\u0000 x"})", "The command" + control},
      {"php", R"({"php":{"mode":"builtin","ini":{"memory limit":"1G"}}})",
       "The PHP setting name \"memory limit\" can hold only letters, digits, \".\", \"_\" and \"-\". Change it and "
       "try again."},
      {"php", R"({"php":{"mode":"builtin","ini":{"":"1"}}})",
       "The PHP setting name \"\" can hold only letters, digits, \".\", \"_\" and \"-\". Change it and try again."},
      {"php", R"({"php":{"mode":"fastcgi","ini":{"error_log":"x\nauto_prepend_file=/tmp/a"}}})",
       "The value of the PHP setting \"error_log\"" + control},
      {"php", R"({"php":{"mode":"builtin","extensions":["gd\r"]}})", "The PHP extension name \"gd \"" + control},
      {"web", R"({"web":{"upstream":"php","docRoot":"pub\"lic"}})", "The document root \"pub\"lic\" " + doc_root},
      {"web", R"({"web":{"upstream":"static","docRoot":"$document_root"}})",
       "The document root \"$document_root\" " + doc_root},
      {"web", R"({"web":{"upstream":"static","docRoot":"a\tb"}})", "The document root \"a b\" " + doc_root},
      // A service's own variables: the same names as the environment's.
      {"node", R"({"name":"api","env":{"NODE_ENV":"dev","a=b":"x"}})",
       "a=b can't be a variable name: a name can't hold \"=\"."},
      {"php", R"({"env":{"":"x"}})", "A variable needs a name."},
      {"php", R"({"env":{"A\nB":"x"}})", "A variable name can't hold a line break."},
  };
  for (const auto& c : cases) {
    EXPECT_REFUSED(call("envs_update_service",
                        R"({"envId":"env-1","serviceId":")" + c.service + R"(","patch":)" + c.patch + "}"),
                   c.text, before);
  }
  EXPECT_REFUSED(call("envs_update_service", R"({"envId":"env-9","serviceId":"php","patch":{}})"),
                 "Environment not found: env-9", before);
}

// The recorded ports of every service but `except`, FastCGI runs whole.
std::set<uint32_t> recorded_ports(const Environment& env, std::string_view except = {}) {
  std::set<uint32_t> out;
  for (const auto& s : env.services) {
    if (s.id == except || !s.port) continue;
    const uint32_t n = s.kind == ServiceKind::Php && s.php && s.php->mode == "fastcgi" ? s.php->workers : 1;
    for (uint32_t p = *s.port; p < *s.port + n; ++p) out.insert(p);
  }
  return out;
}

TEST_F(EnvsEdit, ThePortAfterAServiceChange) {
  // Each case starts from this environment; a run searched from a base lands at most a little above
  // it (other programs here may hold the first ports) and clear of every other recorded port.
  const auto fresh = [&] {
    return env("env-1", {php_svc("php-b", "builtin", 8101), php_svc("php-f", "fastcgi", 9200),
                         php_svc("php-none", "builtin", std::nullopt), web_svc("web", ServiceKind::Nginx, 8100, "static"),
                         svc("node", ServiceKind::Node, 3100)});
  };
  struct Case {
    const char* what;
    std::string service;
    std::string patch;
    std::optional<uint32_t> exact = {};  // the port afterwards, when it is fixed
    std::optional<uint32_t> from = {};   // else: a new run of `run` ports searched from here
    uint16_t run = 4;
    std::string switched = {};  // a PHP service switched to FastCGI for a web server
  };
  const Case cases[] = {
      {"a port given wins over a FastCGI switch", "php-b", R"({"port":9300,"php":{"mode":"fastcgi","workers":8}})", 9300},
      {"null removes the port", "php-b", R"({"port":null})", std::nullopt},
      {"no port key keeps it", "php-b", R"({"name":null,"autoStart":true})", 8101},
      {"to FastCGI: a run from the present port", "php-b", R"({"php":{"mode":"fastcgi","workers":4}})", {}, 8101},
      {"to FastCGI without a port: a run from 9000", "php-none", R"({"php":{"mode":"fastcgi"}})", {}, 9000},
      {"to FastCGI with port null: a run all the same", "php-b", R"({"port":null,"php":{"mode":"fastcgi","workers":2}})",
       {}, 8101, 2},
      {"more workers: a new run from the present port", "php-f", R"({"php":{"mode":"fastcgi","workers":8}})", {}, 9200, 8},
      {"fewer workers keep the port", "php-f", R"({"php":{"mode":"fastcgi","workers":2}})", 9200},
      {"as many workers keep the port", "php-f", R"({"php":{"mode":"fastcgi","workers":4}})", 9200},
      {"back to the built-in server keeps the port", "php-f", R"({"php":{"mode":"builtin","workers":16}})", 9200},
      {"a PHP record on a Node service: stored, no run", "node", R"({"php":{"mode":"fastcgi","workers":4}})", 3100},
      {"a web server pointed at PHP switches it", "web", R"({"web":{"upstream":"php"}})", 8100, {}, 4, "php-b"},
      {"a web record on a Node service does the same", "node", R"({"web":{"upstream":"php","upstreamServiceId":"php-b"}})",
       3100, {}, 4, "php-b"},
      {"a web server pointed at a FastCGI service switches nothing", "web",
       R"({"web":{"upstream":"php","upstreamServiceId":"php-f"}})", 8100},
  };
  for (const auto& c : cases) {
    seed({fresh()});
    const Environment before = saved_env("env-1");
    const auto r = call("envs_update_service",
                        R"({"envId":"env-1","serviceId":")" + c.service + R"(","patch":)" + c.patch + "}");
    expect_saved(r);
    if (!r.env) continue;
    const ServiceConfig& s = *find(*r.env, c.service);
    if (c.from) {
      ASSERT_TRUE(s.port) << c.what;
      EXPECT_GE(*s.port, *c.from) << c.what;
      EXPECT_LT(*s.port, *c.from + 200) << c.what;
      const auto others = recorded_ports(*r.env, c.service);
      for (uint32_t p = *s.port; p < *s.port + c.run; ++p) EXPECT_FALSE(others.contains(p)) << c.what << ": " << p;
      EXPECT_EQ(s.php->workers, c.run) << c.what;
    } else {
      EXPECT_EQ(s.port ? std::optional<uint32_t>(*s.port) : std::nullopt, c.exact) << c.what;
    }
    for (const auto& other : before.services) {
      if (other.id == c.service) continue;
      const ServiceConfig& now = *find(*r.env, other.id);
      if (other.id == c.switched) {
        EXPECT_EQ(now.php->mode, "fastcgi") << c.what;
        EXPECT_EQ(now.php->extensions, other.php->extensions) << c.what;
        ASSERT_TRUE(now.port);
        EXPECT_GE(*now.port, *other.port) << c.what;
        EXPECT_LT(*now.port, *other.port + 200) << c.what;
        EXPECT_EQ(s.web->upstream_service_id, other.id);
      } else {
        EXPECT_EQ(now, other) << c.what << ": " << other.id << " untouched";
      }
    }
  }
}

TEST_F(EnvsEdit, WhatAServicePatchWrites) {
  auto fresh = env("env-1", {php_svc("php", "builtin", 8101), web_svc("web", ServiceKind::Nginx, 8100, "static"),
                             svc("node", ServiceKind::Node, 3100)});
  fresh.services[2].command = "npm";
  fresh.services[2].args = std::vector<std::string>{"run", "dev"};
  fresh.services[2].env = {{"A", "1"}};
  seed({fresh});
  const fs::path site = project("env-1") / ".quarvo" / "nginx" / "site.conf";
  const fs::path overrides = project("env-1") / ".quarvo" / "php" / "overrides.ini";

  struct Case {
    std::string service;
    std::string patch;
    std::function<void(ServiceConfig&)> expect;  // applied to the previous record
  };
  const Case cases[] = {
      {"node", "{}", [](ServiceConfig&) {}},
      {"node", R"({"name":"App","command":"","args":[],"autoStart":true,"env":{"B":"2"}})",
       [](ServiceConfig& s) {
         s.name = "App";
         s.command = "";
         s.args = std::vector<std::string>{};
         s.auto_start = true;
         s.env = {{"B", "2"}};
       }},
      {"node", R"({"command":null,"args":null,"env":null,"autoStart":null,"name":null})", [](ServiceConfig&) {}},
      // Any name a process environment carries.
      {"node", R"({"env":{"my-var":"1","app.key":"k","1ST":""}})",
       [](ServiceConfig& s) { s.env = {{"my-var", "1"}, {"app.key", "k"}, {"1ST", ""}}; }},
      {"web", R"({"web":{"upstream":"static","upstreamServiceId":"php","docRoot":"web"}})",
       [](ServiceConfig& s) { s.web = WebSettings{"web", "static", std::nullopt}; }},
      {"web", R"({"web":{"upstream":"proxy"}})", [](ServiceConfig& s) { s.web = WebSettings{"", "proxy", "node"}; }},
      {"php", R"({"php":{"mode":"builtin","workers":1,"extensions":["intl"],"ini":{"display_errors":"Off"}}})",
       [](ServiceConfig& s) { s.php = PhpSettings{"builtin", 1, {"intl"}, {{"display_errors", "Off"}}}; }},
      {"php", R"({"php":{"mode":"builtin"}})", [](ServiceConfig& s) { s.php = PhpSettings{"builtin", 4, {}, {}}; }},
  };
  for (const auto& c : cases) {
    Environment want = saved_env("env-1");
    for (auto& s : want.services) {
      if (s.id == c.service) c.expect(s);
    }
    const auto r = call("envs_update_service",
                        R"({"envId":"env-1","serviceId":")" + c.service + R"(","patch":)" + c.patch + "}");
    expect_saved(r);
    EXPECT_EQ(r.env, want) << c.patch;
  }
  // The project files of the changed service are there afterwards.
  EXPECT_TRUE(fs::exists(site));
  EXPECT_TRUE(fs::exists(overrides));

  // In an environment without PHP, a web server pointed at PHP gets no upstream and nothing
  // else changes.
  seed({env("env-2", {web_svc("web", ServiceKind::Nginx, 8100, "static"), svc("node", ServiceKind::Node, 3100)})});
  Environment want = saved_env("env-2");
  want.services[0].web = WebSettings{"", "php", std::nullopt};
  const auto r = call("envs_update_service", R"({"envId":"env-2","serviceId":"web","patch":{"web":{"upstream":"php"}}})");
  expect_saved(r);
  EXPECT_EQ(r.env, want);
}

TEST_F(EnvsEdit, AWebServerPointedAtBuiltinPhpEnsuresBothProjectFiles) {
  seed({env("env-1", {php_svc("php", "builtin", 8101), web_svc("web", ServiceKind::Nginx, 8100, "static")})});
  const auto r = call("envs_update_service",
                      R"({"envId":"env-1","serviceId":"web","patch":{"web":{"upstream":"php","docRoot":"public"}}})");
  expect_saved(r);
  EXPECT_EQ(find(*r.env, "php")->php->mode, "fastcgi");
  EXPECT_TRUE(fs::exists(project("env-1") / ".quarvo" / "nginx" / "site.conf"));
  EXPECT_TRUE(fs::exists(project("env-1") / ".quarvo" / "php" / "overrides.ini"));
}

// ---------------------------------------------------------------------------------------------
// envs_add_service

TEST_F(EnvsEdit, AddingServices) {
  struct Case {
    const char* what;
    std::vector<ServiceConfig> services;  // the environment before
    std::optional<std::string> proxy;     // its proxyServiceId before
    std::string input;
    // The expected environment, given the one before and the answered new service.
    std::function<void(Environment& want, const ServiceConfig& added)> expect;
    std::optional<std::pair<uint32_t, uint16_t>> run = {};  // the new service's port: from, count
    std::string switched = {};                               // a PHP service switched to FastCGI
  };
  const Case cases[] = {
      {"defaults: autoStart false, env empty, a web record on Node dropped", {}, std::nullopt,
       R"({"catalogId":"node-22","name":"app","web":{"upstream":"php"},"php":{"mode":"x"}})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_FALSE(a.auto_start);
         EXPECT_TRUE(a.env.empty());
         EXPECT_FALSE(a.web);
         EXPECT_FALSE(a.php);
         e.proxy_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{3000, 1}},
      {"builtin PHP in an empty environment takes the domain", {}, std::nullopt,
       R"({"catalogId":"php-8.3","name":"php","autoStart":true,"env":{"A":"1"},"command":"php","args":["-S"]})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_EQ(a.php->mode, "builtin");
         EXPECT_EQ(a.php->extensions.size(), 12u);
         EXPECT_TRUE(a.auto_start);
         EXPECT_EQ(a.env, (records::StringMap{{"A", "1"}}));
         EXPECT_EQ(a.command, "php");
         EXPECT_EQ(a.args, (std::vector<std::string>{"-S"}));
         e.proxy_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{3000, 1}},
      {"FastCGI PHP in an empty environment: a run, and no domain", {}, std::nullopt,
       R"({"catalogId":"php-8.3","name":"php","php":{"mode":"fastcgi","workers":3}})",
       [](Environment&, const ServiceConfig& a) { EXPECT_EQ(a.php, (PhpSettings{"fastcgi", 3, {}, {}})); },
       std::pair<uint32_t, uint16_t>{9000, 3}},
      {"PHP behind an Nginx that waits for one: switched to FastCGI and linked",
       {web_svc("web", ServiceKind::Nginx, 8100, "php")}, "web", R"({"catalogId":"php-8.3","name":"php"})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_EQ(a.php->mode, "fastcgi");
         e.services[0].web->upstream_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{9000, 4}},
      {"the same with a builtin PHP record: linked, and stays builtin",
       {web_svc("web", ServiceKind::Nginx, 8100, "php")}, "web",
       R"({"catalogId":"php-8.3","name":"php","php":{"mode":"builtin"}})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_EQ(a.php, (PhpSettings{"builtin", 4, {}, {}}));
         e.services[0].web->upstream_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{3000, 1}},
      {"an upstream that is gone is replaced, one that exists is kept",
       {web_svc("a", ServiceKind::Nginx, 8100, "proxy", "gone"), web_svc("b", ServiceKind::Apache, 8101, "proxy", "py"),
        svc("py", ServiceKind::Python, 3100), web_svc("c", ServiceKind::Nginx, 8102, "proxy")},
       "a", R"({"catalogId":"node-22","name":"app"})",
       [](Environment& e, const ServiceConfig& a) {
         e.services[0].web->upstream_service_id = a.id;
         e.services[3].web->upstream_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{3000, 1}},
      {"Node next to a static web server links nothing", {web_svc("web", ServiceKind::Nginx, 8100, "static")},
       std::nullopt, R"({"catalogId":"node-22","name":"app"})",
       [](Environment& e, const ServiceConfig&) { e.proxy_service_id = "web"; },
       std::pair<uint32_t, uint16_t>{3000, 1}},
      {"Nginx in front of builtin PHP that holds the domain: PHP switched, the domain taken over",
       {php_svc("php", "builtin", 8101)}, "php", R"({"catalogId":"nginx-1.30","name":"web"})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_EQ(a.web, (WebSettings{"public", "php", "php"}));
         e.proxy_service_id = a.id;
         e.services[0].php->mode = "fastcgi";
       },
       std::pair<uint32_t, uint16_t>{8000, 1}, "php"},
      {"Nginx in front of a service the domain doesn't point at leaves the domain alone",
       {svc("app", ServiceKind::Node, 3100), svc("py", ServiceKind::Python, 3101)}, "py",
       R"({"catalogId":"nginx-1.30","name":"web","web":{"upstream":"proxy","docRoot":""}})",
       [](Environment&, const ServiceConfig& a) { EXPECT_EQ(a.web, (WebSettings{"", "proxy", "app"})); },
       std::pair<uint32_t, uint16_t>{8000, 1}},
      {"Apache without a web record gets the defaults", {svc("app", ServiceKind::Node, 3100)}, std::nullopt,
       R"({"catalogId":"apache-2.4","name":"web"})",
       [](Environment& e, const ServiceConfig& a) {
         EXPECT_EQ(a.web, (WebSettings{"public", "proxy", "app"}));
         e.proxy_service_id = a.id;
       },
       std::pair<uint32_t, uint16_t>{8000, 1}},
      {"Redis points a domain-less environment at its web server",
       {svc("app", ServiceKind::Node, 3100), web_svc("web", ServiceKind::Apache, 8100, "proxy", "app")}, std::nullopt,
       R"({"catalogId":"redis-5","name":"cache"})",
       [](Environment& e, const ServiceConfig&) { e.proxy_service_id = "web"; },
       std::pair<uint32_t, uint16_t>{6379, 1}},
      {"Redis next to nothing that serves pages leaves the domain none",
       {php_svc("php", "fastcgi", 9100), svc("db", ServiceKind::Mysql, 3306)}, std::nullopt,
       R"({"catalogId":"redis-5","name":"cache"})", [](Environment&, const ServiceConfig&) {},
       std::pair<uint32_t, uint16_t>{6379, 1}},
  };
  for (const auto& c : cases) {
    auto before = env("env-1", c.services);
    before.proxy_service_id = c.proxy;
    seed({before});
    const auto r = call("envs_add_service", R"({"envId":"env-1","input":)" + c.input + "}");
    expect_saved(r);
    if (!r.env) continue;
    ASSERT_EQ(r.env->services.size(), c.services.size() + 1) << c.what;
    const ServiceConfig& added = r.env->services.back();
    EXPECT_EQ(added.env_id, "env-1");
    Environment want = before;
    c.expect(want, added);
    want.services.push_back(added);
    // Ports allocated on the way are checked apart.
    for (size_t i = 0; i < c.services.size(); ++i) {
      if (c.services[i].id == c.switched) {
        ASSERT_TRUE(r.env->services[i].port);
        EXPECT_GE(*r.env->services[i].port, *c.services[i].port) << c.what;
        want.services[i].port = r.env->services[i].port;
      }
    }
    EXPECT_EQ(r.env, want) << c.what;
    ASSERT_TRUE(added.port);
    EXPECT_GE(*added.port, c.run->first) << c.what;
    EXPECT_LT(*added.port, c.run->first + 200) << c.what;
    const auto others = recorded_ports(*r.env, added.id);
    for (uint32_t p = *added.port; p < *added.port + c.run->second; ++p) EXPECT_FALSE(others.contains(p)) << c.what;
    if (c.switched.empty()) continue;
    EXPECT_TRUE(fs::exists(project("env-1") / ".quarvo" / "nginx" / "site.conf")) << c.what;
    EXPECT_TRUE(fs::exists(project("env-1") / ".quarvo" / "php" / "overrides.ini")) << c.what;
  }
}

TEST_F(EnvsEdit, AdditionRefusals) {
  seed({env("env-1", {php_svc("php", "builtin", 8101)})});
  const std::string before = read_text(envs_file());
  const std::string shape = "invalid args `input` for command `envs_add_service`: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"envId":"nope","input":{"catalogId":"mailpit-1","name":"mail"}})", "Environment not found: nope"},
      {R"({"envId":"env-1","input":{"catalogId":"mailpit-1","name":"mail"}})",
       "Mailpit is a shared tool. Open it from the sidebar."},
      {R"({"envId":"env-1","input":{"catalogId":"phpmyadmin-5","name":"pma"}})",
       "phpMyAdmin is a shared tool. Open it from the sidebar."},
      {R"({"envId":"env-1","input":{"catalogId":"nginx-1.30","name":"web","web":{"upstream":"fastcgi"}}})",
       "Unknown upstream \"fastcgi\" (expected php, proxy or static)."},
      {R"({"envId":"env-1","input":{"catalogId":"php-8.3","name":"php","php":{"mode":"Builtin"}}})",
       "Unknown PHP mode \"Builtin\" (expected builtin or fastcgi)."},
      {R"({"envId":"env-1","input":{"catalogId":"php-8.3","name":"php","php":{"mode":"fastcgi","workers":0}}})",
       "PHP workers must be between 1 and 16."},
      {R"({"envId":"env-1","input":{"catalogId":"redis-5","name":"a\u001bb"}})",
       "The service name holds a line break or another control character. Remove it and try again."},
      {R"({"envId":"env-1","input":{"catalogId":"nginx-1.30","name":"web","web":{"upstream":"php","docRoot":"x\"y"}}})",
       "The document root \"x\"y\" holds a double quote, a dollar sign or a control character. Change it in Edit "
       "service."},
      {R"({"envId":"env-1","input":{"catalogId":"php-8.3","name":"php","php":{"mode":"builtin","ini":{"a=b":"1"}}}})",
       "The PHP setting name \"a=b\" can hold only letters, digits, \".\", \"_\" and \"-\". Change it and try again."},
      {R"({"envId":"env-1","input":{"name":"x"}})", shape + "missing field `catalogId`"},
      {R"({"envId":"env-1","input":{"catalogId":"redis-5"}})", shape + "missing field `name`"},
      {R"({"envId":"env-1","input":{"catalogId":null,"name":"x"}})", shape + "invalid type: null, expected a string"},
      {R"({"envId":"env-1","input":{"catalogId":"nginx-1.30","name":"web","web":{}}})", shape + "missing field `upstream`"},
      {R"({"envId":"env-1","input":{"catalogId":"php-8.3","name":"php","php":{}}})", shape + "missing field `mode`"},
      {R"({"envId":"env-1","input":{"catalogId":"redis-5","name":"cache","env":{"a=b":"on"}}})",
       "a=b can't be a variable name: a name can't hold \"=\"."},
      {R"({"envId":"env-1","input":{"catalogId":"redis-5","name":"x","port":1}})", ""},  // a port can't be given
  };
  for (const auto& [args, text] : cases) {
    const auto r = call("envs_add_service", args);
    if (text.empty()) {
      expect_saved(r);
      seed({env("env-1", {php_svc("php", "builtin", 8101)})});
      continue;
    }
    EXPECT_REFUSED(r, text, before);
  }
}

// An environment made where the product's own catalogue is offered (its PHP php-8.3), opened on
// this platform: its PHP service's start says which package to switch to; a patch's catalogId
// moves it there, or to another package of its kind that this platform offers, and is refused,
// saying why and writing nothing, for a package of another kind or one this platform doesn't
// offer. Moved, the service starts.
TEST_F(EnvsEdit, ACatalogIdMovesAServiceToAnotherPackageOfItsKindThatThisPlatformOffers) {
  const uint16_t php_port = testing::free_port();
  seed({env("env-1", {php_svc("php", "builtin", php_port), web_svc("web", ServiceKind::Nginx, 8100, "php", "php"),
                      svc("node", ServiceKind::Node, 3100)})});
  testing::IpcSession ipc(kQuarvo, testing::run_environment(dir_.path()));
  const std::string php_id = testing::install_system_package(ipc, "php");
  const std::string nginx_id = testing::system_package_id(ipc, "nginx");
  ASSERT_FALSE(php_id.empty());
  ASSERT_FALSE(nginx_id.empty());
  std::string php_version;
  for (const auto& e : ipc.call("packages_catalog").value("ok", nlohmann::json::array())) {
    if (e.value("id", "") == php_id) php_version = e.value("version", "");
  }
  const auto listed = ipc.call("envs_list").value("ok", nlohmann::json::array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const auto& php = testing::service_named(listed[0], "php");

  const auto refused_start = testing::start_service(ipc, listed[0], php);
  EXPECT_FALSE(refused_start.running);
  EXPECT_EQ(refused_start.message, "Package php-8.3 doesn't run on this system. Switch the service to PHP " +
                                       php_version + " (" + php_id + ") from its row on the Services tab.");

  const auto patch = [&](const std::string& service, const nlohmann::json& change) {
    return ipc.call("envs_update_service", {{"envId", "env-1"}, {"serviceId", service}, {"patch", change}});
  };
  const std::string unknown = " for this platform";
  const struct {
    std::string service;
    nlohmann::json patch;
    std::string text;
  } refusals[] = {
      {"php", {{"catalogId", "php-8.3"}}, "Unknown package \"php-8.3\"" + unknown},
      {"php", {{"name", "Renamed"}, {"catalogId", "php-8.2"}}, "Unknown package \"php-8.2\"" + unknown},
      {"php", {{"catalogId", ""}}, "Unknown package \"\"" + unknown},
      {"php", {{"catalogId", nginx_id}}, "Package " + nginx_id + " is for Nginx, not for PHP services."},
      {"node", {{"catalogId", php_id}}, "Package " + php_id + " is for PHP, not for Node.js services."},
      {"web", {{"catalogId", "node-22"}}, "Package node-22 is for Node.js, not for Nginx services."},
      {"php", {{"catalogId", 82}},
       "invalid args `patch` for command `envs_update_service`: invalid type: integer `82`, expected a string"},
  };
  const std::string before = read_text(envs_file());
  for (const auto& c : refusals) {
    EXPECT_EQ(patch(c.service, c.patch).value("err", ""), c.text) << c.patch.dump();
    EXPECT_EQ(read_text(envs_file()), before) << c.patch.dump();
  }

  // The moves: to the system's PHP and Nginx, and to this platform's download of Node.js 20.
  const std::pair<std::string, std::string> moves[] = {{"php", php_id}, {"web", nginx_id}, {"node", "node-20"}};
  for (const auto& [service, id] : moves) {
    Environment want = saved_env("env-1");
    for (auto& s : want.services) {
      if (s.id == service) s.catalog_id = id;
    }
    const auto moved = patch(service, {{"catalogId", id}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    auto answered = records::read_environment(*json::parse(moved["ok"].dump()));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, want) << service;
    EXPECT_EQ(saved_env("env-1"), want) << service;
  }

  const auto started = testing::start_service(ipc, ipc.call("envs_list")["ok"][0], php);
  ASSERT_TRUE(started.running) << started.message << "\n" << ipc.stderr_text();
  testing::stop_service(ipc, listed[0], php);
}

// On the product's own catalogue a service whose package it doesn't list isn't installed, and
// says so as for any package; only another platform's package (a system build's id, of the machine
// that found it) doesn't run here, and says which of this catalogue's to install instead.
TEST_F(EnvsEdit, OnTheProductsCatalogueAServiceOnAnIdItDoesntListIsNotInstalled) {
  const struct {
    std::string catalog_id;
    std::string text;
  } cases[] = {
      {"php-7.4", "Package php-7.4 isn't installed. Install it from Packages."},
      {"php-8.3", "Package php-8.3 isn't installed. Install it from Packages."},
      {"php-8.2-system",
       "Package php-8.2-system doesn't run on this system. Install PHP 8.3.12 (php-8.3) from Packages, then switch "
       "the service to it from its row on the Services tab."},
  };
  std::vector<ServiceConfig> services;
  for (const auto& c : cases) {
    auto s = php_svc(c.catalog_id, "builtin", testing::free_port());
    s.catalog_id = c.catalog_id;
    services.push_back(std::move(s));
  }
  seed({env("env-1", services)});
  testing::IpcSession ipc(kQuarvo, testing::run_environment(dir_.path(), testing::windows_catalog()));
  const auto listed = ipc.call("envs_list").value("ok", nlohmann::json::array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  for (const auto& c : cases) {
    const auto started = testing::start_service(ipc, listed[0], testing::service_named(listed[0], c.catalog_id));
    EXPECT_FALSE(started.running) << c.catalog_id;
    EXPECT_EQ(started.message, c.text) << c.catalog_id;
  }
}

TEST_F(EnvsEdit, TwentyAdditionsAtOnceGetDistinctPorts) {
  seed({env("env-1", {})});
  for (int i = 0; i < 20; ++i) {
    q().send(R"({"id":)" + std::to_string(100 + i) + R"(,"cmd":"envs_add_service","args":{"envId":"env-1","input":)" +
             (i % 3 == 0 ? R"({"catalogId":"php-8.3","name":"php)" + std::to_string(i) +
                               R"(","php":{"mode":"fastcgi","workers":2}})"
                         : R"({"catalogId":"node-22","name":"app)" + std::to_string(i) + R"("})") +
             "}}");
  }
  int answers = 0;
  while (answers < 20) {
    auto line = q().next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << answers << " answers";
    if (*line == kEnvsChanged) continue;
    EXPECT_EQ(line->find(R"("err")"), std::string::npos) << *line;
    ++answers;
  }
  const auto services = saved_env("env-1").services;
  ASSERT_EQ(services.size(), 20u);
  std::set<uint32_t> ports;
  for (const auto& s : services) {
    ASSERT_TRUE(s.port);
    const uint32_t n = s.php && s.php->mode == "fastcgi" ? s.php->workers : 1;
    for (uint32_t p = *s.port; p < *s.port + n; ++p) EXPECT_TRUE(ports.insert(p).second) << "port " << p << " twice";
  }
}

}  // namespace
}  // namespace quarvo
