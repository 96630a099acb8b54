// The configuration editor with Debian's own nginx, Apache and PHP through the real binary
// (`quarvo --ipc-stdio`): each server's own check passes good files and names what is wrong in
// bad ones, the save follows the check, the reset brings the default back, a hung check is killed
// at its limit, and the effective php.ini comes from three runs of the real PHP.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "package_folders.hpp"
#include "records/env_file.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using nlohmann::json;
using records::ServiceConfig;
using records::ServiceKind;

const fs::path kQuarvo = QUARVO_BINARY;

class ConfigServers : public testing::ServersTest {
 protected:
  ConfigServers() : ServersTest(kMakeNothing) {}

  // The system's nginx, Apache and PHP installed as a user installs them, then an environment
  // that names them (and Node, which has no configuration file to check), written before the runs
  // of each case.
  void SetUp() override {
    fs::create_directories(project() / "public");
    std::string node;
    {
      const auto ipc = start();
      packages_.install(*ipc, {"php", "nginx", "apache"});
      node = testing::system_package_id(*ipc, "node");
    }
    records::Environment env;
    env.id = "env-1";
    env.name = "Shop";
    env.slug = "shop";
    env.path = project().string();
    env.domain = "shop.localhost";
    env.created_at = "2026-01-01T00:00:00.000Z";
    // Test ports, though a check starts no listener: the files name them.
    env.services = {service("php-1", ServiceKind::Php, packages_["php"], testing::free_port()),
                    service("web-1", ServiceKind::Nginx, packages_["nginx"], testing::free_port()),
                    service("httpd-1", ServiceKind::Apache, packages_["apache"], testing::free_port()),
                    service("node-1", ServiceKind::Node, node, testing::free_port())};
    env.services[1].web = records::WebSettings{"public", "php", "php-1"};
    env.services[2].web = records::WebSettings{"public", "php", "php-1"};
    ASSERT_TRUE(records::write_envs_json(root() / "environments.json", {env}));
  }

  static ServiceConfig service(std::string id, ServiceKind kind, std::string catalog_id, uint16_t port) {
    ServiceConfig s;
    s.id = std::move(id);
    s.env_id = "env-1";
    s.catalog_id = std::move(catalog_id);
    s.kind = kind;
    s.name = std::string(records::service_kind_name(kind));
    s.port = port;
    return s;
  }

  fs::path project() const { return dir_ / "projects" / "shop"; }
  fs::path data_dir(const std::string& id) const { return root() / "data" / "env-1" / id; }
  // A file of the package folder packages_install made for the kind.
  fs::path package_file(const std::string& kind, const std::string& file) const {
    return root() / "packages" / packages_[kind] / file;
  }

  // Sends the requests at once (task commands run side by side) and answers each one's line by id.
  std::map<int, json> session(const std::vector<std::pair<std::string, json>>& requests,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string input;
    int id = 0;
    for (const auto& [cmd, args] : requests) input += json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    const auto r = testing::run_ipc_script(kQuarvo, input, testing::run_environment(dir_.path()), limit);
    std::map<int, json> answers;
    for (const auto& line : testing::lines(r.out)) {
      const auto doc = json::parse(line, nullptr, false);
      if (doc.is_object() && doc.contains("id")) answers[doc["id"].get<int>()] = doc;
    }
    EXPECT_EQ(answers.size(), requests.size()) << r.out << r.err;
    return answers;
  }
  json call(const std::string& cmd, const json& args) { return session({{cmd, args}})[1]; }
  static json ids(const std::string& service, json more = json::object()) {
    more["envId"] = "env-1";
    more["serviceId"] = service;
    return more;
  }
  std::vector<std::string> scratch_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root() / "data", ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with("config-test-")) out.push_back(it->path().string());
    }
    return out;
  }
};

TEST_F(ConfigServers, EachServerPassesGoodFilesAndNamesWhatIsWrongInBadOnes) {
  // The defaults of a new project are good files for every server.
  const json read_nginx = call("envs_read_config", ids("web-1"));
  const json read_apache = call("envs_read_config", ids("httpd-1"));
  ASSERT_TRUE(read_nginx.contains("ok")) << read_nginx;
  ASSERT_TRUE(read_apache.contains("ok")) << read_apache;

  struct Case {
    std::string service, content;
    bool ok;
    std::string output_has;  // a piece of the server's own message
  } cases[] = {
      {"web-1", read_nginx["ok"]["content"], true, "nginx -t: syntax is ok"},
      {"web-1", "root public;\nbogus_directive on;\n", false,
       "[emerg] unknown directive \"bogus_directive\" in .quarvo/nginx/site.conf:2"},
      {"web-1", "location / {\n", false, ".quarvo/nginx/site.conf"},
      // Apache's own plain answer, without a warning of its MPM.
      {"httpd-1", read_apache["ok"]["content"], true, "httpd -t: Syntax OK"},
      {"httpd-1", "BogusDirective on\n", false, "Invalid command 'BogusDirective'"},
      {"httpd-1", "BogusDirective on\n", false, "of .quarvo/apache/site.conf"},
      {"php-1", "memory_limit = 512M\ndisplay_errors = Off\n", true, "PHP loads these settings without errors"},
      {"php-1", "extension = no_such_extension\n", false, "Unable to load dynamic library 'no_such_extension'"},
      {"php-1", "memory_limit = \"512M\nfoo = 1\n", false, "syntax error"},
      {"php-1", "memory_limit = \"512M\nfoo = 1\n", false, ".quarvo/php/overrides.ini on line"},
  };
  std::vector<std::pair<std::string, json>> requests;
  for (const auto& c : cases) requests.push_back({"envs_test_config", ids(c.service, {{"content", c.content}})});
  auto answers = session(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const json& a = answers[static_cast<int>(i) + 1];
    ASSERT_TRUE(a.contains("ok")) << c.service << " " << a;
    EXPECT_EQ(a["ok"]["ok"], c.ok) << c.content << a;
    EXPECT_EQ(a["ok"]["saved"], false);
    EXPECT_NE(a["ok"]["output"].get<std::string>().find(c.output_has), std::string::npos)
        << c.content << "\n" << a["ok"]["output"].get<std::string>();
    EXPECT_EQ(a["ok"]["output"].get<std::string>().find("config-test-"), std::string::npos) << a;
    if (c.ok && c.service == "httpd-1") {
      EXPECT_EQ(a["ok"]["output"], c.output_has);
    }
  }
  EXPECT_TRUE(scratch_left().empty());
  // The test generated php.ini for PHP and left the project files alone.
  EXPECT_TRUE(fs::exists(data_dir("php-1") / "php.ini"));
  EXPECT_EQ(read_text(project() / ".quarvo" / "nginx" / "site.conf"), read_nginx["ok"]["content"]);
}

TEST_F(ConfigServers, SaveFollowsTheCheckAndResetBringsTheDefaultBack) {
  const fs::path site = project() / ".quarvo" / "nginx" / "site.conf";
  const std::string original = call("envs_read_config", ids("web-1"))["ok"]["content"];
  const std::string bad = original + "bogus_directive on;\n";
  auto answers = session({{"envs_write_config", ids("web-1", {{"content", bad}})},
                          {"envs_write_config", ids("web-1", {{"content", original}, {"force", nullptr}})}});
  EXPECT_EQ(answers[1]["ok"]["ok"], false);
  EXPECT_EQ(answers[1]["ok"]["saved"], false);
  EXPECT_EQ(answers[2]["ok"], json::parse(R"({"ok":true,"saved":true,"output":"nginx -t: syntax is ok","restartNeeded":false})"));
  EXPECT_EQ(read_text(site), original);
  const json forced = call("envs_write_config", ids("web-1", {{"content", bad}, {"force", true}}));
  EXPECT_EQ(forced["ok"]["ok"], false);
  EXPECT_EQ(forced["ok"]["saved"], true);
  EXPECT_EQ(read_text(site), bad);

  answers = session({{"envs_reset_config", ids("web-1")}, {"envs_read_config", ids("web-1")}});
  EXPECT_EQ(answers[1], json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(answers[2]["ok"]["content"], original);
  EXPECT_EQ(answers[2]["ok"]["relativePath"], ".quarvo/nginx/site.conf");
  answers = session({{"envs_read_config", ids("node-1")}, {"envs_reset_config", ids("node-1")},
                     {"envs_php_ini", ids("web-1")}, {"envs_test_config", ids("node-1", {{"content", ""}})}});
  EXPECT_EQ(answers[1]["err"], "This service has no config file.");
  EXPECT_EQ(answers[2]["err"], "This service has no project config file");
  EXPECT_EQ(answers[3]["err"], "Only PHP services have PHP settings.");
  EXPECT_EQ(answers[4]["err"], "This service has no config file.");
}

TEST_F(ConfigServers, EffectivePhpSettingsFromTheThreeRuns) {
  // A setting assigned to the value it already has still counts as the project's, and an
  // extension that can't load makes PHP print a warning before the settings.
  write_text(project() / ".quarvo" / "php" / "overrides.ini",
             "; memory_limit = 1G\n[PHP]\nmemory_limit = 512M\nmax_execution_time = 60\nextension = no_such_extension\n");
  const json rows = call("envs_php_ini", ids("php-1"))["ok"];
  ASSERT_TRUE(rows.is_array()) << rows;
  std::vector<std::string> keys;
  std::map<std::string, json> by_key;
  for (const auto& r : rows) {
    keys.push_back(r["key"]);
    by_key[r["key"]] = r;
    ASSERT_EQ(r.size(), 6u);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_GT(keys.size(), 100u);
  const auto row = [&](const std::string& key) {
    const json& r = by_key[key];
    return r["value"].get<std::string>() + "|" + r["quarvoValue"].get<std::string>() + "|" +
           r["phpDefault"].get<std::string>() + "|" + r["source"].get<std::string>() + "|" + r["access"].get<std::string>();
  };
  EXPECT_EQ(row("memory_limit"), "512M|256M|128M|overrides|all");
  // The values of the dev server, PHP's built-in server: not those its command line forces (no
  // time limit, implicit flush, no HTML errors).
  EXPECT_EQ(row("max_execution_time"), "60|60|30|overrides|all");
  EXPECT_EQ(row("implicit_flush"), "0|0|0|php|all");
  EXPECT_EQ(row("html_errors"), "1|1|1|php|all");
  EXPECT_EQ(row("log_errors"), "1|1|0|quarvo|all");
  EXPECT_EQ(row("date.timezone"), "UTC|UTC|UTC|php|all");
  EXPECT_EQ(row("precision"), "14|14|14|php|all");
  EXPECT_EQ(row("disable_functions"), "|||php|system");
  // Phar, which the product's builds have compiled in and Debian ships apart, is PHP's own in
  // each of the three runs, the one without an ini file too.
  EXPECT_EQ(row("phar.readonly"), "1|1|1|php|all");
  // The project file and php.ini existed or were made on the way.
  EXPECT_TRUE(fs::exists(data_dir("php-1") / "php.ini"));
  EXPECT_TRUE(scratch_left().empty());
}

// FastCGI workers are php-cgi: the table shows what they run with, here the generated file's
// time limit of 60 s.
TEST_F(ConfigServers, FastCgiPhpSettingsAreThoseOfPhpCgi) {
  auto envs = records::load_envs_for_change(root() / "environments.json");
  ASSERT_TRUE(envs) << envs.error();
  (*envs)[0].services[0].php = records::PhpSettings{"fastcgi", 2, {}, {}};
  ASSERT_TRUE(records::write_envs_json(root() / "environments.json", *envs));
  const json rows = call("envs_php_ini", ids("php-1"))["ok"];
  ASSERT_TRUE(rows.is_array()) << rows;
  std::map<std::string, json> by_key;
  for (const auto& r : rows) by_key[r["key"]] = r;
  const auto row = [&](const std::string& key) {
    const json& r = by_key[key];
    return r["value"].get<std::string>() + "|" + r["quarvoValue"].get<std::string>() + "|" +
           r["phpDefault"].get<std::string>() + "|" + r["source"].get<std::string>();
  };
  EXPECT_EQ(row("max_execution_time"), "60|60|30|quarvo");
  EXPECT_EQ(row("memory_limit"), "256M|256M|128M|quarvo");
  // php-cgi's own: the CGI headers are PHP's to send.
  EXPECT_EQ(by_key["cgi.force_redirect"]["value"], "1");
  EXPECT_TRUE(scratch_left().empty());
}

// Linked to FastCGI workers, which listen on local sockets here, each server's own check takes
// the generated file that passes to them (nginx's "server unix:" lines, Apache's "unix:...|fcgi"
// members): the project's PHP site is a good file.
TEST_F(ConfigServers, ChecksPassWithTheWorkersSockets) {
  auto envs = records::load_envs_for_change(root() / "environments.json");
  ASSERT_TRUE(envs) << envs.error();
  (*envs)[0].services[0].php = records::PhpSettings{"fastcgi", 2, {}, {}};
  ASSERT_TRUE(records::write_envs_json(root() / "environments.json", *envs));
  const auto answers = session({{"envs_read_config", ids("web-1")}, {"envs_read_config", ids("httpd-1")}});
  ASSERT_TRUE(answers.at(1).contains("ok") && answers.at(2).contains("ok")) << answers.at(1) << answers.at(2);
  // The PHP site of each server, passing .php files to the workers.
  const std::string nginx_site = answers.at(1)["ok"]["content"];
  const std::string apache_site = answers.at(2)["ok"]["content"];
  ASSERT_NE(nginx_site.find("fastcgi_pass php;"), std::string::npos) << nginx_site;
  ASSERT_NE(apache_site.find("proxy:balancer://php/"), std::string::npos) << apache_site;
  const auto checked = session({{"envs_test_config", ids("web-1", {{"content", nginx_site}})},
                                {"envs_test_config", ids("httpd-1", {{"content", apache_site}})}});
  EXPECT_EQ(checked.at(1)["ok"]["ok"], true) << checked.at(1);
  EXPECT_EQ(checked.at(1)["ok"]["output"], "nginx -t: syntax is ok") << checked.at(1);
  EXPECT_EQ(checked.at(2)["ok"]["ok"], true) << checked.at(2);
  EXPECT_EQ(checked.at(2)["ok"]["output"], "httpd -t: Syntax OK") << checked.at(2);
  EXPECT_TRUE(scratch_left().empty());
}

TEST_F(ConfigServers, ConcurrentChecksLeaveNoScratchFolders) {
  std::vector<std::pair<std::string, json>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back({"envs_test_config", ids("web-1", {{"content", "root public;\n"}})});
    requests.push_back({"envs_test_config", ids("httpd-1", {{"content", "DirectoryIndex index.html\n"}})});
    requests.push_back({"envs_test_config", ids("php-1", {{"content", "memory_limit = 1G\n"}})});
  }
  for (const auto& [id, a] : session(requests)) EXPECT_EQ(a["ok"]["ok"], true) << a;
  EXPECT_TRUE(scratch_left().empty());
}

// The real-time wait for the checks' limits: programs that never finish, all three at once.
TEST_F(ConfigServers, HungChecksAreKilledAtTheirLimits) {
  // Each installed package's program swapped for one that never finishes its check (the rest of
  // its folder, Debian's files, kept); where the launcher first asks the real program something
  // else, that goes to it.
  const fs::path scripts = dir_ / "hung";
  const auto script = [&](const std::string& name, const std::string& body) {
    write_text(scripts / name, "#!/bin/sh\n" + body);
    fs::permissions(scripts / name, fs::perms::owner_all);
    return scripts / name;
  };
  const fs::path apache2 = fs::read_symlink(package_file("apache", "bin/apache2"));
  const fs::path php = fs::read_symlink(package_file("php", "php"));
  testing::register_package(root(), packages_["nginx"], {{"nginx", script("nginx", "exec sleep 60\n")}});
  testing::register_package(
      root(), packages_["apache"],
      {{"bin/apache2", script("apache2", "[ \"$1\" = -l ] && exec " + apache2.string() + " -l\nexec sleep 60\n")}});
  testing::register_package(
      root(), packages_["php"],
      {{"php", script("php", "[ \"$1\" = -n ] && exec " + php.string() + " \"$@\"\nexec sleep 60\n")}});
  const auto started = std::chrono::steady_clock::now();
  auto answers = session({{"envs_test_config", ids("web-1", {{"content", ""}})},
                          {"envs_test_config", ids("httpd-1", {{"content", ""}})},
                          {"envs_test_config", ids("php-1", {{"content", ""}})}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answers[1]["err"], "nginx didn't finish within 10s");
  EXPECT_EQ(answers[2]["err"], "apache2 didn't finish within 10s");
  EXPECT_EQ(answers[3]["err"], "php didn't finish within 15s");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(scratch_left().empty());
}

}  // namespace
}  // namespace quarvo
